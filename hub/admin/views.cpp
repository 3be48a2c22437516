/*
 * Answers the admin listener's two read-only requests. Both handlers first await the gate with its
 * label and grant and hand back its refusal unchanged, so no view is built for a refused caller.
 * config_summary does no check of its own and must be called after the gate. A part of the state
 * that is null counts as 0 or false rather than as an error.
 */
#include "hub/admin/views.h"


#include "hub/admin/answers.h"
#include "hub/egress/egress.h"
#include "hub/guards/policy_state.h"
#include "hub/plugins/plugins.h"
#include "hub/plugins/supervisor.h"

namespace zelm::admin {
namespace {

namespace asio = boost::asio;

// The egress allow-list as start-up built it: lower-cased, one entry per
// host.
std::uint64_t egress_host_count(const state::HubState& state) { return state.egress ? state.egress->allow.size() : 0; }

}  // namespace

// The arguments are taken by value so that the coroutine frame owns them across each suspension; a
// reference could dangle once the caller moves on.
asio::awaitable<net::Response> metrics_handler(state::HubState state, ingress::RouteRequest routed, Gate gate) {
  auto admitted = co_await authenticate(state, routed.request, gate.label, gate.grant);
  if (!admitted) co_return std::move(admitted.error());
  std::string body = state.metrics ? state.metrics->render() : std::string("# EOF\n");
  co_return net::make_response(200, kOpenMetricsType, std::move(body));
}

asio::awaitable<json::Value> config_summary(const state::HubState& state) {
  std::uint64_t keys = 0;
  if (state.auth && state.auth->keystore) {
    // The job holds its own copy of the keystore handle, so the pool thread does not reach through
    // `state`.
    auto job = [keystore = state.auth->keystore] { return keystore->count(); };
    auto counted = co_await on_blocking_pool(state, std::move(job));
    // A failing store does not fail the summary: the count reads 0.
    if (counted) keys = *counted;
  }
  std::uint64_t connectors = state.connectors ? state.connectors->list_connector_ids().size() : 0;
  std::uint64_t plugins = state.plugins ? state.plugins->plugins.size() : 0;
  std::uint64_t chain_length = 0;
  if (state.audit) {
    std::uint64_t next = state.audit->next_seq();
    // Sequence numbers start at 1, so the next one less one is the length: after a single append
    // next is 2 and the length 1. The test for 0 keeps the unsigned subtraction from wrapping.
    chain_length = next > 0 ? next - 1 : 0;
  }
  json::Object o;
  o.emplace_back("egress_allow_host_count", egress_host_count(state));
  o.emplace_back("keystore_key_count", keys);
  o.emplace_back("connectors_loaded", connectors);
  o.emplace_back("plugins_loaded", plugins);
  o.emplace_back("policy_principals",
                 static_cast<std::uint64_t>(state.policy ? guards::principal_count(*state.policy) : 0));
  // The hub writes its own log file (the json format) exactly when a log
  // pull has lines to serve.
  o.emplace_back("log_pull_available", state.log_file.has_value());
  o.emplace_back("audit_sealing_enabled", state.audit != nullptr && state.audit->pubkey_hex().has_value());
  o.emplace_back("audit_chain_length", chain_length);
  co_return json::Value(std::move(o));
}

asio::awaitable<net::Response> config_handler(state::HubState state, ingress::RouteRequest routed, Gate gate) {
  auto admitted = co_await authenticate(state, routed.request, gate.label, gate.grant);
  if (!admitted) co_return std::move(admitted.error());
  co_return json_response(co_await config_summary(state));
}

}  // namespace zelm::admin
