/*
 * Counts the activity of installs in a memory cache and merges it into JSON rows of a key-value
 * store, about once a minute for an active install. record_cached counts a report when no store
 * access is due, and otherwise leaves it to record_activity, which reads the row of an unknown id,
 * counts, takes the due entries out as flush items and hands them to write_item. cache_mutex_
 * guards the cache; sweep_mutex_ is taken inside it, not the other way round. Store calls run
 * outside both locks. read_row and load_rows see stored rows only, not counts still in the cache.
 */
#include "hub/observability/install_tracker.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <variant>

#include "base/json/decode.h"
#include "base/json/json.h"
#include "base/log/log.h"

namespace zelm::installs {
namespace {

constexpr std::string_view kTarget = "zelm_hub::installs";
constexpr std::string_view kReadFailed = "install row read failed";
constexpr std::string_view kWriteFailed = "install row write failed";
constexpr std::string_view kUnparseable = "unparseable install row; skipping";
constexpr std::string_view kCacheFull = "install cache full; report dropped";
constexpr std::string_view kNewRowsSpent = "new install ids of the day used up; report dropped";

// The next constant is this span in minutes, so the two change together. Rows store last_bucket as
// a multiple of this length; with another length the stored numbers would stand for other times.
constexpr std::uint64_t kBucketSecs = 300;
constexpr std::uint64_t kBucketMinutes = 5;
constexpr std::uint64_t kSessionGapSecs = 1800;
constexpr std::uint64_t kFlushSecs = 60;
constexpr std::uint64_t kEvictSecs = 7200;
constexpr std::uint64_t kYear10000 = 253'402'300'800;

template <class T>
T sat_add(T a, std::uint64_t b) {
  // The room left is tested before adding, in 64 bits, so the sum cannot wrap: a full 32-bit
  // counter plus 1 stays at 4294967295. T must be unsigned.
  constexpr std::uint64_t max = std::numeric_limits<T>::max();
  return static_cast<T>(b > max - a ? max : a + b);
}

// A clock that was set back gives 0; a plain subtraction would wrap to a huge age and make every
// flush and eviction look due.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

template <class E, std::size_t N>
std::expected<E, json::ParseError> decode_enum(const json::Value& v, const std::string_view (&names)[N],
                                               const E (&values)[N]) {
  if (!v.is_string()) return std::unexpected(json::ParseError(json::invalid_type_text(json::describe(v), "a string")));
  // Names and values are paired by index, so both arrays must keep the same order.
  for (std::size_t i = 0; i < N; ++i) {
    if (v.as_string() == names[i]) return values[i];
  }
  return std::unexpected(json::ParseError(json::unknown_variant_text(v.as_string(), names)));
}

// id_source_text and activity_source_text index these name tables with the enumerator's number, so
// the order must follow the enum declarations. The names are also what stored rows hold: a renamed
// one makes those rows unparseable.
constexpr std::string_view kIdSourceNames[] = {"header", "derived"};
constexpr InstallIdSource kIdSources[] = {InstallIdSource::Header, InstallIdSource::Derived};
constexpr std::string_view kActivityNames[] = {"hub", "update-check", "bug-report"};
constexpr ActivitySource kActivities[] = {ActivitySource::Hub, ActivitySource::UpdateCheck, ActivitySource::BugReport};

std::expected<Platform, json::ParseError> decode_platform(const json::Value& v) {
  Platform p;
  json::ObjectReader r(v, "struct Platform", json::ObjectReader::Unknown::Ignore);
  r.required("os", p.os).required("os_version", p.os_version).required("arch", p.arch);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return p;
}

std::expected<DayActivity, json::ParseError> decode_day(const json::Value& v) {
  DayActivity d;
  json::ObjectReader r(v, "struct DayActivity", json::ObjectReader::Unknown::Ignore);
  r.required("minutes", d.minutes).required("requests", d.requests);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return d;
}

std::expected<std::map<std::string, DayActivity>, json::ParseError> decode_daily(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(json::ParseError(json::invalid_type_text(json::describe(v), "a map")));
  std::map<std::string, DayActivity> daily;
  for (const json::Member& m : v.as_object()) {
    auto day = decode_day(m.value);
    if (!day) return std::unexpected(day.error());
    // Should a day come twice, emplace keeps the first.
    daily.emplace(m.key, *day);
  }
  return daily;
}

// A missing field read with required makes the whole row unparseable, one read with optional does
// not. A new field read with required would therefore shut out the rows stored without it. The
// names must match those encode_install_row writes.
std::expected<InstallRow, json::ParseError> decode_row(const json::Value& v) {
  InstallRow row;
  json::ObjectReader r(v, "struct InstallRow", json::ObjectReader::Unknown::Ignore);
  r.required("install_id", row.install_id);
  r.optional("install_id_source", row.install_id_source,
             [](const json::Value& x) { return decode_enum(x, kIdSourceNames, kIdSources); });
  r.required("principal", row.principal);
  r.optional("email", row.email);
  r.required("app_version", row.app_version);
  r.required("build_sha", row.build_sha);
  r.required("channel", row.channel);
  r.required("platform", row.platform, decode_platform);
  r.required("first_seen_unix", row.first_seen_unix);
  r.required("last_seen_unix", row.last_seen_unix);
  r.required("last_source", row.last_source,
             [](const json::Value& x) { return decode_enum(x, kActivityNames, kActivities); });
  r.optional("requests", row.requests);
  r.optional("active_minutes", row.active_minutes);
  r.optional("last_bucket", row.last_bucket);
  r.optional("days_active", row.days_active);
  r.optional("sessions", row.sessions);
  r.optional("daily", row.daily, decode_daily);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return row;
}

// Writes the comma first, so it fits only after an earlier member; the name goes out unescaped.
void member(std::string& out, std::string_view name) {
  out += ",\"";
  out += name;
  out += "\":";
}

// The stored row, none, or the row's parse error (kept apart from a store
// error, which is the outer failure).
using Stored = std::variant<std::monostate, InstallRow, std::string>;

Result<Stored> read_stored(store::KvStore& kv, std::string_view install_id) {
  auto got = kv.get(kInstallsNamespace, install_id);
  if (!got) {
    log::debug(kTarget, kReadFailed, {{"error", got.error().error().one_line()}, {"install_id", install_id}});
    return std::unexpected(got.error().error());
  }
  if (!got->has_value()) return Stored{};
  auto row = parse_install_row(**got);
  // A row that does not parse is a value here, not a failure, so that write_item can tell it from
  // a store error: only the latter is worth another try.
  if (!row) return Stored{row.error().one_line()};
  return Stored{std::move(*row)};
}

void merge_daily(std::map<std::string, DayActivity>& into, const std::map<std::string, DayActivity>& from) {
  for (const auto& [day, activity] : from) {
    DayActivity& d = into[day];
    d.minutes = sat_add(d.minutes, activity.minutes);
    d.requests = sat_add(d.requests, activity.requests);
  }
}

void apply_report(InstallRow& row, const ActivityReport& report) {
  row.principal = report.principal;
  row.email = report.email;
  // An "unknown" version does not replace a known one; it is taken only while the row has none, as
  // a fresh row does. Version, sha and channel move together, so a row does not pair one build's
  // version with another's sha.
  if (!(report.app_version == "unknown" && !row.app_version.empty())) {
    row.app_version = report.app_version;
    row.build_sha = report.build_sha;
    row.channel = report.channel;
  }
  if (!(report.platform.os == "unknown" && !row.platform.os.empty())) row.platform = report.platform;
  row.last_source = report.last_source;
  // The source goes from derived to header here, but not back.
  if (report.install_id_source == InstallIdSource::Header) row.install_id_source = InstallIdSource::Header;
}

void apply_item(InstallRow& row, const InstallTracker::FlushItem& item) {
  if (item.report) apply_report(row, *item.report);
  // Zero marks a row that was not stored before.
  if (row.first_seen_unix == 0) row.first_seen_unix = item.last_seen;
  // An item written late must not move the time back.
  row.last_seen_unix = std::max(row.last_seen_unix, item.last_seen);
  row.last_bucket = item.last_bucket;
  row.requests = sat_add(row.requests, item.requests);
  row.active_minutes = sat_add(row.active_minutes, item.minutes);
  row.sessions = sat_add(row.sessions, item.sessions);
  for (const auto& [day, activity] : item.daily) {
    // days_active grows only for a day the row does not list yet. The loop below then drops the
    // oldest days: the map is ordered by the "YYYY-MM-DD" text, which is also the order of time.
    // Dropping a day leaves days_active as it is.
    auto found = row.daily.find(day);
    if (found != row.daily.end()) {
      found->second.minutes = sat_add(found->second.minutes, activity.minutes);
      found->second.requests = sat_add(found->second.requests, activity.requests);
    } else {
      row.daily.emplace(day, activity);
      row.days_active = sat_add(row.days_active, 1);
    }
  }
  while (row.daily.size() > kMaxDays) row.daily.erase(row.daily.begin());
}

// Moves the counts out and leaves the entry with nothing to write. last_seen and last_bucket are
// copied and stay, because the next report is measured against them. The caller holds
// cache_mutex_.
InstallTracker::FlushItem take_item(const std::string& id, InstallTracker::Pending& entry) {
  InstallTracker::FlushItem item{id, std::move(entry.report), entry.requests, entry.minutes, std::move(entry.daily),
                                 entry.sessions, entry.last_seen, entry.last_bucket};
  // A moved-from optional still counts as holding a value, so without the reset the entry would
  // seem to have a report.
  entry.report.reset();
  entry.requests = 0;
  entry.minutes = 0;
  entry.daily.clear();
  entry.sessions = 0;
  return item;
}

bool flush_due(const InstallTracker::Pending& entry, std::uint64_t now) {
  // A last_flush of 0 means never flushed, so an install's first report is written at once instead
  // of after a minute.
  return entry.dirty() && (entry.last_flush == 0 || since(now, entry.last_flush) >= kFlushSecs);
}

// Counts one report of the cached `entry` at `now`.
void count_report(InstallTracker::Pending& entry, ActivityReport&& report, std::uint64_t now) {
  const std::string day = day_of(now);
  // The caller holds cache_mutex_. Active time grows by a whole bucket when a report falls into
  // another bucket than the last one: reports at 600, 700 and 900 seconds lie in buckets 2, 2 and
  // 3 and make 10 minutes.
  const std::uint64_t bucket = now / kBucketSecs;
  DayActivity& today = entry.daily[day];
  today.requests = sat_add(today.requests, 1);
  if (bucket != entry.last_bucket) {
    entry.minutes = sat_add(entry.minutes, kBucketMinutes);
    today.minutes = sat_add(today.minutes, kBucketMinutes);
    entry.last_bucket = bucket;
  }
  // Must run before last_seen is set below. A gap of exactly 1800 seconds continues the session:
  // after a report at 1000, one at 2800 belongs to it and one at 2801 opens the next.
  if (entry.last_seen == 0 || since(now, entry.last_seen) > kSessionGapSecs) {
    entry.sessions = sat_add(entry.sessions, 1);
  }
  entry.last_seen = now;
  entry.requests = sat_add(entry.requests, 1);
  entry.report = std::move(report);
}

std::uint64_t wall_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

std::string_view id_source_text(InstallIdSource source) { return kIdSourceNames[static_cast<int>(source)]; }
std::string_view activity_source_text(ActivitySource source) { return kActivityNames[static_cast<int>(source)]; }

std::string day_of(std::uint64_t unix_secs) {
  // The year is written with four digits, so times from the year 10000 on share one fixed text of
  // the same length.
  if (unix_secs >= kYear10000) return "0000-00-00";
  // usage::day_text's "YYYY-MM-DD" (years 1970 to 9999 here), written
  // digit by digit: the beacon's every report needs it.
  const std::chrono::year_month_day date{
      std::chrono::sys_days(std::chrono::days(static_cast<std::int64_t>(unix_secs / 86'400)))};
  const auto year = static_cast<unsigned>(static_cast<int>(date.year()));
  const auto month = static_cast<unsigned>(date.month());
  const auto day = static_cast<unsigned>(date.day());
  // Gives the last decimal digit of n: for 2024 the quotients 2, 20, 202 and 2024 give 2, 0, 2 and
  // 4.
  auto digit = [](unsigned n) { return static_cast<char>('0' + n % 10); };
  return std::string{digit(year / 1000), digit(year / 100), digit(year / 10), digit(year), '-', digit(month / 10),
                     digit(month),       '-',               digit(day / 10),  digit(day)};
}

std::string encode_install_row(const InstallRow& row) {
  std::string out = "{\"install_id\":";
  json::append_quoted(out, row.install_id);
  member(out, "install_id_source");
  json::append_quoted(out, id_source_text(row.install_id_source));
  member(out, "principal");
  json::append_quoted(out, row.principal);
  // An absent e-mail is left out, not written as null; decode_row reads it as optional.
  if (row.email) {
    member(out, "email");
    json::append_quoted(out, *row.email);
  }
  member(out, "app_version");
  json::append_quoted(out, row.app_version);
  member(out, "build_sha");
  json::append_quoted(out, row.build_sha);
  member(out, "channel");
  json::append_quoted(out, row.channel);
  // Written without member(), because the first member of a nested object takes no comma.
  out += ",\"platform\":{\"os\":";
  json::append_quoted(out, row.platform.os);
  out += ",\"os_version\":";
  json::append_quoted(out, row.platform.os_version);
  out += ",\"arch\":";
  json::append_quoted(out, row.platform.arch);
  out += '}';
  member(out, "first_seen_unix");
  json::append_integer(out, row.first_seen_unix);
  member(out, "last_seen_unix");
  json::append_integer(out, row.last_seen_unix);
  member(out, "last_source");
  json::append_quoted(out, activity_source_text(row.last_source));
  member(out, "requests");
  json::append_integer(out, row.requests);
  member(out, "active_minutes");
  json::append_integer(out, row.active_minutes);
  member(out, "last_bucket");
  json::append_integer(out, row.last_bucket);
  member(out, "days_active");
  json::append_integer(out, static_cast<std::uint64_t>(row.days_active));
  member(out, "sessions");
  json::append_integer(out, static_cast<std::uint64_t>(row.sessions));
  out += ",\"daily\":{";
  bool first = true;
  for (const auto& [day, activity] : row.daily) {
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, day);
    out += ":{\"minutes\":";
    json::append_integer(out, activity.minutes);
    out += ",\"requests\":";
    json::append_integer(out, activity.requests);
    out += '}';
  }
  out += "}}";
  return out;
}

Result<InstallRow> parse_install_row(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error().message());
  auto row = decode_row(*parsed);
  if (!row) return fail(row.error().message());
  return std::move(*row);
}

std::vector<InstallRow> decode_install_rows(const std::vector<store::KvPair>& pairs) {
  std::vector<InstallRow> rows;
  rows.reserve(pairs.size());
  for (const store::KvPair& pair : pairs) {
    // One bad row costs only itself: it is logged and left out, so the result can be shorter than
    // the input.
    auto row = parse_install_row(pair.value);
    if (!row) {
      log::warn(kTarget, kUnparseable, {{"key", pair.key}, {"error", row.error().one_line()}});
      continue;
    }
    rows.push_back(std::move(*row));
  }
  return rows;
}

bool FeedLimiter::allow(std::string_view address, std::uint64_t now) {
  const std::uint64_t window = now / 60;
  std::lock_guard lock(mutex_);
  // Windows are whole minutes of the clock, not 60 seconds from an address's first request: 119
  // lies in window 1 and 120 in window 2, where all counts start over.
  if (window != window_) {
    window_ = window;
    counts_.clear();
  } else if (counts_.size() >= kFeedAddresses && counts_.find(std::string(address)) == counts_.end()) {
    return false;
  }
  std::uint32_t& count = counts_[std::string(address)];
  // Refused requests are counted as well; a count that wrapped to 0 would let the address in again
  // within the same minute.
  count = sat_add(count, 1);
  return count <= kFeedPerMinute;
}

InstallTracker::InstallTracker(std::shared_ptr<store::KvStore> kv, std::size_t max_installs,
                               std::optional<std::string> feed_secret, std::uint64_t new_per_principal_per_day)
    : kv_(std::move(kv)),
      max_installs_(max_installs),
      feed_secret_(std::move(feed_secret)),
      new_per_day_(new_per_principal_per_day) {}

bool InstallTracker::admit_new_row(const std::string& principal, std::uint64_t unix_secs) {
  // A limit of 0 means no limit.
  if (new_per_day_ == 0) return true;
  std::string day = day_of(unix_secs);
  std::lock_guard lock(new_rows_mutex_);
  if (day != new_rows_day_) {
    new_rows_day_ = std::move(day);
    new_rows_.clear();
  }
  // Each true answer uses up one of the principal's new rows for the day, so ask only when a row
  // is about to be made. The counts live in memory and begin empty with a new tracker.
  std::uint64_t& made = new_rows_[principal];
  if (made >= new_per_day_) return false;
  ++made;
  return true;
}

std::size_t InstallTracker::cached() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

bool InstallTracker::first_unparseable(const std::string& install_id) {
  std::lock_guard lock(warned_mutex_);
  // Once max_installs_ ids have been noted, further ones are not reported, which bounds both the
  // set and the log.
  if (warned_.size() >= max_installs_) return false;
  return warned_.insert(install_id).second;
}

// Gives back the counts of an item whose row could not be read, adding them to what was counted
// meanwhile. With the id gone from a full cache they are dropped.
void InstallTracker::restore(FlushItem item) {
  std::lock_guard lock(cache_mutex_);
  auto found = cache_.find(item.install_id);
  if (found == cache_.end()) {
    if (cache_.size() >= max_installs_) return;
    found = cache_.emplace(item.install_id, Pending{}).first;
    // Only an entry made here takes the item's times; one still in the cache has its own, which
    // may be newer.
    found->second.last_seen = item.last_seen;
    found->second.last_bucket = item.last_bucket;
  }
  Pending& entry = found->second;
  // A report taken later is newer than the item's.
  if (!entry.report) entry.report = std::move(item.report);
  entry.requests = sat_add(entry.requests, item.requests);
  entry.minutes = sat_add(entry.minutes, item.minutes);
  entry.sessions = sat_add(entry.sessions, item.sessions);
  merge_daily(entry.daily, item.daily);
}

// Call without cache_mutex_ held: it waits for the store, and restore takes that lock itself.
void InstallTracker::write_item(FlushItem item) {
  auto stored = read_stored(*kv_, item.install_id);
  if (!stored) {
    restore(std::move(item));
    return;
  }
  // The stored text is left as it is and the item's counts are dropped; writing a fresh row would
  // wipe out what is there.
  if (auto* error = std::get_if<std::string>(&*stored)) {
    if (first_unparseable(item.install_id)) {
      log::warn(kTarget, kUnparseable, {{"key", item.install_id}, {"error", *error}});
    }
    return;
  }
  InstallRow row;
  if (auto* existing = std::get_if<InstallRow>(&*stored)) {
    row = std::move(*existing);
  } else {
    // A feed report (no principal) comes with the feed's secret; a caller's
    // fresh ids count against its day's new rows.
    const std::string principal = item.report ? item.report->principal : std::string();
    if (!principal.empty() && !admit_new_row(principal, item.last_seen)) {
      log::debug(kTarget, kNewRowsSpent, {{"principal", principal}, {"install_id", item.install_id}});
      return;
    }
    // Set here because apply_item does not touch the id, and apply_report can only raise the
    // source to header.
    row.install_id = item.install_id;
    if (item.report) row.install_id_source = item.report->install_id_source;
  }
  apply_item(row, item);
  auto put = kv_->put(kInstallsNamespace, item.install_id, encode_install_row(row));
  if (!put) {
    log::debug(kTarget, kWriteFailed, {{"error", put.error().error().one_line()}, {"install_id", item.install_id}});
  }
}

void record_activity(InstallTracker& tracker, ActivityReport report, std::uint64_t now) {
  if (!tracker.kv_) return;
  const std::string id = report.install_id;
  // The row is read between two holds of the lock, so that a slow store does not hold up the other
  // reports. What was seen in the first hold may be out of date in the second.
  bool known = false;
  {
    std::lock_guard lock(tracker.cache_mutex_);
    known = tracker.cache_.contains(id);
  }
  std::optional<InstallTracker::Pending> prepared;
  if (!known) {
    prepared.emplace();
    auto stored = read_stored(*tracker.kv_, id);
    if (stored) {
      if (auto* row = std::get_if<InstallRow>(&*stored)) {
        // Carries on from the stored row, so an install that was evicted does not start a new
        // session or bucket with its next report. If the read failed, both stay unset and the
        // report counts as the first.
        prepared->last_seen = row->last_seen_unix;
        prepared->last_bucket = row->last_bucket;
      }
    }
  }

  std::vector<InstallTracker::FlushItem> items;
  {
    std::lock_guard lock(tracker.cache_mutex_);
    // Looked up again: if another thread has added the id meanwhile, its entry is used and the
    // prepared one is ignored; if a sweep has evicted it, it starts from an empty entry.
    auto found = tracker.cache_.find(id);
    if (found == tracker.cache_.end()) {
      if (tracker.cache_.size() >= tracker.max_installs_) {
        log::debug(kTarget, kCacheFull, {{"install_id", id}});
        return;
      }
      found = tracker.cache_.emplace(id, prepared ? std::move(*prepared) : InstallTracker::Pending{}).first;
    }
    InstallTracker::Pending& entry = found->second;
    count_report(entry, std::move(report), now);
    if (flush_due(entry, now)) {
      // Set before the write, so that other reports of this install in the next minute do not
      // start a flush of their own.
      entry.last_flush = now;
      items.push_back(take_item(id, entry));
    }

    bool sweep = false;
    {
      std::lock_guard sweep_lock(tracker.sweep_mutex_);
      if (since(now, tracker.last_sweep_) >= kFlushSecs) {
        // Claimed under the lock, so one caller sweeps and the others go on for another
        // kFlushSecs.
        tracker.last_sweep_ = now;
        sweep = true;
      }
    }
    // An install that has gone quiet sends no report to flush its last counts, so a report of any
    // other install does it here.
    if (sweep) {
      for (auto& [other, pending] : tracker.cache_) {
        if (other != id && flush_due(pending, now)) {
          pending.last_flush = now;
          items.push_back(take_item(other, pending));
        }
      }
      // An entry with unwritten counts stays however old it is. One flushed just above has none
      // left, so it can go in the same sweep.
      std::erase_if(tracker.cache_, [now](const auto& kv) {
        return !kv.second.dirty() && since(now, kv.second.last_seen) >= kEvictSecs;
      });
    }
  }
  // Runs after the lock is released, and covers the swept entries of other installs as well as
  // this one.
  for (auto& item : items) tracker.write_item(std::move(item));
}

void record_task(InstallTracker& tracker, ActivityReport report) {
  record_activity(tracker, std::move(report), wall_secs());
}

// True means done: the report was counted, or there is no store to count for. False leaves the
// report unmoved, and the caller passes it on to record_task, which may use the store.
bool record_cached(InstallTracker& tracker, ActivityReport& report) {
  if (!tracker.kv_) return true;
  const std::uint64_t now = wall_secs();
  std::lock_guard lock(tracker.cache_mutex_);
  auto found = tracker.cache_.find(report.install_id);
  if (found == tracker.cache_.end()) return false;
  InstallTracker::Pending& entry = found->second;
  // Counted, the entry is dirty: due when it was never flushed or a flush
  // interval has passed (the condition of flush_due).
  if (entry.last_flush == 0 || since(now, entry.last_flush) >= kFlushSecs) return false;
  {
    // A due sweep would write to the store, so it is left to record_activity; last_sweep_ stays
    // unchanged for it to claim.
    std::lock_guard sweep_lock(tracker.sweep_mutex_);
    if (since(now, tracker.last_sweep_) >= kFlushSecs) return false;
  }
  count_report(entry, std::move(report), now);
  return true;
}

Result<std::optional<InstallRow>> read_row(const InstallTracker& tracker, std::string_view install_id) {
  if (!tracker.kv_) return std::optional<InstallRow>{};
  auto stored = read_stored(*tracker.kv_, install_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto* row = std::get_if<InstallRow>(&*stored)) return std::optional<InstallRow>(std::move(*row));
  // A row that does not parse reads as none, like a missing one; only a failure of the store is an
  // error.
  return std::optional<InstallRow>{};
}

Result<std::vector<InstallRow>> load_rows(const InstallTracker& tracker) {
  if (!tracker.store()) return std::vector<InstallRow>{};
  auto pairs = tracker.store()->scan(kInstallsNamespace);
  if (!pairs) return std::unexpected(pairs.error().error());
  return decode_install_rows(*pairs);
}

}  // namespace zelm::installs
