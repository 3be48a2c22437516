// hub/admin/registry/registry_routes.h: the registry's admin routes on the
// main listener: backends, connectors, tiers and the snapshot view.
//
//   GET    /admin/registry/backends              admin:read
//   POST   /admin/registry/backends              admin:write  201
//   PUT    /admin/registry/backends/{id}         admin:write  If-Match
//   DELETE /admin/registry/backends/{id}[?hard]  admin:write  disable / remove
//   POST   /admin/registry/backends/{id}/probe   admin:write  at most 8 at once
//   GET    /admin/registry/connectors[?catalog]  admin:read
//   POST   /admin/registry/connectors            admin:write  201
//   PUT    /admin/registry/connectors/{id}       admin:write  If-Match
//   DELETE /admin/registry/connectors/{id}[?hard] admin:write
//   GET    /admin/registry/tiers                 admin:read
//   PUT    /admin/registry/tiers/{tier}/connectors admin:write If-Match (0 creates)
//   GET    /admin/registry/snapshot              admin:read
// Path and query are read first (the framework's refusals), then the body
// (413 over 2 MiB), then the guard, If-Match, the body's JSON, the checks
// and the pre-read, all without an audit record; then the change runs
// audit-first (answers.h): the row scan and snapshot pre-check, the store's
// conditional write, the reinstall. The answer carries the installed
// snapshot's summary.
//
// Threads: every handler is a coroutine on any io thread; store calls run
// on the blocking pool; nothing is held across requests but the probe
// limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "hub/ingress/router.h"
#include "hub/state/hub_state.h"
#include "net/runtime/async_semaphore.h"

namespace zelm::registry::admin {

inline constexpr std::size_t kConcurrentProbes = 8;

using Routed = ingress::RouteRequest;
using Answer = boost::asio::awaitable<net::Response>;

[[nodiscard]] Answer list_backends(state::HubState state, Routed routed);
[[nodiscard]] Answer create_backend(state::HubState state, Routed routed);
[[nodiscard]] Answer update_backend(state::HubState state, Routed routed);
[[nodiscard]] Answer remove_backend(state::HubState state, Routed routed);
[[nodiscard]] Answer probe_backend(state::HubState state,
                                   std::shared_ptr<runtime::AsyncSemaphore> probes, Routed routed);
[[nodiscard]] Answer list_connectors(state::HubState state, Routed routed);
[[nodiscard]] Answer create_connector(state::HubState state, Routed routed);
[[nodiscard]] Answer update_connector(state::HubState state, Routed routed);
[[nodiscard]] Answer remove_connector(state::HubState state, Routed routed);
[[nodiscard]] Answer list_tiers(state::HubState state, Routed routed);
[[nodiscard]] Answer put_tier_connectors(state::HubState state, Routed routed);
[[nodiscard]] Answer snapshot_view(state::HubState state, Routed routed);

}  // namespace zelm::registry::admin
