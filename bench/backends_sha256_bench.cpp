// SHA-256 of a model-sized file (256 MiB of pseudo-random bytes in TMPDIR,
// in the page cache after a first read), as a downloaded model file is
// checked against its catalog digest:
//   - HubVsSha256sum: each iteration hashes the file once through
//     crypto::Sha256Hasher, read in 1 MiB chunks by one job on the blocking
//     pool (runtime::run_blocking from a coroutine on the runtime), and
//     once with `sha256sum` on the same file (the counterpart, a child
//     process found on PATH, its start included). The digests must agree.
//     Counters: hub_MBps, sha256sum_MBps and ratio (hub over sha256sum;
//     at least 0.9 is the goal).
// ZELM_SHA256_BENCH_MIB sets another file size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"
#include "bench/local_fixtures.h"
#include "net/runtime/run_blocking.h"
#include "net/runtime/runtime.h"

namespace {

namespace crypto = zelm::crypto;
namespace runtime = zelm::runtime;

constexpr std::size_t kChunk = std::size_t{1} << 20;

// The model file; removed at exit.
struct ModelFile {
  zelm::bench::ScratchDir dir{"zelm-sha256-bench"};
  std::string path = dir.file("model.bin");
  std::size_t bytes = zelm::bench::env_mib_bytes("ZELM_SHA256_BENCH_MIB", 256);

  ModelFile() { zelm::bench::write_random_file(path, bytes); }
};

// The hex digest of the file at `path`, none when it cannot be read.
std::optional<std::string> hash_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> buffer(kChunk);
  crypto::Sha256Hasher hasher;
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  const crypto::Sha256Digest digest = hasher.finalize();
  return crypto::hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

boost::asio::awaitable<std::optional<std::string>> hash_on_pool(runtime::BlockingPool& pool, std::string path) {
  auto job = [path = std::move(path)] { return hash_file(path); };
  co_return co_await runtime::run_blocking(pool, std::move(job));
}

// The first word `sha256sum` prints for the file, none when it fails.
std::optional<std::string> sha256sum(const std::string& path) {
  const std::string command = "sha256sum '" + path + "'";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return std::nullopt;
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, out) != nullptr;
  if (::pclose(out) != 0 || !read) return std::nullopt;
  std::string text(line);
  return text.substr(0, text.find(' '));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void HubVsSha256sum(benchmark::State& state) {
  const ModelFile file;
  auto started = runtime::Runtime::start(runtime::RuntimeOptions{.worker_threads = 1});
  if (!started) {
    state.SkipWithError("no runtime");
    return;
  }
  runtime::Runtime& rt = **started;
  (void)hash_file(file.path);  // into the page cache
  double hub_s = 0;
  double tool_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const auto ours = rt.block_on(hash_on_pool(rt.blocking(), file.path));
    hub_s += seconds_since(start);
    start = std::chrono::steady_clock::now();
    const auto theirs = sha256sum(file.path);
    tool_s += seconds_since(start);
    if (!ours || !theirs || *ours != *theirs) {
      state.SkipWithError("the digests differ or a hash failed");
      break;
    }
  }
  rt.stop();
  const double mb = static_cast<double>(file.bytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["hub_MBps"] = mb / hub_s;
  state.counters["sha256sum_MBps"] = mb / tool_s;
  state.counters["ratio"] = tool_s / hub_s;
  state.counters["file_MiB"] = static_cast<double>(file.bytes >> 20);
}
BENCHMARK(HubVsSha256sum)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
