// hub/observability/rollup.h: the usage rollup view, the rows of a range of
// UTC days grouped and summed.
//
// The view reads the rows a UsageStore holds for [from, to] and groups them
// by principal, by model, by principal and model together (the default), or
// by day. Each group keeps the principal and model texts of the record that
// opened it and sums the nine counters, saturating at 2^64-1. Groups are
// ordered by requests, largest first, then by key bytewise. Rows with a
// principal take its e-mail and tier from the principal directory.
//
// The answer is one JSON object whose keys, at every level, are written in
// bytewise order (write it with json::WriteOptions::sort_keys):
//   {"durable":B,"from":"D","group_by":"G","rows":[...],"to":"D",
//    "totals":{"denials","errors","input_tokens","output_tokens",
//              "requests","rows","throttles"}}
// each row {"avg_latency_ms","bytes_in","bytes_out","denials","email",
// "errors","input_tokens","key","model","output_tokens","principal",
// "requests","throttles","tier"}.
//
// Threads: pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "hub/observability/usage.h"

namespace zelm::usage {

enum class RollupGroupBy : std::uint8_t { Principal, Model, PrincipalModel, Day };

// "principal", "model" and "day" exactly; anything else, or nothing, is
// the joint grouping.
[[nodiscard]] RollupGroupBy rollup_group_by(const std::optional<std::string>& value);
[[nodiscard]] std::string_view rollup_group_name(RollupGroupBy group_by);

// A calendar date "YYYY-MM-DD" (an optional leading "+" or "-" before the
// four year digits, a minus making the year negative), nothing around it,
// existing in the proleptic Gregorian calendar. None otherwise.
[[nodiscard]] std::optional<std::chrono::year_month_day> parse_time_param(std::string_view text);

// The day range of a rollup query, or the 400 text (with its line feed).
// `to` defaults to `today`; `from` to 29 days before `to` when `to` reads
// as a date, else to `to` itself. A given bound must have the shape
// DDDD-DD-DD (digits and dashes at their places) but need not exist; `to`
// is checked first.
struct RollupDays {
  std::string from;
  std::string to;
};
[[nodiscard]] std::expected<RollupDays, std::string> rollup_days(const std::optional<std::string>& from,
                                                                 const std::optional<std::string>& to,
                                                                 std::string_view today);

// What the directory knows of a principal.
struct DirectoryFacts {
  std::optional<std::string> email;
  std::optional<std::string> tier;
};
// The directory entry of exactly this principal text, or none.
using DirectoryLookup = std::function<std::optional<DirectoryFacts>(std::string_view principal)>;

// The answer of the view (see the file comment). `lookup` may be empty
// (no directory, or an empty one).
[[nodiscard]] json::Value rollup_answer(const std::vector<UsageRecord>& records, const RollupDays& days,
                                        RollupGroupBy group_by, bool durable, const DirectoryLookup& lookup);

}  // namespace zelm::usage
