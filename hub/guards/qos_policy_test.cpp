/*
 * Checks the JSON form of the QoS limits from both sides: text in, through parse_qos_policy, and
 * text out, through serialize_rates. The seeded policy pins the exact output text, a mixed
 * document pins what the reader accepts and fills in, and a table of bad inputs pins the error
 * texts. The error texts are compared whole, position included, so a change of wording or of where
 * the reader stops shows up here.
 */
#include "hub/guards/qos_policy.h"

#include <gtest/gtest.h>

namespace zelm::guards {
namespace {

TEST(QosPolicyJson, SeedAndItsText) {
  QosPolicy seeded = seed_qos_policy(config::RateLimitCfg{});
  ASSERT_TRUE(seeded.default_principal_rps.has_value());
  // A full bucket of 60 tokens refilled at 1.0 per second, which allows 60 requests at once and
  // then 60 a minute.
  EXPECT_EQ(*seeded.default_principal_rps, (BucketConfig{60, 1.0}));
  EXPECT_EQ(serialize_rates(seeded),
            R"({"default_principal_rps":{"burst":60,"refill_per_sec":1.0},"principal_rps":{},)"
            R"("principal_connector_rps":{},"upstream_rps":{},"principal_upstream_rps":{},"group_rps":{},)"
            R"("principal_groups":{},"agent_rps":{},"upstream_cooldown":{"base_seconds":1.0,"max_seconds":60.0,)"
            R"("multiplier":2.0}})");
}

TEST(QosPolicyJson, ReadsAndRoundTrips) {
  auto empty = parse_qos_policy("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, QosPolicy{});
  // An absent default stays nullopt instead of becoming a bucket with burst 0.
  EXPECT_FALSE(empty->default_principal_rps.has_value());

  auto policy = parse_qos_policy(R"({"default_principal_rps":null,
    "principal_rps":{"key:a":{"burst":5,"refill_per_sec":0.5}},
    "principal_connector_rps":{"key:a\u0000chat":{"burst":4294967295,"refill_per_sec":2}},
    "principal_groups":{"key:a":"eng"},
    "agent_rps":{"bot":{"burst":1,"refill_per_sec":1e-3}},
    "upstream_cooldown":{"max_seconds":300}})");
  ASSERT_TRUE(policy.has_value()) << policy.error();
  EXPECT_EQ(policy->principal_rps.at("key:a"), (BucketConfig{5, 0.5}));
  // The length is spelled out because a plain literal would end at the NUL: 5 for `key:a`, 1 for
  // NUL, 4 for `chat`. The burst 4294967295 is the largest 32-bit value.
  EXPECT_EQ(policy->principal_connector_rps.at(std::string("key:a\0chat", 10)).burst, 4294967295u);
  EXPECT_EQ(policy->principal_groups.at("key:a"), "eng");
  // Only `max_seconds` was given, so the other two members keep their struct defaults, 1.0 and
  // 2.0.
  EXPECT_EQ(policy->upstream_cooldown, (CooldownConfig{1.0, 300.0, 2.0}));
  // Equality on the doubles is exact, so 0.5 and 1e-3 must survive writing and reading without
  // rounding.
  auto again = parse_qos_policy(serialize_rates(*policy));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *policy);
  EXPECT_NE(serialize_rates(*policy).find(R"("key:a\u0000chat")"), std::string::npos);
}

TEST(QosPolicyJson, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view error;
    std::string_view why;
  };
  // Columns count from 1: in the first case column 9 is the closing quote of `"limits"`. Rates are
  // echoed as written, integer `0` but floating point `0.0`, while 1e400 fails as a number, before
  // the rate check can name its entry.
  const Case cases[] = {
      {R"({"limits":{}})",
       "unknown field `limits`, expected one of `default_principal_rps`, `principal_rps`, "
       "`principal_connector_rps`, `upstream_rps`, `principal_upstream_rps`, `group_rps`, `principal_groups`, "
       "`agent_rps`, `upstream_cooldown` at line 1 column 9",
       "a key that is not a field"},
      {R"({"principal_rps":{"a":{"burst":5}}})", "missing field `refill_per_sec` at line 1 column 32",
       "both bucket fields are required"},
      {R"({"principal_rps":{"a":{"burst":5,"refill_per_sec":1,"x":1}}})",
       "unknown field `x`, expected `burst` or `refill_per_sec` at line 1 column 55", "bucket keys are fixed"},
      {R"({"group_rps":{},"group_rps":{}})", "duplicate field `group_rps` at line 1 column 27",
       "a field given twice"},
      {R"({"principal_rps":{"a":{"burst":4294967296,"refill_per_sec":1}}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 41", "burst fits 32 bits"},
      {R"({"principal_rps":{"a":{"burst":"5","refill_per_sec":1}}})",
       "invalid type: string \"5\", expected u32 at line 1 column 34", "burst is a number"},
      {R"({"principal_rps":null})", "invalid type: null, expected a map at line 1 column 21",
       "null only for the default"},
      {R"({"upstream_cooldown":null})", "invalid type: null, expected struct CooldownConfig at line 1 column 25",
       "the cooldown is an object"},
      {R"({"principal_rps":{"key:a":{"burst":5,"refill_per_sec":0}}})",
       "invalid value: integer `0`, expected a finite refill rate above 0 tokens per second, in `principal_rps` "
       "entry \"key:a\" at line 1 column 55",
       "a bucket that never refills"},
      {R"({"group_rps":{"eng":{"burst":5,"refill_per_sec":-0.5}}})",
       "invalid value: floating point `-0.5`, expected a finite refill rate above 0 tokens per second, in "
       "`group_rps` entry \"eng\" at line 1 column 52",
       "a negative rate"},
      {R"({"default_principal_rps":{"burst":5,"refill_per_sec":0.0}})",
       "invalid value: floating point `0.0`, expected a finite refill rate above 0 tokens per second, in "
       "`default_principal_rps` at line 1 column 56",
       "the default too"},
      {R"({"agent_rps":{"bot":{"burst":1,"refill_per_sec":1e400}}})", "number out of range at line 1 column 53",
       "JSON has no infinity"},
      {"{", "EOF while parsing an object at line 1 column 1", "not JSON"},
  };
  for (const Case& c : cases) {
    // An accepted text ends the whole test, since error() may not be read from a result that holds
    // a value.
    auto policy = parse_qos_policy(c.text);
    ASSERT_FALSE(policy.has_value()) << c.why;
    EXPECT_EQ(policy.error(), c.error) << c.why;
  }
}

}  // namespace
}  // namespace zelm::guards
