/*
 * Answers the three public listings: tools, models and services. Each handler owns a copy of the
 * hub state and starts a coroutine that authenticates the caller, builds a list from the manifests
 * that caller is granted, and returns it as JSON. The models listing narrows the manifests further
 * by health and by dispatch failures, then adds proxies and local models. URLs of proxies and
 * health checks pass through one function that strips credentials before they are shown.
 */
#include "hub/mcp/catalog_routes.h"

#include "base/json/json.h"
#include "hub/guards/policy_state.h"
#include "hub/ingress/caller.h"
#include "hub/ingress/outcome.h"
#include "hub/ingress/request_info.h"
#include "hub/search/provider.h"
#include "hub/upstream/routing_tables.h"

namespace zelm::mcp {
namespace {

namespace asio = boost::asio;

// Sorting at write time makes the output independent of the order in which members are added. The
// tools listing does not use it, since it joins ready-made manifest texts.
constexpr json::WriteOptions kSorted{.sort_keys = true};

using Caller = std::expected<auth::AuthenticatedPrincipal, ingress::CallerRefusal>;

// Without a policy nothing is held, so the listings shrink to what needs no grant.
bool holds(const state::HubState& state, const auth::AuthenticatedPrincipal& who, std::string_view entry) {
  return state.policy && guards::acl_allows(*state.policy, who.principal, who.groups, entry);
}

// Only a ban is told apart, with 403; every other refusal gives the same 401 answer, whatever its
// reason.
net::Response refused(ingress::CallerRefusal why) {
  if (why == ingress::CallerRefusal::Banned) {
    return net::make_response(403, ingress::kTextPlain, std::string(ingress::kForbiddenBody));
  }
  return net::make_response(401, ingress::kTextPlain, std::string(ingress::kUnauthorizedBody));
}

// The common filter behind all three listings. The loop edits records and moves them out, so it
// needs the view to hand over a list of its own on every call.
std::vector<config::ConnectorManifest> visible_manifests(const state::HubState& state,
                                                         const auth::AuthenticatedPrincipal& who) {
  std::vector<config::ConnectorManifest> out;
  // The view is an optional callback; when it is not set the caller simply sees no manifests.
  if (!state.views.connector_manifest_records) return out;
  for (auto& m : state.views.connector_manifest_records()) {
    // The connector id itself is the ACL entry.
    if (!holds(state, who, m.id)) continue;
    // A check URL may carry a token in its query or user information;
    // callers see where it points, never its credentials.
    if (m.health) m.health->check_url = public_upstream(m.health->check_url);
    out.push_back(std::move(m));
  }
  return out;
}

net::Response json_answer(std::string body) { return net::make_response(200, ingress::kApplicationJson, std::move(body)); }

// Describes a proxy in the form of a model entry. A proxy has no manifest to copy from, so the
// capabilities and the healthy flag are constants here and no health record is consulted. A route
// with id p is shown as "p (passthrough)".
json::Value proxy_entry(const pipeline::PassthroughRoute& route) {
  json::Object capabilities;
  capabilities.emplace_back("input", "text");
  capabilities.emplace_back("modalities", json::Value::array());
  capabilities.emplace_back("output", "text");
  capabilities.emplace_back("streaming_response", false);
  json::Object o;
  o.emplace_back("aliases", json::Value::array());
  o.emplace_back("capabilities", json::Value(std::move(capabilities)));
  o.emplace_back("display_name", route.id + " (passthrough)");
  o.emplace_back("healthy", true);
  o.emplace_back("id", route.id);
  o.emplace_back("mode", "proxy");
  o.emplace_back("model", route.id);
  o.emplace_back("passthrough", true);
  o.emplace_back("prefix", route.prefix);
  o.emplace_back("provider", "passthrough");
  o.emplace_back("upstream", public_upstream(route.upstream));
  return json::Value(std::move(o));
}

// State and request are taken by value because the coroutine may suspend during authentication and
// must not depend on the handler object still being there.
asio::awaitable<net::Response> tools_route(state::HubState state, ingress::RouteRequest routed) {
  Caller who = co_await ingress::authenticate_caller(state, ingress::client_token(routed.request.headers), std::nullopt, routed.install);
  if (!who) co_return refused(who.error());
  std::string out = "[";
  for (const auto& m : visible_manifests(state, *who)) {
    // The text starts as "[", so a length above 1 means an entry is already there and a comma is
    // due.
    if (out.size() > 1) out += ',';
    out += config::connector_manifest_json(m);
  }
  out += ']';
  co_return json_answer(std::move(out));
}

asio::awaitable<net::Response> models_route(state::HubState state, ingress::RouteRequest routed) {
  Caller who = co_await ingress::authenticate_caller(state, ingress::client_token(routed.request.headers), std::nullopt, routed.install);
  if (!who) co_return refused(who.error());
  json::Array entries;
  // Loaded once, so the whole list is judged against the same health map.
  auto health = state.connector_health ? state.connector_health->load() : nullptr;
  for (const auto& m : visible_manifests(state, *who)) {
    if (health) {
      // Only a recorded failure hides a connector; one that is missing from the map has not failed
      // a check and stays listed.
      if (auto it = health->find(m.id); it != health->end() && !it->second) continue;
    }
    // A second, separate gate: a connector with a passing health check is still left out while its
    // last dispatch counts as failed.
    if (state.dispatch_failures && state.dispatch_failures->contains(m.id)) continue;
    // The manifest's JSON text is parsed back into a value so that a member can be set on it; a
    // text that does not come back as an object is skipped, not reported.
    auto entry = json::parse(config::connector_manifest_json(m));
    if (!entry || !entry->is_object()) continue;
    // Replaces any value the manifest carried, since the entry has passed both gates by now.
    entry->as_object().insert_or_assign("healthy", true);
    entries.push_back(std::move(*entry));
  }
  // One grant covers both the proxies and the local models; neither is checked entry by entry.
  if (holds(state, *who, "passthrough")) {
    if (state.passthrough) {
      // Every configured proxy on "/v1", also one whose prefix another took.
      for (const auto& route : state.passthrough->by_id) {
        if (route.prefix == "/v1") entries.push_back(proxy_entry(route));
      }
    }
    if (state.views.local_model_entries) {
      for (auto& e : state.views.local_model_entries()) entries.push_back(std::move(e));
    }
  }
  co_return json_answer(json::to_string(json::Value(std::move(entries)), kSorted));
}

json::Value service(std::string_view type, std::string_view endpoint, std::uint64_t count, std::string description) {
  json::Object o;
  o.emplace_back("count", count);
  o.emplace_back("description", std::move(description));
  o.emplace_back("endpoint", endpoint);
  o.emplace_back("type", type);
  return json::Value(std::move(o));
}

asio::awaitable<net::Response> services_route(state::HubState state, ingress::RouteRequest routed) {
  Caller who = co_await ingress::authenticate_caller(state, ingress::client_token(routed.request.headers), std::nullopt, routed.install);
  if (!who) co_return refused(who.error());
  // Counts the granted manifests before the health and dispatch gates and without proxies, so this
  // number can differ from the length of the models listing.
  const std::uint64_t n = visible_manifests(state, *who).size();
  // This count and the next two are hub-wide totals; no grant of the caller narrows them.
  const std::uint64_t agents = state.views.agents ? state.views.agents().size() : 0;
  const std::uint64_t kbs = state.views.knowledge_base_backends ? state.views.knowledge_base_backends().size() : 0;
  const std::uint64_t providers = state.search ? search::provider_rows(*state.search).size() : 0;
  json::Array list;
  // Models, tools, agents and search disappear at a count of 0.
  if (n > 0) {
    list.push_back(service("models", "/v1/models", n, "AI model connectors (LLM, STT, TTS, image)"));
    list.push_back(service("tools", "/v1/tools", n, "Tools available for agent dispatch"));
  }
  if (agents > 0) {
    list.push_back(service("agents", "/v1/agents", agents, "Multi-step AI agents (LLM + tool orchestration)"));
  }
  if (providers > 0) {
    list.push_back(service("search", "/v1/search", providers,
                           "Web search with optional LLM synthesis. Backends listed at /v1/search/providers."));
  }
  // Listed even when the count is 0, unlike the services above; the three that follow carry a
  // fixed count of 1.
  list.push_back(service("knowledge_bases", "/v1/knowledge_bases", kbs,
                         "Registered RAG knowledge bases. Query via /v1/infer/bedrock-kb or /v1/agent/kb-search."));
  list.push_back(service("mcp", "/mcp", 1,
                         "Model Context Protocol server (JSON-RPC over Streamable HTTP). tools/list catalog filtered by "
                         "caller's ACL."));
  list.push_back(service("agent_bundles", "/v1/agents/{id}/bundle", 1,
                         "Portable agent recipe + corpus as .bot.tar.gz. Spec: " + std::string(kBundleFormatDocument)));
  list.push_back(service("status", "/admin/status", 1,
                         "Live status: build sha, uptime, audit chain depth, agents + KBs + bundles loaded, vault "
                         "health, presidio reachability."));
  json::Object doc;
  doc.emplace_back("services", json::Value(std::move(list)));
  co_return json_answer(json::to_string(json::Value(std::move(doc)), kSorted));
}

}  // namespace

std::string public_upstream(std::string_view url) {
  // Cut before anything is searched, so a slash or an @ inside the query or fragment cannot be
  // taken for part of the authority.
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  std::size_t scheme = rest.find("://");
  // A URL without a scheme is read as starting with its authority.
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // Bounds the search for @ to the authority, so an @ in the path is left alone: h/a@b comes back
  // unchanged.
  std::size_t end = rest.find('/', start);
  std::string_view authority = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // The last @ is the one that ends the user information, so an unescaped @ inside a password is
  // removed along with the rest.
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(rest);
  return std::string(rest.substr(0, start)) + std::string(authority.substr(at + 1)) +
         std::string(end == std::string_view::npos ? std::string_view{} : rest.substr(end));
}

// The lambda is not mutable, so its captured state is copied into each coroutine and never moved
// out; the handler can serve any number of requests, even at the same time.
ingress::Handler tools_handler(state::HubState state) {
  return [state = std::move(state)](ingress::RouteRequest routed) { return tools_route(state, std::move(routed)); };
}

ingress::Handler models_handler(state::HubState state) {
  return [state = std::move(state)](ingress::RouteRequest routed) { return models_route(state, std::move(routed)); };
}

ingress::Handler services_handler(state::HubState state) {
  return [state = std::move(state)](ingress::RouteRequest routed) { return services_route(state, std::move(routed)); };
}

}  // namespace zelm::mcp
