/*
 * Checks the pure functions beneath the usage stores: turning a response into counters, adding
 * counters, writing days, building row keys, converting records to and from JSON, and picking
 * cache token counts out of an answer body. Most tests run a table of inputs against exact
 * results, with cases placed on both sides of each limit. The key and JSON cases matter most for
 * stored data, since a change there alters which rows are found or still read.
 */
#include "hub/observability/usage.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace zelm::usage {
namespace {

using namespace std::chrono;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(UsageDelta, StatusDecidesTheOutcomeCounter) {
  struct Case {
    std::uint16_t status;
    std::uint64_t errors, throttles, denials;
  };
  // The pairs around each edge matter: 399 is no error and 400 is. 403 and 429 have counters of
  // their own and do not count as errors as well.
  const Case cases[] = {
      {200, 0, 0, 0}, {302, 0, 0, 0}, {399, 0, 0, 0}, {400, 1, 0, 0}, {403, 0, 0, 1},
      {404, 1, 0, 0}, {413, 1, 0, 0}, {429, 0, 1, 0}, {500, 1, 0, 0}, {599, 1, 0, 0},
  };
  for (const Case& c : cases) {
    UsageDelta d = delta_for(c.status, 7, 11, 13, 17, 19);
    EXPECT_EQ(d, (UsageDelta{1, c.errors, c.throttles, c.denials, 7, 11, 13, 17, 19})) << c.status;
  }
}

TEST(UsageDelta, SumsSaturateInsteadOfWrapping) {
  UsageDelta sum{kMax, kMax - 1, 0, 5, kMax, 1, 2, 3, 4};
  UsageDelta add{1, 5, kMax, 0, 0, kMax, 2, 3, 4};
  // Requests (max + 1) and errors (max - 1 + 5) would wrap and are held at the maximum; throttles
  // (0 + max) reach it exactly. Small sums stay plain, such as 2 + 2 = 4.
  EXPECT_EQ(saturating_add(sum, add), (UsageDelta{kMax, kMax, kMax, 5, kMax, kMax, 4, 6, 8}));
}

TEST(UsageDay, TextIsZeroPadded) {
  EXPECT_EQ(day_text(year{2026} / March / 7), "2026-03-07");
  EXPECT_EQ(day_text(year{1} / January / 1), "0001-01-01");
  EXPECT_EQ(day_text(year{9999} / December / 31), "9999-12-31");
  // A year outside the four-digit range, or a date that does not exist such as 30 February, gives
  // the all-zero text, which sorts before every real day.
  EXPECT_EQ(day_text(year{10000} / January / 1), "0000-00-00");
  EXPECT_EQ(day_text(year{-1} / January / 1), "0000-00-00");
  EXPECT_EQ(day_text(year{2026} / February / 30), "0000-00-00");
}

TEST(UsageDay, MidnightUtcStartsTheNextDay) {
  auto midnight = sys_days{year{2026} / January / 1};
  // One microsecond before midnight still belongs to the old day, and midnight itself to the new
  // one.
  EXPECT_EQ(day_text(time_point_cast<microseconds>(midnight - microseconds{1})), "2025-12-31");
  EXPECT_EQ(day_text(time_point_cast<microseconds>(midnight)), "2026-01-01");
}

TEST(UsageKey, KeyPartRules) {
  std::string two_hundred(200, 'p');
  std::string cyrillic;  // 300 two-byte characters
  for (int i = 0; i < 300; ++i) cyrillic += "\xD0\x96";
  struct Case {
    std::string text, part;
  };
  // A part stops at 200 characters or 248 bytes, whichever comes first, and each "#" becomes "_"
  // so it cannot be taken for the key's separator. In the four-byte case 246 + 4 = 250 bytes would
  // pass the bound, so the part ends at 246.
  const Case cases[] = {
      {"", "(none)"},
      {"alice", "alice"},
      {"a#b", "a_b"},
      {"##", "__"},
      {two_hundred + "tail", two_hundred},
      {std::string(300, 'm'), std::string(200, 'm')},
      {std::string(199, 'x') + "#y", std::string(199, 'x') + "_"},
      // 124 two-byte characters fit the 248-byte bound of a part.
      {cyrillic, cyrillic.substr(0, 248)},
      // A four-byte character that would pass the byte bound is left out whole.
      {cyrillic.substr(0, 246) + "\xF0\x9F\x98\x80", cyrillic.substr(0, 246)},
      // A stray continuation byte counts as one character and is kept.
      {"a\x80#", "a\x80_"},
  };
  for (const Case& c : cases) EXPECT_EQ(key_part(c.text), c.part) << c.text.size();
}

TEST(UsageKey, RowKeyFitsTheEmbeddedKeyBound) {
  EXPECT_EQ(row_key("2026-01-05", "", "gpt"), "2026-01-05#(none)#gpt");
  EXPECT_EQ(row_key("2026-01-05", "a#b", "m#1"), "2026-01-05#a_b#m_1");
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xF0\x9F\x98\x80";
  // Four-byte characters fill a part after 62 of them, at 248 bytes, so the key is 10 + 2 + 2 *
  // 248 = 508 bytes long.
  EXPECT_LE(row_key("2026-01-05", wide, wide).size(), 511u);
}

TEST(UsageJson, WritesTwelveKeysInOrder) {
  // Quotes in the principal need escaping, and the largest counter must come out digit for digit,
  // which a detour through a double would not give.
  UsageRecord r{"2026-01-05", "team \"a\"", "(none)", {1, 2, 3, 4, 5, 6, 7, 8, kMax}};
  EXPECT_EQ(to_json(r),
            "{\"day\":\"2026-01-05\",\"principal\":\"team \\\"a\\\"\",\"model\":\"(none)\",\"requests\":1,"
            "\"errors\":2,\"throttles\":3,\"denials\":4,\"latency_ms\":5,\"input_tokens\":6,\"output_tokens\":7,"
            "\"bytes_in\":8,\"bytes_out\":18446744073709551615}");
  EXPECT_EQ(from_json(to_json(r)), r);
}

TEST(UsageJson, ReadingStoredRows) {
  const std::string head = R"({"day":"2026-01-05","principal":"p","model":"m")";
  struct Case {
    std::string text;
    std::optional<UsageDelta> counts;  // none: the row does not read
  };
  // Absent counters read as 0 and unknown keys are ignored, but one counter that is not a plain
  // unsigned 64-bit integer makes the whole row unreadable. Even 2.0 is refused, and so is 2^64,
  // one above the maximum.
  const Case cases[] = {
      {head + "}", UsageDelta{}},
      {head + R"(,"requests":3,"bytes_in":9})", UsageDelta{.requests = 3, .bytes_in = 9}},
      {head + R"(,"requests":1,"extra":[1,2],"errors":2})", UsageDelta{.requests = 1, .errors = 2}},
      {head + R"(,"requests":-1})", std::nullopt},
      {head + R"(,"requests":1.5})", std::nullopt},
      {head + R"(,"requests":2.0})", std::nullopt},
      {head + R"(,"requests":"1"})", std::nullopt},
      {head + R"(,"requests":18446744073709551616})", std::nullopt},
      {head + R"(,"bytes_out":null})", std::nullopt},
      {R"({"day":"2026-01-05","principal":"p"})", std::nullopt},
      {R"({"day":"2026-01-05","model":"m"})", std::nullopt},
      {R"({"principal":"p","model":"m"})", std::nullopt},
      {R"({"day":1,"principal":"p","model":"m"})", std::nullopt},
      {"not json", std::nullopt},
      {"[1]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = from_json(c.text);
    ASSERT_EQ(r.has_value(), c.counts.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(r->counts, *c.counts) << c.text;
    }
  }
}

TEST(UsageCacheTokens, CountsOfAWholeAnswer) {
  using Pair = std::pair<std::uint64_t, std::uint64_t>;
  struct Case {
    std::string body;
    std::optional<Pair> counts;
  };
  std::string big = R"({"usage":{"cache_read_input_tokens":1},"pad":")";
  // Pads the body to one byte over the limit; the 2 leaves room for the closing quote and brace.
  big += std::string(kCacheTokenBodyLimit + 1 - big.size() - 2, 'x') + "\"}";
  // Drops two padding characters and the closing pair, then closes again: limit + 1 - 4 + 2 is one
  // byte under the limit.
  std::string at_limit = big.substr(0, big.size() - 4) + "\"}";
  // An unusable count reads as 0 without spoiling the other, so "9" beside 8 gives {0, 8}. When
  // both end up 0 there is no result, and the same goes for a body that is too long, cut short or
  // not an object.
  const Case cases[] = {
      {"", std::nullopt},
      {big, std::nullopt},
      {at_limit, Pair{1, 0}},
      {R"([{"usage":{"cache_read_input_tokens":5}}])", std::nullopt},
      {R"({"usage":{"cache_read_input_tokens":0,"cache_creation_input_tokens":0}})", std::nullopt},
      {" \t\r\n 42", std::nullopt},
      {" \n\t", std::nullopt},
      {R"({"usage":{"cache_creation_input_tokens":12}})", Pair{0, 12}},
      {R"( {"usage":{"cache_read_input_tokens":7,"cache_creation_input_tokens":3}})", Pair{7, 3}},
      {R"({"usage":{"cache_read_input_tokens":-4,"cache_creation_input_tokens":2.5}})", std::nullopt},
      {R"({"usage":{"cache_read_input_tokens":"9","cache_creation_input_tokens":8}})", Pair{0, 8}},
      {R"({"usage":{"cache_read_input_tokens":18446744073709551615}})", Pair{kMax, 0}},
      {R"({"usage":[1]})", std::nullopt},
      {R"({"usage":{"cache_read_input_tokens":1})", std::nullopt},
      {R"({"choices":[]})", std::nullopt},
  };
  // Prints just the first 80 characters on failure, since two of the bodies are about as long as
  // the limit.
  for (const Case& c : cases) EXPECT_EQ(cache_token_counts(c.body), c.counts) << c.body.substr(0, 80);
  EXPECT_EQ(big.size(), kCacheTokenBodyLimit + 1);
  EXPECT_EQ(at_limit.size(), kCacheTokenBodyLimit - 1);
}

}  // namespace
}  // namespace zelm::usage
