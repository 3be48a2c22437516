// hub/guards/qos_policy.h: the QoS limits as data, and their JSON form.
//
// `QosPolicy` is the complete set of token-bucket rates and upstream
// cooldown settings the limiter (qos_limiter.h) applies. Start-up seeds it
// from `[rate_limit]`; the admin API reads it as JSON and replaces it whole.
// It is never persisted.
//
// Pair keys join a principal id and a connector id (or an upstream host)
// with one NUL character; upstream hosts are lower case without a port.
//
// Values are plain data; the functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json/json.h"
#include "hub/config/config.h"
#include "hub/guards/policy_doc.h"

namespace zelm::guards {

struct BucketConfig {
  std::uint32_t burst = 0;    // capacity in tokens; a new bucket starts full
  double refill_per_sec = 0;  // tokens added per second; finite and above 0
  friend bool operator==(const BucketConfig&, const BucketConfig&) = default;
};

struct CooldownConfig {
  double base_seconds = 1.0;  // the first cooldown of an upstream
  double max_seconds = 60.0;  // the cap on any cooldown
  double multiplier = 2.0;    // growth for a failure during an active cooldown
  friend bool operator==(const CooldownConfig&, const CooldownConfig&) = default;
};

template <class T>
using TextMap = std::unordered_map<std::string, T, StringHash, std::equal_to<>>;

// Fields in the order of the JSON writer.
struct QosPolicy {
  std::optional<BucketConfig> default_principal_rps;  // principals without their own entry
  TextMap<BucketConfig> principal_rps;
  TextMap<BucketConfig> principal_connector_rps;  // principal NUL connector
  TextMap<BucketConfig> upstream_rps;             // lower-case host
  TextMap<BucketConfig> principal_upstream_rps;   // principal NUL host
  TextMap<BucketConfig> group_rps;
  TextMap<std::string> principal_groups;          // principal -> one extra group
  TextMap<BucketConfig> agent_rps;                // stored and reported, not enforced
  CooldownConfig upstream_cooldown;
  friend bool operator==(const QosPolicy&, const QosPolicy&) = default;
};

// The start-up policy: `default_principal_rps` from `[rate_limit]`, every
// map empty, the default cooldown.
[[nodiscard]] QosPolicy seed_qos_policy(const config::RateLimitCfg& rate_limit);

// Reads a policy from JSON text. Every key is optional; `default_principal_rps`
// may be null. Errors (the reader's text with its position): "unknown field
// `k`, expected one of ...", "missing field `burst`", "duplicate field `k`"
// (also for a key repeated inside a map), type and syntax errors, and a
// refill rate that is zero, negative or not finite: "invalid value: <found>,
// expected a finite refill rate above 0 tokens per second, in `<map>` entry
// \"<key>\"" (or "in `default_principal_rps`").
[[nodiscard]] std::expected<QosPolicy, std::string> parse_qos_policy(std::string_view text);

// The same from a parsed value (no position in the texts).
[[nodiscard]] std::expected<QosPolicy, std::string> read_qos_policy(const json::Value& value);

// Compact JSON with all nine keys in field order; map entries in key order.
[[nodiscard]] std::string serialize_rates(const QosPolicy& policy);
[[nodiscard]] json::Value qos_policy_to_json(const QosPolicy& policy);

}  // namespace zelm::guards
