/*
 * Keeps the compression settings, the path prefix table and the running counters of the layer.
 * Settings and prefixes are replaced whole, so a request that has loaded a snapshot goes on using
 * it while a new one is stored. The record functions add to atomic counters and, when a metrics
 * object was given, to the matching metric families; stats_json turns the counters and current
 * settings into one document. Checking and summarising settings is left to the config module.
 */
#include "hub/compression/stats.h"

#include <algorithm>


#include "base/log/log.h"
#include "hub/config/documents.h"

namespace zelm::ingress::compression {
namespace {

constexpr std::string_view kTarget = "zelm_hub::ingress";
constexpr std::string_view kTranscodeEvent = "transport transcode";
// In the order of their names, as the statistics document lists them.
constexpr CompressionAlgorithm kCodingsByName[] = {CompressionAlgorithm::Br, CompressionAlgorithm::Deflate,
                                                   CompressionAlgorithm::Gzip, CompressionAlgorithm::Zstd};

// Converts by number, so both enums must give each coding the same value. Adding or moving a
// coding in only one of them would compile and mislabel the metrics.
metrics::CompressionAlgorithm metric_coding(CompressionAlgorithm c) {
  return static_cast<metrics::CompressionAlgorithm>(static_cast<std::uint8_t>(c));
}
metrics::Direction metric_direction(Direction d) {
  return d == Direction::Ingress ? metrics::Direction::Ingress : metrics::Direction::Egress;
}
// Relies on equal numbering too: the outcomes must stay in the same order in both enums.
metrics::CompressionOutcome metric_outcome(Outcome o) {
  return static_cast<metrics::CompressionOutcome>(static_cast<std::uint8_t>(o));
}

}  // namespace

std::string_view coding_label(CompressionAlgorithm coding) {
  switch (coding) {
    case CompressionAlgorithm::Zstd: return "zstd";
    case CompressionAlgorithm::Br: return "br";
    case CompressionAlgorithm::Gzip: return "gzip";
    case CompressionAlgorithm::Deflate: return "deflate";
  }
  // Reached only for a value outside the enum. The switch has no default, so compilers can warn
  // when a new coding lacks a case.
  return "none";
}

// `metrics` may be null; recording then updates only the counters kept here.
CompressionStats::CompressionStats(std::shared_ptr<metrics::HubMetrics> metrics) : metrics_(std::move(metrics)) {}

void CompressionStats::install_overrides(std::vector<std::pair<std::string, std::string>> pairs) {
  // Longest prefix first, so a search from the front meets "/p/x" before "/p". The stable sort
  // keeps prefixes of equal length in the order given.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  prefixes_.store(PrefixTable(std::move(pairs)));
}

std::expected<std::pair<std::string, std::string>, std::string> CompressionStats::swap_runtime_config(
    CompressionCfg next) {
  // Invalid settings return the reason here, before anything is stored, so the current ones stay
  // in force.
  if (auto bad = validate_settings(next)) return std::unexpected(*bad);
  std::string before = summary(*settings_.load());
  // Has to be built before the store below moves `next` away.
  std::string after = summary(next);
  settings_.store(std::move(next));
  return std::pair{std::move(before), std::move(after)};
}

void CompressionStats::record_outcome(Direction direction, std::optional<CompressionAlgorithm> coding,
                                      Outcome outcome) {
  // These two outcomes have counters of their own for stats_json; the others show up only in the
  // metrics. Relaxed order is enough because no other data depends on the counts.
  if (outcome == Outcome::BombRejected) bomb_rejects_.fetch_add(1, std::memory_order_relaxed);
  if (outcome == Outcome::UnsupportedCoding) unsupported_.fetch_add(1, std::memory_order_relaxed);
  if (metrics_) {
    auto algorithm = coding ? metric_coding(*coding) : metrics::CompressionAlgorithm::None;
    metrics_->compression_requests.get({metric_direction(direction), algorithm, metric_outcome(outcome)}).inc();
  }
}

void CompressionStats::record_transcode(Direction direction, CompressionAlgorithm coding, std::uint64_t raw,
                                        std::uint64_t wire, std::uint64_t seconds, std::uint32_t nanos) {
  total_raw_.fetch_add(raw, std::memory_order_relaxed);
  total_wire_.fetch_add(wire, std::memory_order_relaxed);
  // Indexed by the enum's number, so the array needs a slot for every coding value.
  CodingStats& c = per_coding_[static_cast<std::size_t>(coding)];
  c.raw.fetch_add(raw, std::memory_order_relaxed);
  c.wire.fetch_add(wire, std::memory_order_relaxed);
  c.transcodes.fetch_add(1, std::memory_order_relaxed);
  if (metrics_) {
    auto d = metric_direction(direction);
    auto a = metric_coding(coding);
    metrics_->compression_bytes.get({d, a, metrics::ByteKind::Raw}).add(raw);
    metrics_->compression_bytes.get({d, a, metrics::ByteKind::Wire}).add(wire);
    // The duration arrives in two parts: 2 seconds and 500000000 nanoseconds are observed as 2.5
    // here and logged below as 2500000 micros, where fractions of a microsecond are dropped.
    metrics_->compression_duration_seconds.get({d, a})
        .observe(static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9);
  }
  log::debug(kTarget, kTranscodeEvent,
             {{"direction", direction == Direction::Ingress ? "ingress" : "egress"},
              {"algorithm", coding_label(coding)},
              {"raw_bytes", raw},
              {"wire_bytes", wire},
              {"micros", seconds * 1000000 + nanos / 1000}});
}

json::Value CompressionStats::stats_json() const {
  // One snapshot serves both "algorithms" and "enabled", so a swap in between cannot mix old and
  // new settings. The counters are read one by one and may be slightly apart under load.
  auto settings = settings_.load();
  json::Array algorithms;
  for (auto a : settings->algorithms) algorithms.emplace_back(std::string(coding_label(a)));
  json::Object by;
  for (auto c : kCodingsByName) {
    const CodingStats& s = coding(c);
    // Codings never used are left out instead of being listed with zeros.
    if (s.transcodes.load() == 0) continue;
    json::Object entry;
    entry.emplace_back("bytes_raw", s.raw.load());
    entry.emplace_back("bytes_wire", s.wire.load());
    entry.emplace_back("transcodes", s.transcodes.load());
    by.emplace_back(std::string(coding_label(c)), std::move(entry));
  }
  std::uint64_t raw = total_raw_.load();
  std::uint64_t wire = total_wire_.load();
  // 1000 raw and 250 wire bytes give 75 percent. The value is negative when coding made bodies
  // larger, and the zero check avoids a division by zero before the first transcode.
  double savings = raw == 0 ? 0.0 : (1.0 - static_cast<double>(wire) / static_cast<double>(raw)) * 100.0;
  // Keys are added in alphabetical order, here and in each coding's entry; keep that when adding
  // one.
  json::Object o;
  o.emplace_back("algorithms", std::move(algorithms));
  o.emplace_back("bomb_rejects", bomb_rejects_.load());
  o.emplace_back("by_algorithm", std::move(by));
  o.emplace_back("bytes_raw", raw);
  o.emplace_back("bytes_wire", wire);
  o.emplace_back("enabled", settings->enabled);
  o.emplace_back("savings_pct", savings);
  o.emplace_back("unsupported_codings", unsupported_.load());
  return json::Value(std::move(o));
}

// An empty result means the settings are valid; otherwise it holds the reason that
// swap_runtime_config returns.
std::optional<std::string> validate_settings(const CompressionCfg& s) { return config::validate_compression(s); }

std::string summary(const CompressionCfg& s) { return config::compression_summary(s); }

}  // namespace zelm::ingress::compression
