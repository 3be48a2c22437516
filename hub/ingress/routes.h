// hub/ingress/routes.h: the main listener's route table and its layers.
//
// build_public_router binds every built-in route of the main listener in
// registration order, then the demo provisioning route when a guard is
// given, then the fallback, and wraps it all in the request layers:
// transport compression (outermost), then the request-body limit, then
// the install beacon (hub/observability/install_beacon.h): while
// `state.installs` holds a store, each routed request gets an install
// context from its install headers (RouteRequest::install), and once the
// handler has answered, the report the context gives goes to an
// installs::BeaconRecorder (the blocking pool; nothing waits for it). The
// answer is never changed. The
// result is a net::Service the listener serves. The body of a request is
// read only for a handler that reads it (a POST, PUT or PATCH binding, the
// passthrough fallback); its limit and read errors reach that handler
// through extract.h. Routes whose subsystem is not part of this build
// answer as an unconfigured feature does: 501 with "not implemented\n"
// (after the body's own refusal, on a route that reads its body). With `proxies` configured, unmatched paths go to the
// local-backend passthrough; otherwise they answer the same 501.
//
// Threads: built once on the start-up task; the service is then immutable
// and used from every io thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hub/compression/stats.h"
#include "hub/ingress/router.h"
#include "hub/state/hub_state.h"
#include "net/server/server.h"

namespace zelm::ingress {

inline constexpr std::string_view kMethodNotAllowedBody = "method not allowed\n";
inline constexpr std::string_view kProvisionRoute = "/v1/getQuorAuthTmpForDemo";
inline constexpr std::string_view kProvisionRegistered = "provisioning endpoint /v1/getQuorAuthTmpForDemo registered";
inline constexpr std::uint64_t kBundleBodyLimit = 104'857'600;
inline constexpr std::uint64_t kInstallsSeenBodyLimit = 1'024;

// The settings of the demo provisioning route; present only when the route
// is to exist. `secret` is never blank.
struct ProvisionGuard {
  std::string secret;
  std::string token_file;
  std::string principal;
};

inline constexpr std::string_view kPluginMethodUnsupported = "plugin route method unsupported in Phase 5; ignoring";
inline constexpr std::string_view kPluginRouteRegistered = "plugin route registered";

// Binds each plug-in route whose method is POST (ASCII case-insensitive) on
// its path as written, to the handler `handler_for` gives for its plug-in;
// other methods are logged (warn) and skipped. A path the router refuses
// (invalid pattern, conflict, POST already bound) is the error, naming it.
[[nodiscard]] Result<void> bind_plugin_routes(Router& router, const std::vector<state::PluginRoute>& routes,
                                              const std::function<Handler(const std::string& plugin)>& handler_for);

// A handler that a subsystem built after the ingress supplies for one of the
// table's routes (the administrative views and changes): hub/process hands
// them over, so the ingress never links those subsystems. `method` and
// `path` name a binding as the table writes it; the supplied handler takes
// the place of its placeholder. One that names no row of the table is bound
// as an extra route.
// `body_limit`, when set, replaces the row's own limit; `plan`, when set,
// refines the listener's body plan for the route (router.h).
struct SuppliedRoute {
  std::string method;
  std::string path;
  Handler handler;
  std::optional<std::uint64_t> body_limit = std::nullopt;
  PlanFor plan = nullptr;
};
using SuppliedRoutes = std::vector<SuppliedRoute>;

// The route table alone (no layers), for tests and the service below.
[[nodiscard]] Result<std::shared_ptr<const Router>> build_route_table(const state::HubState& state,
                                                                      const std::optional<ProvisionGuard>& guard,
                                                                      bool models_from_proxy,
                                                                      const SuppliedRoutes& supplied = {});

// The served service: route table, body limit and the compression layer
// over `state.compression` (a state without one gets default settings).
[[nodiscard]] Result<net::Service> build_public_router(state::HubState state, std::uint64_t body_limit,
                                                       std::optional<ProvisionGuard> guard, bool models_from_proxy,
                                                       std::optional<std::string> models_dir,
                                                       const SuppliedRoutes& supplied = {});

}  // namespace zelm::ingress
