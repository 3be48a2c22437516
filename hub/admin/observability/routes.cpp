/*
 * Builds the route lists of the two listeners by wrapping each handler in a closure that supplies
 * what the listener does not: the state and, where needed, the handles. Main listener closures
 * receive just the routed request, while admin listener closures are also passed the row's gate.
 * The usage report appears in both lists with a different handler, because the caller is admitted
 * differently on each.
 */
#include "hub/admin/observability/routes.h"

#include "hub/admin/observability/alb_routes.h"
#include "hub/admin/observability/install_routes.h"
#include "hub/admin/observability/log_routes.h"
#include "hub/admin/observability/usage_routes.h"

namespace zelm::observability {

ingress::SuppliedRoutes main_listener_routes(const state::HubState& state, Handles handles) {
  ingress::SuppliedRoutes routes;
  // Fits handlers of the shape (state, handles, routed). The closure captures by value because the
  // references passed to the enclosing function may be gone when a request arrives.
  auto bind = [&](std::string method, std::string path, auto handler) {
    routes.push_back({std::move(method), std::move(path), [state, handles, handler](ingress::RouteRequest routed) {
                        return handler(state, handles, std::move(routed));
                      }});
  };
  // The log tail and telemetry handlers have other signatures than bind() expects, so they are
  // wrapped by hand.
  routes.push_back({"GET", "/logs", [state](ingress::RouteRequest routed) { return logs_handler(state, std::move(routed)); }});
  routes.push_back({"GET", "/admin/telemetry", [state, backends = handles.local_backends](ingress::RouteRequest routed) {
                      return telemetry_handler(state, backends, std::move(routed));
                    }});
  bind("GET", "/admin/usage", main_usage_handler);
  bind("GET", "/admin/usage/rollup", usage_rollup_handler);
  bind("GET", "/admin/billing/summary", billing_summary);
  bind("POST", "/v1/installs/seen", install_feed);
  bind("GET", "/admin/installs", list_installs);
  bind("GET", "/admin/installs/summary", installs_summary);
  bind("GET", "/admin/installs/{install_id}", install_detail);
  bind("GET", "/admin/alb-logs", alb_logs);
  bind("GET", "/admin/alb-metrics", alb_metrics);
  bind("GET", "/admin/metrics", admin_metrics);
  return routes;
}

admin::SuppliedAdminRoutes admin_listener_routes(const state::HubState& state, Handles handles) {
  admin::SuppliedAdminRoutes routes;
  routes.push_back({"GET", "/admin/usage", [state, handles](ingress::RouteRequest routed, admin::Gate gate) {
                      return admin_usage_handler(state, handles, std::move(routed), gate);
                    }});
  routes.push_back({"GET", "/admin/logs", [state](ingress::RouteRequest routed, admin::Gate gate) {
                      return admin_logs_handler(state, std::move(routed), gate);
                    }});
  return routes;
}

}  // namespace zelm::observability
