// hub/pipeline/contract.h: what a model call carries into the request
// pipeline, what comes back, and the per-call record every stage shares.
//
// Every entry (the infer route, the passthrough route, later the MCP model
// tools and the agent runners) builds a `PipelineRequest` and awaits
// pipeline::handle (pipeline.h), which answers a `PipelineAnswer` or a
// `PipelineError`. Inside, the stages fill one `CallFacts` from top to
// bottom; dispatch and recording (dispatch.h) read it after the cache stage.
//
// Bodies travel as shared immutable buffers: the request body is read by
// the stages, the vault body is handed to dispatch and the cache, and no
// stage copies either.
//
// Threads: plain values, owned by the call's task.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/metrics/hub_metrics.h"
#include "base/time/clock.h"
#include "hub/audit/event.h"
#include "hub/auth/principal.h"
#include "hub/cache/cache_headers.h"
#include "hub/cache/response_cache.h"
#include "hub/call/pipeline_error.h"
#include "hub/guards/vault/token_store.h"
#include "hub/guards/vault/vault_stage.h"
#include "hub/registry/aliases.h"
#include "hub/stream/chunk_stream.h"
#include "hub/upstream/connector_dispatch.h"
#include "net/server/http.h"

namespace zelm::installs {
struct InstallContext;
}

namespace zelm::pipeline {

using Bytes = std::shared_ptr<const std::string>;

// A shared buffer holding `text` (never null).
[[nodiscard]] Bytes make_bytes(std::string text);

// The forwarded HTTP request of the passthrough route (all texts owned),
// and a model call's answer: the shapes dispatch already uses for one try
// (connector_dispatch.h), so an answer passes through unchanged.
using PassthroughRequest = ForwardedRequest;

// One model call, built by an entry and handed over by value. The two
// pointers borrow records of the entry that outlive the call.
struct PipelineRequest {
  std::optional<PassthroughRequest> passthrough;  // passthrough route only
  std::optional<std::string> source_ip;           // HTTP entries
  std::optional<std::string> agent_id;            // agent runners
  std::optional<std::string> model;               // the path's model segment
  // The caller's cache directives; the pipeline writes the outcome slots.
  cache::CacheDirectives* cache_directives = nullptr;
  // The slot for the context-window notice.
  std::optional<std::string>* context_notice = nullptr;
  std::optional<std::string> credential;  // the token text, as extracted
  // The request's install context (the main listener's beacon); it gets
  // the principal on authentication and gives the audit events their
  // install fields, a streamed answer's last ones included. Null: none.
  // It outlives the call.
  installs::InstallContext* install = nullptr;
  std::string connector;                  // as requested: an id or an alias
  Bytes body;                             // after transport decoding; null counts as empty
};

// A streamed body: chunk_stream.h. `body` index 1 is a stream.
using PipelineAnswer = UpstreamAnswer;
using PipelineResult = UpstreamResult;

[[nodiscard]] inline bool is_streamed(const PipelineAnswer& answer) { return answer.body.index() == 1; }

// ---- stage timings ---------------------------------------------------------

// The per-call stage marks; they become the audit field stage_latency_ms.
struct StageTimings {
  std::vector<audit::StageLatency> marks;
  time::MonotonicTime last;
};

[[nodiscard]] StageTimings start_timings(time::MonotonicTime started);

// Closes a stage at `now`: appends (name, whole milliseconds since the
// previous mark, 0 when the clock went back, saturating), moves `last` to
// `now` and observes the seconds in pipeline_stage_duration_seconds{stage}
// when `metrics` is given.
void mark_stage(StageTimings& timings, metrics::HubMetrics* metrics, metrics::PipelineStage stage,
                std::string_view name, time::MonotonicTime now);

// The mark texts, in stage order.
inline constexpr std::string_view kMarkAuth = "auth";
inline constexpr std::string_view kMarkPolicy = "policy";
inline constexpr std::string_view kMarkContentPolicy = "content_policy";
inline constexpr std::string_view kMarkQos = "qos";
inline constexpr std::string_view kMarkVaultTier1 = "vault_tier1";
inline constexpr std::string_view kMarkVaultTier2 = "vault_tier2";
inline constexpr std::string_view kMarkDispatch = "dispatch";
inline constexpr std::string_view kMarkAudit = "audit";

// The mark text of `stage`.
[[nodiscard]] std::string_view mark_text(metrics::PipelineStage stage);

// ---- small readers ---------------------------------------------------------

inline constexpr std::size_t kPeekLimit = 2097152;  // 2 MiB

// The top-level string member "model" of a JSON object body; none when the
// body is over 2 MiB, not a JSON object, not JSON, or has no such string.
[[nodiscard]] std::optional<std::string> peek_model(std::string_view body);

// The name the call is known under when it came in by alias: `requested`
// when it differs from `resolved`; else `body_model` when that is an alias
// of `resolved`; else none.
[[nodiscard]] std::optional<std::string> resolve_connector_alias(const registry::AliasMap& aliases,
                                                                 std::string_view requested,
                                                                 std::string_view resolved,
                                                                 const std::optional<std::string>& body_model);

// The top-level fields of one body buffer, read at most once and only when
// a stage first asks. Copies share the read. The body is checked by the
// strict JSON reader's rules (json::read_raw, which builds no document), so a
// body parse() refuses has no fields here either.
class BodyFields {
 public:
  // What one read found.
  struct Read {
    bool json = false;                 // the body is one JSON value (nesting bounded by the reader)
    std::optional<std::string> model;  // top-level string member "model" of an object
    bool stream = false;               // top-level member "stream" is the boolean true
    // The summed UTF-8 lengths of every string value once decoded (object
    // keys not counted, saturating); 0 when not JSON.
    std::uint64_t string_value_bytes = 0;
  };

  BodyFields() = default;
  explicit BodyFields(Bytes body);

  // The read, made on the first call; null when there is no body buffer.
  [[nodiscard]] const Read* read() const;
  // peek_model over the buffer.
  [[nodiscard]] std::optional<std::string> model() const;
  // The member "stream" is the boolean true (top-level object).
  [[nodiscard]] bool stream() const;
  [[nodiscard]] const Bytes& bytes() const { return body_; }

 private:
  struct Parsed;
  Bytes body_;
  std::shared_ptr<Parsed> parsed_;
};

// ---- the records of an error ----------------------------------------------

inline constexpr std::size_t kRecordedTextLimit = 240;

// The message the call's records carry for `error`: "unauthorized",
// "forbidden", "content_denied", "throttled", "vault_blocked",
// "error: " + text (Unavailable, Internal, BadGateway; text cut to
// 240 bytes on a character boundary), "bad_request: " + reason (cut the
// same way), "context_overflow: est {} > limit {}".
[[nodiscard]] std::string recorded_text(const PipelineError& error);

// The status the outcome records carry: 401, 403, 403, 429, 422, 500, 500,
// 400, 413, 502.
[[nodiscard]] std::uint16_t recorded_status(const PipelineError& error);

// The debug form: the variant's name, then its fields in order
// ("ContextOverflow { model: \"m\", estimated_tokens: 5, limit_tokens: 4 }").
[[nodiscard]] std::string debug_string(const PipelineError& error);

// The display form used in logs ("unauthorized", "unavailable: <text>", ...).
[[nodiscard]] std::string display_text(const PipelineError& error);

// ---- the per-call record ---------------------------------------------------

// What the cache stage decided and what happened, kept for the recording.
enum class CacheDisposition : std::uint8_t { Off, Bypass, Hit, Miss, Stored };

struct CacheFacts {
  // The cache was enabled for this call: the disposition is recorded.
  bool enabled = false;
  bool accepts_zstd = false;
  std::string rule_connector;  // the name the rules were looked up under
  std::string rule_model;      // the model for the rules ("" when none)
  // A rule matched but let this call bypass the cache.
  bool bypass = false;
  // A rule let the call use the cache.
  std::optional<cache::CachePlan> plan;
  CacheDisposition disposition = CacheDisposition::Off;
  bool served_compressed = false;
  // On a hit: the entry's stored text (the audit response_body).
  std::optional<std::string> hit_text;
};

// The facts every stage shares, filled top to bottom by pipeline::handle.
// Dispatch and recording read them; they may move out `passthrough`,
// `tokens` and `hit`.
struct CallFacts {
  const time::Clock* clock = &time::system_clock();
  time::MonotonicTime started;
  StageTimings timings;

  std::string requested_connector;           // as the entry gave it
  std::string connector_id;                  // after alias resolution
  std::optional<std::string> alias_model;    // see resolve_connector_alias
  std::optional<std::string> body_model;     // peek_model of the request body
  std::optional<std::string> path_model;     // PipelineRequest::model
  std::string model_label;                   // body model, else path model, else "(none)"

  auth::AuthenticatedPrincipal principal;    // once authentication passed
  std::optional<std::string> source_ip;
  std::optional<std::string> agent_id;
  std::uint64_t request_bytes = 0;
  installs::InstallContext* install = nullptr;  // PipelineRequest::install

  Bytes body;            // the request body as received (never null)
  Bytes dispatch_body;   // the body after the vault stages (never null)
  BodyFields body_fields;      // over `body`
  BodyFields dispatch_fields;  // over `dispatch_body`; shares the parse when it is `body`
  std::optional<PassthroughRequest> passthrough;

  vault::VaultFacts vault;
  vault::CallTokens tokens;  // mask mode: the call's tokens for unmasking

  // The context-window notice of a call that passed over its limit.
  std::optional<std::string> context_notice;

  // Taken when the cache stage starts; carried by the call's Dispatch,
  // final and stream-completion events.
  audit::RequestId request_id;

  CacheFacts cache;
  // A cache hit: the complete answer; dispatch is skipped.
  std::optional<PipelineAnswer> hit;

  // The caller's directive record (null: none); the pipeline writes the
  // outcome slots after the call.
  cache::CacheDirectives* directives = nullptr;

  // Milliseconds since `started` (0 when the clock went back; saturating).
  [[nodiscard]] std::uint64_t elapsed_ms() const;
};

// Sets the install fields of an event of `call` (install id, app version,
// build sha, channel, each left out when unknown) from its install context;
// without one it leaves them unset.
void stamp_install(const CallFacts& call, audit::EventFields& fields);

// The next value of the process-wide pipeline request counter (starts at 1).
[[nodiscard]] std::uint64_t next_request_number();

// A request id from the pipeline counter: {0, next_request_number()}.
[[nodiscard]] audit::RequestId next_pipeline_request_id();

}  // namespace zelm::pipeline
