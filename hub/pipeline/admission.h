// hub/pipeline/admission.h: the admission stages of a model call:
// authentication, the ban check, the principal-directory note, the
// connector ACL, the content policy and QoS; and the bound on the upstream
// calls a principal has in flight, which dispatch applies to a call that
// goes upstream (a cache hit goes nowhere).
//
// Each stage reads the shared state and the call's facts and either lets
// the call go on (nullopt) or refuses it with its PipelineError, after
// counting, logging and writing the usage row its refusal calls for:
//
//   refusal               counter               log                                        usage  error
//   authentication        auth_failures         none                                       none   Unauthorized
//   banned principal      auth_failures         INFO "request denied: principal banned"     403    Forbidden
//   connector ACL         none                  WARN "policy deny: connector acl"           403    Forbidden
//   content rule          none                  WARN "policy deny: content rule"            403    ContentDenied
//   QoS                   rate_limit_throttles  none                                        429    Throttled
//   calls in flight       rate_limit_throttles  none                                        429    Throttled (1 s)
//
// Each refusal also has an audit event, appended in the background and
// coalesced per refuser and refusal (audit/refusal_events.h: the first at
// once, then one per second with " count=N"): authentication an
// AuthFailure "auth rejected at pipeline.infer" by "anonymous" from the
// source address; the ban and the ACL an AuthFailure, content and QoS an
// Error, by the principal, with the log line's text (QoS:
// "rate limit: request throttled"; calls in flight: "rate limit: too many
// calls in flight") and the answer's status.
//
// A stage that passes takes its mark ("auth", "policy", "content_policy",
// "qos"); the ban check and the directory note take none. A component the
// state lacks (no ban list, no directory, no QoS limiter) lets every call
// pass; a state without credential checks authenticates nobody, and one
// without a policy grants no connector.
//
// The pipeline runs them in this order: authentication, the ban check,
// the directory note, QoS, the connector ACL, the content policy.
//
// Threads: on the call's task; the only suspensions are authentication and
// the directory note.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/guards/calls_in_flight.h"
#include "hub/pipeline/contract.h"

namespace zelm::state {
struct HubState;
}

namespace zelm::pipeline::admission {

inline constexpr std::string_view kAuthRouteLabel = "pipeline.infer";
inline constexpr std::string_view kBanned = "request denied: principal banned";
inline constexpr std::string_view kAclDeny = "policy deny: connector acl";
inline constexpr std::string_view kContentDeny = "policy deny: content rule";
inline constexpr std::string_view kThrottledEvent = "rate limit: request throttled";
inline constexpr std::string_view kInFlightEvent = "rate limit: too many calls in flight";
inline constexpr std::string_view kCancelledEvent = "cancelled";
inline constexpr std::string_view kCancelledLog = "call cancelled: the client went away";

// Authenticates `credential`; on success the principal is in `call` and
// "auth" is marked. When the call's task was cancelled while the
// credential was checked, it records nothing and throws operation_aborted.
[[nodiscard]] boost::asio::awaitable<std::optional<PipelineError>> authenticate(
    const state::HubState& state, CallFacts& call, std::optional<std::string> credential);

[[nodiscard]] std::optional<PipelineError> check_ban(const state::HubState& state, CallFacts& call);

// Notes the principal in the directory with its e-mail and tier label and
// the current Unix time; never refuses. Answers the request number of the
// policy subject.
[[nodiscard]] boost::asio::awaitable<std::uint64_t> note_directory(const state::HubState& state, CallFacts& call);

[[nodiscard]] std::optional<PipelineError> check_acl(const state::HubState& state, CallFacts& call);

[[nodiscard]] std::optional<PipelineError> check_content(const state::HubState& state, CallFacts& call);

[[nodiscard]] std::optional<PipelineError> admit_qos(const state::HubState& state, CallFacts& call);

// Records a call whose task was cancelled before dispatch, as pipeline.h
// tells; `authenticated`: the principal in `call` is known. Suspends
// nothing, since a cancelled task cannot suspend again.
void record_cancelled(const state::HubState& state, const CallFacts& call, bool authenticated);

// One of the principal's upstream-call slots (calls_in_flight.h), to be
// held until the upstream is done with the call; an empty slot when the
// state bounds nothing. A principal that already has the most calls in
// flight is refused (the table above) with a retry after 1 s.
[[nodiscard]] std::expected<guards::CallsInFlight::Slot, PipelineError> enter_flight(const state::HubState& state,
                                                                                      const CallFacts& call);

}  // namespace zelm::pipeline::admission
