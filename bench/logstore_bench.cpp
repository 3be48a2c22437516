// The hub's own log file, each figure beside its plain counterpart in the
// same run, so that the ratios carry over from one machine to another:
//   - one event through the logger into the log store, against the same
//     logger over a plain descriptor on a file of the same directory, on 1
//     and 8 threads (the store adds its size check and one write(2));
//   - compressing a rotated file of log lines (gzip_pending), against
//     `gzip -6` of the same file; the peak resident growth of the
//     compression is the counter added_rss_kib;
//   - a pull that reads every line of the compressed files (a target no
//     line has), against `zcat` of them into a line counter;
//   - the tail of a large live file, against `tail -n 200`.
// The files are written once, under TMPDIR, and removed at exit.
// ZELM_BENCH_LOG_MB sets the size of the generated files (default 256).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/log/log.h"
#include "base/time/clock.h"
#include "hub/observability/logpull.h"
#include "hub/observability/logstore.h"

namespace {

namespace fs = std::filesystem;
namespace logstore = zelm::logstore;
namespace zlog = zelm::log;

std::uint64_t file_mb() {
  const char* text = std::getenv("ZELM_BENCH_LOG_MB");
  std::uint64_t mb = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
  return mb == 0 ? 256 : mb;
}

// A scratch directory under TMPDIR, removed when the process ends.
class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/zelm-logstore-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  [[nodiscard]] std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

 private:
  std::string dir_;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// Lines shaped like the hub's own: varying stamps, levels, targets and
// numbers, so compression sees the usual redundancy and no more.
std::string log_line(std::uint64_t n) {
  static constexpr const char* kLevels[] = {"INFO", "INFO", "INFO", "WARN", "DEBUG", "ERROR"};
  static constexpr const char* kTargets[] = {"zelm_hub::ingress", "zelm_hub::pipeline", "zelm_hub::audit",
                                             "zelm_hub::upstream"};
  std::uint64_t s = n * 2654435761u;
  return "{\"timestamp\":\"2026-12-" + std::to_string(10 + n % 7) + "T" + std::to_string(10 + s % 13) + ":" +
         std::to_string(10 + s % 50) + ":" + std::to_string(10 + n % 50) + "." + std::to_string(100000 + s % 899999) +
         "Z\",\"level\":\"" + kLevels[s % 6] + "\",\"fields\":{\"message\":\"request finished\",\"request_id\":\"r" +
         std::to_string(s % 1000003) + "\",\"status\":" + std::to_string(200 + (s % 5) * 50) +
         ",\"latency_ms\":" + std::to_string(s % 4000) + "},\"target\":\"" + kTargets[n % 4] + "\"}\n";
}

void write_lines(const std::string& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::uint64_t written = 0;
  for (std::uint64_t n = 0; written < bytes; ++n) {
    std::string line = log_line(n);
    out << line;
    written += line.size();
  }
}

std::uint64_t file_size(const std::string& path) { return static_cast<std::uint64_t>(fs::file_size(path)); }

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// ---- the sink -------------------------------------------------------------

void log_events(benchmark::State& state, zlog::Logger& logger) {
  const zlog::Field fields[] = {{"request_id", std::string_view("r-1234567")}, {"status", std::uint64_t{200}},
                                {"latency_ms", std::uint64_t{87}}};
  zlog::Event event{zlog::Level::Info, "zelm_hub::ingress", "request finished", fields};
  for (auto _ : state) logger.log(event);
  state.SetItemsProcessed(state.iterations());
}

zlog::Logger& store_logger() {
  static zlog::Logger* logger = [] {
    auto store = logstore::LogStore::open(scratch().path("sink-store.log"),
                                          logstore::Limits{.max_file_bytes = UINT64_MAX,
                                                           .max_total_bytes = UINT64_MAX,
                                                           .max_age_seconds = UINT64_MAX});
    if (!store) std::abort();
    return new zlog::Logger(*zlog::Filter::parse("info"), zlog::LoggerOptions{}, logstore::make_sink(*store),
                            zelm::time::system_clock());
  }();
  return *logger;
}

zlog::Logger& fd_logger() {
  static zlog::Logger* logger = [] {
    std::string path = scratch().path("sink-fd.log");
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    return new zlog::Logger(*zlog::Filter::parse("info"), zlog::LoggerOptions{}, zlog::make_fd_sink(fd),
                            zelm::time::system_clock());
  }();
  return *logger;
}

void BM_SinkLogStore(benchmark::State& state) { log_events(state, store_logger()); }
void BM_SinkPlainDescriptor(benchmark::State& state) { log_events(state, fd_logger()); }

// ---- compression ----------------------------------------------------------

const std::string& rotated_source() {
  static const std::string path = [] {
    std::string p = scratch().path("source.log");
    write_lines(p, file_mb() << 20);
    return p;
  }();
  return path;
}

void BM_GzipPending(benchmark::State& state) {
  const std::string& source = rotated_source();
  std::string live = scratch().path("gz/zelm.log");
  fs::create_directories(scratch().path("gz"));
  auto store = logstore::LogStore::open(live, logstore::Limits{.max_file_bytes = UINT64_MAX,
                                                               .max_total_bytes = UINT64_MAX,
                                                               .max_age_seconds = UINT64_MAX});
  if (!store) std::abort();
  long rss_before = peak_rss_kib();
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(source, scratch().path("gz/zelm.log.20261217T000000"), fs::copy_options::overwrite_existing);
    fs::remove(scratch().path("gz/zelm.log.20261217T000000.gz"));
    state.ResumeTiming();
    if (!(*store)->gzip_pending()) state.SkipWithError("gzip_pending failed");
  }
  state.counters["added_rss_kib"] = static_cast<double>(peak_rss_kib() - rss_before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size(source)));
}

void run_shell(benchmark::State& state, const std::string& command, std::uint64_t bytes) {
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_GzipCommand(benchmark::State& state) {
  const std::string& source = rotated_source();
  run_shell(state, "gzip -6 -c '" + source + "' > /dev/null", file_size(source));
}

// ---- pulls ----------------------------------------------------------------

// Four compressed rotated files, each of the generated size, beside an
// empty live file.
const std::string& pull_log() {
  static const std::string live = [] {
    fs::create_directories(scratch().path("pull"));
    std::string l = scratch().path("pull/zelm.log");
    std::ofstream(l).flush();
    for (int i = 0; i < 4; ++i) {
      std::string rotated = scratch().path("pull/zelm.log.2026121" + std::to_string(i) + "T000000");
      fs::copy_file(rotated_source(), rotated, fs::copy_options::overwrite_existing);
      if (std::system(("gzip -6 '" + rotated + "'").c_str()) != 0) std::abort();
    }
    return l;
  }();
  return live;
}

void BM_PullEveryLine(benchmark::State& state) {
  const std::string& live = pull_log();
  logstore::PullFilter filter;
  filter.target = "nothing";  // no line matches, so every line is read
  long rss_before = peak_rss_kib();
  for (auto _ : state) {
    auto lines = logstore::pull_lines(live, filter);
    if (!lines || !lines->empty()) state.SkipWithError("pull failed");
  }
  state.counters["added_rss_kib"] = static_cast<double>(peak_rss_kib() - rss_before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4 * file_size(rotated_source())));
}

void BM_ZcatLineCount(benchmark::State& state) {
  const std::string& live = pull_log();
  std::string dir = fs::path(live).parent_path().string();
  run_shell(state, "zcat '" + dir + "'/zelm.log.*.gz | wc -l > /dev/null", 4 * file_size(rotated_source()));
}

void BM_TailLive(benchmark::State& state) {
  const std::string& source = rotated_source();
  for (auto _ : state) {
    auto lines = logstore::tail_lines(source);
    if (!lines || lines->size() != logstore::kTailLines) state.SkipWithError("tail failed");
  }
}

void BM_TailCommand(benchmark::State& state) {
  const std::string& source = rotated_source();
  run_shell(state, "tail -n 200 '" + source + "' > /dev/null", 0);
}

BENCHMARK(BM_SinkLogStore)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SinkPlainDescriptor)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_GzipPending)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GzipCommand)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PullEveryLine)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ZcatLineCount)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_TailLive)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TailCommand)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
