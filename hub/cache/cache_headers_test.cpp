/*
 * Checks header parsing against one enabled and one disabled cache, and then the writing of the
 * outcome headers. Most tests run a table of header values through request_directives and compare
 * one field of the record, or the exact 400 answer. No entry is stored or looked up: the caches
 * matter here only for their settings.
 */
#include "hub/cache/cache_headers.h"

#include <string>

#include <gtest/gtest.h>

#include "hub/cache/test_support.h"

namespace zelm::pipeline::cache {
namespace {

net::Headers headers(std::initializer_list<std::pair<std::string, std::string>> fields) {
  // Fields are added, not set, so a repeated name keeps both values in order, which the
  // first-value-wins case needs.
  net::Headers h;
  for (const auto& [n, v] : fields) h.add(n, v);
  return h;
}

class CacheHeadersTest : public ::testing::Test {
 protected:
  // Must stay declared before the two caches: members are initialised in declaration order, and
  // both initialisers use it.
  std::shared_ptr<metrics::HubMetrics> metrics_ = std::make_shared<metrics::HubMetrics>();
  std::shared_ptr<ResponseCache> on_ = build(testing::enabled_cfg(), {}, metrics_, 100);
  // Relies on a default CacheCfg being disabled.
  std::shared_ptr<ResponseCache> off_ = build(config::CacheCfg{}, {}, metrics_, 100);
};

// Takes the value already JSON-encoded, quotes included, so that the table can spell out the
// expected escaping.
std::string refusal_body(std::string_view value_json) {
  return "{\"allowed\":[\"use\",\"no-store\",\"refresh\"],\"error\":\"invalid_cache_header\",\"header\":\"x-zelm-cache\","
         "\"value\":" + std::string(value_json) + "}";
}

// With the cache enabled, "bogus" would be refused, so success here proves that the settings are
// checked before any header is parsed.
TEST_F(CacheHeadersTest, DisabledCacheReadsNothing) {
  auto d = request_directives(*off_, headers({{"x-zelm-cache", "bogus"}, {"x-zelm-cache-ttl", "5"},
                                              {"accept-encoding", "zstd"}}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->directive, std::nullopt);
  EXPECT_EQ(d->ttl_s, std::nullopt);
  EXPECT_FALSE(d->accepts_zstd);
  EXPECT_EQ(d->status, std::nullopt);
}

TEST_F(CacheHeadersTest, Directives) {
  struct Case {
    std::string value;
    std::optional<CacheDirective> directive;
  } accepted[] = {
      {"use", CacheDirective::Use},
      {"  use\t", CacheDirective::Use},
      {"no-store", CacheDirective::NoStore},
      {"refresh", CacheDirective::Refresh},
  };
  for (const Case& c : accepted) {
    // The mixed-case name also checks that header lookup ignores case, unlike the directive value
    // itself.
    auto d = request_directives(*on_, headers({{"X-Zelm-Cache", c.value}}));
    ASSERT_TRUE(d) << c.value;
    EXPECT_EQ(d->directive, c.directive) << c.value;
  }
  auto none = request_directives(*on_, headers({}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->directive, std::nullopt);
  // Only the first header counts.
  auto two = request_directives(*on_, headers({{"x-zelm-cache", "refresh"}, {"x-zelm-cache", "bogus"}}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->directive, CacheDirective::Refresh);
}

TEST_F(CacheHeadersTest, BadDirectivesAreRefused) {
  struct Case {
    std::string value;
    std::string value_json;  // the `value` member of the answer
  } refused[] = {
      {"Use", "\"Use\""},            // case-sensitive
      {"USE", "\"USE\""},
      {"", "\"\""},                  // empty
      {"   ", "\"\""},               // empty once trimmed
      {"use, refresh", "\"use, refresh\""},
      {"caf\xC3\xA9", "\"(non-ascii)\""},  // a byte above 0x7E
      {"a\x01", "\"(non-ascii)\""},        // a control byte
      {"say \"hi\"", "\"say \\\"hi\\\"\""},  // escaped in the answer
  };
  for (const Case& c : refused) {
    auto d = request_directives(*on_, headers({{"x-zelm-cache", c.value}}));
    // Must be an ASSERT: calling error() on a result that holds a value is undefined behaviour, so
    // the case has to stop here.
    ASSERT_FALSE(d) << c.value;
    EXPECT_EQ(d.error().status, 400u);
    EXPECT_EQ(d.error().headers.get("content-type"), "application/json");
    EXPECT_EQ(d.error().body, refusal_body(c.value_json)) << c.value;
  }
}

TEST_F(CacheHeadersTest, TtlHeader) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> ttl;
  } cases[] = {
      {"60", 60},
      {"+60", 60},
      {" 7 ", 7},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one above u64
      {"99999999999999999999999", std::nullopt},
      {"-5", std::nullopt},
      {"5s", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++5", std::nullopt},
      {"1 2", std::nullopt},
      {"\xC3\xA9", std::nullopt},
  };
  for (const Case& c : cases) {
    auto d = request_directives(*on_, headers({{"x-zelm-cache-ttl", c.value}}));
    // Even a malformed TTL must leave the request accepted; only the field stays empty.
    ASSERT_TRUE(d) << c.value;
    EXPECT_EQ(d->ttl_s, c.ttl) << c.value;
  }
}

TEST_F(CacheHeadersTest, AcceptEncoding) {
  struct Case {
    std::vector<std::string> values;
    bool zstd;
  } cases[] = {
      {{"gzip, ZSTD;q=0.5"}, true},
      {{"zstd;q=0"}, false},
      {{"zstd;q=0, zstd"}, true},
      {{"*"}, false},
      {{"zstd;level=1"}, true},
      {{"zstd; Q=1"}, true},
      {{"zstd;q=abc"}, false},
      {{"gzip", "zstd"}, true},
      {{"zstd\xC3\xA9", "gzip"}, false},
      {{"zstd;q=1\x7F", "zstd"}, true},  // the bad value is skipped, the next counts
      {{}, false},
  };
  for (const Case& c : cases) {
    net::Headers h;
    // Each string becomes a separate header field, which is how the cases with two values differ
    // from a comma-separated list.
    for (const auto& v : c.values) h.add("Accept-Encoding", v);
    auto d = request_directives(*on_, h);
    ASSERT_TRUE(d);
    // The guard keeps the failure message from indexing the case that has no values.
    EXPECT_EQ(d->accepts_zstd, c.zstd) << (c.values.empty() ? "" : c.values[0]);
  }
}

TEST_F(CacheHeadersTest, StatusHeader) {
  struct Case {
    CacheStatus status;
    std::string text;
  } cases[] = {{CacheStatus::Hit, "HIT"}, {CacheStatus::Miss, "MISS"}, {CacheStatus::Bypass, "BYPASS"},
               {CacheStatus::Stored, "STORED"}};
  for (const Case& c : cases) {
    // Starts with an old status so that the single expected value proves replacement rather than
    // addition.
    net::Headers h = headers({{"x-zelm-cache-status", "old"}});
    set_status_header(false, c.status, h);
    EXPECT_EQ(h.get_all("x-zelm-cache-status"), std::vector<std::string_view>{c.text});
    EXPECT_FALSE(h.contains("content-encoding"));
  }
  // Both fields start filled to show the difference: content-encoding is replaced, whereas vary
  // gains a second value.
  net::Headers h = headers({{"content-encoding", "gzip"}, {"vary", "origin"}});
  set_status_header(true, CacheStatus::Hit, h);
  EXPECT_EQ(h.get_all("content-encoding"), std::vector<std::string_view>{"zstd"});
  EXPECT_EQ(h.get_all("vary"), (std::vector<std::string_view>{"origin", "accept-encoding"}));
  // With no status and no compression, the headers must stay untouched.
  net::Headers empty;
  set_status_header(false, std::nullopt, empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace zelm::pipeline::cache
