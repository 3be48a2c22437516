#include "hub/pipeline/pipeline.h"

#include "hub/pipeline/request_texts.h"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/log/log.h"
#include "hub/audit/async_append.h"
#include "hub/audit/records.h"
#include "hub/guards/vault/vault_stage.h"
#include "hub/pipeline/admission.h"
#include "hub/pipeline/cache_stage.h"
#include "hub/pipeline/context_window.h"
#include "hub/pipeline/records.h"
#include "hub/pipeline/vault_parts.h"
#include "hub/state/hub_state.h"

namespace zelm::pipeline {
namespace {

constexpr std::string_view kNoModel = "(none)";
constexpr std::string_view kVaultBlockedText = "vault_blocked";
constexpr std::string_view kVaultAuditFailed = "vault_blocked audit append failed";

// Throws operation_aborted when the call's task has been cancelled (its
// client went away); for a stage whose await came back all the same.
void throw_if_cancelled(const boost::asio::cancellation_state& task) {
  if (task.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

// The vault stages; a hub without compiled rules serves every call as
// vault mode off.
boost::asio::awaitable<std::optional<PipelineError>> run_vault(const state::HubState& state, CallFacts& call) {
  metrics::HubMetrics* metrics = state.metrics.get();
  auto mark = [&call, metrics](metrics::PipelineStage stage) {
    mark_stage(call.timings, metrics, stage, mark_text(stage), call.clock->monotonic_now());
  };
  call.dispatch_body = call.body;
  call.dispatch_fields = call.body_fields;
  if (!state.vault || !state.vault_tokens) {
    mark(metrics::PipelineStage::VaultTier1);
    mark(metrics::PipelineStage::VaultTier2);
    co_return std::nullopt;
  }
  vault::VaultStage stage(vault_stage_parts(state));
  // A passthrough's path, query and headers reach the upstream too.
  std::optional<RequestTexts> texts;
  if (call.passthrough) texts = request_texts(*call.passthrough);
  // Named first: g++ 12 may destroy a braced temporary of a co_await twice.
  vault::VaultCall vault_call{
      .principal = call.principal.principal,
      .groups = call.principal.groups,
      .body = *call.body,
      .texts = texts ? std::span<std::string>(texts->texts) : std::span<std::string>(),
      .mark = mark,
  };
  vault::VaultOutcome outcome = co_await stage.run(std::move(vault_call));
  // A scan cut short by the client's departure blocks nothing.
  const boost::asio::cancellation_state task = co_await boost::asio::this_coro::cancellation_state;
  throw_if_cancelled(task);
  if (texts && !outcome.blocked) write_back(*texts, *call.passthrough);
  call.vault = outcome.facts;
  call.tokens = std::move(outcome.tokens);
  if (outcome.blocked) {
    VaultBlocked blocked{std::move(outcome.blocked->rules), outcome.blocked->matches,
                         std::move(outcome.blocked->masked_body)};
    // Recorded under the caller's own principal, so a refusal can be traced
    // to who sent the prompt; the body it carries is the masked copy.
    if (state.audit) {
      audit::AuditEvent event;
      event.request_id = audit::next_request_id();
      event.kind = audit::EventKind::Error;
      event.fields.principal = call.principal.principal;
      event.fields.message = std::string(kVaultBlockedText);
      stamp_install(call, event.fields);
      event.fields.source_ip = call.source_ip;
      event.fields.connector_id = call.connector_id;
      event.fields.http_status = 422;
      event.fields.latency_ms = call.elapsed_ms();
      event.fields.request_bytes = call.request_bytes;
      event.fields.vault_verdict = vault::verdict_label(call.vault, true);
      event.fields.vault_rules_matched = blocked.rules;
      event.fields.agent_id = call.agent_id;
      if (state.log_bodies && blocked.masked_body) event.fields.request_body = *blocked.masked_body;
      audit::AppendResult appended = co_await audit::async_append(*state.audit, std::move(event));
      if (!appended) log::warn(kLogTarget, kVaultAuditFailed, {{"error", appended.error().message()}});
    }
    record_refusal_usage(state, call, 422);
    co_return PipelineError(std::move(blocked));
  }
  if (outcome.body) {
    call.dispatch_body = make_bytes(std::move(*outcome.body));
    call.dispatch_fields = BodyFields(call.dispatch_body);
  }
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<PipelineResult> handle(const state::HubState& state, PipelineRequest request,
                                              HandleOptions options) {
  // 1. Entry bookkeeping.
  CallFacts call;
  if (options.clock != nullptr) call.clock = options.clock;
  call.started = call.clock->monotonic_now();
  call.timings = start_timings(call.started);
  call.body = request.body ? std::move(request.body) : make_bytes({});
  call.body_fields = BodyFields(call.body);
  call.request_bytes = call.body->size();
  call.requested_connector = std::move(request.connector);
  std::shared_ptr<const registry::AliasMap> aliases =
      state.model_aliases ? state.model_aliases->load() : std::make_shared<const registry::AliasMap>();
  call.connector_id = registry::resolve_alias(*aliases, call.requested_connector);
  call.path_model = std::move(request.model);
  call.source_ip = std::move(request.source_ip);
  call.agent_id = std::move(request.agent_id);
  call.install = request.install;
  call.passthrough = std::move(request.passthrough);
  call.directives = request.cache_directives;

  // A call cancelled before dispatch is recorded here, as far as it got;
  // dispatch records its own.
  bool authenticated = false;
  try {
    // 2. Authentication.
    if (auto refused = co_await admission::authenticate(state, call, std::move(request.credential))) {
      co_return std::unexpected(std::move(*refused));
    }
    authenticated = true;
    // 3. Model label; 4. alias model.
    call.body_model = call.body_fields.model();
    call.model_label = call.body_model ? *call.body_model : call.path_model ? *call.path_model : std::string(kNoModel);
    call.alias_model = resolve_connector_alias(*aliases, call.requested_connector, call.connector_id, call.body_model);
    // 5. Ban check, tier label and directory note.
    if (auto refused = admission::check_ban(state, call)) co_return std::unexpected(std::move(*refused));
    [[maybe_unused]] std::uint64_t subject_number = co_await admission::note_directory(state, call);
    const boost::asio::cancellation_state noted = co_await boost::asio::this_coro::cancellation_state;
    throw_if_cancelled(noted);
    // 6. QoS; 7. connector ACL; 8. content policy.
    if (auto refused = admission::admit_qos(state, call)) co_return std::unexpected(std::move(*refused));
    if (auto refused = admission::check_acl(state, call)) co_return std::unexpected(std::move(*refused));
    if (auto refused = admission::check_content(state, call)) co_return std::unexpected(std::move(*refused));
    // 9. Vault.
    if (auto refused = co_await run_vault(state, call)) co_return std::unexpected(std::move(*refused));
    // 10. Context window, then the cache stage.
    std::optional<PipelineError> overflow;
    if (context_window::may_apply(state, call)) overflow = co_await context_window::check(state, call);
    if (request.context_notice != nullptr && call.context_notice) *request.context_notice = call.context_notice;
    if (overflow) co_return std::unexpected(std::move(*overflow));
    co_await cache_stage::run(state, call);
    // Checked without suspending, so a departure is recorded here or by
    // dispatch, never by neither.
    const boost::asio::cancellation_state task = co_await boost::asio::this_coro::cancellation_state;
    throw_if_cancelled(task);
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) throw;
    admission::record_cancelled(state, call, authenticated);
    throw;
  }
  // 11-12. Dispatch along the chain and the recording.
  if (options.dispatch) co_return co_await options.dispatch(state, call);
  co_return co_await dispatch_and_record(state, call);
}

}  // namespace zelm::pipeline
