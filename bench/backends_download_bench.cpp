// A model file downloaded from a loopback file server, as an install job
// fetches it, beside curl fetching the same file from the same server:
//   - DownloadVsCurl: each iteration runs jobs::download_model_file once
//     (into a part file, hashed as it is written on the blocking pool,
//     verified and renamed into place; job updates once per MiB) and
//     `curl -s -o FILE URL` once (a child process found on PATH, its start
//     included). The server is a thread of this program that answers every
//     GET with the whole file by sendfile(2) from the page cache. Counters:
//     hub_MBps, curl_MBps and ratio (hub over curl; at least 0.9 is the
//     goal).
// ZELM_DOWNLOAD_BENCH_MIB sets the file size (1024 by default).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/local_fixtures.h"
#include "hub/backends/job_table.h"
#include "hub/backends/model_download.h"
#include "net/runtime/runtime.h"

namespace {

namespace jobs = zelm::jobs;
namespace runtime = zelm::runtime;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The served file and the download destinations; removed at exit.
struct Scratch {
  zelm::bench::ScratchDir scratch{"zelm-download-bench"};
  stdfs::path dir = scratch.path();
  stdfs::path source = dir / "served.bin";
  std::size_t bytes = zelm::bench::env_mib_bytes("ZELM_DOWNLOAD_BENCH_MIB", 1024);
  Scratch() { zelm::bench::write_random_file(source.string(), bytes); }
};

// The whole of `file` as the answer, by sendfile(2).
void send_file(int fd, const stdfs::path& file) {
  const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(in, &st);
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: " +
                           std::to_string(st.st_size) + "\r\nconnection: close\r\n\r\n";
  if (::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size())) {
    off_t offset = 0;
    while (offset < st.st_size) {
      if (::sendfile(fd, in, &offset, static_cast<std::size_t>(st.st_size - offset)) <= 0) break;
    }
  }
  ::close(in);
}

// Answers every GET of /model.bin with the file.
class FileServer : public zelm::bench::LoopbackServer {
 public:
  explicit FileServer(const stdfs::path& file) : LoopbackServer("/model.bin", [file](int fd) { send_file(fd, file); }) {}
};

boost::asio::awaitable<void> nothing() { co_return; }

void DownloadVsCurl(benchmark::State& state) {
  const Scratch scratch;
  const FileServer server(scratch.source);
  auto started = runtime::Runtime::start(runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 4,
                                                                 .blocking_drain = std::chrono::seconds(5)});
  if (!started) {
    state.SkipWithError("runtime");
    return;
  }
  std::unique_ptr<runtime::Runtime> rt = std::move(*started);
  const stdfs::path models = scratch.dir / "models";
  stdfs::create_directories(models);
  std::vector<jobs::JobTask> tasks;
  jobs::JobRuntime job_runtime;
  job_runtime.executor = rt->io().get_executor();
  job_runtime.blocking = &rt->blocking();
  job_runtime.runner = [&tasks](jobs::JobTask task) {
    tasks.push_back(std::move(task));
    return nothing();
  };
  auto table = jobs::JobTable::open(models.string(), nullptr, job_runtime);
  const std::string digest = *jobs::sha256_file_hex(scratch.source.string());
  const std::string dest = (models / "model.bin").string();
  const std::string curl_out = (scratch.dir / "curl.bin").string();

  Clock::duration hub_time{};
  Clock::duration curl_time{};
  int n = 0;
  for (auto _ : state) {
    stdfs::remove(dest);
    stdfs::remove(curl_out);
    auto made = table->start("llm", "bench-" + std::to_string(n++), true);
    if (!made) {
      state.SkipWithError("job");
      return;
    }
    jobs::JobTask task = tasks.back();
    jobs::DownloadTarget target{.url = server.url(),
                                .dest = dest,
                                .sha256 = digest,
                                .size = scratch.bytes,
                                .base_bytes = 0,
                                .job_total = std::nullopt};
    const auto start = Clock::now();
    auto run = [&]() -> boost::asio::awaitable<jobs::DownloadOutcome> {
      auto outcome = co_await jobs::download_model_file(*task.table, *task.handle, std::move(target));
      co_return outcome;
    };
    auto outcome = rt->block_on(run());
    hub_time += Clock::now() - start;
    if (!std::holds_alternative<jobs::DownloadCompleted>(outcome)) {
      state.SkipWithError("download failed");
      return;
    }
    const std::string command = "curl -s -o '" + curl_out + "' '" + server.url() + "'";
    const auto curl_start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    curl_time += Clock::now() - curl_start;
  }
  const double mb = static_cast<double>(scratch.bytes) * static_cast<double>(state.iterations()) / 1e6;
  const double hub_s = std::chrono::duration<double>(hub_time).count();
  const double curl_s = std::chrono::duration<double>(curl_time).count();
  state.counters["hub_MBps"] = mb / hub_s;
  state.counters["curl_MBps"] = mb / curl_s;
  state.counters["ratio"] = curl_s / hub_s;
}
BENCHMARK(DownloadVsCurl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
