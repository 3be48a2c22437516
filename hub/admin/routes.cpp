/*
 * Binds a fixed table of method, path and gate rows into a router, then wraps that router as the
 * service the listener runs. Building takes each row in turn and picks its handler: a supplied one
 * first, else the row's own, else a stub that only runs the gate. Per request the service matches
 * once on the head to plan the body read and again on the full request to run the handler. Nothing
 * here checks credentials before a handler runs, so each handler must apply the gate it is passed.
 */
#include "hub/admin/routes.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "hub/admin/audit_routes.h"
#include "hub/admin/cache.h"
#include "hub/admin/compression.h"
#include "hub/admin/connectors.h"
#include "hub/admin/keys.h"
#include "hub/admin/policy_upload.h"
#include "hub/admin/qos.h"
#include "hub/admin/views.h"
#include "hub/ingress/pages.h"

namespace zelm::admin {
namespace {

namespace asio = boost::asio;
constexpr AdminGrant R = AdminGrant::Read;
constexpr AdminGrant W = AdminGrant::Write;

// A route whose feature is not part of this build: the gate decides first,
// so the route is as closed as it will be once it exists.
asio::awaitable<net::Response> gated_not_implemented(state::HubState state, ingress::RouteRequest routed, Gate gate) {
  // On refusal the error already holds the response to send, so it is returned as it stands and
  // the caller never learns that the feature is absent.
  auto admitted = co_await authenticate(state, routed.request, gate.label, gate.grant);
  if (!admitted) co_return std::move(admitted.error());
  co_return ingress::not_implemented_response();
}

// The array size must equal the number of rows: a larger size would still compile and leave blank
// rows with an empty method and path.
const std::array<AdminRoute, 21> kRoutes = {{
    {"GET", "/metrics", {"admin.metrics", R}, metrics_handler},
    {"GET", "/admin/logs", {"admin.logs", R}, nullptr},
    {"GET", "/admin/audit", {"admin.audit", R}, audit_export},
    {"GET", "/admin/audit/segments", {"admin.audit.segments", R}, audit_segments},
    {"POST", "/admin/audit/ingest", {"admin.audit.ingest", W}, audit_ingest},
    {"GET", "/admin/config", {"admin.config", R}, config_handler},
    {"GET", "/admin/keys", {"admin.keys", R}, list_keys_handler},
    {"POST", "/admin/keys", {"admin.keys.create", W}, create_key_handler},
    {"DELETE", "/admin/keys/{id}", {"admin.keys.revoke", W}, revoke_key_handler},
    {"GET", "/admin/connectors", {"admin.connectors", R}, list_connectors_handler},
    {"POST", "/admin/connectors/reload", {"admin.connectors.reload", W}, reload_connectors_handler},
    {"POST", "/admin/policy/local", {"admin.policy.local", W}, upload_local_policy},
    {"GET", "/admin/qos", {"admin.qos.get", R}, get_qos_handler},
    {"POST", "/admin/qos", {"admin.qos.post", W}, push_qos_handler},
    {"GET", "/admin/plugins", {"admin.plugins", R}, list_plugins_handler},
    {"GET", "/admin/usage", {"admin.usage", R}, nullptr},
    {"POST", "/admin/compression", {"admin.compression.reload", W}, compression_reload},
    {"GET", "/admin/compression/stats", {"admin.compression.stats", R}, compression_stats},
    {"POST", "/admin/cache", {"admin.cache.reload", W}, cache_reload},
    {"POST", "/admin/cache/clear", {"admin.cache.clear", W}, cache_clear},
    // A read, but it records who looked: the principal form of the gate.
    {"GET", "/admin/cache/stats", {"admin.cache.stats", R}, cache_stats},
}};

// The admin listener has no page of its own for an unknown path: a bare 404.
asio::awaitable<net::Response> unrouted(ingress::RouteRequest) { co_return net::make_response(404, "", ""); }

}  // namespace

std::span<const AdminRoute> admin_routes() { return kRoutes; }

Result<std::shared_ptr<const ingress::Router>> build_admin_router(const state::HubState& state,
                                                                  const SuppliedAdminRoutes& supplied) {
  for (const SuppliedAdminRoute& given : supplied) {
    // Method and path must both match exactly: a supplied PUT /admin/qos fails although GET and
    // POST rows exist for that path. Checking first means a misnamed route stops the build and is
    // not silently left out.
    bool known = std::ranges::any_of(
        kRoutes, [&](const AdminRoute& route) { return route.method == given.method && route.path == given.path; });
    if (!known) return fail(fmt::format("supplied admin route {} {} is not in the table", given.method, given.path));
  }
  auto router = std::make_shared<ingress::Router>();
  for (const AdminRoute& route : kRoutes) {
    Gate gate = route.gate;
    // The first match wins, so a second supplied entry for the same row has no effect.
    auto given = std::ranges::find_if(
        supplied, [&](const SuppliedAdminRoute& s) { return s.method == route.method && s.path == route.path; });
    ingress::Handler handler;
    if (given != supplied.end()) {
      // The handler is copied into the closure because the router outlives the caller's `supplied`
      // list.
      handler = [run = given->handler, gate](ingress::RouteRequest routed) { return run(std::move(routed), gate); };
    } else {
      AdminHandler run = route.handler != nullptr ? route.handler : gated_not_implemented;
      handler = [state, run, gate](ingress::RouteRequest routed) { return run(state, std::move(routed), gate); };
    }
    if (auto added = router->add(route.method, route.path, std::move(handler)); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  // With a fallback in place, an unknown path also yields a handler, which leaves the null handler
  // in admin_service to mean a known path with a wrong method.
  router->set_fallback(unrouted);
  return std::shared_ptr<const ingress::Router>(std::move(router));
}

net::Service admin_service(std::shared_ptr<const ingress::Router> router) {
  net::Service service;
  // The body is read only if a handler matched and wants one, so a request bound for a 405 does
  // not have its body read. Both lambdas share ownership of the router.
  service.body_plan = [router](const net::Request& head) {
    ingress::Router::Match m = router->match(head.method, head.path, false);
    return net::BodyPlan{.limit = kAdminBodyLimit, .read = m.handler != nullptr && m.reads_body};
  };
  // This lambda is a coroutine and its captured router lives in the closure, not in the coroutine
  // frame, so the service must outlive every request it has started.
  service.handle = [router](net::Request request) -> asio::awaitable<net::Response> {
    ingress::Router::Match m = router->match(request.method, request.path);
    if (m.handler == nullptr) {
      std::string allow;
      // The separator goes before every entry but the first: entries GET and POST give "GET,
      // POST".
      for (const auto& a : m.allow) allow += (allow.empty() ? "" : ", ") + a;
      net::Response r = net::make_response(405, "", "");
      r.headers.add("allow", allow);
      co_return r;
    }
    // A named argument: g++ 12 destroys a braced temporary argument of a
    // coroutine call twice.
    ingress::RouteRequest routed{std::move(request), std::move(m.captures)};
    co_return co_await (*m.handler)(std::move(routed));
  };
  return service;
}

}  // namespace zelm::admin
