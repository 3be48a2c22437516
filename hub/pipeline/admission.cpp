/*
 * Decides whether a model call may go on, one gate after another, and keeps the records of each
 * refusal. The gates share one CallFacts: authenticate puts the principal into it, and the ban,
 * ACL, content, QoS and in-flight checks read that principal, so authentication has to come first.
 * After authentication, a refusal takes its audit event from refusal_event and hands it to
 * audit_refusal, while record_refusal_usage writes the usage row with the same status.
 * record_cancelled uses the same two helpers for a call whose client has left.
 */
#include "hub/pipeline/admission.h"

#include <chrono>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/log/log.h"
#include "hub/audit/records.h"
#include "hub/audit/refusal_events.h"
#include "hub/auth/authenticate.h"
#include "hub/observability/install_texts.h"
#include "hub/guards/policy_state.h"
#include "hub/pipeline/dispatch.h"
#include "hub/pipeline/records.h"
#include "hub/registry/aliases.h"
#include "hub/state/hub_state.h"

namespace zelm::pipeline::admission {
namespace {

namespace asio = boost::asio;

// A borrowed pointer, null when the state has no metrics. The state keeps ownership.
metrics::HubMetrics* metrics_of(const state::HubState& state) { return state.metrics.get(); }

void mark(const state::HubState& state, CallFacts& call, metrics::PipelineStage stage) {
  // The time comes from the call's own clock, the same one that stamps refusals in audit_refusal,
  // so both lie on one monotonic scale.
  mark_stage(call.timings, metrics_of(state), stage, mark_text(stage), call.clock->monotonic_now());
}


// The refusal's audit event, coalesced per refuser (see refusal_events.h);
// the append runs beside the refusal, and its failure is the audit log's
// to report.
void audit_refusal(const state::HubState& state, const CallFacts& call, audit::AuditEvent event) {
  // Without an audit log the event is dropped here, so callers build and pass events without
  // checking for one.
  if (!state.audit) return;
  audit::append_refusal(state.audit, std::move(event), call.clock->monotonic_now());
}

// The event of a refusal of an authenticated caller.
audit::AuditEvent refusal_event(const CallFacts& call, audit::EventKind kind, std::string_view message,
                                std::uint16_t status) {
  audit::AuditEvent event;
  // The id is drawn for the event itself; call.request_id is not used here.
  event.request_id = audit::next_request_id();
  event.kind = kind;
  // Copies whatever principal the call holds at this moment, which is why record_cancelled
  // overwrites the field when nobody was authenticated.
  event.fields.principal = call.principal.principal;
  event.fields.message = std::string(message);
  event.fields.source_ip = call.source_ip;
  event.fields.http_status = status;
  stamp_install(call, event.fields);
  return event;
}

}  // namespace

boost::asio::awaitable<std::optional<PipelineError>> authenticate(const state::HubState& state, CallFacts& call,
                                                                  std::optional<std::string> credential) {
  // Starts out as a refusal, so a state without an authenticator falls through to the Unauthorized
  // branch below instead of letting the call pass.
  std::expected<auth::AuthenticatedPrincipal, auth::AuthError> result =
      std::unexpected(auth::AuthError{auth::AuthErrorKind::Unauthorized, auth::kInvalidToken});
  if (state.auth) result = co_await auth::authenticate_request(*state.auth, std::move(credential));
  // A check cut short by the client's departure is no failed sign-in.
  const asio::cancellation_state task = co_await asio::this_coro::cancellation_state;
  // Has to come before the look at the result: a check that was aborted may come back as an error,
  // and would otherwise be counted and audited as a failed sign-in. A successful check is dropped
  // as well if the task was cancelled meanwhile.
  if (task.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (!result) {
    if (state.metrics) state.metrics->auth_failures.inc();
    // refusal_event is no use here, since call.principal has not been filled yet; the event is
    // built from the route label and source address instead.
    audit_refusal(state, call, audit::auth_failure_event(kAuthRouteLabel, call.source_ip));
    co_return Unauthorized{};
  }
  call.principal = std::move(*result);
  // Reads call.principal, so it has to follow the move above. The pair holds principal and e-mail,
  // and is set only for a call that came with install facts.
  if (call.install != nullptr) call.install->principal = std::pair{call.principal.principal, call.principal.email};
  mark(state, call, metrics::PipelineStage::Auth);
  co_return std::nullopt;
}

std::optional<PipelineError> check_ban(const state::HubState& state, CallFacts& call) {
  // Needs the principal that authenticate stored. With no blocklist the first test already lets
  // the call pass, so is_banned is not reached.
  if (!state.blocklist || !state.blocklist->is_banned(call.principal.principal)) return std::nullopt;
  if (state.metrics) state.metrics->auth_failures.inc();
  log::info(kLogTarget, kBanned, {{"principal", call.principal.principal}});
  record_refusal_usage(state, call, 403);
  audit_refusal(state, call, refusal_event(call, audit::EventKind::AuthFailure, kBanned, 403));
  return Forbidden{};
}

boost::asio::awaitable<std::uint64_t> note_directory(const state::HubState& state, CallFacts& call) {
  if (state.directory) {
    std::optional<std::string> tier = registry::tier_for_groups(call.principal.groups);
    auto since_epoch = call.clock->wall_now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // The directory takes unsigned seconds, so a wall clock set before 1970 is noted as 0 rather
    // than wrapping to a huge number.
    std::uint64_t now = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
    co_await state.directory->note_principal(call.principal.principal, call.principal.email, std::move(tier), now);
  }
  // Drawn even when there is no directory, so the caller gets a number either way.
  co_return next_request_number();
}

std::optional<PipelineError> check_acl(const state::HubState& state, CallFacts& call) {
  // A null policy makes this false, so the call is refused. check_content treats the same null the
  // other way and lets the call pass.
  const bool allowed = state.policy != nullptr &&
                       guards::acl_allows(*state.policy, call.principal.principal, call.principal.groups,
                                          call.connector_id);
  if (!allowed) {
    log::warn(kLogTarget, kAclDeny, {{"principal", call.principal.principal}, {"connector", call.connector_id}});
    record_refusal_usage(state, call, 403);
    audit_refusal(state, call, refusal_event(call, audit::EventKind::AuthFailure, kAclDeny, 403));
    return Forbidden{};
  }
  mark(state, call, metrics::PipelineStage::Policy);
  return std::nullopt;
}

std::optional<PipelineError> check_content(const state::HubState& state, CallFacts& call) {
  // Judges call.body, which must not be null when a policy is set; the cache stage works on
  // call.dispatch_body instead.
  if (state.policy != nullptr &&
      guards::content_denied(*state.policy, call.principal.principal, call.principal.groups, *call.body)) {
    log::warn(kLogTarget, kContentDeny, {{"principal", call.principal.principal}, {"connector", call.connector_id}});
    record_refusal_usage(state, call, 403);
    audit_refusal(state, call, refusal_event(call, audit::EventKind::Error, kContentDeny, 403));
    return ContentDenied{};
  }
  mark(state, call, metrics::PipelineStage::ContentPolicy);
  return std::nullopt;
}

std::optional<PipelineError> admit_qos(const state::HubState& state, CallFacts& call) {
  if (state.qos && state.qos->admit(call.principal.principal, call.principal.groups, call.connector_id) ==
                       guards::Admission::Throttled) {
    auto wait = state.qos->retry_after(call.principal.principal, call.connector_id);
    // The clamp must precede the unsigned cast: a wait of -1 ns would otherwise become 2^64 - 1
    // ns, a retry time of centuries.
    if (wait < std::chrono::nanoseconds::zero()) wait = std::chrono::nanoseconds::zero();
    auto ns = static_cast<std::uint64_t>(wait.count());
    if (state.metrics) state.metrics->rate_limit_throttles.inc();
    record_refusal_usage(state, call, 429);
    audit_refusal(state, call, refusal_event(call, audit::EventKind::Error, kThrottledEvent, 429));
    // Splits the wait into whole seconds and the remaining nanoseconds. A wait of 1,500,000,000 ns
    // gives 1 and 500,000,000; the remainder stays below one billion, so it fits 32 bits.
    return Throttled{RetryAfter{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)}};
  }
  mark(state, call, metrics::PipelineStage::Qos);
  return std::nullopt;
}

void record_cancelled(const state::HubState& state, const CallFacts& call, bool authenticated) {
  // Without a known principal only the audit event is written, under the anonymous name; the log
  // line and the usage row are left out because both are kept per principal.
  if (!authenticated) {
    audit::AuditEvent event = refusal_event(call, audit::EventKind::Error, kCancelledEvent, kCancelledStatus);
    event.fields.principal = std::string(audit::kAnonymousPrincipal);
    audit_refusal(state, call, std::move(event));
    return;
  }
  log::info(kLogTarget, kCancelledLog,
            {{"principal", call.principal.principal},
             {"connector", call.connector_id},
             {"latency_ms", call.elapsed_ms()}});
  record_refusal_usage(state, call, kCancelledStatus);
  audit_refusal(state, call, refusal_event(call, audit::EventKind::Error, kCancelledEvent, kCancelledStatus));
}

std::expected<guards::CallsInFlight::Slot, PipelineError> enter_flight(const state::HubState& state,
                                                                       const CallFacts& call) {
  // A default-constructed slot stands for "no bound", so the caller handles limited and unlimited
  // states alike.
  if (!state.calls_in_flight) return guards::CallsInFlight::Slot();
  // An empty answer from try_enter means the principal has no room left. A slot that was obtained
  // is moved out, which makes the caller its holder.
  if (auto slot = state.calls_in_flight->try_enter(call.principal.principal)) return std::move(*slot);
  if (state.metrics) state.metrics->rate_limit_throttles.inc();
  record_refusal_usage(state, call, 429);
  audit_refusal(state, call, refusal_event(call, audit::EventKind::Error, kInFlightEvent, 429));
  return std::unexpected(PipelineError(Throttled{RetryAfter{1, 0}}));
}

}  // namespace zelm::pipeline::admission
