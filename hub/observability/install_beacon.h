// hub/observability/install_beacon.h: what the request beacon of the main
// listener does with each request's install headers.
//
// Before a request is handled its x-quor-install, x-quor-build,
// x-quor-platform and user-agent values become the request's
// InstallContext (install_texts.h); authentication stores the principal in
// it; once the answer exists, beacon_report() says what to record: nothing
// for a request without a principal, nor for an "/admin/" path without a
// valid install id of the client's own. The request's audit events take
// their install fields from the same context.
//
// Threads: pure functions, but for BeaconRecorder (any thread); a context
// belongs to one request.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/observability/install_texts.h"
#include "hub/observability/install_tracker.h"

namespace zelm::runtime {
class BlockingPool;
}

namespace zelm::installs {

inline constexpr std::string_view kInstallHeader = "x-quor-install";
inline constexpr std::string_view kBuildHeader = "x-quor-build";
inline constexpr std::string_view kPlatformHeader = "x-quor-platform";
inline constexpr std::size_t kUserAgentChars = 120;

// The header values as sent (none: absent) and the request path.
struct BeaconHeaders {
  std::optional<std::string_view> install = std::nullopt;
  std::optional<std::string_view> build = std::nullopt;
  std::optional<std::string_view> platform = std::nullopt;
  std::optional<std::string_view> user_agent = std::nullopt;
  std::string_view path = {};
};

// The context of a request with these headers, without principal. A value
// with a byte other than tab or 0x20..0x7E counts as absent.
[[nodiscard]] InstallContext read_install_context(const BeaconHeaders& headers);

// The report of a handled request, or none (see the file comment). A
// report takes the context's texts: pass the context once it is done with.
[[nodiscard]] std::optional<ActivityReport> beacon_report(InstallContext&& context);

// The install fields of a request's audit events; each none when unknown,
// all none without a context.
struct InstallAuditFields {
  std::optional<std::string> install_id;
  std::optional<std::string> app_version;
  std::optional<std::string> build_sha;
  std::optional<std::string> channel;
};
[[nodiscard]] InstallAuditFields install_audit_fields(const InstallContext* context, std::string_view principal);

// The most reports waiting for the recording job; a report beyond it is
// dropped with a debug line.
inline constexpr std::size_t kMaxQueuedReports = 65'536;

// Records the beacon's reports so that nothing waits for the store. A
// report that needs no store call (record_cached: its install is cached and
// nothing is due) is counted at once on the caller's thread, when no job is
// under way, so the usual report costs neither a job nor a thread wake-up.
// The others go to the blocking pool (record_task): they queue in order;
// one job at a time drains the queue, and a job is started only when none
// is under way; while one is, every report queues behind it, in order.
class BeaconRecorder {
 public:
  // `pool` null: each report is recorded at once, on the caller's thread.
  // REQUIRES: `pool` outlives the recorder's jobs.
  BeaconRecorder(std::shared_ptr<InstallTracker> tracker, runtime::BlockingPool* pool);

  [[nodiscard]] const std::shared_ptr<InstallTracker>& tracker() const { return shared_->tracker; }
  void record(ActivityReport&& report);

  struct Shared {
    std::shared_ptr<InstallTracker> tracker;
    runtime::BlockingPool* pool;
    std::mutex mutex;
    std::vector<ActivityReport> queued;  // GUARDED_BY(mutex)
    bool draining = false;               // GUARDED_BY(mutex)
  };

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zelm::installs
