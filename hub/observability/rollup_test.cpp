/*
 * Checks the rollup view from its query parameters to its JSON text: reading dates, filling in and
 * refusing day ranges, matching grouping names, then the grouped answer itself. The answer tests
 * build usage records by hand, pass them with a range and a grouping to rollup_answer, and compare
 * either the whole serialized text or single members. Whole texts are written with sorted keys, so
 * they pin the member order along with the values. Directory facts come from a lambda, so no store
 * or directory has to be set up.
 */
#include "hub/observability/rollup.h"

#include <gtest/gtest.h>

#include <limits>

namespace zelm::usage {
namespace {

namespace chr = std::chrono;
// With a counter already at this value, one more request would wrap to 0 if the sums did not
// saturate.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Fixes the range and the durable flag, so that a case varies only in records, grouping and
// directory. The default empty lookup means no directory.
std::string answer_text(const std::vector<UsageRecord>& records, RollupGroupBy g, const DirectoryLookup& lookup = {}) {
  return json::to_string(rollup_answer(records, {"2026-01-01", "2026-01-31"}, g, true, lookup),
                         json::WriteOptions{.sort_keys = true});
}

TEST(ParseTimeParam, ReadsExistingDatesOnly) {
  struct Case {
    std::string_view text;
    std::optional<chr::year_month_day> date;
  };
  // 2024 is a leap year and 2025 is not, so February 29 is accepted in the first and refused in
  // the second. "12025-01-05" fails on its fifth year digit, which has no sign before it.
  const Case cases[] = {
      {"2024-02-29", chr::year(2024) / 2 / 29},
      {"+2025-01-31", chr::year(2025) / 1 / 31},
      {"-0044-03-15", chr::year(-44) / 3 / 15},
      {"2025-02-29", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-00-10", std::nullopt},
      {"2025-1-5", std::nullopt},
      {" 2025-01-05", std::nullopt},
      {"2025-01-05T00:00", std::nullopt},
      {"12025-01-05", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_time_param(c.text), c.date) << c.text;
}

TEST(RollupDays, DefaultsAndRefusals) {
  struct Case {
    std::optional<std::string> from, to;
    std::string want;  // "from..to" or the refusal
  };
  // The defaulted `from` lies 29 days before `to`, so both ends together span 30 days: 2026-12-17
  // goes back to 2026-11-18. Across February the leap day shifts the result: March 1 gives
  // February 1 in 2024 but January 31 in 2025. A reversed range is passed on as given, and the
  // last refusal shows quote, backslash and line feed escaped.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "2026-11-18..2026-12-17"},
      {std::nullopt, "2024-03-01", "2024-02-01..2024-03-01"},
      {std::nullopt, "2025-03-01", "2025-01-31..2025-03-01"},
      // Shaped like a date but not one: the range is that text alone.
      {std::nullopt, "2025-02-30", "2025-02-30..2025-02-30"},
      {"2026-01-10", "2026-01-05", "2026-01-10..2026-01-05"},
      {"2025-1-5", std::nullopt, "invalid `from`: \"2025-1-5\"; expected YYYY-MM-DD\n"},
      {"bad", "wo\"r\\se\n", "invalid `to`: \"wo\\\"r\\\\se\\n\"; expected YYYY-MM-DD\n"},
  };
  for (const Case& c : cases) {
    auto days = rollup_days(c.from, c.to, "2026-12-17");
    // Folds both outcomes into one string, so that a single table column can hold a range or a
    // refusal.
    std::string got = days ? days->from + ".." + days->to : days.error();
    EXPECT_EQ(got, c.want);
  }
}

TEST(RollupGroupBy, MatchesExactNamesOnly) {
  EXPECT_EQ(rollup_group_by(std::nullopt), RollupGroupBy::PrincipalModel);
  EXPECT_EQ(rollup_group_by("principal"), RollupGroupBy::Principal);
  EXPECT_EQ(rollup_group_by("model"), RollupGroupBy::Model);
  EXPECT_EQ(rollup_group_by("day"), RollupGroupBy::Day);
  EXPECT_EQ(rollup_group_by("Day"), RollupGroupBy::PrincipalModel);
  EXPECT_EQ(rollup_group_by("principal_model"), RollupGroupBy::PrincipalModel);
}

TEST(RollupAnswer, GroupsOrdersAndJoinsTheDirectory) {
  // The fifth counter is the summed latency, and the average is a whole division by requests: 50/5
  // gives 10, 11/5 gives 2 and 7/6 gives 1. Carol leads with 6 requests; alice and bob tie at 5,
  // so their keys decide.
  std::vector<UsageRecord> records = {
      {"2026-01-02", "bob", "m1", {5, 1, 0, 0, 50, 10, 20, 1, 2}},
      {"2026-01-03", "alice", "m1", {5, 0, 1, 1, 11, 1, 1, 1, 1}},
      {"2026-01-03", "carol", "m2", {6, 0, 0, 0, 7, 0, 0, 0, 0}},
  };
  // Covers three outcomes: e-mail and tier known, tier only, and no entry. Both bob and carol
  // therefore show a null e-mail, but only carol a null tier.
  DirectoryLookup lookup = [](std::string_view p) -> std::optional<DirectoryFacts> {
    if (p == "alice") return DirectoryFacts{"a@example.com", "pro"};
    if (p == "bob") return DirectoryFacts{std::nullopt, "free"};
    return std::nullopt;
  };
  EXPECT_EQ(answer_text(records, RollupGroupBy::PrincipalModel, lookup),
            R"({"durable":true,"from":"2026-01-01","group_by":"principal_model","rows":[)"
            R"({"avg_latency_ms":1,"bytes_in":0,"bytes_out":0,"denials":0,"email":null,"errors":0,"input_tokens":0,)"
            R"("key":"carol | m2","model":"m2","output_tokens":0,"principal":"carol","requests":6,"throttles":0,)"
            R"("tier":null},)"
            R"({"avg_latency_ms":2,"bytes_in":1,"bytes_out":1,"denials":1,"email":"a@example.com","errors":0,)"
            R"("input_tokens":1,"key":"alice | m1","model":"m1","output_tokens":1,"principal":"alice","requests":5,)"
            R"("throttles":1,"tier":"pro"},)"
            R"({"avg_latency_ms":10,"bytes_in":1,"bytes_out":2,"denials":0,"email":null,"errors":1,"input_tokens":10,)"
            R"("key":"bob | m1","model":"m1","output_tokens":20,"principal":"bob","requests":5,"throttles":0,)"
            R"("tier":"free"}],)"
            R"("to":"2026-01-31","totals":{"denials":1,"errors":1,"input_tokens":11,"output_tokens":21,)"
            R"("requests":16,"rows":3,"throttles":1}})");
}

TEST(RollupAnswer, GroupingsKeepTheTextsOfTheFirstRecord) {
  // Grouped by model, m1 sums 1 and kMax requests, which has to stop at kMax. The m2 record has
  // latency 9 but no requests, so its average must come out as 0 without a division by zero.
  std::vector<UsageRecord> records = {
      {"2026-01-02", "bob", "m1", {1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"2026-01-02", "alice", "m1", {kMax, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"2026-01-03", "alice", "m2", {0, 0, 0, 0, 9, 0, 0, 0, 0}},
  };
  // The range texts are no dates; the assertions on this answer leave `from` and `to` unread.
  json::Value by_model = rollup_answer(records, {"a", "b"}, RollupGroupBy::Model, false, {});
  ASSERT_EQ(by_model["rows"].size(), 2u);
  EXPECT_EQ(by_model["rows"].at(0)["key"], json::Value("m1"));
  EXPECT_EQ(by_model["rows"].at(0)["principal"], json::Value(""));
  EXPECT_EQ(by_model["rows"].at(0)["requests"], json::Value(kMax));  // saturated
  EXPECT_EQ(by_model["rows"].at(1)["avg_latency_ms"], json::Value(0));  // no requests
  EXPECT_EQ(by_model["totals"]["requests"], json::Value(kMax));
  EXPECT_EQ(by_model["durable"], json::Value(false));

  // Both records of 2026-01-02 fall into one group, which comes first because the other day has 0
  // requests.
  json::Value by_day = rollup_answer(records, {"a", "b"}, RollupGroupBy::Day, true, {});
  ASSERT_EQ(by_day["rows"].size(), 2u);
  EXPECT_EQ(by_day["rows"].at(0)["key"], json::Value("2026-01-02"));
  EXPECT_EQ(by_day["rows"].at(0)["model"], json::Value(""));
  EXPECT_EQ(by_day["rows"].at(0)["email"], json::Value(nullptr));
  EXPECT_EQ(by_day["group_by"], json::Value("day"));

  // A reversed range with no records still yields the complete object, with an empty row list and
  // zero totals.
  json::Value empty = rollup_answer({}, {"2026-01-10", "2026-01-05"}, RollupGroupBy::Principal, true, {});
  EXPECT_EQ(json::to_string(empty, json::WriteOptions{.sort_keys = true}),
            R"({"durable":true,"from":"2026-01-10","group_by":"principal","rows":[],"to":"2026-01-05",)"
            R"("totals":{"denials":0,"errors":0,"input_tokens":0,"output_tokens":0,"requests":0,"rows":0,"throttles":0}})");
}

}  // namespace
}  // namespace zelm::usage
