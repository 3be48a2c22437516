/*
 * Turns usage records into the JSON answer of a usage report. The query's text values first become
 * a grouping and a pair of days, with defaults where they are missing; rollup_answer then sums the
 * records per group, orders the groups by requests and writes rows and totals. It does not filter
 * by day: the days are only repeated in the answer, so the caller must pass records that already
 * fit them. Sums saturate instead of wrapping.
 */
#include "hub/observability/rollup.h"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/text/quote.h"

namespace zelm::usage {
namespace {

namespace chr = std::chrono;

// Compares directly because std::isdigit is undefined for negative char values, which bytes above
// 127 can be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// DDDD-DD-DD: digits at 1-4, 6-7, 9-10 and dashes at 5 and 8.
bool day_shaped(std::string_view text) {
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : !is_digit(text[i])) return false;
  }
  return true;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  // Subtracting from the maximum cannot overflow, whereas testing a + b afterwards would test a
  // sum that has already wrapped.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct Group {
  std::string key;
  std::string principal;
  std::string model;
  UsageDelta sums;
};

// The key both decides which records are summed together and appears in the row, so a change here
// changes the output as well. By principal and model it reads like "key:alice | llama3".
std::string group_key(const UsageRecord& r, RollupGroupBy g) {
  switch (g) {
    case RollupGroupBy::Principal:
      return r.principal;
    case RollupGroupBy::Model:
      return r.model;
    case RollupGroupBy::Day:
      return r.day;
    case RollupGroupBy::PrincipalModel:
      break;
  }
  return fmt::format("{} | {}", r.principal, r.model);
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

// An unknown value is not an error: it gives the same grouping as no value. Matching is exact, so
// "Day" does too. The answer carries the name of the grouping actually used.
RollupGroupBy rollup_group_by(const std::optional<std::string>& value) {
  if (!value) return RollupGroupBy::PrincipalModel;
  if (*value == "principal") return RollupGroupBy::Principal;
  if (*value == "model") return RollupGroupBy::Model;
  if (*value == "day") return RollupGroupBy::Day;
  return RollupGroupBy::PrincipalModel;
}

std::string_view rollup_group_name(RollupGroupBy group_by) {
  switch (group_by) {
    case RollupGroupBy::Principal:
      return "principal";
    case RollupGroupBy::Model:
      return "model";
    case RollupGroupBy::Day:
      return "day";
    case RollupGroupBy::PrincipalModel:
      break;
  }
  return "principal_model";
}

// Accepts one leading sign before the ten characters, so "-0044-03-15" is a date in year -44,
// while a second sign fails the shape check.
std::optional<chr::year_month_day> parse_time_param(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The fixed offsets and the digit arithmetic below rely on this check having passed.
  if (!day_shaped(text)) return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  int year = num(0, 4);
  chr::year_month_day date{chr::year(negative ? -year : year), chr::month(static_cast<unsigned>(num(5, 2))),
                           chr::day(static_cast<unsigned>(num(8, 2)))};
  // The shape allows dates that do not exist, such as 2023-02-30 or month 13; they are refused
  // here.
  if (!date.ok()) return std::nullopt;
  return date;
}

std::expected<RollupDays, std::string> rollup_days(const std::optional<std::string>& from,
                                                   const std::optional<std::string>& to, std::string_view today) {
  // Only the shape is checked, and `to` comes first, so when both are malformed the message names
  // `to`.
  if (to && !day_shaped(*to)) {
    return std::unexpected(fmt::format("invalid `to`: {}; expected YYYY-MM-DD\n", text::debug_quoted(*to)));
  }
  if (from && !day_shaped(*from)) {
    return std::unexpected(fmt::format("invalid `from`: {}; expected YYYY-MM-DD\n", text::debug_quoted(*from)));
  }
  RollupDays days{.from = {}, .to = to ? *to : std::string(today)};
  if (from) {
    days.from = *from;
  } else if (auto last = parse_time_param(days.to)) {
    // Both ends count, so going back 29 days gives 30 days: `to` 2024-03-01 gives `from`
    // 2024-02-01. Going through sys_days carries the step across months and years.
    days.from = day_text(chr::year_month_day(chr::sys_days(*last) - chr::days(29)));
  } else {
    // Reached when the last day has the right shape but is no real date, such as 2024-02-30; the
    // range is then that one text at both ends.
    days.from = days.to;
  }
  return days;
}

json::Value rollup_answer(const std::vector<UsageRecord>& records, const RollupDays& days, RollupGroupBy group_by,
                          bool durable, const DirectoryLookup& lookup) {
  std::map<std::string, Group, std::less<>> groups;
  for (const UsageRecord& r : records) {
    std::string key = group_key(r, group_by);
    auto it = groups.find(key);
    if (it == groups.end()) {
      bool has_principal = group_by == RollupGroupBy::Principal || group_by == RollupGroupBy::PrincipalModel;
      bool has_model = group_by == RollupGroupBy::Model || group_by == RollupGroupBy::PrincipalModel;
      // Fields that the grouping does not fix stay empty, since the records of one group may
      // differ in them. The key is copied here before it is moved into the map on the next line.
      Group g{key, has_principal ? r.principal : std::string(), has_model ? r.model : std::string(), {}};
      it = groups.emplace(std::move(key), std::move(g)).first;
    }
    it->second.sums = saturating_add(it->second.sums, r.counts);
  }
  std::vector<const Group*> ordered;
  // The pointers stay valid because the map is not changed after this point.
  ordered.reserve(groups.size());
  for (const auto& [key, g] : groups) ordered.push_back(&g);
  // The map is already in key order: a stable sort by requests keeps it
  // for equal counts.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Group* a, const Group* b) { return a->sums.requests > b->sums.requests; });

  json::Array rows;
  rows.reserve(ordered.size());
  UsageDelta totals;
  for (const Group* g : ordered) {
    const UsageDelta& s = g->sums;
    std::optional<DirectoryFacts> facts;
    // Groups by model or day have no principal, so they skip the lookup and show null for email
    // and tier. The lookup may also be empty, and calling an empty std::function would throw.
    if (!g->principal.empty() && lookup) facts = lookup(g->principal);
    json::Object row;
    // Whole-number division, so 1000 ms over 3 requests gives 333; a group without requests, for
    // example one with only denials, gives 0 instead of dividing by zero.
    row.emplace_back("avg_latency_ms", s.requests == 0 ? 0 : s.latency_ms / s.requests);
    row.emplace_back("bytes_in", s.bytes_in);
    row.emplace_back("bytes_out", s.bytes_out);
    row.emplace_back("denials", s.denials);
    row.emplace_back("email", facts ? optional_text(facts->email) : json::Value(nullptr));
    row.emplace_back("errors", s.errors);
    row.emplace_back("input_tokens", s.input_tokens);
    row.emplace_back("key", g->key);
    row.emplace_back("model", g->model);
    row.emplace_back("output_tokens", s.output_tokens);
    row.emplace_back("principal", g->principal);
    row.emplace_back("requests", s.requests);
    row.emplace_back("throttles", s.throttles);
    row.emplace_back("tier", facts ? optional_text(facts->tier) : json::Value(nullptr));
    rows.emplace_back(std::move(row));
    totals.requests = sat_add(totals.requests, s.requests);
    totals.errors = sat_add(totals.errors, s.errors);
    totals.throttles = sat_add(totals.throttles, s.throttles);
    totals.denials = sat_add(totals.denials, s.denials);
    totals.input_tokens = sat_add(totals.input_tokens, s.input_tokens);
    totals.output_tokens = sat_add(totals.output_tokens, s.output_tokens);
  }
  json::Object total;
  total.emplace_back("denials", totals.denials);
  total.emplace_back("errors", totals.errors);
  total.emplace_back("input_tokens", totals.input_tokens);
  total.emplace_back("output_tokens", totals.output_tokens);
  total.emplace_back("requests", totals.requests);
  // The count has to be read before rows is moved into the answer below.
  total.emplace_back("rows", static_cast<std::uint64_t>(rows.size()));
  total.emplace_back("throttles", totals.throttles);

  json::Object answer;
  answer.emplace_back("durable", durable);
  answer.emplace_back("from", days.from);
  answer.emplace_back("group_by", rollup_group_name(group_by));
  answer.emplace_back("rows", std::move(rows));
  answer.emplace_back("to", days.to);
  answer.emplace_back("totals", std::move(total));
  return answer;
}

}  // namespace zelm::usage
