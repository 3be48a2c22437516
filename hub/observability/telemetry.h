// hub/observability/telemetry.h: the telemetry report of the local model
// side, one JSON snapshot.
//
// Members, in this order:
//   v         1
//   jobs      {"rows":[...],"queue_depth":N,"resume_count":N,"bytes_per_sec":{...}}
//   models    one row per model of the performance table's per-model
//             windows, plus one per model that has a context limit and no
//             window, keys in bytewise order
//   backends  one row per supervised local backend
//   host      {"models_dir", "models_free_bytes"?, "models_total_bytes"?,
//              "ram_total_bytes", "ram_available_bytes", "ram_free_bytes"}
//   requests  the recent calls, oldest first
// A model row: requests, errors, decode_tps? {p50,p95}, prompt_tps?,
// ttft_ms?, ctx_len? {p50,max}, ctx_limit? with ctx_limit_source
// ("probed"|"planned"), over_context, rtf?, last_used_ms?, window_samples.
// Numbers that are not whole go out in the shortest form that reads back
// the same; one that is not finite as null.
//
// Building the models drops, from each per-model window, the samples more
// than 900 s older than `now` (a sample stamped later than now stays).
//
// Threads: model_rows() takes the perf lock for in-memory work only; the
// host readers read system files and file-system statistics.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/time/clock.h"
#include "hub/observability/perf.h"

namespace zelm::perf {

inline constexpr std::chrono::seconds kTelemetryWindow{900};

struct MemoryFigures {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t free = 0;
};
// MemTotal, MemAvailable and MemFree of /proc/meminfo text, in bytes (a
// figure that is missing reads as 0).
[[nodiscard]] MemoryFigures parse_meminfo(std::string_view text);

// The mount points of /proc/self/mountinfo text, in listing order, with
// their octal escapes (\040 and the like) decoded.
[[nodiscard]] std::vector<std::string> mount_points(std::string_view mountinfo);

// The index of the mount point that holds `dir`: of those that are a
// leading path of it, whole component by component, the one with the most
// components; the later one on a tie. None when no point holds it.
[[nodiscard]] std::optional<std::size_t> covering_mount(const std::vector<std::string>& points, std::string_view dir);

// The host member: the models directory resolved to its canonical path
// (the configured text when that fails), the file system holding it
// (left out when no mounted disk does) and the memory figures.
[[nodiscard]] json::Value host_figures(const std::string& models_dir);

// The models member (see the file comment).
[[nodiscard]] json::Value model_rows(PerfTable& table, time::MonotonicTime now);

// The requests member.
[[nodiscard]] json::Value recent_rows(PerfTable& table);

// The download rates of the jobs member. `samples` keeps, per job id, the
// bytes done and the instant a report last saw the job downloading; a job
// seen in any other state loses its sample. A job gets a rate (bytes per
// second since the previous report) only when it had a sample, its bytes
// did not go back, and time passed.
struct DownloadSighting {
  std::string id;
  std::uint64_t bytes_done = 0;
  bool downloading = false;
};
class RateSamples {
 public:
  // Rates by job id, in bytewise id order.
  [[nodiscard]] std::vector<std::pair<std::string, double>> rates(const std::vector<DownloadSighting>& jobs,
                                                                  time::MonotonicTime now);

 private:
  std::mutex lock_;  // the "rate samples lock"
  std::map<std::string, std::pair<std::uint64_t, time::MonotonicTime>> samples_;  // GUARDED_BY(lock_)
};
// The process-wide samples of the telemetry report.
[[nodiscard]] RateSamples& telemetry_rate_samples();

// The whole report; `jobs` and `backends` as their owner encodes them.
[[nodiscard]] json::Value telemetry_report(json::Value jobs, json::Value models, json::Value backends,
                                           json::Value host, json::Value requests);

}  // namespace zelm::perf
