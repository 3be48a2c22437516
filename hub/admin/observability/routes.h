// hub/admin/observability/routes.h: the report routes of the hub's own
// observability, on both listeners.
//
// Main listener (every route behind ingress::require_admin_read; refusals
// are counted, not audited):
//   GET /admin/usage/rollup     the daily usage rollup (hub/observability/rollup.h)
//   GET /admin/usage            the usage report (hub/audit/usage_scan.h)
//   GET /admin/billing/summary  a fixed answer: this hub keeps no billing data
//   GET /logs                   the tail of the live log file
//   GET /admin/installs, /admin/installs/summary, /admin/installs/{id}
//                               the install rows (install_routes.h)
//   GET /admin/alb-logs, /admin/alb-metrics, /admin/metrics
//                               the load balancer and the metric registry
//                               (alb_routes.h)
// and, authenticated by its own shared secret, not by the caller's
// credential: POST /v1/installs/seen, the install feed.
// Admin listener (the row's gate, which audits every refusal):
//   GET /admin/logs             a filtered pull over the log files
//   GET /admin/usage            the usage report
// usage_routes.h and log_routes.h give each answer.
//
// A query that cannot be read (a parameter given twice) is refused with
// 400 "Failed to deserialize query string: ..." before the caller is
// admitted, so it leaves no AuthFailure record. Plain-text answers carry
// "text/plain; charset=utf-8".
//
// hub/process hands these lists to the two listeners, so neither the
// ingress nor hub/admin links this library.
//
// Threads: built once at start-up; every handler holds its own copy of the
// state and handles and may run on any io thread. Store reads run on the
// state's blocking pool.
#pragma once

#include <memory>
#include <vector>

#include "hub/admin/routes.h"
#include "hub/config/config.h"
#include "hub/ingress/routes.h"
#include "hub/observability/usage_store.h"
#include "hub/state/hub_state.h"

namespace zelm::backend_supervisor {
class SupervisorRegistry;
}

namespace zelm::observability {

// What the routes read beside the shared state.
struct Handles {
  // The usage rollup store start-up chose; null reads as the no-op store.
  std::shared_ptr<usage::UsageStore> usage_store{};
  // The `[[cost]]` list as it stood at start-up, in file order; the usage
  // report prices with it (later configuration changes do not reach it).
  std::shared_ptr<const std::vector<config::CostRuleCfg>> cost_rules{};
  // The supervised local model servers the telemetry report lists; null:
  // none.
  std::shared_ptr<const backend_supervisor::SupervisorRegistry> local_backends{};
};

[[nodiscard]] ingress::SuppliedRoutes main_listener_routes(const state::HubState& state, Handles handles);
[[nodiscard]] admin::SuppliedAdminRoutes admin_listener_routes(const state::HubState& state, Handles handles);

}  // namespace zelm::observability
