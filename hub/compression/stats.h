// hub/compression/stats.h: the process-wide transport-compression
// state: the current settings snapshot, the proxy prefix table, counters
// and the metric families, with the operations that check, swap, record and
// report them.
//
// Settings and the prefix table are immutable snapshots replaced whole; a
// request loads each once and keeps it. Counters are relaxed atomics that
// only grow. Every member function may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/metrics/hub_metrics.h"
#include "hub/config/config.h"
#include "net/runtime/swappable.h"

namespace zelm::ingress::compression {

using config::CompressionAlgorithm;
using config::CompressionCfg;

enum class Direction : std::uint8_t { Ingress, Egress };
enum class Outcome : std::uint8_t { Ok, BombRejected, UnsupportedCoding, SkippedSmall, SkippedStream };

// "zstd", "br", "gzip", "deflate".
[[nodiscard]] std::string_view coding_label(CompressionAlgorithm coding);

struct CodingStats {
  std::atomic<std::uint64_t> raw{0};
  std::atomic<std::uint64_t> wire{0};
  std::atomic<std::uint64_t> transcodes{0};
};

// (prefix, proxy id), longest prefix first.
using PrefixTable = std::vector<std::pair<std::string, std::string>>;

class CompressionStats {
 public:
  // `metrics` may be null (tests): only the counters are kept then.
  explicit CompressionStats(std::shared_ptr<metrics::HubMetrics> metrics);

  [[nodiscard]] std::shared_ptr<const CompressionCfg> settings() const { return settings_.load(); }
  [[nodiscard]] std::shared_ptr<const PrefixTable> prefixes() const { return prefixes_.load(); }

  void install_config(CompressionCfg settings) { settings_.store(std::move(settings)); }
  // Sorts by prefix length, longest first, keeping configuration order.
  void install_overrides(std::vector<std::pair<std::string, std::string>> pairs);

  // Validates, then swaps; answers (summary before, summary after) or the
  // validation message with nothing changed.
  [[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string> swap_runtime_config(
      CompressionCfg next);

  void record_outcome(Direction direction, std::optional<CompressionAlgorithm> coding, Outcome outcome);
  void record_transcode(Direction direction, CompressionAlgorithm coding, std::uint64_t raw, std::uint64_t wire,
                        std::uint64_t seconds, std::uint32_t nanos);

  [[nodiscard]] json::Value stats_json() const;

  [[nodiscard]] std::uint64_t bomb_rejects() const { return bomb_rejects_.load(); }
  [[nodiscard]] std::uint64_t unsupported_codings() const { return unsupported_.load(); }
  [[nodiscard]] const CodingStats& coding(CompressionAlgorithm c) const {
    return per_coding_[static_cast<std::size_t>(c)];
  }

 private:
  std::shared_ptr<metrics::HubMetrics> metrics_;
  runtime::Swappable<CompressionCfg> settings_{CompressionCfg{}};
  runtime::Swappable<PrefixTable> prefixes_{PrefixTable{}};
  std::array<CodingStats, 4> per_coding_;
  std::atomic<std::uint64_t> total_raw_{0};
  std::atomic<std::uint64_t> total_wire_{0};
  std::atomic<std::uint64_t> bomb_rejects_{0};
  std::atomic<std::uint64_t> unsupported_{0};
};

// The first failing check's message, or nullopt:
// "zstd_level N outside 1..=19", "brotli_quality N outside 0..=11",
// "gzip_level N outside 0..=9", "max_inflate_ratio must be >= 1".
[[nodiscard]] std::optional<std::string> validate_settings(const CompressionCfg& settings);

// "enabled=false responses=true requests=true algorithms=[Zstd, Gzip, Br] min_size=1024 ratio=100
// levels=zstd:3/br:4/gzip:6 overrides=0"
[[nodiscard]] std::string summary(const CompressionCfg& settings);

}  // namespace zelm::ingress::compression
