#include "hub/ingress/routes.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.h"
#include "hub/compression/layer.h"
#include "hub/ingress/extract.h"
#include "hub/ingress/infer_routes.h"
#include "hub/ingress/landing.h"
#include "hub/ingress/local_admin.h"
#include "hub/ingress/model_list.h"
#include "hub/ingress/outcome.h"
#include "hub/ingress/pages.h"
#include "hub/ingress/plugin_route.h"
#include "hub/ingress/routing_manifest.h"
#include "hub/ingress/scan_route.h"
#include "hub/ingress/stream_route.h"
#include "hub/ingress/unconfigured.h"
#include "hub/ingress/vault_status.h"
#include "hub/observability/install_beacon.h"
#include "hub/observability/install_tracker.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "zelm_hub::ingress";

struct Row {
  std::string_view methods;  // space separated
  std::string_view path;
  Handler handler;
  std::optional<std::uint64_t> limit = std::nullopt;
  std::optional<bool> reads_body = std::nullopt;  // unset: by method (Router::add)
};

// The placeholder of a handler that reads its body: the body's refusal
// (over the limit, unreadable) first, as the real handler will give it.
asio::awaitable<net::Response> not_implemented_after_body(RouteRequest routed) {
  auto body = take_body(routed.request);
  if (!body) co_return std::move(body.error());
  co_return not_implemented_response();
}

// The built-in table, in registration order. A handler of a subsystem that
// this build does not contain yet is left empty (`ni`): bind_row gives it
// the placeholder that fits its method. GET /v1/models is the proxied list
// when `models_from_proxy` is set; otherwise the catalog's list is supplied.
std::vector<Row> builtin_rows(const state::HubState& state, bool models_from_proxy) {
  const Handler ni{};
  Handler infer = infer_handler(state);
  const config::Config* c = state.config.get();
  // Features that are off or unconfigured answer as their settings say,
  // without reading the body.
  const bool local_admin = c != nullptr && c->local_admin.enabled;
  const bool models = c != nullptr && c->paths.models_dir.has_value();
  const Handler login = local_admin_off;  // local sign-in off
  const Handler model = models ? ni : Handler(models_dir_unset);
  const std::optional<bool> login_body = local_admin ? std::nullopt : std::optional<bool>(false);
  const std::optional<bool> model_body = models ? std::nullopt : std::optional<bool>(false);
  return {
      {"GET", "/", landing_page(state)},
      {"GET", "/llms.txt", routing_manifest(state)},
      {"GET", "/arch.jpg", arch_image(state.blocking)},
      {"GET", "/logs", ni},
      {"GET", "/vault/status", vault_status_handler(state)},
      {"GET", "/healthz", healthz},
      {"GET", "/version", version_info},
      {"GET", "/v1/services", ni},
      {"GET", "/v1/models", models_from_proxy ? model_list_handler(state) : ni},
      {"GET POST", "/v1/agents", ni},
      {"GET PUT DELETE", "/v1/agents/{agent_id}", ni},
      {"PUT GET DELETE", "/v1/agents/{agent_id}/bundle", ni, kBundleBodyLimit},
      {"GET POST", "/v1/knowledge_bases", ni},
      {"GET PUT DELETE", "/v1/knowledge_bases/{kb_id}", ni},
      {"GET", "/v1/tools", ni},
      {"POST", "/v1/infer/{connector}", infer},
      {"POST", "/v1/infer/{connector}/{model}", infer},
      {"POST", "/v1/agent/{agent_id}", ni},
      {"GET", "/v1/stream/{connector}", stream_connector_handler(state)},
      {"GET", "/v1/agent/{agent_id}/stream", ni},
      {"POST", "/v1/search", ni},
      {"GET", "/v1/search/providers", ni},
      {"POST", "/mcp", ni},
      {"GET", "/admin/audit-count", ni},
      {"GET", "/admin/status", ni},
      {"GET", "/admin/login", local_admin ? admin_login_page(state) : login, std::nullopt, login_body},
      {"POST", "/admin/login", local_admin ? local_login(state) : login, std::nullopt, login_body},
      {"POST", "/admin/password", local_admin ? local_password_change(state) : login, std::nullopt, login_body},
      {"POST", "/admin/logout", local_admin ? local_logout(state) : login, std::nullopt, login_body},
      {"GET", "/admin/", admin_redirect_page},
      {"GET", "/admin/console", console_page},
      {"GET", "/admin/traces", ni},
      {"GET", "/admin/traces/{request_id}", ni},
      {"GET", "/admin/usage", ni},
      {"GET", "/admin/usage/rollup", ni},
      {"GET", "/admin/billing/summary", ni},
      {"GET", "/admin/hosts", ni},
      {"GET", "/admin/installs", ni},
      {"GET", "/admin/installs/summary", ni},
      {"GET", "/admin/installs/{install_id}", ni},
      {"POST", "/v1/installs/seen", ni, kInstallsSeenBodyLimit},
      {"GET", "/admin/alb-metrics", ni},
      {"GET", "/admin/alb-logs", ni},
      {"GET", "/admin/metrics", ni},
      {"GET POST", "/admin/models", model, std::nullopt, model_body},
      {"POST", "/admin/models/install", model, std::nullopt, model_body},
      {"GET POST", "/admin/models/jobs", model, std::nullopt, model_body},
      {"GET DELETE", "/admin/models/jobs/{id}", model, std::nullopt, model_body},
      {"DELETE", "/admin/models/{backend}/{name}", model, std::nullopt, model_body},
      {"GET", "/admin/telemetry", model, std::nullopt, model_body},
      {"POST", "/admin/backends/{id}/restart", model, std::nullopt, model_body},
      {"GET", "/admin/segments", ni},
      {"GET POST", "/admin/keys", ni},
      {"DELETE", "/admin/keys/{id}", ni},
      {"GET POST", "/admin/qos", ni},
      {"GET", "/admin/principals", ni},
      {"POST", "/admin/principals/{id}/status", ni},
      {"POST", "/admin/principals/{id}/referral", ni},
      {"GET", "/admin/connectors", ni},
      {"POST", "/admin/connectors/reload", ni},
      // registry group, then secrets group
      {"GET POST", "/admin/registry/backends", ni},
      {"PUT DELETE", "/admin/registry/backends/{id}", ni},
      {"POST", "/admin/registry/backends/{id}/probe", ni},
      {"GET POST", "/admin/registry/connectors", ni},
      {"PUT DELETE", "/admin/registry/connectors/{id}", ni},
      {"GET", "/admin/registry/tiers", ni},
      {"PUT", "/admin/registry/tiers/{tier}/connectors", ni},
      {"GET", "/admin/registry/snapshot", ni},
      {"GET POST", "/admin/registry/secrets", ni},
      {"PUT DELETE", "/admin/registry/secrets/{scheme}/{name}", ni},
      {"POST GET", "/v1/scan", scan_handler(state), std::nullopt, true},
  };
}

// The supplied handler for `method` on `path`, marked as used; or none.
const SuppliedRoute* supplied_for(const SuppliedRoutes& supplied, std::vector<bool>& used, std::string_view method,
                                  std::string_view path) {
  for (std::size_t i = 0; i < supplied.size(); ++i) {
    if (supplied[i].method == method && supplied[i].path == path) {
      used[i] = true;
      return &supplied[i];
    }
  }
  return nullptr;
}

// The install context of a request from its headers (install_beacon.h),
// read in one pass over the fields; as with Headers::get, the first field
// of each name counts. The four names differ in length (the switch would
// not compile otherwise), so a field is compared with at most one of them.
installs::InstallContext begin_install(const net::Request& request) {
  constexpr std::string_view kUserAgent = "user-agent";
  installs::BeaconHeaders seen{.path = request.path};
  auto take = [](std::optional<std::string_view>& slot, const net::Header& field, std::string_view name) {
    if (!slot && net::iequals(field.name, name)) slot = field.value;
  };
  for (const net::Header& field : request.headers.fields()) {
    switch (field.name.size()) {
      case installs::kInstallHeader.size(): take(seen.install, field, installs::kInstallHeader); break;
      case installs::kBuildHeader.size(): take(seen.build, field, installs::kBuildHeader); break;
      case installs::kPlatformHeader.size(): take(seen.platform, field, installs::kPlatformHeader); break;
      case kUserAgent.size(): take(seen.user_agent, field, kUserAgent); break;
      default: break;
    }
  }
  return installs::read_install_context(seen);
}

Result<void> bind_row(Router& router, const Row& row, const SuppliedRoutes& supplied, std::vector<bool>& used) {
  std::string_view rest = row.methods;
  while (!rest.empty()) {
    std::size_t sp = rest.find(' ');
    std::string_view method = rest.substr(0, sp);
    const SuppliedRoute* given = supplied_for(supplied, used, method, row.path);
    Handler handler = given != nullptr ? given->handler : row.handler;
    std::optional<std::uint64_t> limit = given != nullptr && given->body_limit ? given->body_limit : row.limit;
    if (!handler) handler = Router::reads_body_by_default(method) ? Handler(not_implemented_after_body) : not_implemented;
    PlanFor plan = given != nullptr ? given->plan : PlanFor{};
    if (auto r = router.add(method, row.path, std::move(handler), limit, row.reads_body, std::move(plan)); !r) return r;
    rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
  }
  return {};
}

// True when a segment of `path` is "." or "..", as written or
// percent-encoded: a client or proxy that normalises the path would
// route it elsewhere than the table does.
bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    std::string folded;
    for (std::size_t i = 0; i < seg.size(); ++i) {
      if (seg[i] == '%' && i + 2 < seg.size() && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
        folded += '.';
        i += 2;
      } else {
        folded += seg[i];
      }
    }
    if (folded == "." || folded == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace

Result<void> bind_plugin_routes(Router& router, const std::vector<state::PluginRoute>& routes,
                                const std::function<Handler(const std::string& plugin)>& handler_for) {
  for (const auto& route : routes) {
    if (!net::iequals(route.method, "POST")) {
      log::warn(kTarget, kPluginMethodUnsupported,
                {{"plugin", route.plugin}, {"method", route.method}, {"path", route.path}});
      continue;
    }
    if (has_dot_segment(route.path)) {
      return fail(fmt::format("plugin {} route POST {} has a dot segment", route.plugin, route.path));
    }
    // A literal beats a capture when both match: a plug-in's
    // "/v1/infer/conn" would take that connector's calls from the built-in
    // route, so any overlap with a bound POST is refused, not only the
    // same pattern.
    if (auto shadowed = router.overlapping("POST", route.path)) {
      return fail(fmt::format("plugin {} route POST {} shadows POST {}", route.plugin, route.path, *shadowed));
    }
    log::info(kTarget, kPluginRouteRegistered, {{"plugin", route.plugin}, {"path", route.path}});
    if (auto r = router.add("POST", route.path, handler_for(route.plugin)); !r) return r;
  }
  return {};
}

Result<std::shared_ptr<const Router>> build_route_table(const state::HubState& state,
                                                        const std::optional<ProvisionGuard>& guard,
                                                        bool models_from_proxy, const SuppliedRoutes& supplied) {
  auto router = std::make_shared<Router>();
  std::vector<bool> used(supplied.size(), false);
  for (const Row& row : builtin_rows(state, models_from_proxy)) {
    if (auto r = bind_row(*router, row, supplied, used); !r) return std::unexpected(std::move(r.error()));
  }
  for (std::size_t i = 0; i < supplied.size(); ++i) {
    if (used[i]) continue;
    if (auto r = router->add(supplied[i].method, supplied[i].path, supplied[i].handler, supplied[i].body_limit,
                             std::nullopt, supplied[i].plan);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (guard) {
    if (auto r = router->add("GET", kProvisionRoute, provision_token(*guard, state.blocking)); !r) {
      return std::unexpected(std::move(r.error()));
    }
    log::info(kTarget, kProvisionRegistered);
  }
  auto plugin_handler = [&state](const std::string& plugin) { return plugin_route_handler(state, plugin); };
  if (state.plugin_routes) {
    if (auto r = bind_plugin_routes(*router, *state.plugin_routes, plugin_handler); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (state.config && !state.config->proxies.empty()) {
    router->set_fallback(passthrough_fallback(state), /*reads_body=*/true);
  } else {
    router->set_fallback(not_implemented);
  }
  return std::shared_ptr<const Router>(std::move(router));
}

Result<net::Service> build_public_router(state::HubState state, std::uint64_t body_limit,
                                         std::optional<ProvisionGuard> guard, bool models_from_proxy,
                                         std::optional<std::string> models_dir, const SuppliedRoutes& supplied) {
  (void)models_dir;  // model jobs and the performance refresher come with their subsystems
  auto table = build_route_table(state, guard, models_from_proxy, supplied);
  if (!table) return std::unexpected(std::move(table.error()));
  std::shared_ptr<const Router> router = std::move(*table);

  // The route and its body plan are settled from the head: a body that the
  // route's handler never reads is discarded by the listener unread.
  auto plan_of = [router, body_limit](const net::Request& head) {
    Router::Match m = router->match(head.method, head.path, false);
    net::BodyPlan plan{.limit = m.body_limit.value_or(body_limit), .read = m.handler != nullptr && m.reads_body};
    if (m.plan == nullptr) return plan;
    Router::Match full = router->match(head.method, head.path);
    return (*m.plan)(head, full.captures, std::move(plan));
  };
  // Innermost: route dispatch. The body limit and the body's read errors
  // reach only handlers that read the body (extract.h); the limit holds for
  // the body as the handler gets it, after any transport decoding.
  //
  // Around each handler, the install beacon: while the tracker holds a
  // store, the request's install headers become its install context, on
  // this frame, which lives until the handler has answered; authentication
  // stores the principal there, and the report it then gives is recorded.
  std::shared_ptr<installs::BeaconRecorder> beacon;
  if (state.installs) beacon = std::make_shared<installs::BeaconRecorder>(state.installs, state.blocking);
  compression::Next inner = [router, body_limit, plan_of,
                             beacon](net::Request request) -> asio::awaitable<net::Response> {
    Router::Match m = router->match(request.method, request.path);
    if (m.handler == nullptr) {
      std::string allow;
      for (const auto& a : m.allow) allow += (allow.empty() ? "" : ", ") + a;
      net::Response r = net::make_response(405, kTextPlain, std::string(kMethodNotAllowedBody));
      r.headers.add("allow", allow);
      co_return r;
    }
    // A binding with a plan of its own chose its limit from the head; the
    // same plan holds for the decoded body.
    const std::uint64_t limit = m.plan != nullptr ? plan_of(request).limit : m.body_limit.value_or(body_limit);
    if (request.body.size() > limit) {
      request.body_seen = request.body.size();
      request.body.clear();
      request.body_too_large = true;
    }
    // A named argument: g++ 12 destroys a braced temporary argument of a
    // coroutine call twice.
    RouteRequest routed{std::move(request), std::move(m.captures)};
    if (!beacon || !beacon->tracker()->has_store()) co_return co_await (*m.handler)(std::move(routed));
    installs::InstallContext install = begin_install(routed.request);
    routed.install = &install;
    net::Response answer = co_await (*m.handler)(std::move(routed));
    if (std::optional<installs::ActivityReport> report = installs::beacon_report(std::move(install))) {
      beacon->record(std::move(*report));
    }
    co_return answer;
  };

  std::shared_ptr<compression::CompressionStats> compression = state.compression;
  if (!compression) compression = std::make_shared<compression::CompressionStats>(state.metrics);
  net::Service service;
  service.body_plan = plan_of;
  service.handle = [compression, inner = std::move(inner), body_limit, pool = state.blocking](net::Request request)
      -> asio::awaitable<net::Response> {
    // The inflate guard's cap: the global limit, or the route's own (chosen
    // by the listener from the head) when it is larger; a smaller route
    // limit is enforced on the decoded body above.
    std::uint64_t cap = std::max(request.body_limit, body_limit);
    co_return co_await compression::compression_layer(compression, cap, std::move(request), inner, pool);
  };
  return service;
}

}  // namespace zelm::ingress
