// hub/observability/install_views.h: what the install routes answer about
// the stored install rows: the fleet summary, one row's view, and the
// filtered, sorted and paged list.
//
// Version texts are ordered by their leading numbers (the part before the
// first '-' or '+', split at '.'; a piece that is no number counts 0), then
// by the whole text in byte order, so 1.10 > 1.9, 1.2.0 > 1.2 and
// 1.2-rc1 > 1.2.
//
// Threads: pure functions; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "hub/observability/install_tracker.h"

namespace zelm::installs {

[[nodiscard]] std::vector<std::uint64_t> parse_version_parts(std::string_view version);
[[nodiscard]] std::strong_ordering compare_versions(std::string_view a, std::string_view b);

struct VersionCount {
  std::string app_version;
  std::string channel;
  std::uint64_t installs = 0;
};
struct KeyCount {
  std::string key;
  std::uint64_t installs = 0;
};

struct InstallSummary {
  std::uint64_t total = 0;
  std::uint64_t active_24h = 0;
  std::uint64_t active_7d = 0;
  std::uint64_t active_30d = 0;
  std::uint64_t stale_7d = 0;
  std::uint64_t derived_ids = 0;
  std::vector<VersionCount> by_version;  // most installs first, then newest version, then channel
  std::vector<KeyCount> by_channel;      // most installs first, then key
  std::vector<KeyCount> by_platform;     // by platform os
  std::optional<std::string> newest_stable;
  std::uint64_t version_skew = 0;  // stable rows not on newest_stable
};

// The summary of `rows` at `now` (Unix seconds).
[[nodiscard]] InstallSummary summarise(const std::vector<InstallRow>& rows, std::uint64_t now);
[[nodiscard]] json::Value summary_value(const InstallSummary& summary);
// The view of one row: the stored row's members and texts.
[[nodiscard]] json::Value view_row(const InstallRow& row);

enum class InstallSort { LastSeen, ActiveMinutes, Requests, FirstSeen };

// The list filters, each already trimmed (an empty text is absent).
struct InstallFilter {
  std::optional<std::uint64_t> since = std::nullopt;  // Unix seconds
  std::optional<std::string> channel = std::nullopt;
  std::optional<std::string> principal = std::nullopt;
  std::optional<std::string> platform = std::nullopt;
  std::optional<std::uint64_t> stale_days = std::nullopt;
  std::optional<std::string> search = std::nullopt;
  InstallSort sort = InstallSort::LastSeen;
  std::uint64_t limit = 0;   // 0: 200; at most 1000
  std::uint64_t cursor = 0;  // index of the first row of the page
};

struct InstallPage {
  std::vector<InstallRow> rows;
  std::uint64_t matched = 0;
  std::optional<std::uint64_t> next_cursor;
};

// The rows that pass every filter, sorted by the chosen field (descending,
// ties by install id ascending), and the page at the cursor.
[[nodiscard]] InstallPage select_installs(std::vector<InstallRow> rows, const InstallFilter& filter,
                                          std::uint64_t now);

// The `since` parameter: Unix seconds (digits, optional '+'), an RFC 3339
// date-time not before 1970, or a date YYYY-MM-DD from 1970-01-01 on
// (midnight UTC); none when it is none of these.
[[nodiscard]] std::optional<std::uint64_t> parse_since(std::string_view text);

}  // namespace zelm::installs
