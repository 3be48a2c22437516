// hub/admin/main_routes.h: the administrative handlers of the main listener
// that this subsystem owns, for the ingress route table.
//
// On the main listener every administrative route sits behind
// ingress::require_admin_read or ingress::require_admin_write: no audit
// record of a refusal, x-api-key accepted beside Authorization "Bearer ".
// Where a view or change exists on both listeners, both handlers end in
// the same body (keys.h, qos.h); they differ only in how they authenticate
// and read their request. hub/process hands this list to the main listener
// (ingress::SuppliedRoutes), so the ingress never links this library.
//
// Threads: built once at start-up; every handler holds its own copy of the
// state and may run on any io thread.
#pragma once

#include "hub/ingress/routes.h"
#include "hub/state/hub_state.h"

namespace zelm::admin {

[[nodiscard]] ingress::SuppliedRoutes main_listener_routes(const state::HubState& state);

}  // namespace zelm::admin
