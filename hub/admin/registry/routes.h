// hub/admin/registry/routes.h: the registry and secrets admin routes for
// the main listener's route table (hub/process hands them over; the admin
// listener serves none of them). Routes that read a body take at most
// 2,097,152 bytes.
//
// Threads: built once at start-up; the handlers share one probe limit.
#pragma once

#include "hub/ingress/routes.h"
#include "hub/state/hub_state.h"

namespace zelm::registry::admin {

[[nodiscard]] ingress::SuppliedRoutes main_listener_routes(const state::HubState& state);

}  // namespace zelm::registry::admin
