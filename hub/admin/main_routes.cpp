#include "hub/admin/main_routes.h"

#include "hub/admin/audit_routes.h"

namespace zelm::admin {

ingress::SuppliedRoutes main_listener_routes(const state::HubState& state) {
  ingress::SuppliedRoutes routes;
  routes.push_back(main_segments_route(state));
  return routes;
}

}  // namespace zelm::admin
