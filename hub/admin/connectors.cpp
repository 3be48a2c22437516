/*
 * Lists plug-ins and connectors and reloads the connectors, for two listeners that differ in their
 * gate. The admin listener's handlers authenticate against the Gate they are given, the main
 * listener's against the admin read and write guards; after that, both use the same id listing and
 * the same reload. The shared reload writes its attempt record, hands the work to the blocking
 * pool, and then records success or failure before it answers.
 */
#include "hub/admin/connectors.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "hub/admin/answers.h"
#include "hub/admin/cache.h"
#include "hub/ingress/admin_guard.h"
#include "hub/ingress/outcome.h"
#include "hub/plugins/plugins.h"
#include "hub/plugins/supervisor.h"

namespace zelm::admin {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kReloadAction = "admin.connectors.reload";
constexpr std::string_view kReloadAuditFailed = "audit-first failed; refusing reload";
constexpr std::string_view kReloadFailed = "connector reload failed";

// Gives [] when the state has no connectors, so the callers need no check of their own.
std::string connector_ids_json(const state::HubState& state) {
  json::Array ids;
  if (state.connectors) {
    for (auto& id : state.connectors->list_connector_ids()) ids.emplace_back(std::move(id));
  }
  return json::to_string(json::Value(std::move(ids)));
}

}  // namespace

// Both parameters are references used after suspension points, so the caller must keep them alive
// until the result arrives. The two callers here do so by awaiting at once, with the objects in
// their own coroutine frames.
asio::awaitable<net::Response> reload_connectors(const state::HubState& state,
                                                 const auth::AuthenticatedPrincipal& actor) {
  const std::string dir = state.connectors_dir;
  if (auto recorded = co_await attempt(state, actor, kReloadAction, "dir=" + dir); !recorded) {
    log::error(kLogTarget, kReloadAuditFailed, {{"error", recorded.error().one_line()}});
    co_return text_response(500, std::string(kReloadRefused));
  }
  // Zero is a successful value, so a state without connectors falls through to the success record
  // with loaded=0.
  Result<std::size_t> loaded = std::size_t{0};
  if (state.connectors) {
    // The lambda captures copies of the connectors pointer and the directory, so the work on the
    // other thread does not reach into this frame.
    auto job = [supervisor = state.connectors, dir] { return supervisor->reload(dir); };
    loaded = co_await on_blocking_pool(state, std::move(job));
  }
  if (!loaded) {
    log::error(kLogTarget, kReloadFailed, {{"error", loaded.error().one_line()}});
    // The audit detail takes message(), while the log and the answer take one_line().
    co_await failed(state, actor, kReloadAction, "error=" + loaded.error().message());
    co_return text_response(500, fmt::format("reload failed: {}\n", loaded.error().one_line()));
  }
  co_await succeeded(state, actor, kReloadAction, fmt::format("loaded={}", *loaded));
  json::Object o;
  o.emplace_back("loaded", static_cast<std::uint64_t>(*loaded));
  co_return json_response(json::Value(std::move(o)));
}

asio::awaitable<net::Response> list_plugins_handler(state::HubState state, ingress::RouteRequest routed, Gate gate) {
  auto admitted = co_await authenticate(state, routed.request, gate.label, gate.grant);
  if (!admitted) co_return std::move(admitted.error());
  json::Array rows;
  if (state.plugins) {
    for (const auto& [id, plugin] : state.plugins->plugins) {  // a sorted map
      json::Object row;
      row.emplace_back("id", id);
      row.emplace_back("version", plugin.manifest.version);
      row.emplace_back("author", plugin.manifest.author);
      row.emplace_back("route_count", static_cast<std::uint64_t>(plugin.manifest.routes.size()));
      // Counts the connectors the manifest depends on, not the ones that are loaded.
      row.emplace_back("dependency_count", static_cast<std::uint64_t>(plugin.manifest.dependencies.connectors.size()));
      rows.emplace_back(std::move(row));
    }
  }
  co_return json_response(json::Value(std::move(rows)));
}

asio::awaitable<net::Response> list_connectors_handler(state::HubState state, ingress::RouteRequest routed,
                                                       Gate gate) {
  auto admitted = co_await authenticate(state, routed.request, gate.label, gate.grant);
  if (!admitted) co_return std::move(admitted.error());
  co_return json_response(connector_ids_json(state));
}

asio::awaitable<net::Response> reload_connectors_handler(state::HubState state, ingress::RouteRequest routed,
                                                         Gate gate) {
  auto actor = co_await authenticate_principal(state, routed.request, gate.label, gate.grant);
  if (!actor) co_return std::move(actor.error());
  co_return co_await reload_connectors(state, *actor);
}

namespace {

asio::awaitable<net::Response> main_list(state::HubState state, ingress::RouteRequest routed) {
  auto allowed = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!allowed) co_return std::move(allowed.error());
  co_return net::make_response(200, ingress::kApplicationJson, connector_ids_json(state));
}

asio::awaitable<net::Response> main_reload(state::HubState state, ingress::RouteRequest routed) {
  auto actor = co_await ingress::require_admin_write(state, routed.request, routed.install);
  if (!actor) co_return std::move(actor.error());
  co_return co_await reload_connectors(state, *actor);
}

}  // namespace

// The lambda is not a coroutine itself: it passes a copy of its state into main_list, whose
// by-value parameters live in the coroutine frame. A request in progress therefore does not depend
// on the handler object staying alive.
ingress::Handler main_list_connectors(state::HubState state) {
  return [state = std::move(state)](ingress::RouteRequest routed) { return main_list(state, std::move(routed)); };
}
ingress::Handler main_reload_connectors(state::HubState state) {
  return [state = std::move(state)](ingress::RouteRequest routed) { return main_reload(state, std::move(routed)); };
}

}  // namespace zelm::admin
