/*
 * Takes one reading of the process's memory and CPU time, then copies it into the gauges. The two
 * figures are read independently, so one can be missing while the other is still reported.
 */
#include "hub/process/process_sampler.h"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <limits>

#include "base/fs/fs.h"

namespace zelm::process {
namespace {

constexpr std::uint64_t kMaxStatmBytes = 4096;

// Whole seconds and nanoseconds are joined: 2 s and 500000000 ns give 2.5.
std::optional<double> process_cpu_seconds() {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return std::nullopt;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

std::optional<std::uint64_t> parse_statm_rss(std::string_view statm, std::uint64_t page_size) {
  // "size resident shared text lib data dt": the second field, in pages.
  std::size_t space = statm.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view rest = statm.substr(space + 1);
  std::uint64_t pages = 0;
  // Parsing stops at the first non-digit, so "250 30 4" gives 250. A number too large for 64 bits
  // sets `ec` and gives nullopt; only the multiplication below saturates.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pages);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(pages, page_size, &bytes)) return std::numeric_limits<std::uint64_t>::max();
  return bytes;
}

ProcessSample read_process_sample() {
  ProcessSample sample;
  if (auto statm = fs::read_file("/proc/self/statm", kMaxStatmBytes)) {
    // sysconf answers -1 on failure, which the cast would turn into a huge page size.
    long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) sample.rss_bytes = parse_statm_rss(*statm, static_cast<std::uint64_t>(page));
  }
  sample.cpu_seconds = process_cpu_seconds();
  return sample;
}

void apply_process_sample(const ProcessSample& sample, metrics::HubMetrics& metrics) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Clamped before the cast, since 2^64-1 would otherwise become -1.
  if (sample.rss_bytes) metrics.process_rss_bytes.set(static_cast<std::int64_t>(std::min(*sample.rss_bytes, kMax)));
  if (sample.cpu_seconds) metrics.process_cpu_seconds.set(*sample.cpu_seconds);
}

}  // namespace zelm::process
