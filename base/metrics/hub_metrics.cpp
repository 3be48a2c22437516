/*
 * Builds the hub's set of metrics and the text forms of its label values. The HubMetrics
 * constructor creates one Registry and registers every metric on it, taking help texts and
 * histogram bounds from the constants and functions at the top. The other initialisers go through
 * `registry`, so that member has to be declared before them. The to_string overloads turn label
 * enums into text, and variant_name gives the capitalised form for those enums whose to_string is
 * lower-case. After construction, stage_duration() offers a cached way to the per-stage
 * histograms.
 */
#include "base/metrics/hub_metrics.h"

namespace zelm::metrics {
namespace {

// Help texts as registered; rendering appends the full stop.
constexpr std::string_view kRequestsHelp = "Total ingress requests by connector and outcome";
constexpr std::string_view kRequestLatencyHelp = "End-to-end ingress request latency (seconds)";
// Timed until the stream has drained, so it can run far longer than a request's latency; its
// bounds reach 120 seconds where those for request latency stop at 30.
constexpr std::string_view kStreamGenerationHelp =
    "Full streamed-response time from pipeline entry to stream drain (seconds)";
constexpr std::string_view kStreamBytesHelp = "Streamed-response size in bytes, recorded at stream drain";
// One counter covers successes and failures together, so it cannot give a failure rate by itself.
// The mirror counters below split the two cases instead.
constexpr std::string_view kAuditAppendsHelp = "Total audit chain appends (including failed ones)";
constexpr std::string_view kAuditMirrorSentHelp = "Audit events confirmed stored in the durable trace store";
constexpr std::string_view kAuditMirrorDroppedHelp =
    "Audit events the durable-store mirror could not store (best-effort drops)";
constexpr std::string_view kAuthFailuresHelp = "Total authentication failures (invalid / missing bearer token)";
constexpr std::string_view kThrottlesHelp = "Total requests rejected by the per-principal rate limiter";
constexpr std::string_view kInflightHelp = "In-flight ingress requests currently being served";
constexpr std::string_view kEgressHelp = "Outbound HTTP requests attempted from connectors/plugins";
constexpr std::string_view kRssHelp = "Resident set size of the Hub process (bytes)";
// A running total, but registered through float_gauge() rather than counter(), so the word
// "Cumulative" is what tells a reader to look at its rate of change.
constexpr std::string_view kCpuHelp = "Cumulative CPU time consumed by the Hub process (seconds)";
constexpr std::string_view kVaultMatchesHelp = "PII matches detected by the Vault scanner (per match, not per request)";
constexpr std::string_view kUpstreamErrorsHelp =
    "Upstream provider errors per connector + status class (429/503/4xx/5xx/unknown)";
constexpr std::string_view kScannerRequestsHelp = "Wasm vault scanner verdicts by scanner (block/allow/error/timeout)";
constexpr std::string_view kScannerDurationHelp = "Wasm vault scanner scan() duration (seconds)";
constexpr std::string_view kScannerEntitiesHelp = "Entities detected by wasm vault scanners, by entity type";
constexpr std::string_view kScannerErrorsHelp = "Wasm vault scanner failures by scanner and kind";
// The number is a flag, not an encoded CircuitState: 1 marks a state that holds and 0 one that
// does not.
constexpr std::string_view kScannerCircuitHelp = "Wasm vault scanner circuit breaker state (1=active, 0=inactive)";
constexpr std::string_view kStageDurationHelp = "Per-stage pipeline duration (auth, policy, vault, dispatch, audit)";
constexpr std::string_view kCacheRequestsHelp = "Response-cache dispositions by connector, model, and outcome";
constexpr std::string_view kCacheEntriesHelp = "Live response-cache entry count";
constexpr std::string_view kCacheBytesHelp = "Live response-cache size in compressed bytes";
constexpr std::string_view kCacheEvictionsHelp = "Response-cache evictions by reason";
constexpr std::string_view kCacheOpHelp = "Response-cache per-op duration (key, lookup, store, inflate)";
constexpr std::string_view kProviderTokensHelp =
    "Provider-reported prompt-cache tokens (read = served from provider cache)";
constexpr std::string_view kProviderInjectionHelp =
    "Dispatches eligible for provider cache_control injection (PCACHE-006b)";
// Both byte counts go into one family and are told apart by kind, using the texts of
// to_string(ByteKind). With raw = 1000 and wire = 300 the saving is 700 bytes; adding the two
// kinds together gives a meaningless figure.
constexpr std::string_view kCompressionBytesHelp = "Transport-compression byte counts (kind=raw|wire; savings = raw - wire)";
constexpr std::string_view kCompressionRequestsHelp = "Transport-compression request outcomes";
constexpr std::string_view kCompressionDurationHelp = "Transport transcode duration per body (CPU-budget guardrail)";

// Bucket bounds in seconds, in ascending order like the other lists here. A request of 0.03 s
// falls between 0.025 and 0.05; one of 40 s lies beyond the last bound, so its length can no
// longer be told from the buckets.
std::vector<double> request_latency_bounds() { return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0}; }
std::vector<double> stream_generation_bounds() { return {0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0, 60.0, 120.0}; }
std::vector<double> stream_bytes_bounds() { return {512, 1024, 2048, 4096, 8192}; }
// Scans longer than 5 seconds lie beyond the last bound.
std::vector<double> scanner_duration_bounds() { return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.0, 5.0}; }
// Starts at 0.1 ms, well below the 5 ms of the request bounds, because a single stage may take a
// small fraction of a request. With the request bounds, a 0.5 ms stage and a 4 ms stage would
// share the first bucket; here they fall into different ones.
std::vector<double> stage_duration_bounds() {
  return {0.0001, 0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0};
}
// Runs from 10 microseconds to 100 milliseconds, since one cache operation is much shorter than a
// request.
std::vector<double> cache_op_bounds() { return {0.00001, 0.00005, 0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1}; }
// Has the same 10 microsecond start as the cache bounds but goes on to half a second, leaving room
// for large bodies.
std::vector<double> compression_duration_bounds() {
  return {0.00001, 0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.05, 0.1, 0.5};
}

// Makes the owning copy that the registration calls are given; std::string_view does not convert
// to std::string implicitly.
std::string s(std::string_view text) { return std::string(text); }

}  // namespace

// The returned views point at string literals, so callers may keep them for any length of time.
// The switches here have no default case, which lets a compiler warn when an enumerator is added
// without a text.
std::string_view to_string(RequestOutcome v) {
  switch (v) {
    case RequestOutcome::Ok: return "Ok";
    case RequestOutcome::Unauthorized: return "Unauthorized";
    case RequestOutcome::Forbidden: return "Forbidden";
    case RequestOutcome::Throttled: return "Throttled";
    case RequestOutcome::ClientError: return "ClientError";
    case RequestOutcome::ServerError: return "ServerError";
    case RequestOutcome::Cancelled: return "Cancelled";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer; the
  // result is then an empty text rather than undefined behaviour from running off the end.
  return "";
}

// Everything other than Allowed reads as "Denied". A third enumerator would get that text without
// any compiler warning, unlike in the switches.
std::string_view to_string(EgressOutcome v) { return v == EgressOutcome::Allowed ? "Allowed" : "Denied"; }

std::string_view to_string(ScannerVerdict v) {
  switch (v) {
    case ScannerVerdict::Block: return "Block";
    case ScannerVerdict::Allow: return "Allow";
    case ScannerVerdict::Error: return "Error";
    case ScannerVerdict::Timeout: return "Timeout";
  }
  return "";
}

// "Timeout" is also a ScannerVerdict text. The verdict and the error kind are separate enums, so
// changing one spelling leaves the other as it was.
std::string_view to_string(ScannerErrorKind v) {
  switch (v) {
    case ScannerErrorKind::Timeout: return "Timeout";
    case ScannerErrorKind::HttpError: return "HttpError";
    case ScannerErrorKind::ParseError: return "ParseError";
    case ScannerErrorKind::Panic: return "Panic";
  }
  return "";
}

std::string_view to_string(CircuitState v) {
  switch (v) {
    case CircuitState::Closed: return "Closed";
    case CircuitState::Open: return "Open";
    case CircuitState::HalfOpen: return "HalfOpen";
  }
  return "";
}

// The stage help text speaks of "vault" as one stage, but its time is split here into VaultTier1
// and VaultTier2. Adding a stage takes more than a case in this switch: stage_duration() uses the
// enumerator's value as an index, so stage_durations_ must have a slot for it.
std::string_view to_string(PipelineStage v) {
  switch (v) {
    case PipelineStage::Auth: return "Auth";
    case PipelineStage::Policy: return "Policy";
    case PipelineStage::ContentPolicy: return "ContentPolicy";
    case PipelineStage::Qos: return "Qos";
    case PipelineStage::VaultTier1: return "VaultTier1";
    case PipelineStage::VaultTier2: return "VaultTier2";
    case PipelineStage::Dispatch: return "Dispatch";
    case PipelineStage::Audit: return "Audit";
  }
  return "";
}

// These are dispositions rather than just hits and misses, so a hit ratio should be taken from Hit
// and Miss and not from the sum of all outcomes.
std::string_view to_string(CacheOutcome v) {
  switch (v) {
    case CacheOutcome::Hit: return "Hit";
    case CacheOutcome::Miss: return "Miss";
    case CacheOutcome::Bypass: return "Bypass";
    case CacheOutcome::Stored: return "Stored";
    case CacheOutcome::Refresh: return "Refresh";
    case CacheOutcome::Off: return "Off";
  }
  return "";
}

std::string_view to_string(EvictionReason v) {
  switch (v) {
    case EvictionReason::Ttl: return "Ttl";
    case EvictionReason::Capacity: return "Capacity";
    case EvictionReason::Epoch: return "Epoch";
    case EvictionReason::Manual: return "Manual";
  }
  return "";
}

std::string_view to_string(CacheOp v) {
  switch (v) {
    case CacheOp::Key: return "Key";
    case CacheOp::Lookup: return "Lookup";
    case CacheOp::Store: return "Store";
    case CacheOp::Inflate: return "Inflate";
  }
  return "";
}

// As with EgressOutcome, the last text is the fallback: whatever is not Read is reported as
// "Write".
std::string_view to_string(ProviderCacheKind v) { return v == ProviderCacheKind::Read ? "Read" : "Write"; }
// Direction, ByteKind and the two compression enums have two spellings. This one is lower-case,
// while variant_name() gives the enumerator's own name, so Ingress is "ingress" here and "Ingress"
// there. The two must be extended together.
std::string_view to_string(Direction v) { return v == Direction::Ingress ? "ingress" : "egress"; }
std::string_view variant_name(Direction v) { return v == Direction::Ingress ? "Ingress" : "Egress"; }
std::string_view to_string(ByteKind v) { return v == ByteKind::Raw ? "raw" : "wire"; }
std::string_view variant_name(ByteKind v) { return v == ByteKind::Raw ? "Raw" : "Wire"; }

// The first four texts are the names HTTP uses for these content codings, so "br" must not be
// spelled out as a longer word. "none" is a label for the absence of compression, not a coding.
std::string_view to_string(CompressionAlgorithm v) {
  switch (v) {
    case CompressionAlgorithm::Zstd: return "zstd";
    case CompressionAlgorithm::Br: return "br";
    case CompressionAlgorithm::Gzip: return "gzip";
    case CompressionAlgorithm::Deflate: return "deflate";
    case CompressionAlgorithm::None: return "none";
  }
  return "";
}

// Differs from to_string() only in the capital letter, so Zstd gives "Zstd" instead of "zstd".
std::string_view variant_name(CompressionAlgorithm v) {
  switch (v) {
    case CompressionAlgorithm::Zstd: return "Zstd";
    case CompressionAlgorithm::Br: return "Br";
    case CompressionAlgorithm::Gzip: return "Gzip";
    case CompressionAlgorithm::Deflate: return "Deflate";
    case CompressionAlgorithm::None: return "None";
  }
  return "";
}

// Names of several words are written in snake case: BombRejected becomes "bomb_rejected" here but
// stays "BombRejected" in variant_name().
std::string_view to_string(CompressionOutcome v) {
  switch (v) {
    case CompressionOutcome::Ok: return "ok";
    case CompressionOutcome::BombRejected: return "bomb_rejected";
    case CompressionOutcome::UnsupportedCoding: return "unsupported_coding";
    case CompressionOutcome::SkippedSmall: return "skipped_small";
    case CompressionOutcome::SkippedStream: return "skipped_stream";
  }
  return "";
}

std::string_view variant_name(CompressionOutcome v) {
  switch (v) {
    case CompressionOutcome::Ok: return "Ok";
    case CompressionOutcome::BombRejected: return "BombRejected";
    case CompressionOutcome::UnsupportedCoding: return "UnsupportedCoding";
    case CompressionOutcome::SkippedSmall: return "SkippedSmall";
    case CompressionOutcome::SkippedStream: return "SkippedStream";
  }
  return "";
}

namespace internal {

// Writes a type name and its fields as one line of text. Type "T" with names {a, b} and values {1,
// 2} gives "T { a: 1, b: 2 }"; with no names the result is "T {  }", with two spaces between the
// braces. Values are copied unchanged, so a caller that wants quotes or escapes has to put them in
// first.
std::string debug_text(std::string_view type, std::span<const std::string_view> names,
                       std::span<const std::string_view> values) {
  std::string out(type);
  out += " { ";
  // The loop runs over `names` and reads `values` at the same index, so `values` must be at least
  // as long; extra values are ignored.
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before every field except the first, which avoids a trailing comma.
    if (i > 0) out += ", ";
    out += names[i];
    out += ": ";
    out += values[i];
  }
  out += " }";
  return out;
}

}  // namespace internal

// Members are initialised in declaration order, which is the registration
// (and rendering) order.
HubMetrics::HubMetrics()
    : registry(std::make_shared<Registry>(std::string(kHubMetricsPrefix))),
      requests(registry->family<Counter, RequestLabels>("requests", s(kRequestsHelp))),
      request_latency_seconds(registry->histogram_family<ConnectorLabel>(
          "request_latency_seconds", s(kRequestLatencyHelp), request_latency_bounds())),
      stream_generation_seconds(registry->histogram_family<ConnectorLabel>(
          "stream_generation_seconds", s(kStreamGenerationHelp), stream_generation_bounds())),
      stream_response_bytes(registry->histogram_family<ConnectorLabel>("stream_response_bytes", s(kStreamBytesHelp),
                                                                       stream_bytes_bounds())),
      audit_appends(registry->counter("audit_appends", s(kAuditAppendsHelp))),
      audit_mirror_sent(registry->counter("audit_mirror_sent", s(kAuditMirrorSentHelp))),
      audit_mirror_dropped(registry->counter("audit_mirror_dropped", s(kAuditMirrorDroppedHelp))),
      auth_failures(registry->counter("auth_failures", s(kAuthFailuresHelp))),
      rate_limit_throttles(registry->counter("rate_limit_throttles", s(kThrottlesHelp))),
      inflight_requests(registry->gauge("inflight_requests", s(kInflightHelp))),
      egress_requests(registry->family<Counter, EgressLabels>("egress_requests", s(kEgressHelp))),
      process_rss_bytes(registry->gauge("process_rss_bytes", s(kRssHelp))),
      process_cpu_seconds(registry->float_gauge("process_cpu_seconds", s(kCpuHelp))),
      vault_matches(registry->family<Counter, VaultMatchLabels>("vault_matches", s(kVaultMatchesHelp))),
      upstream_errors(registry->family<Counter, UpstreamErrorLabels>("upstream_errors", s(kUpstreamErrorsHelp))),
      vault_scanner_requests(
          registry->family<Counter, VaultScannerVerdictLabels>("vault_scanner_requests", s(kScannerRequestsHelp))),
      vault_scanner_duration_seconds(registry->histogram_family<VaultScannerLabel>(
          "vault_scanner_duration_seconds", s(kScannerDurationHelp), scanner_duration_bounds())),
      vault_scanner_entities(
          registry->family<Counter, VaultScannerEntityLabels>("vault_scanner_entities", s(kScannerEntitiesHelp))),
      vault_scanner_errors(
          registry->family<Counter, VaultScannerErrorLabels>("vault_scanner_errors", s(kScannerErrorsHelp))),
      vault_scanner_circuit_state(
          registry->family<Gauge, VaultCircuitLabels>("vault_scanner_circuit_state", s(kScannerCircuitHelp))),
      pipeline_stage_duration_seconds(registry->histogram_family<PipelineStageLabel>(
          "pipeline_stage_duration_seconds", s(kStageDurationHelp), stage_duration_bounds())),
      cache_requests(registry->family<Counter, CacheRequestLabels>("cache_requests", s(kCacheRequestsHelp))),
      cache_entries(registry->gauge("cache_entries", s(kCacheEntriesHelp))),
      cache_bytes(registry->gauge("cache_bytes", s(kCacheBytesHelp))),
      cache_evictions(registry->family<Counter, CacheEvictionLabels>("cache_evictions", s(kCacheEvictionsHelp))),
      cache_op_duration_seconds(registry->histogram_family<CacheOpLabel>("cache_op_duration_seconds",
                                                                         s(kCacheOpHelp), cache_op_bounds())),
      provider_cache_tokens(
          registry->family<Counter, ProviderCacheTokenLabels>("provider_cache_tokens", s(kProviderTokensHelp))),
      provider_cache_injection(
          registry->family<Counter, ConnectorLabel>("provider_cache_injection", s(kProviderInjectionHelp))),
      compression_bytes(
          registry->family<Counter, CompressionBytesLabels>("compression_bytes", s(kCompressionBytesHelp))),
      compression_requests(
          registry->family<Counter, CompressionRequestLabels>("compression_requests", s(kCompressionRequestsHelp))),
      compression_duration_seconds(registry->histogram_family<CompressionDurationLabels>(
          "compression_duration_seconds", s(kCompressionDurationHelp), compression_duration_bounds())) {}

// Returns the histogram for one stage and remembers its address, so that later calls need one
// atomic load instead of a lookup by label. Any thread may call it without a lock of its own
// around the slot. The kept address relies on the family never moving or dropping a member while
// this object lives.
Histogram& HubMetrics::stage_duration(PipelineStage stage) {
  // The enumerator's value is the index and is not range-checked, so `stage` must be a declared
  // enumerator. A null slot means that the stage has not been looked up yet.
  std::atomic<Histogram*>& slot = stage_durations_[static_cast<std::size_t>(stage)];
  // The acquire load pairs with the release store below: a thread that sees the pointer also sees
  // the histogram behind it fully built.
  if (Histogram* known = slot.load(std::memory_order_acquire)) return *known;
  // Racing first calls get the same member from the family.
  Histogram& member = pipeline_stage_duration_seconds.get({stage});
  // A plain store is enough, with no compare-and-exchange, because racing threads write the same
  // address and it does not matter which comes last.
  slot.store(&member, std::memory_order_release);
  return member;
}

}  // namespace zelm::metrics
