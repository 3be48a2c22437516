// hub/process/process_sampler.h: the hub's own memory and CPU gauges.
//
// The sampler task reads the hub process's resident memory and its
// cumulative CPU time every period (10 s in the hub, first sample at once)
// and sets `process_rss_bytes` and `process_cpu_seconds`. A figure that
// cannot be read leaves its gauge as it was; the task never fails and never
// logs.
//
// Threads: the task runs on the runtime; read_process_sample() is callable
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/metrics/hub_metrics.h"

namespace zelm::process {

inline constexpr std::chrono::seconds kProcessSamplePeriod{10};

struct ProcessSample {
  std::optional<std::uint64_t> rss_bytes;
  std::optional<double> cpu_seconds;  // user + system time since the start
};

// The figures of this process (/proc/self/statm and the process CPU clock).
[[nodiscard]] ProcessSample read_process_sample();

// The resident size in bytes from the text of /proc/<pid>/statm, or nullopt
// when the text is not in that form.
[[nodiscard]] std::optional<std::uint64_t> parse_statm_rss(std::string_view statm, std::uint64_t page_size);

// Sets the gauges from `sample`; a resident size beyond the signed 64-bit
// range is stored as its largest value.
void apply_process_sample(const ProcessSample& sample, metrics::HubMetrics& metrics);

}  // namespace zelm::process
