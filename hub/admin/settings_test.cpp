// The live-settings routes: QoS on both listeners, the cache and the
// transport compression on the admin listener.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "hub/admin/cache.h"
#include "hub/admin/compression.h"
#include "hub/admin/qos.h"
#include "hub/admin/test_support.h"
#include "hub/cache/cache_admin.h"
#include "hub/cache/response_cache.h"
#include "hub/compression/stats.h"
#include "hub/guards/qos_limiter.h"

namespace zelm::admin {
namespace {

using testing::request;

// Calls the handlers directly, without the router, so each helper passes by hand the Gate that the
// route table would supply. The labels must stay equal to those in the table, since the expected
// audit messages start with them.
class SettingsTest : public testing::HubFixture {
 protected:
  // The base SetUp runs first because the key and the cache below are built on its state. The
  // cache starts from a default configuration, which is disabled and holds no rules. The key is
  // named "both" and shows up in audit records as the principal key:both.
  void SetUp() override {
    HubFixture::SetUp();
    writer_ = key_for("both");
    state_.response_cache = pipeline::cache::build(config::CacheCfg{}, {}, state_.metrics, 10000);
    state_.compression = std::make_shared<ingress::compression::CompressionStats>(nullptr);
  }
  // Passing false for `credential` sends no key at all, which lets a test tell a refusal of the
  // body from a refusal by the gate. The JSON content type is needed because the admin listener
  // answers 415 to text/plain before it looks at the document.
  ingress::RouteRequest json_post(std::string path, std::string body, bool credential = true) {
    auto r = request("POST", std::move(path), std::move(body),
                     credential ? std::optional<std::string>(writer_) : std::nullopt);
    r.request.headers.add("content-type", "application/json");
    return r;
  }
  net::Response push_admin(std::string body, bool credential = true) {
    return run(push_qos_handler(state_, json_post("/admin/qos", std::move(body), credential),
                                Gate{"admin.qos.post", AdminGrant::Write}));
  }
  // Goes through the main listener's handler with the same path and key but no content type, which
  // that listener does not require.
  net::Response push_main(std::string body) {
    return run_handler(main_push_qos(state_), request("POST", "/admin/qos", std::move(body), writer_));
  }
  net::Response get_admin() {
    return run(get_qos_handler(state_, request("GET", "/admin/qos", "", writer_), Gate{"admin.qos.get", AdminGrant::Read}));
  }
  net::Response clear(std::string body) {
    return run(cache_clear(state_, json_post("/admin/cache/clear", std::move(body)),
                           Gate{"admin.cache.clear", AdminGrant::Write}));
  }
  net::Response reload_cache(std::string body) {
    return run(cache_reload(state_, json_post("/admin/cache", std::move(body)), Gate{"admin.cache.reload", AdminGrant::Write}));
  }
  net::Response reload_compression(std::string body) {
    return run(compression_reload(state_, json_post("/admin/compression", std::move(body)),
                                  Gate{"admin.compression.reload", AdminGrant::Write}));
  }
  std::string writer_;
};

// Fields left out of a push take their defaults and do not keep a merged value. The reply counts
// entries, and reading the policy back shows what was really installed.
TEST_F(SettingsTest, QosPushReplacesThePolicyWhole) {
  net::Response empty = push_admin("{}");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.headers.get("content-type").value_or(""), "application/json; charset=utf-8");
  EXPECT_EQ(empty.body, R"({"principal_entries":0,"pair_entries":0,"has_default":false})");
  EXPECT_EQ(get_admin().body,
            R"({"default_principal_rps":null,"principal_rps":{},"principal_connector_rps":{},"upstream_rps":{},)"
            R"("principal_upstream_rps":{},"group_rps":{},"principal_groups":{},"agent_rps":{},)"
            R"("upstream_cooldown":{"base_seconds":1.0,"max_seconds":60.0,"multiplier":2.0}})");
  // Only max_seconds is sent for the cooldown, so base_seconds and multiplier come back as 1.0 and
  // 2.0. The integer rate 5 is read back as 5.0, while burst stays an integer.
  net::Response two = push_admin(
      R"({"default_principal_rps":{"burst":3,"refill_per_sec":5},"principal_rps":{"key:a":{"burst":1,"refill_per_sec":1},)"
      R"("key:b":{"burst":2,"refill_per_sec":2}},"upstream_cooldown":{"max_seconds":9}})");
  EXPECT_EQ(two.body, R"({"principal_entries":2,"pair_entries":0,"has_default":true})");
  auto live = json::parse(get_admin().body);
  ASSERT_TRUE(live);
  EXPECT_EQ(json::to_string((*live)["default_principal_rps"]), R"({"burst":3,"refill_per_sec":5.0})");
  EXPECT_EQ(json::to_string((*live)["upstream_cooldown"]), R"({"base_seconds":1.0,"max_seconds":9.0,"multiplier":2.0})");
  // Two pushes give two attempt and success pairs. The two reads in between leave no record, so
  // the list must match exactly.
  EXPECT_EQ(audit_messages(), (std::vector<std::string>{"admin.qos.post.attempt principals=0 pairs=0 default=false",
                                                        "admin.qos.post.success principals=0 pairs=0 default=false",
                                                        "admin.qos.post.attempt principals=2 pairs=0 default=true",
                                                        "admin.qos.post.success principals=2 pairs=0 default=true"}));
}

TEST_F(SettingsTest, QosBadDocumentsPerListener) {
  // Each document breaks one rule. The burst 4294967296 is 2^32, one more than an unsigned 32-bit
  // integer can hold.
  const char* bad[] = {
      R"({"principal_rps":{},"principal_rps":{}})",              // a key twice
      R"({"principal_rpss":{}})",                                // undeclared key
      R"({"principal_rps":{"a":{"burst":1}}})",                  // no refill
      R"({"principal_rps":{"a":{"burst":-1,"refill_per_sec":1}}})",
      R"({"principal_rps":{"a":{"burst":1.5,"refill_per_sec":1}}})",
      R"({"principal_rps":{"a":{"burst":4294967296,"refill_per_sec":1}}})",
      R"({"principal_rps":{"a":{"burst":1,"refill_per_sec":0}}})",  // the guards' reader refuses a rate of 0
  };
  for (const char* body : bad) {
    net::Response admin = push_admin(body);
    // A repeated key is a syntax error of the strict reader, before the record.
    EXPECT_TRUE(admin.status == 422 || admin.status == 400) << body;
    // The prefix must agree with the status: 422 for JSON that is well formed but does not fit the
    // type, 400 for JSON that does not parse. The main listener makes no such distinction and
    // answers 400 with its own prefix.
    EXPECT_TRUE(admin.body.starts_with(admin.status == 422 ? "Failed to deserialize the JSON body into the target type: "
                                                           : "Failed to parse the request body as JSON: "))
        << admin.body;
    net::Response main = push_main(body);
    EXPECT_EQ(main.status, 400u) << body;
    EXPECT_TRUE(main.body.starts_with("invalid QoS JSON: ")) << main.body;
    EXPECT_TRUE(main.body.ends_with("\n"));
  }
  // Both listeners read the document before they write an attempt, so none of these pushes leaves
  // a record.
  EXPECT_TRUE(audit_messages().empty());
  // On the admin listener a malformed body is answered before the gate; a
  // good one without credentials reaches it.
  EXPECT_EQ(push_admin("{", false).status, 400u);
  EXPECT_TRUE(audit_messages().empty());
  // The same missing key that went unnoticed behind the malformed body is now refused with 401,
  // and the gate writes the one record.
  EXPECT_EQ(push_admin("{}", false).status, 401u);
  EXPECT_EQ(audit_messages(), std::vector<std::string>{"auth rejected at admin.qos.post"});
  // text/plain is refused on the admin listener and read on the main one.
  auto plain = request("POST", "/admin/qos", "{}", writer_);
  // Built with request() and not json_post(), so that text/plain is the only content type the test
  // adds. The key is valid, which leaves the type as the reason for the 415.
  plain.request.headers.add("content-type", "text/plain");
  EXPECT_EQ(run(push_qos_handler(state_, std::move(plain), Gate{"admin.qos.post", AdminGrant::Write})).status, 415u);
  EXPECT_EQ(push_main("{}").status, 200u);
}

TEST_F(SettingsTest, QosAttemptRefusedLeavesThePolicy) {
  ASSERT_EQ(push_admin(R"({"principal_rps":{"key:a":{"burst":1,"refill_per_sec":1}}})").status, 200u);
  // Set only after the first push, which needs a working audit to install its one entry.
  audit_failing_ = true;
  net::Response refused = push_main("{}");
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.body, "audit unavailable; push refused\n");
  // The refused document was empty and would have left no entries, so a size of 1 shows that the
  // old policy is still live. The attempt record must succeed before the policy is swapped.
  EXPECT_EQ(state_.qos->current_policy().principal_rps.size(), 1u);
}

// An empty body and {} both mean no filter, and null counts as absent. Unknown keys such as
// "extra" are ignored here, unlike in a QoS document. Given values are recorded quoted and
// escaped, so a newline in a model name stays on one record line as \n.
TEST_F(SettingsTest, CacheClearFiltersAndDetails) {
  struct Case {
    std::string body;
    std::string detail;
  } cases[] = {
      {"", "connector=None model=None principal=None"},
      {"{}", "connector=None model=None principal=None"},
      {R"( {"connector":null,"model":null,"principal":null} )", "connector=None model=None principal=None"},
      {R"({"connector":"openai","extra":1})", R"(connector=Some("openai") model=None principal=None)"},
      {R"({"model":"a\"b\\c\n"})", R"(connector=None model=Some("a\"b\\c\n") principal=None)"},
  };
  for (const auto& c : cases) {
    net::Response answer = clear(c.body);
    EXPECT_EQ(answer.status, 200u) << c.body;
    EXPECT_EQ(answer.body, R"({"purged":0})");
    // Records pile up over the loop, so each case looks at the last two: its attempt, then its
    // success. Nothing was cached, hence purged=0.
    auto messages = audit_messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "admin.cache.clear.attempt " + c.detail);
    EXPECT_EQ(messages.back(), "admin.cache.clear.success purged=0");
  }
  std::size_t before = audit_messages().size();
  // Blanks alone are refused although an empty body is accepted. The others are a value of the
  // wrong type, a repeated key and text after the document.
  for (const char* bad : {"  ", R"({"connector":1})", R"({"model":"a","model":"b"})", "{} x"}) {
    net::Response refused = clear(bad);
    EXPECT_EQ(refused.status, 400u) << bad;
    EXPECT_TRUE(refused.body.starts_with("json parse error: ")) << refused.body;
  }
  EXPECT_EQ(audit_messages().size(), before);
  // Clearing needs its attempt record first, so a failing audit refuses even a valid request.
  audit_failing_ = true;
  EXPECT_EQ(clear("").body, "audit unavailable; clear refused\n");
}

TEST_F(SettingsTest, CacheStatsRecordsWhoLooked) {
  auto stats = [&] {
    return run(cache_stats(state_, request("GET", "/admin/cache/stats", "", writer_),
                           Gate{"admin.cache.stats", AdminGrant::Read}));
  };
  net::Response answer = stats();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_TRUE(answer.body.starts_with(R"({"enabled":false,"entries":0,"bytes":0,)")) << answer.body;
  // A view writes a single record with what it showed, not an attempt and success pair.
  EXPECT_EQ(audit_messages(), std::vector<std::string>{"admin.cache.stats entries=0 bytes=0"});
  EXPECT_EQ(audit_principals(), std::vector<std::string>{"key:both"});
  audit_failing_ = true;
  EXPECT_EQ(stats().status, 200u) << "a view is never refused for want of its record";
}

TEST_F(SettingsTest, CacheReloadLimitsParsingAndSwap) {
  net::Response off = reload_cache("{}");
  EXPECT_EQ(off.status, 200u);
  EXPECT_EQ(off.body, R"({"enabled":false,"rules":0,"injection_rules":0})");
  // Each entry of `models` counts as a rule and each entry of `provider_injection` as an injection
  // rule, giving 2 and 1. The second model names no mode and is still accepted.
  net::Response on = reload_cache(
      R"({"enabled":true,"models":[{"connector":"openai","mode":"always"},{"connector":"b"}],)"
      R"("provider_injection":[{"connector":"openai","points":["system"]}]})");
  EXPECT_EQ(on.body, R"({"enabled":true,"rules":2,"injection_rules":1})");
  // Indexes 0 and 1 belong to the first reload, so this one's pair sits at 2 and 3.
  EXPECT_EQ(audit_messages()[2], "admin.cache.reload.attempt enabled=true rules=2");
  EXPECT_EQ(audit_messages()[3], "admin.cache.reload.success enabled=true rules=2");
  // 262144 bytes are parsed, one more is refused unread.
  std::string padded = "{}" + std::string(kCacheBodyLimit - 2, ' ');
  EXPECT_EQ(reload_cache(padded).status, 200u);
  // The padding brings the body to 2 + 262142 = 262144 bytes, exactly the limit. One more blank
  // makes 262145 and must give 413, although the JSON itself is still valid.
  net::Response big = reload_cache(padded + " ");
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.body, "cache config body exceeds 256 KiB\n");
  // An empty body is an error here, while the clear route takes it as no filter. The other two
  // have an undeclared key and a model without its connector.
  for (const char* bad : {"", R"({"enabledd":true})", R"({"models":[{"mode":"always"}]})"}) {
    net::Response refused = reload_cache(bad);
    EXPECT_EQ(refused.status, 400u) << bad;
    EXPECT_TRUE(refused.body.starts_with("json parse error: ")) << refused.body;
  }
  // The cache is switched on first because {} would switch it off. Only then does finding it still
  // enabled prove that the refused reload was not applied.
  ASSERT_EQ(reload_cache(R"({"enabled":true})").status, 200u);
  audit_failing_ = true;
  EXPECT_EQ(reload_cache("{}").body, "audit unavailable; reload refused\n");
  EXPECT_TRUE(pipeline::cache::stats(*state_.response_cache).enabled) << "a refused reload changes nothing";
}

TEST_F(SettingsTest, CompressionReloadChecksAfterTheAttempt) {
  net::Response defaults = reload_compression("{}");
  EXPECT_EQ(defaults.status, 200u);
  EXPECT_EQ(defaults.body,
            R"({"enabled":false,"compress_responses":true,"accept_compressed_requests":true,"algorithms":["zstd","gzip","br"],)"
            R"("min_size":1024,"max_inflate_ratio":100,"zstd_level":3,"brotli_quality":4,"gzip_level":6,"overrides":[]})");
  // The success record holds the old and the new settings. The same text is expected for both
  // because {} yields the defaults that were already in force.
  const std::string summary =
      "enabled=false responses=true requests=true algorithms=[Zstd, Gzip, Br] min_size=1024 ratio=100 "
      "levels=zstd:3/br:4/gzip:6 overrides=0";
  EXPECT_EQ(audit_messages(), (std::vector<std::string>{"admin.compression.reload.attempt enabled=false",
                                                        "admin.compression.reload.success old=[" + summary + "] new=[" +
                                                            summary + "]"}));
  // These documents read well but hold values out of range. The second has two bad levels and the
  // answer names only zstd_level, so checking stops at the first failure.
  struct Bad {
    const char* body;
    std::string answer;
  } invalid[] = {
      {R"({"zstd_level":0})", "invalid config: zstd_level 0 outside 1..=19\n"},
      {R"({"zstd_level":20,"brotli_quality":12})", "invalid config: zstd_level 20 outside 1..=19\n"},
      {R"({"max_inflate_ratio":0,"enabled":true})", "invalid config: max_inflate_ratio must be >= 1\n"},
  };
  for (const auto& c : invalid) {
    net::Response refused = reload_compression(c.body);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, c.answer);
    auto messages = audit_messages();
    // The record carries the bare reason. Skipping 16 characters drops "invalid config: ", and a
    // length of size - 17 also drops the final newline, which leaves "zstd_level 0 outside 1..=19"
    // for the first case.
    EXPECT_EQ(messages.back(), "admin.compression.reload.failure error=" + c.answer.substr(16, c.answer.size() - 17));
  }
  // The first reload wrote records 0 and 1, and each invalid case wrote an attempt and a failure,
  // so the third case's attempt is number 6. Its enabled=true shows that the attempt is recorded
  // before the range checks.
  EXPECT_EQ(audit_messages()[6], "admin.compression.reload.attempt enabled=true");
  std::size_t before = audit_messages().size();
  // An unknown algorithm, an undeclared key and a body without a document fail while being read,
  // which comes before the attempt record.
  for (const char* bad : {R"({"algorithms":["lz4"]})", R"({"level":1})", "", " "}) {
    net::Response refused = reload_compression(bad);
    EXPECT_EQ(refused.status, 400u) << bad;
    EXPECT_TRUE(refused.body.starts_with("config parse error: ")) << refused.body;
  }
  EXPECT_EQ(audit_messages().size(), before) << "no record for a document that does not read";
  EXPECT_EQ(reload_compression(R"({"algorithms":[]})").status, 200u);
  // An empty list is valid. The old settings still name three algorithms, so this text can only
  // come from the new half of the record.
  EXPECT_NE(audit_messages().back().find("algorithms=[] "), std::string::npos);
  // Two characters plus the limit less one is one byte too many. The reload further down pads to
  // exactly the limit and passes; as its document is {}, it also puts the defaults back after the
  // empty algorithm list.
  net::Response big = reload_compression("{}" + std::string(kCompressionBodyLimit - 1, ' '));
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.body, "compression config exceeds 64 KiB\n");
  EXPECT_EQ(reload_compression("{}" + std::string(kCompressionBodyLimit - 2, ' ')).status, 200u);
  auto stats = run(compression_stats(state_, request("GET", "/admin/compression/stats", "", writer_),
                                     Gate{"admin.compression.stats", AdminGrant::Read}));
  // The text is compared whole, so key order counts, and the keys come in alphabetical order. With
  // no bytes counted, savings_pct is expected as 0.0.
  EXPECT_EQ(stats.body,
            R"({"algorithms":["zstd","gzip","br"],"bomb_rejects":0,"by_algorithm":{},"bytes_raw":0,"bytes_wire":0,)"
            R"("enabled":false,"savings_pct":0.0,"unsupported_codings":0})");
}

}  // namespace
}  // namespace zelm::admin
