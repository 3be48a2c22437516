// hub/observability/install_tracker.h: install rows and their write-behind
// activity recorder.
//
// Each installation of a companion client has one InstallRow, stored as
// compact JSON under its install id in the key-value namespace `installs`.
// Activity reports (from the request beacon and the install feed) collect
// per install in the InstallTracker's cache and are merged into the stored
// row at most once a minute per install; a sweep, run by the first report
// at least a minute after the last one, writes the quiet installs and
// evicts those idle for two hours. Nothing is written at shutdown.
//
// Rows that do not parse are never overwritten: the first report of such an
// id logs one WARN and that id's activity is dropped. A failed read puts the
// item's counts back into the cache for the next flush. The cache holds at
// most `max_installs` ids; a report for a new id beyond that is dropped.
// A principal makes at most `new_per_principal_per_day` new rows in a UTC
// day (0: no bound); the activity of a further new id is dropped, so
// fresh ids sent with one key never grow the store without bound.
//
// Threads: record_activity, read_row and load_rows block on the store (run
// them on the blocking pool) and may run from any number of threads; the
// cache lock is never held across a store call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "hub/store/kv_store.h"

namespace zelm::installs {

inline constexpr std::string_view kInstallsNamespace = "installs";
inline constexpr std::size_t kMaxCachedInstalls = 100'000;
inline constexpr std::size_t kMaxDays = 30;

enum class InstallIdSource { Header, Derived };
enum class ActivitySource { Hub, UpdateCheck, BugReport };

[[nodiscard]] std::string_view id_source_text(InstallIdSource source);
[[nodiscard]] std::string_view activity_source_text(ActivitySource source);

struct Platform {
  std::string os;
  std::string os_version;
  std::string arch;
  friend bool operator==(const Platform&, const Platform&) = default;
};

struct DayActivity {
  std::uint64_t minutes = 0;
  std::uint64_t requests = 0;
  friend bool operator==(const DayActivity&, const DayActivity&) = default;
};

struct InstallRow {
  std::string install_id;
  InstallIdSource install_id_source = InstallIdSource::Header;
  std::string principal;
  std::optional<std::string> email;
  std::string app_version;
  std::string build_sha;
  std::string channel;
  Platform platform;
  std::uint64_t first_seen_unix = 0;
  std::uint64_t last_seen_unix = 0;
  ActivitySource last_source = ActivitySource::Hub;
  std::uint64_t requests = 0;
  std::uint64_t active_minutes = 0;
  std::uint64_t last_bucket = 0;
  std::uint32_t days_active = 0;
  std::uint32_t sessions = 0;
  std::map<std::string, DayActivity> daily;  // "YYYY-MM-DD" -> activity, at most kMaxDays
  friend bool operator==(const InstallRow&, const InstallRow&) = default;
};

// One piece of activity of one install.
struct ActivityReport {
  std::string install_id;
  std::string principal;  // empty for a feed report
  std::optional<std::string> email;
  std::string app_version;
  std::string build_sha;
  std::string channel;
  Platform platform;
  InstallIdSource install_id_source = InstallIdSource::Header;
  ActivitySource last_source = ActivitySource::Hub;
};

// The compact JSON of a row in its fixed member order.
[[nodiscard]] std::string encode_install_row(const InstallRow& row);
// A stored row; members in any order, unknown ones ignored, `email` null as
// absent. The error explains the first fault.
[[nodiscard]] Result<InstallRow> parse_install_row(std::string_view text);
// The scanned pairs that parse, in their order; the others are skipped
// with the WARN "unparseable install row; skipping" (`key`, `error`).
[[nodiscard]] std::vector<InstallRow> decode_install_rows(const std::vector<store::KvPair>& pairs);

// The UTC day of `unix_secs`, "0000-00-00" from the year 10000 on.
[[nodiscard]] std::string day_of(std::uint64_t unix_secs);

// The install feed's budget per client address: at most kFeedPerMinute
// requests in one calendar minute of the Unix clock (refused ones count
// too), and at most kFeedAddresses addresses per minute; the table empties
// itself when a request arrives in a new minute. Any thread.
inline constexpr std::uint32_t kFeedPerMinute = 60;
inline constexpr std::size_t kFeedAddresses = 10'000;
class FeedLimiter {
 public:
  // Counts one request of `address` at `now` (Unix seconds); true when it
  // is within the budget.
  [[nodiscard]] bool allow(std::string_view address, std::uint64_t now);

 private:
  std::mutex mutex_;
  std::uint64_t window_ = 0;                                           // GUARDED_BY(mutex_)
  std::unordered_map<std::string, std::uint32_t> counts_;              // GUARDED_BY(mutex_)
};

class InstallTracker {
 public:
  // `kv` null: no store, every report is dropped. `feed_secret`: the
  // install feed's shared secret, none while the feed is closed.
  explicit InstallTracker(std::shared_ptr<store::KvStore> kv, std::size_t max_installs = kMaxCachedInstalls,
                          std::optional<std::string> feed_secret = std::nullopt,
                          std::uint64_t new_per_principal_per_day = 1000);

  [[nodiscard]] bool has_store() const { return kv_ != nullptr; }
  [[nodiscard]] const std::shared_ptr<store::KvStore>& store() const { return kv_; }
  [[nodiscard]] const std::optional<std::string>& feed_secret() const { return feed_secret_; }
  [[nodiscard]] FeedLimiter& feed_limiter() { return feed_limiter_; }
  // The budget of requests with a wrong or missing secret.
  [[nodiscard]] FeedLimiter& feed_failures() { return feed_failures_; }
  // Ids held in the cache now (for tests and diagnostics).
  [[nodiscard]] std::size_t cached() const;

  struct Pending {
    std::optional<ActivityReport> report;
    std::uint64_t requests = 0;
    std::uint64_t minutes = 0;
    std::map<std::string, DayActivity> daily;
    std::uint32_t sessions = 0;
    std::uint64_t last_seen = 0;
    std::uint64_t last_bucket = 0;
    std::uint64_t last_flush = 0;
    bool dirty() const { return report || requests != 0 || minutes != 0 || sessions != 0 || !daily.empty(); }
  };
  struct FlushItem {
    std::string install_id;
    std::optional<ActivityReport> report;
    std::uint64_t requests = 0;
    std::uint64_t minutes = 0;
    std::map<std::string, DayActivity> daily;
    std::uint32_t sessions = 0;
    std::uint64_t last_seen = 0;
    std::uint64_t last_bucket = 0;
  };

 private:
  friend void record_activity(InstallTracker& tracker, ActivityReport report, std::uint64_t now);
  friend bool record_cached(InstallTracker& tracker, ActivityReport& report);
  friend Result<std::optional<InstallRow>> read_row(const InstallTracker& tracker, std::string_view install_id);

  void write_item(FlushItem item);
  void restore(FlushItem item);
  // True the first time `install_id` is found unparseable.
  bool first_unparseable(const std::string& install_id);
  // Counts one new row of `principal` on the day of `unix_secs`; false,
  // counting nothing, when its rows of that day are used up.
  bool admit_new_row(const std::string& principal, std::uint64_t unix_secs);

  std::shared_ptr<store::KvStore> kv_;
  std::size_t max_installs_;
  std::optional<std::string> feed_secret_;
  FeedLimiter feed_limiter_;
  FeedLimiter feed_failures_;
  mutable std::mutex cache_mutex_;
  std::unordered_map<std::string, Pending> cache_;
  std::mutex sweep_mutex_;  // taken only inside cache_mutex_
  std::uint64_t last_sweep_ = 0;
  std::mutex warned_mutex_;
  std::set<std::string> warned_;
  const std::uint64_t new_per_day_;
  std::mutex new_rows_mutex_;
  std::string new_rows_day_;                                             // GUARDED_BY(new_rows_mutex_)
  std::unordered_map<std::string, std::uint64_t> new_rows_;              // GUARDED_BY(new_rows_mutex_)
};

// Records one report at `now` (Unix seconds); writes what it flushes before
// returning. Never fails; failures are logged.
void record_activity(InstallTracker& tracker, ActivityReport report, std::uint64_t now);

// record_activity at the wall clock's Unix seconds (0 before the epoch):
// the body of the beacon's recording job.
void record_task(InstallTracker& tracker, ActivityReport report);

// Counts `report` in the cache when that needs no store call: its id is
// cached and neither its flush nor the sweep is due at the wall clock's
// second. True when counted (or when there is no store, so nothing is
// recorded); false, and `report` left as it was, when record_task must
// record it. Never blocks on the store: for any thread.
[[nodiscard]] bool record_cached(InstallTracker& tracker, ActivityReport& report);

// The stored row; none when nothing is stored or it does not parse; the
// store's error after a DEBUG "install row read failed".
[[nodiscard]] Result<std::optional<InstallRow>> read_row(const InstallTracker& tracker, std::string_view install_id);

// Every row that parses, in key order; empty without a store.
[[nodiscard]] Result<std::vector<InstallRow>> load_rows(const InstallTracker& tracker);

}  // namespace zelm::installs
