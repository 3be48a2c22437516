/*
 * Builds the table of registry and secrets admin routes, pairing each method and path with a
 * lambda that calls its handler. The lambdas hold their own copy of the hub state, so they do not
 * depend on the reference passed in. The probe route is added separately because its handler takes
 * an extra argument.
 */
#include "hub/admin/registry/routes.h"

#include <memory>

#include "hub/admin/registry/answers.h"
#include "hub/admin/registry/registry_routes.h"
#include "hub/admin/registry/secret_routes.h"

namespace zelm::registry::admin {

ingress::SuppliedRoutes main_listener_routes(const state::HubState& state) {
  ingress::SuppliedRoutes routes;
  auto bind = [&](std::string method, std::string path,
                  Answer (*handler)(state::HubState, Routed)) {
    // Stays empty for GET and DELETE. It is worked out before `method` is moved into the entry.
    std::optional<std::uint64_t> limit;
    if (method == "POST" || method == "PUT") limit = kBodyLimit;
    routes.push_back({std::move(method), std::move(path),
                      [state, handler](Routed routed) { return handler(state, std::move(routed)); },
                      limit});
  };
  bind("GET", "/admin/registry/backends", list_backends);
  bind("POST", "/admin/registry/backends", create_backend);
  bind("PUT", "/admin/registry/backends/{id}", update_backend);
  bind("DELETE", "/admin/registry/backends/{id}", remove_backend);
  // Made once per table and shared through the lambda's copies, so the limit of 8 spans all probe
  // requests rather than applying to each one.
  auto probes = std::make_shared<runtime::AsyncSemaphore>(kConcurrentProbes);
  routes.push_back(
      {"POST", "/admin/registry/backends/{id}/probe",
       [state, probes](Routed routed) { return probe_backend(state, probes, std::move(routed)); },
       kBodyLimit});
  bind("GET", "/admin/registry/connectors", list_connectors);
  bind("POST", "/admin/registry/connectors", create_connector);
  bind("PUT", "/admin/registry/connectors/{id}", update_connector);
  bind("DELETE", "/admin/registry/connectors/{id}", remove_connector);
  bind("GET", "/admin/registry/tiers", list_tiers);
  bind("PUT", "/admin/registry/tiers/{tier}/connectors", put_tier_connectors);
  bind("GET", "/admin/registry/snapshot", snapshot_view);
  bind("GET", "/admin/registry/secrets", list_secrets);
  bind("POST", "/admin/registry/secrets", create_secret);
  bind("PUT", "/admin/registry/secrets/{scheme}/{name}", rotate_secret);
  bind("DELETE", "/admin/registry/secrets/{scheme}/{name}", delete_secret);
  return routes;
}

}  // namespace zelm::registry::admin
