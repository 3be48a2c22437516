/*
 * Converts the rate-limit policy between its JSON form and QosPolicy, and builds a starting policy
 * from the configuration. Both readers, one for text and one for a parsed value, go through
 * decode_policy(), which hands each field to its own decoder and gives up with an error instead of
 * a partial policy. Bucket entries read this way must have a finite, positive refill rate. Writing
 * goes the other way through qos_policy_to_json(), whose field names have to match those
 * decode_policy() reads.
 */
#include "hub/guards/qos_policy.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/json/decode.h"

namespace zelm::guards {
namespace {

constexpr std::string_view kRefillExpected = "a finite refill rate above 0 tokens per second";

// NaN and infinities fail the isfinite test. The limiter divides by this rate to work out a wait.
bool refill_acceptable(double rate) { return std::isfinite(rate) && rate > 0; }

// Leaves the refill rate unchecked: the callers do that, because only they can say in the message
// which map or field the bucket came from.
std::expected<BucketConfig, json::ParseError> decode_bucket(const json::Value& value) {
  BucketConfig bucket;
  json::ObjectReader reader(value, "struct BucketConfig");
  reader.required("burst", bucket.burst);
  reader.required("refill_per_sec", bucket.refill_per_sec);
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return bucket;
}

std::expected<CooldownConfig, json::ParseError> decode_cooldown(const json::Value& value) {
  CooldownConfig cooldown;
  json::ObjectReader reader(value, "struct CooldownConfig");
  // A field that is absent keeps the value CooldownConfig starts with. Ranges are not checked
  // here; the limiter treats a length that is negative or NaN as zero and cuts a huge one.
  reader.optional("base_seconds", cooldown.base_seconds);
  reader.optional("max_seconds", cooldown.max_seconds);
  reader.optional("multiplier", cooldown.multiplier);
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return cooldown;
}

// A refill-rate fault about the value of `refill_per_sec` inside `bucket`.
json::ParseError refill_fault(const json::Value& bucket, std::string_view where) {
  // Points the fault at the rate itself, or at the whole bucket should the rate not be found.
  const json::Value* rate = bucket.find("refill_per_sec");
  const json::Value& at = rate != nullptr ? *rate : bucket;
  return json::fault_at(at, fmt::format("{}, {}", json::invalid_value_text(json::describe(at), kRefillExpected),
                                        where));
}

// A map of buckets, each with an acceptable refill rate.
auto bucket_map(std::string_view map_name) {
  // `map_name` is captured as a view, so it must outlive the returned decoder; the callers pass
  // string literals.
  return [map_name](const json::Value& value) -> std::expected<TextMap<BucketConfig>, json::ParseError> {
    const json::Object* object = value.if_object();
    if (object == nullptr) return std::unexpected(json::invalid_type(value, "a map"));
    TextMap<BucketConfig> out;
    for (const json::Member& member : *object) {
      auto bucket = decode_bucket(member.value);
      // The first bad entry ends the decoding, and the entries read so far are dropped.
      if (!bucket) return std::unexpected(std::move(bucket.error()));
      if (!refill_acceptable(bucket->refill_per_sec)) {
        return std::unexpected(
            refill_fault(member.value, fmt::format("in `{}` entry {}", map_name, json::quoted(member.key))));
      }
      // Keys are stored as written, and a repeated one keeps its last value. To match in the
      // limiter, a pair key needs the NUL between its parts and an upstream host must be in lower
      // case.
      out.insert_or_assign(member.key, *bucket);
    }
    return out;
  };
}

std::expected<std::optional<BucketConfig>, json::ParseError> decode_default(const json::Value& value) {
  // An explicit null means no default at all, so a principal without an entry of its own gets no
  // bucket of its own.
  if (value.is_null()) return std::optional<BucketConfig>();
  auto bucket = decode_bucket(value);
  if (!bucket) return std::unexpected(std::move(bucket.error()));
  if (!refill_acceptable(bucket->refill_per_sec)) {
    return std::unexpected(refill_fault(value, "in `default_principal_rps`"));
  }
  return std::optional<BucketConfig>(*bucket);
}

std::expected<TextMap<std::string>, json::ParseError> decode_groups(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return std::unexpected(json::invalid_type(value, "a map"));
  TextMap<std::string> out;
  for (const json::Member& member : *object) {
    auto group = json::decode<std::string>(member.value);
    if (!group) return std::unexpected(std::move(group.error()));
    // The group name is not checked against `group_rps`; the limiter skips a group that has no
    // entry there.
    out.insert_or_assign(member.key, std::move(*group));
  }
  return out;
}

std::expected<QosPolicy, json::ParseError> decode_policy(const json::Value& value) {
  QosPolicy policy;
  json::ObjectReader reader(value, "struct QosPolicy");
  reader.optional("default_principal_rps", policy.default_principal_rps, decode_default);
  reader.optional("principal_rps", policy.principal_rps, bucket_map("principal_rps"));
  reader.optional("principal_connector_rps", policy.principal_connector_rps, bucket_map("principal_connector_rps"));
  reader.optional("upstream_rps", policy.upstream_rps, bucket_map("upstream_rps"));
  reader.optional("principal_upstream_rps", policy.principal_upstream_rps, bucket_map("principal_upstream_rps"));
  reader.optional("group_rps", policy.group_rps, bucket_map("group_rps"));
  reader.optional("principal_groups", policy.principal_groups, decode_groups);
  reader.optional("agent_rps", policy.agent_rps, bucket_map("agent_rps"));
  reader.optional("upstream_cooldown", policy.upstream_cooldown, decode_cooldown);
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return policy;
}

json::Value bucket_json(const BucketConfig& bucket) {
  json::Object out;
  out.emplace_back("burst", bucket.burst);
  out.emplace_back("refill_per_sec", bucket.refill_per_sec);
  return out;
}

template <class T, class F>
json::Value map_json(const TextMap<T>& map, F&& convert) {
  // Sorts pointers rather than copies of the entries, so that the output doesn't depend on the
  // map's iteration order. They stay valid because the map isn't changed meanwhile.
  std::vector<const std::pair<const std::string, T>*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  json::Object out;
  out.reserve(entries.size());
  for (const auto* entry : entries) out.emplace_back(entry->first, convert(entry->second));
  return out;
}

}  // namespace

// Sets only the default bucket, so each principal gets the configured burst and rate, and the
// other fields keep their initial values. The rate is taken as it is, without the check that
// decoded policies go through.
QosPolicy seed_qos_policy(const config::RateLimitCfg& rate_limit) {
  QosPolicy policy;
  policy.default_principal_rps = BucketConfig{.burst = rate_limit.burst, .refill_per_sec = rate_limit.refill_per_sec};
  return policy;
}

std::expected<QosPolicy, std::string> parse_qos_policy(std::string_view text) {
  auto policy = json::decode_text(text, decode_policy);
  // The text reader reports the error's message(), while read_qos_policy() below reports its
  // reason().
  if (!policy) return std::unexpected(policy.error().message());
  return std::move(*policy);
}

std::expected<QosPolicy, std::string> read_qos_policy(const json::Value& value) {
  auto policy = decode_policy(value);
  if (!policy) return std::unexpected(policy.error().reason());
  return std::move(*policy);
}

json::Value qos_policy_to_json(const QosPolicy& policy) {
  json::Object out;
  // Written as null rather than left out when there is no default, because decode_default() reads
  // null back as "none".
  out.emplace_back("default_principal_rps",
                   policy.default_principal_rps ? bucket_json(*policy.default_principal_rps) : json::Value());
  out.emplace_back("principal_rps", map_json(policy.principal_rps, bucket_json));
  out.emplace_back("principal_connector_rps", map_json(policy.principal_connector_rps, bucket_json));
  out.emplace_back("upstream_rps", map_json(policy.upstream_rps, bucket_json));
  out.emplace_back("principal_upstream_rps", map_json(policy.principal_upstream_rps, bucket_json));
  out.emplace_back("group_rps", map_json(policy.group_rps, bucket_json));
  out.emplace_back("principal_groups",
                   map_json(policy.principal_groups, [](const std::string& group) { return json::Value(group); }));
  out.emplace_back("agent_rps", map_json(policy.agent_rps, bucket_json));
  json::Object cooldown;
  cooldown.emplace_back("base_seconds", policy.upstream_cooldown.base_seconds);
  cooldown.emplace_back("max_seconds", policy.upstream_cooldown.max_seconds);
  cooldown.emplace_back("multiplier", policy.upstream_cooldown.multiplier);
  out.emplace_back("upstream_cooldown", std::move(cooldown));
  return out;
}

// Fields come in a fixed order and map entries sorted by key, so the order in which a policy's
// entries were inserted doesn't affect the text.
std::string serialize_rates(const QosPolicy& policy) { return json::to_string(qos_policy_to_json(policy)); }

}  // namespace zelm::guards
