// hub/admin/connectors.h: the views of the loaded plug-ins and WebAssembly
// connectors, and the connector reload, on both listeners.
//
//   GET  /admin/plugins            (admin listener) one row per loaded
//                                  plug-in, sorted by id: {"id", "version",
//                                  "author", "route_count",
//                                  "dependency_count"}
//   GET  /admin/connectors         the ids of the connector table, sorted
//                                  (WebAssembly connectors only)
//   POST /admin/connectors/reload  recompiles the connectors directory into
//                                  a new table and rebuilds the manifest
//                                  list; answers {"loaded": N}
//
// The reload is audit-first ("admin.connectors.reload", detail
// "dir=<connectors dir>"): a refused attempt record answers 500 "audit
// unavailable; reload refused\n" and reloads nothing; a failed reload keeps
// the old table and list and answers 500 "reload failed: <error chain>\n".
// Components are compiled on the blocking pool, never on an io thread.
// A state without a plug-in host lists nothing and reloads nothing
// (`loaded` 0).
//
// Threads: any io thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "hub/admin/routes.h"
#include "hub/auth/principal.h"
#include "hub/ingress/router.h"
#include "hub/state/hub_state.h"

namespace zelm::admin {

// The reload on behalf of `actor`, who passed the route's gate.
[[nodiscard]] boost::asio::awaitable<net::Response> reload_connectors(const state::HubState& state,
                                                                      const auth::AuthenticatedPrincipal& actor);

// The admin listener's handlers.
[[nodiscard]] boost::asio::awaitable<net::Response> list_plugins_handler(state::HubState state,
                                                                         ingress::RouteRequest routed, Gate gate);
[[nodiscard]] boost::asio::awaitable<net::Response> list_connectors_handler(state::HubState state,
                                                                            ingress::RouteRequest routed, Gate gate);
[[nodiscard]] boost::asio::awaitable<net::Response> reload_connectors_handler(state::HubState state,
                                                                              ingress::RouteRequest routed, Gate gate);

// The main listener's twins, behind the admin:read and admin:write guards.
[[nodiscard]] ingress::Handler main_list_connectors(state::HubState state);
[[nodiscard]] ingress::Handler main_reload_connectors(state::HubState state);

}  // namespace zelm::admin
