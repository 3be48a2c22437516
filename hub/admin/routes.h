// hub/admin/routes.h: the admin listener's route table.
//
// The admin listener serves `/metrics` and the `/admin/` views and changes
// on a loopback address, for tooling on the same host. Each route passes
// the gate (gate.h) with its label and grant before it acts; a route whose
// handler takes a JSON body has it extracted first, with the framework's
// refusals (hub/ingress/extract.h), so a malformed body is answered before
// the gate and leaves no audit record. Routes whose feature this build does
// not contain pass the gate and answer 501 "not implemented\n".
//
// A path outside the table answers 404 with an empty body; a listed path
// with another method answers 405 with Allow and an empty body; neither
// reaches the gate. There are no layers: no transport
// compression, no body decoding. Bodies are read up to kAdminBodyLimit;
// routes with a smaller limit check it themselves after the gate.
//
// Threads: built once; the router and service are then immutable and used
// from every connection executor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "hub/admin/gate.h"
#include "hub/ingress/router.h"
#include "hub/state/hub_state.h"
#include "net/server/server.h"

namespace zelm::admin {

// The default body limit of every admin route: 2 MiB.
inline constexpr std::uint64_t kAdminBodyLimit = 2 * 1024 * 1024;

// What a handler knows of its route: the gate's label and grant.
struct Gate {
  std::string_view label;
  AdminGrant grant;
};

using AdminHandler = boost::asio::awaitable<net::Response> (*)(state::HubState state, ingress::RouteRequest routed,
                                                               Gate gate);

struct AdminRoute {
  std::string_view method;
  std::string_view path;
  Gate gate;
  AdminHandler handler;  // null: gate, then 501 "not implemented\n"
};

// The table, in registration order.
[[nodiscard]] std::span<const AdminRoute> admin_routes();

// A handler that a subsystem built after this one supplies for a row of the
// table (hub/process hands them over, so this library never links those
// subsystems). It takes the place of the row's handler and gets the row's
// gate; it runs the gate itself, after reading what it must refuse first.
struct SuppliedAdminRoute {
  std::string method;
  std::string path;
  std::function<boost::asio::awaitable<net::Response>(ingress::RouteRequest routed, Gate gate)> handler;
};
using SuppliedAdminRoutes = std::vector<SuppliedAdminRoute>;

// The table bound over `state`; every handler gets its own copy. A supplied
// route that names no row of the table is an error, naming it.
[[nodiscard]] Result<std::shared_ptr<const ingress::Router>> build_admin_router(
    const state::HubState& state, const SuppliedAdminRoutes& supplied = {});

// The served service over `router`.
[[nodiscard]] net::Service admin_service(std::shared_ptr<const ingress::Router> router);

}  // namespace zelm::admin
