#include "hub/admin/main_routes.h"

namespace zelm::admin {

ingress::SuppliedRoutes main_listener_routes(const state::HubState& state) {
  (void)state;
  return {};
}

}  // namespace zelm::admin
