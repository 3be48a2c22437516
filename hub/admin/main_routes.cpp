/*
 * Builds the table of administrative routes that the main listener serves, each entry a method, a
 * path and a handler. Most handlers come from factories that take the state and return a handler,
 * one function supplies a whole entry, and three plain coroutines are wrapped here to fit the same
 * shape.
 */
#include "hub/admin/main_routes.h"

#include "hub/admin/audit_routes.h"
#include "hub/admin/connectors.h"
#include "hub/admin/hosts.h"
#include "hub/admin/keys.h"
#include "hub/admin/principals.h"
#include "hub/admin/qos.h"
#include "hub/admin/status.h"
#include "hub/admin/traces.h"

namespace zelm::admin {

ingress::SuppliedRoutes main_listener_routes(const state::HubState& state) {
  ingress::SuppliedRoutes routes = {
      {"GET", "/admin/keys", main_list_keys(state)},
      {"POST", "/admin/keys", main_create_key(state)},
      {"DELETE", "/admin/keys/{id}", main_revoke_key(state)},
      {"GET", "/admin/qos", main_get_qos(state)},
      {"POST", "/admin/qos", main_push_qos(state)},
      {"GET", "/admin/principals", main_list_principals(state)},
      {"POST", "/admin/principals/{id}/status", main_set_principal_status(state)},
      {"POST", "/admin/principals/{id}/referral", main_set_principal_referral(state)},
      {"GET", "/admin/status", main_admin_status(state)},
      {"GET", "/admin/hosts", main_admin_hosts(state)},
      {"GET", "/admin/connectors", main_list_connectors(state)},
      {"POST", "/admin/connectors/reload", main_reload_connectors(state)},
  };
  // Supplies its own method and path along with the handler.
  routes.push_back(main_segments_route(state));
  // The outer lambda may use references because it runs only inside this function. The stored
  // inner one copies state and handler, as it is called long after both have gone out of scope.
  auto bind = [&](std::string method, std::string path, auto handler) {
    routes.push_back({std::move(method), std::move(path),
                      [state, handler](ingress::RouteRequest routed) { return handler(state, std::move(routed)); }});
  };
  bind("GET", "/admin/audit-count", audit_count);
  bind("GET", "/admin/traces", traces);
  bind("GET", "/admin/traces/{request_id}", trace_lookup);
  return routes;
}

}  // namespace zelm::admin
