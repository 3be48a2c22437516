// hub/admin/views.h: the admin listener's read-only views of the running
// hub: the metrics registry and the configuration summary.
//
//   GET /metrics        the whole registry in the OpenMetrics text format,
//                       "application/openmetrics-text; version=1.0.0;
//                       charset=utf-8", ending with "# EOF\n"
//   GET /admin/config   {"egress_allow_host_count":…,"keystore_key_count":…,
//                       "connectors_loaded":…,"plugins_loaded":…,
//                       "policy_principals":…,"log_pull_available":…,
//                       "audit_sealing_enabled":…,"audit_chain_length":…}:
//                       counts and flags only, never a name, path or secret
//
// Neither writes an audit record beyond the gate's refusals.
//
// Threads: any io thread; the key count runs on the blocking pool.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "hub/admin/routes.h"
#include "hub/state/hub_state.h"

namespace zelm::admin {

inline constexpr std::string_view kOpenMetricsType = "application/openmetrics-text; version=1.0.0; charset=utf-8";

[[nodiscard]] boost::asio::awaitable<net::Response> metrics_handler(state::HubState state,
                                                                    ingress::RouteRequest routed, Gate gate);
[[nodiscard]] boost::asio::awaitable<net::Response> config_handler(state::HubState state,
                                                                   ingress::RouteRequest routed, Gate gate);

// The summary object (after the gate). REQUIRES: `state` outlives the call.
[[nodiscard]] boost::asio::awaitable<json::Value> config_summary(const state::HubState& state);

}  // namespace zelm::admin
