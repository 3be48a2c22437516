// hub/mcp/catalog_routes.h: the public listings of the main listener.
//
//   GET /v1/tools     the connector manifests the caller is granted, each as
//                     its manifest JSON (declaration order), as an array
//   GET /v1/models    the catalog binding: the granted manifests that pass
//                     the health gate (no failed health check) and the
//                     dispatch gate (last dispatch did not fail), each with
//                     "healthy": true; then, for callers holding
//                     "passthrough", one entry per transparent proxy whose
//                     prefix is exactly "/v1" (ascending id) and the local
//                     backends' entries; objects with sorted keys
//   GET /v1/services  {"services":[…]}: models and tools (when the caller
//                     sees a manifest), agents, search, knowledge_bases,
//                     mcp, agent_bundles, status
//
// Any authenticated caller; a refused credential counts `auth_failures` and
// answers 401 "unauthorized\n". Nothing is audited.
//
// Threads: the handlers hold their own copy of the state; any io thread.
#pragma once

#include <string>
#include <string_view>

#include "hub/ingress/router.h"
#include "hub/state/hub_state.h"

namespace zelm::mcp {

inline constexpr std::string_view kBundleFormatDocument = "/docs/bot-bundle-format";

// A proxy's upstream as the model list shows it: without user information
// or query.
[[nodiscard]] std::string public_upstream(std::string_view url);

[[nodiscard]] ingress::Handler tools_handler(state::HubState state);
[[nodiscard]] ingress::Handler models_handler(state::HubState state);
[[nodiscard]] ingress::Handler services_handler(state::HubState state);

}  // namespace zelm::mcp
