#include "hub/pipeline/admission.h"

#include <chrono>

#include "base/log/log.h"
#include "hub/audit/records.h"
#include "hub/auth/authenticate.h"
#include "hub/guards/policy_state.h"
#include "hub/pipeline/records.h"
#include "hub/registry/aliases.h"
#include "hub/state/hub_state.h"

namespace zelm::pipeline::admission {
namespace {

metrics::HubMetrics* metrics_of(const state::HubState& state) { return state.metrics.get(); }

void mark(const state::HubState& state, CallFacts& call, metrics::PipelineStage stage) {
  mark_stage(call.timings, metrics_of(state), stage, mark_text(stage), call.clock->monotonic_now());
}


// The append runs beside the refusal; its failure is the audit log's to
// report.
void audit_auth_failure(const state::HubState& state, const std::optional<std::string>& source_ip) {
  if (!state.audit) return;
  state.audit->append(audit::auth_failure_event(kAuthRouteLabel, source_ip), [](audit::AppendResult result) {
    if (!result) audit::log_auth_failure_append_error(result.error(), kAuthRouteLabel);
  });
}

}  // namespace

boost::asio::awaitable<std::optional<PipelineError>> authenticate(const state::HubState& state, CallFacts& call,
                                                                  std::optional<std::string> credential) {
  std::expected<auth::AuthenticatedPrincipal, auth::AuthError> result =
      std::unexpected(auth::AuthError{auth::AuthErrorKind::Unauthorized, auth::kInvalidToken});
  if (state.auth) result = co_await auth::authenticate_request(*state.auth, std::move(credential));
  if (!result) {
    if (state.metrics) state.metrics->auth_failures.inc();
    audit_auth_failure(state, call.source_ip);
    co_return Unauthorized{};
  }
  call.principal = std::move(*result);
  mark(state, call, metrics::PipelineStage::Auth);
  co_return std::nullopt;
}

std::optional<PipelineError> check_ban(const state::HubState& state, CallFacts& call) {
  if (!state.blocklist || !state.blocklist->is_banned(call.principal.principal)) return std::nullopt;
  if (state.metrics) state.metrics->auth_failures.inc();
  log::info(kLogTarget, kBanned, {{"principal", call.principal.principal}});
  record_refusal_usage(state, call, 403);
  return Forbidden{};
}

boost::asio::awaitable<std::uint64_t> note_directory(const state::HubState& state, CallFacts& call) {
  if (state.directory) {
    std::optional<std::string> tier = registry::tier_for_groups(call.principal.groups);
    auto since_epoch = call.clock->wall_now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    std::uint64_t now = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
    co_await state.directory->note_principal(call.principal.principal, call.principal.email, std::move(tier), now);
  }
  co_return next_request_number();
}

std::optional<PipelineError> check_acl(const state::HubState& state, CallFacts& call) {
  const bool allowed = state.policy != nullptr &&
                       guards::acl_allows(*state.policy, call.principal.principal, call.principal.groups,
                                          call.connector_id);
  if (!allowed) {
    log::warn(kLogTarget, kAclDeny, {{"principal", call.principal.principal}, {"connector", call.connector_id}});
    record_refusal_usage(state, call, 403);
    return Forbidden{};
  }
  mark(state, call, metrics::PipelineStage::Policy);
  return std::nullopt;
}

std::optional<PipelineError> check_content(const state::HubState& state, CallFacts& call) {
  if (state.policy != nullptr &&
      guards::content_denied(*state.policy, call.principal.principal, call.principal.groups, *call.body)) {
    log::warn(kLogTarget, kContentDeny, {{"principal", call.principal.principal}, {"connector", call.connector_id}});
    record_refusal_usage(state, call, 403);
    return ContentDenied{};
  }
  mark(state, call, metrics::PipelineStage::ContentPolicy);
  return std::nullopt;
}

std::optional<PipelineError> admit_qos(const state::HubState& state, CallFacts& call) {
  if (state.qos && state.qos->admit(call.principal.principal, call.principal.groups, call.connector_id) ==
                       guards::Admission::Throttled) {
    auto wait = state.qos->retry_after(call.principal.principal, call.connector_id);
    if (wait < std::chrono::nanoseconds::zero()) wait = std::chrono::nanoseconds::zero();
    auto ns = static_cast<std::uint64_t>(wait.count());
    if (state.metrics) state.metrics->rate_limit_throttles.inc();
    record_refusal_usage(state, call, 429);
    return Throttled{RetryAfter{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)}};
  }
  mark(state, call, metrics::PipelineStage::Qos);
  return std::nullopt;
}

}  // namespace zelm::pipeline::admission
