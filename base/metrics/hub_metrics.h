// base/metrics/hub_metrics.h: the hub's metric families and their label sets.
//
// `HubMetrics` is built once at start-up, before anything records, and is
// shared by reference (std::shared_ptr) with every component that records
// and with the /metrics route. It owns the registry (prefix "zelm") and one
// handle per family, registered in the order below, which is the order
// /metrics renders them.
//
// Label sets are plain records whose fields are the label names in their
// rendered order. Text fields carry whatever the caller passes (the family
// copies it on first use); enumerated fields render their fixed texts.
//
// Threads: every handle may be updated from any thread; see metrics.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <type_traits>

#include "base/metrics/metrics.h"

namespace zelm::metrics {

// ---- enumerated label values -----------------------------------------------

// Cancelled: a call whose client went away before it was answered.
enum class RequestOutcome : std::uint8_t { Ok, Unauthorized, Forbidden, Throttled, ClientError, ServerError, Cancelled };
enum class EgressOutcome : std::uint8_t { Allowed, Denied };
enum class ScannerVerdict : std::uint8_t { Block, Allow, Error, Timeout };
enum class ScannerErrorKind : std::uint8_t { Timeout, HttpError, ParseError, Panic };
enum class CircuitState : std::uint8_t { Closed, Open, HalfOpen };
enum class PipelineStage : std::uint8_t { Auth, Policy, ContentPolicy, Qos, VaultTier1, VaultTier2, Dispatch, Audit };
enum class CacheOutcome : std::uint8_t { Hit, Miss, Bypass, Stored, Refresh, Off };
enum class EvictionReason : std::uint8_t { Ttl, Capacity, Epoch, Manual };
enum class CacheOp : std::uint8_t { Key, Lookup, Store, Inflate };
enum class ProviderCacheKind : std::uint8_t { Read, Write };
enum class Direction : std::uint8_t { Ingress, Egress };
// None: an outcome where no coding applies (an unsupported request coding).
enum class CompressionAlgorithm : std::uint8_t { Zstd, Br, Gzip, Deflate, None };
enum class ByteKind : std::uint8_t { Raw, Wire };
enum class CompressionOutcome : std::uint8_t { Ok, BombRejected, UnsupportedCoding, SkippedSmall, SkippedStream };

// The rendered label value ("Ok", "HalfOpen", "ingress", "bomb_rejected").
[[nodiscard]] std::string_view to_string(RequestOutcome v);
[[nodiscard]] std::string_view to_string(EgressOutcome v);
[[nodiscard]] std::string_view to_string(ScannerVerdict v);
[[nodiscard]] std::string_view to_string(ScannerErrorKind v);
[[nodiscard]] std::string_view to_string(CircuitState v);
[[nodiscard]] std::string_view to_string(PipelineStage v);
[[nodiscard]] std::string_view to_string(CacheOutcome v);
[[nodiscard]] std::string_view to_string(EvictionReason v);
[[nodiscard]] std::string_view to_string(CacheOp v);
[[nodiscard]] std::string_view to_string(ProviderCacheKind v);
[[nodiscard]] std::string_view to_string(Direction v);
[[nodiscard]] std::string_view to_string(CompressionAlgorithm v);
[[nodiscard]] std::string_view to_string(ByteKind v);
[[nodiscard]] std::string_view to_string(CompressionOutcome v);

// The variant name for diagnostics ("Ingress", "Zstd", "BombRejected").
// Enumerations not listed render their variant name as their value.
[[nodiscard]] std::string_view variant_name(Direction v);
[[nodiscard]] std::string_view variant_name(CompressionAlgorithm v);
[[nodiscard]] std::string_view variant_name(ByteKind v);
[[nodiscard]] std::string_view variant_name(CompressionOutcome v);

// ---- label sets ------------------------------------------------------------

#define ZELM_LABELS_1(Type, a)                                                          \
  static constexpr std::string_view kType = #Type;                                      \
  static constexpr std::array<std::string_view, 1> kNames{#a};                          \
  [[nodiscard]] std::array<std::string_view, 1> values() const { return {view(a)}; }   \
  [[nodiscard]] std::array<std::string_view, 1> debug_values() const { return {debug_view(a)}; } \
  friend bool operator==(const Type&, const Type&) = default;
#define ZELM_LABELS_2(Type, a, b)                                                               \
  static constexpr std::string_view kType = #Type;                                              \
  static constexpr std::array<std::string_view, 2> kNames{#a, #b};                              \
  [[nodiscard]] std::array<std::string_view, 2> values() const { return {view(a), view(b)}; }  \
  [[nodiscard]] std::array<std::string_view, 2> debug_values() const { return {debug_view(a), debug_view(b)}; } \
  friend bool operator==(const Type&, const Type&) = default;
#define ZELM_LABELS_3(Type, a, b, c)                                                                     \
  static constexpr std::string_view kType = #Type;                                                       \
  static constexpr std::array<std::string_view, 3> kNames{#a, #b, #c};                                   \
  [[nodiscard]] std::array<std::string_view, 3> values() const { return {view(a), view(b), view(c)}; }  \
  [[nodiscard]] std::array<std::string_view, 3> debug_values() const {                                   \
    return {debug_view(a), debug_view(b), debug_view(c)};                                                \
  }                                                                                                      \
  friend bool operator==(const Type&, const Type&) = default;

namespace internal {
inline std::string_view view(std::string_view text) { return text; }
template <class E>
  requires std::is_enum_v<E>
std::string_view view(E value) {
  return to_string(value);
}
inline std::string_view debug_view(std::string_view text) { return text; }
template <class E>
  requires std::is_enum_v<E>
std::string_view debug_view(E value) {
  if constexpr (requires { variant_name(value); }) {
    return variant_name(value);
  } else {
    return to_string(value);
  }
}
std::string debug_text(std::string_view type, std::span<const std::string_view> names,
                       std::span<const std::string_view> values);
}  // namespace internal
using internal::debug_view;
using internal::view;

struct RequestLabels { std::string_view connector; RequestOutcome outcome; ZELM_LABELS_2(RequestLabels, connector, outcome) };
struct ConnectorLabel { std::string_view connector; ZELM_LABELS_1(ConnectorLabel, connector) };
struct EgressLabels { std::string_view host; EgressOutcome outcome; ZELM_LABELS_2(EgressLabels, host, outcome) };
struct VaultMatchLabels { std::string_view mode; std::string_view rule; ZELM_LABELS_2(VaultMatchLabels, mode, rule) };
struct UpstreamErrorLabels { std::string_view connector; std::string_view status; ZELM_LABELS_2(UpstreamErrorLabels, connector, status) };
struct VaultScannerVerdictLabels { std::string_view scanner; ScannerVerdict verdict; ZELM_LABELS_2(VaultScannerVerdictLabels, scanner, verdict) };
struct VaultScannerLabel { std::string_view scanner; ZELM_LABELS_1(VaultScannerLabel, scanner) };
struct VaultScannerEntityLabels { std::string_view scanner; std::string_view entity_type; ZELM_LABELS_2(VaultScannerEntityLabels, scanner, entity_type) };
struct VaultScannerErrorLabels { std::string_view scanner; ScannerErrorKind kind; ZELM_LABELS_2(VaultScannerErrorLabels, scanner, kind) };
struct VaultCircuitLabels { std::string_view scanner; CircuitState state; ZELM_LABELS_2(VaultCircuitLabels, scanner, state) };
struct PipelineStageLabel { PipelineStage stage; ZELM_LABELS_1(PipelineStageLabel, stage) };
struct CacheRequestLabels { std::string_view connector; std::string_view model; CacheOutcome outcome; ZELM_LABELS_3(CacheRequestLabels, connector, model, outcome) };
struct CacheEvictionLabels { EvictionReason reason; ZELM_LABELS_1(CacheEvictionLabels, reason) };
struct CacheOpLabel { CacheOp op; ZELM_LABELS_1(CacheOpLabel, op) };
struct ProviderCacheTokenLabels { std::string_view connector; ProviderCacheKind kind; ZELM_LABELS_2(ProviderCacheTokenLabels, connector, kind) };
struct CompressionBytesLabels { Direction direction; CompressionAlgorithm algorithm; ByteKind kind; ZELM_LABELS_3(CompressionBytesLabels, direction, algorithm, kind) };
struct CompressionRequestLabels { Direction direction; CompressionAlgorithm algorithm; CompressionOutcome outcome; ZELM_LABELS_3(CompressionRequestLabels, direction, algorithm, outcome) };
struct CompressionDurationLabels { Direction direction; CompressionAlgorithm algorithm; ZELM_LABELS_2(CompressionDurationLabels, direction, algorithm) };

#undef ZELM_LABELS_1
#undef ZELM_LABELS_2
#undef ZELM_LABELS_3

// The diagnostic text of a label set: its type name and fields, enumerated
// values by variant name: "CompressionBytesLabels { direction: Ingress,
// algorithm: Zstd, kind: Raw }".
template <LabelSet L>
[[nodiscard]] std::string debug_string(const L& labels);

// ---- the families ----------------------------------------------------------

inline constexpr std::string_view kHubMetricsPrefix = "zelm";

struct HubMetrics {
  // Registers every family. Allocates only; cannot fail.
  HubMetrics();
  HubMetrics(const HubMetrics&) = delete;
  HubMetrics& operator=(const HubMetrics&) = delete;

  // The OpenMetrics text for /metrics (content type kOpenMetricsContentType).
  [[nodiscard]] std::string render() const { return registry->render(); }

  std::shared_ptr<Registry> registry;

  Family<Counter, RequestLabels>& requests;
  Family<Histogram, ConnectorLabel>& request_latency_seconds;
  Family<Histogram, ConnectorLabel>& stream_generation_seconds;
  Family<Histogram, ConnectorLabel>& stream_response_bytes;
  Counter& audit_appends;
  Counter& audit_mirror_sent;
  Counter& audit_mirror_dropped;
  Counter& auth_failures;
  Counter& rate_limit_throttles;
  Gauge& inflight_requests;
  Family<Counter, EgressLabels>& egress_requests;
  Gauge& process_rss_bytes;
  // Cumulative CPU time of the process in seconds.
  FloatGauge& process_cpu_seconds;
  Family<Counter, VaultMatchLabels>& vault_matches;
  Family<Counter, UpstreamErrorLabels>& upstream_errors;
  Family<Counter, VaultScannerVerdictLabels>& vault_scanner_requests;
  Family<Histogram, VaultScannerLabel>& vault_scanner_duration_seconds;
  Family<Counter, VaultScannerEntityLabels>& vault_scanner_entities;
  Family<Counter, VaultScannerErrorLabels>& vault_scanner_errors;
  Family<Gauge, VaultCircuitLabels>& vault_scanner_circuit_state;
  Family<Histogram, PipelineStageLabel>& pipeline_stage_duration_seconds;
  Family<Counter, CacheRequestLabels>& cache_requests;
  Gauge& cache_entries;
  Gauge& cache_bytes;
  Family<Counter, CacheEvictionLabels>& cache_evictions;
  Family<Histogram, CacheOpLabel>& cache_op_duration_seconds;
  Family<Counter, ProviderCacheTokenLabels>& provider_cache_tokens;
  Family<Counter, ConnectorLabel>& provider_cache_injection;
  Family<Counter, CompressionBytesLabels>& compression_bytes;
  Family<Counter, CompressionRequestLabels>& compression_requests;
  Family<Histogram, CompressionDurationLabels>& compression_duration_seconds;

  // pipeline_stage_duration_seconds{stage}: the family is asked once per
  // stage, later calls take the remembered member without a lock. A stage
  // never marked stays absent from the output, as with get().
  [[nodiscard]] Histogram& stage_duration(PipelineStage stage);

 private:
  std::array<std::atomic<Histogram*>, static_cast<std::size_t>(PipelineStage::Audit) + 1> stage_durations_{};
};

template <LabelSet L>
std::string debug_string(const L& labels) {
  auto values = labels.debug_values();
  return internal::debug_text(L::kType, L::kNames, values);
}

}  // namespace zelm::metrics
