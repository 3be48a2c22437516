#include "hub/admin/main_routes.h"

#include "hub/admin/audit_routes.h"
#include "hub/admin/keys.h"
#include "hub/admin/qos.h"

namespace zelm::admin {

ingress::SuppliedRoutes main_listener_routes(const state::HubState& state) {
  ingress::SuppliedRoutes routes = {
      {"GET", "/admin/keys", main_list_keys(state)},
      {"POST", "/admin/keys", main_create_key(state)},
      {"DELETE", "/admin/keys/{id}", main_revoke_key(state)},
      {"GET", "/admin/qos", main_get_qos(state)},
      {"POST", "/admin/qos", main_push_qos(state)},
  };
  routes.push_back(main_segments_route(state));
  return routes;
}

}  // namespace zelm::admin
