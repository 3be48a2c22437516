/*
 * Turns install rows already loaded from the store into what is shown of them: a summary over all
 * rows, a filtered, sorted and paged selection, and the JSON of both. The functions keep no state
 * and never read the clock; the caller passes `now`, so one value gives consistent ages throughout
 * a call. Selection filters first, then sorts, then cuts out the page, so the match count covers
 * all pages. JSON members are appended in alphabetical order, unlike in the stored form of a row.
 */
#include "hub/observability/install_views.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <utility>

#include "base/text/lower.h"
#include "base/time/clock.h"
#include "hub/observability/rollup.h"

namespace zelm::installs {
namespace {

constexpr std::uint64_t kDaySecs = 86'400;
constexpr std::uint64_t kDefaultPage = 200;
constexpr std::uint64_t kMaxPage = 1000;

// A row last seen after `now` counts as age 0; the unsigned subtraction would otherwise wrap to a
// huge age and make it look stale.
std::uint64_t age_of(const InstallRow& row, std::uint64_t now) {
  return row.last_seen_unix > now ? 0 : now - row.last_seen_unix;
}

// The whole text must be digits after at most one '+', which from_chars does not accept itself.
// Empty text, a lone "+", a minus sign, trailing characters and values over 64 bits all give none.
std::optional<std::uint64_t> read_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::uint64_t sort_key(const InstallRow& row, InstallSort sort) {
  switch (sort) {
    case InstallSort::ActiveMinutes:
      return row.active_minutes;
    case InstallSort::Requests:
      return row.requests;
    case InstallSort::FirstSeen:
      return row.first_seen_unix;
    case InstallSort::LastSeen:
      break;
  }
  return row.last_seen_unix;
}

// All filters that are set must hold. `search_lower` is null when there is no search and must
// already be lower case, since only the row's side is lowered here.
bool passes(const InstallRow& row, const InstallFilter& f, std::uint64_t now, const std::string* search_lower) {
  if (f.since && row.last_seen_unix < *f.since) return false;
  if (f.channel && !text::iequals_ascii(row.channel, *f.channel)) return false;
  if (f.principal) {
    // An '@' selects by email, ignoring ASCII case, and a row without an email then never matches.
    // Anything else must equal the principal exactly.
    if (f.principal->find('@') != std::string::npos) {
      if (!row.email || !text::iequals_ascii(*row.email, *f.principal)) return false;
    } else if (row.principal != *f.principal) {
      return false;
    }
  }
  if (f.platform && !text::iequals_ascii(row.platform.os, *f.platform)) return false;
  if (f.stale_days) {
    // Caps the product instead of letting it wrap to a small limit. At the cap no age can exceed
    // the limit, so no row passes.
    const std::uint64_t limit = *f.stale_days > UINT64_MAX / kDaySecs ? UINT64_MAX : *f.stale_days * kDaySecs;
    // The age must be strictly greater: 7 days keeps an age of 604,801 seconds but not 604,800,
    // the same boundary as stale_7d in the summary.
    if (age_of(row, now) <= limit) return false;
  }
  if (search_lower != nullptr) {
    // The fields are searched as one text joined by spaces, so a search can span neighbours:
    // "linux stable" matches a row with that os and channel.
    std::string joined = row.install_id + ' ' + row.principal + ' ' + row.email.value_or("") + ' ' + row.app_version +
                         ' ' + row.platform.os + ' ' + row.channel;
    if (text::to_lower_unicode(joined).find(*search_lower) == std::string::npos) return false;
  }
  return true;
}

std::vector<KeyCount> key_counts(const std::map<std::string, std::uint64_t>& counts) {
  std::vector<KeyCount> out;
  out.reserve(counts.size());
  for (const auto& [key, n] : counts) out.push_back({key, n});
  // The map delivers its keys in order and the stable sort keeps that order among equal counts.
  // With linux 3, macos 5 and windows 3 the result is macos, linux, windows.
  std::stable_sort(out.begin(), out.end(), [](const KeyCount& a, const KeyCount& b) { return a.installs > b.installs; });
  return out;
}

json::Value key_counts_value(const std::vector<KeyCount>& counts) {
  json::Array out;
  for (const KeyCount& c : counts) {
    json::Object o;
    o.emplace_back("installs", c.installs);
    o.emplace_back("key", c.key);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

// Drops everything from the first '-' or '+' and splits the rest at the dots: "1.10.0-rc.1" gives
// 1, 10, 0. A part that is empty, not a number or too large counts as 0, so the result has at
// least one part even for empty text.
std::vector<std::uint64_t> parse_version_parts(std::string_view version) {
  std::string_view head = version.substr(0, version.find_first_of("-+"));
  std::vector<std::uint64_t> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = head.find('.', start);
    parts.push_back(read_decimal(head.substr(start, dot == std::string_view::npos ? head.npos : dot - start)).value_or(0));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Compares the parts as numbers, so 1.10.0 is above 1.9.0, and a version that is a prefix of
// another is below it, as 1.2 is below 1.2.0. Equal parts fall back to the full text, so only
// identical texts compare equal.
std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const std::vector<std::uint64_t> pa = parse_version_parts(a);
  const std::vector<std::uint64_t> pb = parse_version_parts(b);
  if (auto c = std::lexicographical_compare_three_way(pa.begin(), pa.end(), pb.begin(), pb.end()); c != 0) return c;
  return a <=> b;
}

InstallSummary summarise(const std::vector<InstallRow>& rows, std::uint64_t now) {
  InstallSummary s;
  std::map<std::pair<std::string, std::string>, std::uint64_t> versions;
  std::map<std::string, std::uint64_t> channels;
  std::map<std::string, std::uint64_t> platforms;
  for (const InstallRow& row : rows) {
    ++s.total;
    const std::uint64_t age = age_of(row, now);
    // The activity windows overlap: an install seen an hour ago counts in all three. active_7d and
    // stale_7d split the rows between them, an age of exactly 7 days being active.
    if (age <= kDaySecs) ++s.active_24h;
    if (age <= 7 * kDaySecs) ++s.active_7d;
    if (age <= 30 * kDaySecs) ++s.active_30d;
    if (age > 7 * kDaySecs) ++s.stale_7d;
    if (row.install_id_source == InstallIdSource::Derived) ++s.derived_ids;
    ++versions[{row.app_version, row.channel}];
    ++channels[row.channel];
    ++platforms[row.platform.os];
    if (row.channel == "stable" && row.app_version != "unknown" &&
        (!s.newest_stable || compare_versions(row.app_version, *s.newest_stable) > 0)) {
      s.newest_stable = row.app_version;
    }
  }
  // Copied out in order of version text and channel. Rows that tie on both count and version
  // differ only in channel and keep that order through the stable sort.
  for (const auto& [key, n] : versions) s.by_version.push_back({key.first, key.second, n});
  std::stable_sort(s.by_version.begin(), s.by_version.end(), [](const VersionCount& a, const VersionCount& b) {
    if (a.installs != b.installs) return a.installs > b.installs;
    return compare_versions(a.app_version, b.app_version) > 0;
  });
  s.by_channel = key_counts(channels);
  s.by_platform = key_counts(platforms);
  // Needs a second pass, because the newest stable version is known only after all rows were seen.
  // Stable rows of version "unknown" cannot be the newest but do count as skew. With no newest
  // version the skew stays 0.
  if (s.newest_stable) {
    for (const InstallRow& row : rows) {
      if (row.channel == "stable" && row.app_version != *s.newest_stable) ++s.version_skew;
    }
  }
  return s;
}

json::Value summary_value(const InstallSummary& s) {
  json::Object o;
  o.emplace_back("active_24h", s.active_24h);
  o.emplace_back("active_30d", s.active_30d);
  o.emplace_back("active_7d", s.active_7d);
  json::Array versions;
  for (const VersionCount& v : s.by_version) {
    json::Object e;
    e.emplace_back("app_version", v.app_version);
    e.emplace_back("channel", v.channel);
    e.emplace_back("installs", v.installs);
    versions.push_back(std::move(e));
  }
  o.emplace_back("by_channel", key_counts_value(s.by_channel));
  o.emplace_back("by_platform", key_counts_value(s.by_platform));
  o.emplace_back("by_version", std::move(versions));
  o.emplace_back("derived_ids", s.derived_ids);
  // Left out, not null, when no stable row has a known version.
  if (s.newest_stable) o.emplace_back("newest_stable", *s.newest_stable);
  o.emplace_back("stale_7d", s.stale_7d);
  o.emplace_back("total", s.total);
  o.emplace_back("version_skew", s.version_skew);
  return o;
}

json::Value view_row(const InstallRow& row) {
  json::Object o;
  o.emplace_back("active_minutes", row.active_minutes);
  o.emplace_back("app_version", row.app_version);
  o.emplace_back("build_sha", row.build_sha);
  o.emplace_back("channel", row.channel);
  json::Object daily;
  for (const auto& [day, activity] : row.daily) {
    json::Object d;
    d.emplace_back("minutes", activity.minutes);
    d.emplace_back("requests", activity.requests);
    daily.emplace_back(day, std::move(d));
  }
  o.emplace_back("daily", std::move(daily));
  o.emplace_back("days_active", row.days_active);
  if (row.email) o.emplace_back("email", *row.email);
  o.emplace_back("first_seen_unix", row.first_seen_unix);
  o.emplace_back("install_id", row.install_id);
  o.emplace_back("install_id_source", id_source_text(row.install_id_source));
  o.emplace_back("last_bucket", row.last_bucket);
  o.emplace_back("last_seen_unix", row.last_seen_unix);
  o.emplace_back("last_source", activity_source_text(row.last_source));
  json::Object platform;
  platform.emplace_back("arch", row.platform.arch);
  platform.emplace_back("os", row.platform.os);
  platform.emplace_back("os_version", row.platform.os_version);
  o.emplace_back("platform", std::move(platform));
  o.emplace_back("principal", row.principal);
  o.emplace_back("requests", row.requests);
  o.emplace_back("sessions", row.sessions);
  return o;
}

// Takes the rows by value because it erases, reorders and moves from them. The cursor is an offset
// into the sorted matches, not an install id.
InstallPage select_installs(std::vector<InstallRow> rows, const InstallFilter& filter, std::uint64_t now) {
  std::optional<std::string> search_lower;
  // Lowered once here rather than for every row.
  if (filter.search) search_lower = text::to_lower_unicode(*filter.search);
  std::erase_if(rows, [&](const InstallRow& row) {
    return !passes(row, filter, now, search_lower ? &*search_lower : nullptr);
  });
  std::sort(rows.begin(), rows.end(), [sort = filter.sort](const InstallRow& a, const InstallRow& b) {
    const std::uint64_t ka = sort_key(a, sort);
    const std::uint64_t kb = sort_key(b, sort);
    if (ka != kb) return ka > kb;
    // Breaking ties by id gives equal keys a fixed order, so successive pages over the same rows
    // neither repeat nor skip one.
    return a.install_id < b.install_id;
  });
  InstallPage page;
  page.matched = rows.size();
  // A limit of 0 means the default of 200, and larger limits are cut to 1000.
  const std::uint64_t size = filter.limit == 0 ? kDefaultPage : std::min(filter.limit, kMaxPage);
  const std::uint64_t start = filter.cursor;
  // With 450 matches and no limit, cursor 200 ends at 400 and cursor 400 at 450. The sum is capped
  // so that a huge cursor cannot wrap round to a small end.
  const std::uint64_t end = std::min(start > UINT64_MAX - size ? UINT64_MAX : start + size, page.matched);
  // A cursor at or past the end gives an empty page. The check also keeps the iterator offsets
  // within the rows.
  if (start < page.matched) {
    page.rows.assign(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(start)),
                     std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  // Set only while matches remain, so its absence tells the caller that this was the last page.
  if (end < page.matched) page.next_cursor = end;
  return page;
}

// Tries plain seconds first, so a text of digits alone is never taken for a date. A time before
// 1970 is refused at once instead of being tried in the next form.
std::optional<std::uint64_t> parse_since(std::string_view text) {
  if (auto secs = read_decimal(text)) return secs;
  if (auto at = time::parse_rfc3339(text)) {
    // Rounds down, so a fraction of a second before the epoch becomes -1 and is refused rather
    // than turned into 0.
    const auto secs = std::chrono::floor<std::chrono::seconds>(*at).time_since_epoch().count();
    if (secs < 0) return std::nullopt;
    return static_cast<std::uint64_t>(secs);
  }
  if (auto day = usage::parse_time_param(text)) {
    const auto days = std::chrono::sys_days(*day).time_since_epoch().count();
    if (days < 0) return std::nullopt;
    // A day stands for its first second in UTC; the day after the epoch gives 86,400.
    return static_cast<std::uint64_t>(days) * kDaySecs;
  }
  return std::nullopt;
}

}  // namespace zelm::installs
