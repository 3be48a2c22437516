// hub/mcp/routes.h: the main-listener handlers of the MCP server, the
// web-search API and the public catalog, for the ingress route table.
//
// hub/process hands this list to the main listener (ingress::SuppliedRoutes)
// beside the admin subsystem's, so the ingress never links this library.
//
// Threads: built once at start-up; every handler holds its own copy of the
// state and may run on any io thread.
#pragma once

#include "hub/ingress/routes.h"
#include "hub/state/hub_state.h"

namespace zelm::mcp {

[[nodiscard]] ingress::SuppliedRoutes main_listener_routes(const state::HubState& state);

}  // namespace zelm::mcp
