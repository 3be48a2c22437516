/*
 * Reads and replaces the live QoS policy through two pairs of handlers that differ in their gate,
 * their order of checks and their error texts, and that share policy_json and push_qos. A push
 * gets to push_qos only once the caller is admitted and the document is parsed; there it waits for
 * the QoS lock, records the attempt, swaps the policy and records the success. Handlers hold the
 * state by value, so the references given to push_qos stay valid in the awaiting coroutine's
 * frame.
 */
#include "hub/admin/qos.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "hub/admin/answers.h"
#include "hub/admin/push_locks.h"
#include "hub/guards/qos_limiter.h"
#include "hub/ingress/admin_guard.h"
#include "hub/ingress/extract.h"
#include "hub/ingress/outcome.h"

namespace zelm::admin {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kAction = "admin.qos.post";
constexpr std::string_view kAuditFirstFailed = "audit-first failed; refusing qos push";

std::string policy_json(const state::HubState& state) {
  return state.qos ? guards::serialize_rates(state.qos->current_policy()) : guards::serialize_rates({});
}

}  // namespace

std::string qos_push_detail(const guards::QosPolicy& policy) {
  return fmt::format("principals={} pairs={} default={}", policy.principal_rps.size(),
                     policy.principal_connector_rps.size(), policy.default_principal_rps.has_value());
}

asio::awaitable<net::Response> push_qos(const state::HubState& state, const auth::AuthenticatedPrincipal& actor,
                                        guards::QosPolicy policy) {
  // Counts are taken here because the policy is moved into the limiter further down. One detail
  // text serves both the attempt and the success record, so the two can be matched.
  const std::string detail = qos_push_detail(policy);
  json::Object summary;
  summary.emplace_back("principal_entries", static_cast<std::uint64_t>(policy.principal_rps.size()));
  summary.emplace_back("pair_entries", static_cast<std::uint64_t>(policy.principal_connector_rps.size()));
  summary.emplace_back("has_default", policy.default_principal_rps.has_value());
  // The permit must be held before the attempt is recorded: otherwise two pushes could record A, B
  // and then swap B, A. It lives in this frame until the coroutine ends, so the refusal path
  // releases it too.
  runtime::AsyncSemaphore::Permit held = co_await push_lock(PushKind::Qos).acquire();
  if (auto recorded = co_await attempt(state, actor, kAction, detail); !recorded) {
    log::error(kLogTarget, kAuditFirstFailed, {{"error", recorded.error().one_line()}});
    co_return text_response(500, std::string(kPushRefused));
  }
  if (state.qos) state.qos->replace_policy(std::move(policy));
  co_await succeeded(state, actor, kAction, detail);
  co_return json_response(json::Value(std::move(summary)));
}

asio::awaitable<net::Response> get_qos_handler(state::HubState state, ingress::RouteRequest routed, Gate gate) {
  auto admitted = co_await authenticate(state, routed.request, gate.label, gate.grant);
  if (!admitted) co_return std::move(admitted.error());
  co_return json_response(policy_json(state));
}

asio::awaitable<net::Response> push_qos_handler(state::HubState state, ingress::RouteRequest routed, Gate gate) {
  auto body = ingress::json_body(routed.request);
  if (!body) co_return std::move(body.error());
  // Read from the text, so the refusal names the line and column.
  auto policy = guards::parse_qos_policy(body->text);
  if (!policy) co_return ingress::json_data_refusal(policy.error());
  auto actor = co_await authenticate_principal(state, routed.request, gate.label, gate.grant);
  if (!actor) co_return std::move(actor.error());
  co_return co_await push_qos(state, *actor, std::move(*policy));
}

namespace {

asio::awaitable<net::Response> main_get(state::HubState state, ingress::RouteRequest routed) {
  auto allowed = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!allowed) co_return std::move(allowed.error());
  co_return net::make_response(200, ingress::kApplicationJson, policy_json(state));
}

asio::awaitable<net::Response> main_push(state::HubState state, ingress::RouteRequest routed) {
  auto bytes = ingress::take_body(routed.request);
  if (!bytes) co_return std::move(bytes.error());
  auto actor = co_await ingress::require_admin_write(state, routed.request, routed.install);
  if (!actor) co_return std::move(actor.error());
  // Parsed only after the guard, so a caller without the write grant gets the guard's answer even
  // for a broken document.
  auto policy = guards::parse_qos_policy(*bytes);
  if (!policy) co_return text_response(400, std::string(kInvalidQosPrefix) + policy.error() + "\n");
  co_return co_await push_qos(state, *actor, std::move(*policy));
}

}  // namespace

// The lambda is const, so each request copies the captured state into the coroutine's own
// parameter and does not lean on the handler object while suspended.
ingress::Handler main_get_qos(state::HubState state) {
  return [state = std::move(state)](ingress::RouteRequest routed) { return main_get(state, std::move(routed)); };
}
ingress::Handler main_push_qos(state::HubState state) {
  return [state = std::move(state)](ingress::RouteRequest routed) { return main_push(state, std::move(routed)); };
}

}  // namespace zelm::admin
