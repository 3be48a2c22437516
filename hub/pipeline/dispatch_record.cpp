// The dispatch and recording of a model call: from the Dispatch audit event
// to the returned result (the contract is in dispatch.h).
//
// Order, written once here:
//   1. the principal's upstream-call slot (a call past its bound is refused
//      before anything is recorded of it here), the connectors to try, one
//      Dispatch event, the fallback loop, and the "dispatch" mark (a cache
//      hit skips all but the mark);
//   2. the cache hand-off of a fresh 2xx answer (a whole body is stored as
//      dispatched; a stream's chunks go to the tee's capture);
//   3. unmasking in vault mask mode (whole bodies at once, streams chunk
//      by chunk as they are relayed);
//   4. the outcome texts, token counts, the cache disposition and the
//      audit bodies, the "audit" mark, the usage row, the performance
//      record of a dispatched call, the final event;
//   5. the answer, a stream wrapped so that the tee records its end (and
//      its second performance record) and the slot is given back when the
//      stream is let go; a whole answer gives it back here.
#include <limits>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "hub/audit/async_append.h"
#include "hub/call/audit_text.h"
#include "hub/guards/vault/unmask.h"
#include "hub/observability/perf.h"
#include "hub/observability/usage.h"
#include "hub/pipeline/admission.h"
#include "hub/pipeline/cache_stage.h"
#include "hub/pipeline/dispatch.h"
#include "hub/pipeline/records.h"
#include "hub/state/hub_state.h"
#include "hub/state/sink_fanout.h"
#include "hub/stream/stream_tee.h"
#include "hub/upstream/connector_dispatch.h"
#include "hub/upstream/fallback_loop.h"

namespace zelm::pipeline {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kMessageOk = "ok";
constexpr std::string_view kMessageStreaming = "ok_streaming";
constexpr std::string_view kMessageAnsweredStatus = "error: connector {} answered status {}";
constexpr std::string_view kMessageCancelled = "cancelled";
constexpr std::string_view kLogCancelled = "call cancelled: the client went away";

// The answer of a streamed call on its way to the client: each item passes
// the tee (which sees the bytes as dispatched, for the cache, the digest
// and the metrics) and, in mask mode, the unmasker, which may hold back the
// start of a token that the next chunk completes. The call's slot among its
// principal's calls in flight goes with the stream.
class RecordedStream final : public ChunkStream {
 public:
  RecordedStream(ChunkStreamPtr inner, StreamTeeOptions options, vault::CallTokens tokens,
                 bool unmask, guards::CallsInFlight::Slot slot)
      : slot_(std::move(slot)), inner_(std::move(inner)), tee_(std::move(options)), tokens_(std::move(tokens)) {
    if (unmask) unmasker_.emplace(tokens_);
  }

  asio::awaitable<std::optional<StreamItem>> next() override {
    if (pending_end_) co_return std::nullopt;
    for (;;) {
      auto item = co_await inner_->next();
      if (!item) {
        tee_.on_end();
        if (unmasker_) {
          std::string rest = unmasker_->finish();
          vault::log_unmask_counts(tokens_.principal(), unmasker_->counts());
          unmasker_.reset();
          if (!rest.empty()) {
            pending_end_ = true;
            co_return make_chunk(std::move(rest));
          }
        }
        co_return std::nullopt;
      }
      if (!*item) {
        tee_.on_error(item->error());
        co_return std::move(item);
      }
      tee_.on_chunk(**item);
      if (!unmasker_) co_return std::move(item);
      std::string out = unmasker_->feed(***item);
      if (!out.empty()) co_return make_chunk(std::move(out));
    }
  }

  // With an unmasker, an item may yield nothing and next() read on.
  bool ready() const override { return pending_end_ || (!unmasker_ && inner_->ready()); }

  ~RecordedStream() override = default;

 private:
  guards::CallsInFlight::Slot slot_;  // given back after the upstream stream is gone
  ChunkStreamPtr inner_;
  StreamTee tee_;
  vault::CallTokens tokens_;  // outlives the unmasker, which borrows it
  std::optional<vault::StreamUnmasker> unmasker_;
  bool pending_end_ = false;
};

bool is_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }

audit::AuditEvent base_event(const CallFacts& call, audit::EventKind kind, std::string message) {
  audit::AuditEvent e;
  e.request_id = call.request_id;
  e.kind = kind;
  e.fields.principal = call.principal.principal;
  e.fields.message = std::move(message);
  e.fields.source_ip = call.source_ip;
  stamp_install(call, e.fields);
  return e;
}

// The performance record of a dispatched call: the facts it shares with
// the record its stream's end makes. Texts are owned and the request body
// shared, so a stream's record can outlive the call's frame.
struct PerfContext {
  std::shared_ptr<perf::PerfTable> table;
  Bytes request_body;  // as forwarded upstream
  std::string principal;
  std::optional<std::string> model;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::uint16_t status = 0;

  void record(std::string_view response_body, std::uint64_t latency_ms, std::optional<std::uint64_t> ttft_ms,
              std::optional<std::uint64_t> decode_ms, const usage::AnswerRead* read = nullptr) const {
    perf::CallFacts facts;
    facts.ttft_ms = ttft_ms;
    facts.decode_ms = decode_ms;
    facts.input_tokens = input_tokens;
    facts.output_tokens = output_tokens;
    facts.request_body = *request_body;
    facts.response_body = response_body;
    facts.response_read = read;
    facts.principal = principal;
    if (model) facts.model = *model;
    facts.latency_ms = latency_ms;
    facts.status = status;
    perf::record_sample(*table, perf::parse_backend_timings(facts));
  }
};

// The stream completion's event reaches the external sinks too. Nobody
// waits for it: alone on the chain it is deferred, so it shares the commit
// of the next call's first event instead of running one of its own that
// the next call would queue behind.
AuditEmitter emitter_of(const state::HubState& state) {
  if (state.sinks && !state.sinks->sinks.empty()) return emit_through_sinks(state.sinks);
  std::shared_ptr<audit::AuditLog> log = state.audit;
  return [log](audit::AuditEvent event) {
    if (log) log->append_deferred(std::move(event), [](audit::AppendResult) {});
  };
}

// The facts of the call every final event carries, whatever its outcome.
void add_call_fields(audit::AuditEvent& event, const CallFacts& call, std::uint64_t latency_ms) {
  event.fields.latency_ms = latency_ms;
  event.fields.request_bytes = call.request_bytes;
  event.fields.connector_id = call.connector_id;
  event.fields.vault_verdict = vault::verdict_label(call.vault, false);
  event.fields.agent_id = call.agent_id;
  event.fields.context_notice = call.context_notice;
}

// A call whose client went away while its upstream worked: recorded as
// cancelled, never as the upstream's failure (no performance sample, no
// stored answer), with nothing awaited, since its cancelled task cannot
// suspend again.
void record_cancelled(const state::HubState& state, CallFacts& call) {
  const std::uint64_t latency = call.elapsed_ms();
  log::info(kLogTarget, kLogCancelled,
            {{"request_id", audit::request_id_hex(call.request_id)},
             {"principal", call.principal.principal},
             {"connector", call.connector_id},
             {"latency_ms", latency}});
  mark_stage(call.timings, state.metrics.get(), metrics::PipelineStage::Dispatch, kMarkDispatch,
             call.clock->monotonic_now());
  audit::AuditEvent event = base_event(call, audit::EventKind::Error, std::string(kMessageCancelled));
  event.fields.http_status = kCancelledStatus;
  add_call_fields(event, call, latency);
  event.fields.stage_latency_ms = std::move(call.timings.marks);
  if (state.log_bodies) {
    event.fields.request_body = audit_request_text(*call.dispatch_body, state.max_body_log_bytes);
  }
  emitter_of(state)(std::move(event));
  write_usage(state, UsageRow{.principal = call.principal.principal,
                              .model = call.model_label,
                              .status = kCancelledStatus,
                              .latency_ms = latency,
                              .input_tokens = 0,
                              .output_tokens = 0,
                              .bytes_in = call.request_bytes,
                              .bytes_out = 0});
}

// Step 1 for a call that was not a cache hit.
asio::awaitable<PipelineResult> dispatch_call(const state::HubState& state, CallFacts& call) {
  std::shared_ptr<const proxy::ProxyRegistry> registry = state.proxy_registry ? state.proxy_registry->load() : nullptr;
  const bool requested_is_proxy =
      registry && registry->connectors.contains(call.requested_connector);
  static const FallbackChains kNoChains;
  ChainPlan plan = plan_chain(state.fallback_chains ? *state.fallback_chains : kNoChains, call.requested_connector,
                              call.connector_id, requested_is_proxy);
  if (state.audit) {
    audit::AuditEvent dispatched = base_event(call, audit::EventKind::Dispatch, std::move(plan.dispatch_message));
    (void)co_await audit::async_append(*state.audit, std::move(dispatched));  // its failure is the audit's to log
  }

  DispatchSettings settings;
  settings.registry = registry;
  settings.metrics = state.metrics.get();
  settings.egress = state.egress;
  settings.components = state.connectors;

  // In vault mask mode the upstream receives the masked body on every path,
  // the forwarded passthrough request included.
  std::optional<ForwardedRequest> masked_forward;
  const ForwardedRequest* forwarded = call.passthrough ? &*call.passthrough : nullptr;
  if (forwarded != nullptr && call.vault.effective == vault::VaultMode::Mask && call.vault.masked) {
    masked_forward = *call.passthrough;
    masked_forward->body = *call.dispatch_body;
    forwarded = &*masked_forward;
  }
  const std::string request_id = audit::request_id_hex(call.request_id);
  const std::string& body = *call.dispatch_body;  // `call` outlives the chain
  // The body's fields are parsed once per call; only a passthrough body
  // (which may differ) is looked at again.
  std::optional<bool> stream;
  if (forwarded == nullptr && call.dispatch_fields.bytes() == call.dispatch_body) {
    stream = call.dispatch_fields.stream();
  }
  TryConnector try_one = [&](std::string id, std::optional<std::string> model) {
    // The passthrough's own request carries its body: the call's is not
    // copied for it (a proxy connector of that name still gets it).
    const bool forwarded_only = forwarded != nullptr && id == kPassthroughConnector &&
                                !(registry && registry->connectors.contains(id));
    return dispatch_one(settings, request_id, call.principal.principal, std::move(id),
                        forwarded_only ? std::string() : body, std::move(model), forwarded, stream);
  };
  DispatchFailureSet scratch;
  DispatchFailureSet& failures = state.dispatch_failures ? *state.dispatch_failures : scratch;
  co_return co_await run_chain(plan, call.alias_model, std::move(try_one), failures,
                               [](const PipelineError& e) { return display_text(e); });
}

}  // namespace

asio::awaitable<PipelineResult> dispatch_and_record(const state::HubState& state, CallFacts& call) {
  metrics::HubMetrics* metrics = state.metrics.get();
  const bool hit = call.hit.has_value();
  PipelineResult outcome;
  guards::CallsInFlight::Slot slot;
  if (hit) {
    outcome = std::move(*call.hit);
    call.hit.reset();
  } else {
    auto entered = admission::enter_flight(state, call);
    if (!entered) co_return std::unexpected(std::move(entered.error()));
    slot = std::move(*entered);
    // The listener cancels the call's task when its client goes away. The
    // exchange in progress then ends at once, and Asio refuses any later
    // suspension of the task with operation_aborted, so a cancelled call
    // may come back either way; it has no answer to give, and leaves as it
    // came.
    bool aborted = false;
    try {
      outcome = co_await dispatch_call(state, call);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
      aborted = true;
    }
    // Apart: g++ 12 miscompiles co_await inside a conditional expression.
    const asio::cancellation_state task = co_await asio::this_coro::cancellation_state;
    if (aborted || task.cancelled() != asio::cancellation_type::none) {
      record_cancelled(state, call);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  mark_stage(call.timings, metrics, metrics::PipelineStage::Dispatch, kMarkDispatch, call.clock->monotonic_now());

  const bool mask = call.vault.effective == vault::VaultMode::Mask;

  // 2. Cache hand-off of a fresh 2xx answer, as dispatched.
  std::optional<TeeCacheCapture> capture;
  if (outcome && !hit && call.cache.plan && !(mask && call.passthrough) && is_2xx(outcome->status) &&
      state.response_cache) {
    if (!is_streamed(*outcome)) {
      const std::string& body = std::get<0>(outcome->body);
      if (co_await cache::store(*state.response_cache, *call.cache.plan, body, outcome->content_type, false)) {
        call.cache.disposition = CacheDisposition::Stored;
      }
    } else {
      capture = TeeCacheCapture{state.response_cache, *call.cache.plan};
    }
  }

  // 4. Outcome texts (before unmasking, the counts read the answer as
  // the upstream gave it; the tokens it names are the masked ones).
  const std::uint64_t latency = call.elapsed_ms();
  audit::AuditEvent event;
  std::uint16_t usage_status = 0;
  if (outcome && !is_streamed(*outcome) && !call.passthrough && outcome->status >= 400) {
    // A WebAssembly connector's own failure status goes out as it is: it is
    // recorded as the error it is, not as a success.
    event = base_event(call, audit::EventKind::Error,
                       fmt::format(fmt::runtime(kMessageAnsweredStatus), call.connector_id, outcome->status));
    usage_status = outcome->status;
    event.fields.http_status = usage_status;
  } else if (outcome) {
    event = base_event(call, audit::EventKind::Response,
                       std::string(is_streamed(*outcome) ? kMessageStreaming : kMessageOk));
    event.fields.http_status = 200;
    usage_status = outcome->status;
  } else {
    event = base_event(call, audit::EventKind::Error, recorded_text(outcome.error()));
    usage_status = recorded_status(outcome.error());
    event.fields.http_status = usage_status;
  }
  add_call_fields(event, call, latency);

  // A fresh whole answer is parsed once here, for the token counts, the
  // prompt-cache counts and the performance record alike.
  std::optional<usage::AnswerRead> answer;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> tokens;
  std::uint64_t bytes_out = 0;
  if (outcome && !is_streamed(*outcome)) {
    const std::string& body = std::get<0>(outcome->body);
    bytes_out = body.size();
    event.fields.response_bytes = bytes_out;
    if (!hit) {
      answer = usage::read_answer(body);
      tokens = usage::token_counts(*answer);
    }
  }
  if (tokens) {
    event.fields.input_tokens = tokens->first;
    event.fields.output_tokens = tokens->second;
  }

  // Audit bodies: both as they travelled to and from the upstream, so in
  // mask mode the record holds tokens, never the values they stand for.
  if (state.log_bodies) {
    event.fields.request_body = audit_request_text(*call.dispatch_body, state.max_body_log_bytes);
    if (hit && call.cache.hit_text) {
      event.fields.response_body = *call.cache.hit_text;
    } else if (outcome && !is_streamed(*outcome)) {
      const std::string& body = std::get<0>(outcome->body);
      event.fields.response_body = truncate_utf8(body, body.size(), state.max_body_log_bytes);
    }
  }

  // 3. Unmasking of a whole answer (a stream is unmasked as it is relayed).
  if (mask && outcome && !is_streamed(*outcome)) {
    auto restored = vault::unmask(call.tokens, std::get<0>(outcome->body));
    vault::log_unmask_counts(call.principal.principal, restored.counts);
    outcome->body = std::move(restored.body);
    call.tokens.reset();
    // The readers below see the answer as the client gets it.
    if (answer) answer = usage::read_answer(std::get<0>(outcome->body));
  }

  event.fields.cache = cache_stage::record_cache_disposition(state, call, outcome, answer ? &*answer : nullptr);
  mark_stage(call.timings, metrics, metrics::PipelineStage::Audit, kMarkAudit, call.clock->monotonic_now());
  event.fields.stage_latency_ms = std::move(call.timings.marks);  // the last mark is made

  write_usage(state, UsageRow{.principal = call.principal.principal,
                              .model = call.model_label,
                              .status = usage_status,
                              .latency_ms = latency,
                              .input_tokens = tokens ? tokens->first : 0,
                              .output_tokens = tokens ? tokens->second : 0,
                              .bytes_in = call.request_bytes,
                              .bytes_out = bytes_out});

  // The performance table measures the upstreams: a cache hit, which
  // called none, leaves no record. A whole answer is read now; a stream is
  // recorded now without its bytes, and again by its tee when it ends.
  std::optional<PerfContext> perf;
  if (state.perf && !hit) {
    perf = PerfContext{.table = state.perf,
                       .request_body = call.dispatch_body,
                       .principal = call.principal.principal,
                       .model = call.body_model ? call.body_model : call.path_model,
                       .input_tokens = tokens ? std::optional(tokens->first) : std::nullopt,
                       .output_tokens = tokens ? std::optional(tokens->second) : std::nullopt,
                       .status = usage_status};
    const bool whole = outcome && !is_streamed(*outcome);
    perf->record(whole ? std::string_view(std::get<0>(outcome->body)) : std::string_view(), latency, std::nullopt,
                 std::nullopt, answer ? &*answer : nullptr);
  }

  // The final event reaches the external sinks too.
  (void)co_await state::append_to_chain_and_sinks(state, std::move(event));

  if (!outcome || !is_streamed(*outcome)) co_return outcome;  // the slot goes back with this frame

  // 5. A streamed answer leaves wrapped in its recorder.
  StreamTeeOptions tee;
  tee.executor = co_await asio::this_coro::executor;
  tee.connector = call.connector_id;
  tee.start = call.started;
  tee.clock = call.clock;
  tee.metrics = state.metrics;
  tee.cache = std::move(capture);
  if (state.log_bodies) tee.digest_budget = state.max_body_log_bytes;
  if (perf) {
    tee.perf = [context = std::move(*perf)](const StreamPerfFacts& f) {
      context.record(f.tail, f.latency_ms, f.first_byte_ms, f.generation_ms);
    };
  }
  StreamAuditContext context;
  context.request_id = call.request_id;
  context.principal = call.principal.principal;
  context.source_ip = call.source_ip;
  context.agent_id = call.agent_id;
  audit::EventFields install;  // the install fields of the completion event
  stamp_install(call, install);
  context.install_id = std::move(install.install_id);
  context.app_version = std::move(install.app_version);
  context.build_sha = std::move(install.build_sha);
  context.channel = std::move(install.channel);
  tee.audit = std::move(context);
  tee.emit_audit = emitter_of(state);
  auto& body = std::get<1>(outcome->body);
  body = std::make_unique<RecordedStream>(std::move(body), std::move(tee), std::move(call.tokens), mask,
                                          std::move(slot));
  co_return outcome;
}

}  // namespace zelm::pipeline
