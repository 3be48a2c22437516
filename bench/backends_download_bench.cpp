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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hub/backends/job_table.h"
#include "hub/backends/model_download.h"
#include "net/runtime/runtime.h"

namespace {

namespace jobs = zelm::jobs;
namespace runtime = zelm::runtime;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::size_t file_bytes() {
  const char* mib = std::getenv("ZELM_DOWNLOAD_BENCH_MIB");
  const long n = mib != nullptr ? std::strtol(mib, nullptr, 10) : 1024;
  return static_cast<std::size_t>(n > 0 ? n : 1024) * kMiB;
}

// The served file and the download destinations; removed at exit.
struct Scratch {
  stdfs::path dir;
  stdfs::path source;
  std::size_t bytes = file_bytes();
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zelm-download-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    source = dir / "served.bin";
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    std::mt19937_64 random(49);
    std::vector<std::uint64_t> chunk(kMiB / sizeof(std::uint64_t));
    for (std::size_t done = 0; done < bytes; done += kMiB) {
      for (auto& word : chunk) word = random();
      if (::write(fd, chunk.data(), kMiB) != static_cast<ssize_t>(kMiB)) std::abort();
    }
    ::close(fd);
  }
  ~Scratch() { stdfs::remove_all(dir); }
};

class FileServer {
 public:
  explicit FileServer(const stdfs::path& file) : file_(file) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/model.bin";
    thread_ = std::thread([this] { serve(); });
  }
  ~FileServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  [[nodiscard]] const std::string& url() const { return url_; }

 private:
  void serve() {
    char buffer[4096];
    while (true) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::size_t seen = 0;
      while (seen < sizeof buffer) {
        const ssize_t got = ::read(fd, buffer + seen, sizeof buffer - seen);
        if (got <= 0) break;
        seen += static_cast<std::size_t>(got);
        if (std::string_view(buffer, seen).find("\r\n\r\n") != std::string_view::npos) break;
      }
      const int file = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      ::fstat(file, &st);
      const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: " +
                               std::to_string(st.st_size) + "\r\nconnection: close\r\n\r\n";
      if (::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size())) {
        off_t offset = 0;
        while (offset < st.st_size) {
          if (::sendfile(fd, file, &offset, static_cast<std::size_t>(st.st_size - offset)) <= 0) break;
        }
      }
      ::close(file);
      ::close(fd);
    }
  }

  stdfs::path file_;
  int listener_ = -1;
  std::string url_;
  std::thread thread_;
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
