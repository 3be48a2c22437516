#include "hub/mcp/endpoint.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/build_info/build_info.h"
#include "hub/agents/catalog.h"
#include "hub/guards/calls_in_flight.h"
#include "hub/guards/policy_state.h"
#include "hub/guards/qos_limiter.h"
#include "hub/ingress/caller.h"
#include "hub/ingress/outcome.h"
#include "hub/mcp/catalogue.h"
#include "hub/mcp/dispatcher.h"
#include "hub/mcp/rpc.h"
#include "hub/mcp/upstreams.h"

namespace zelm::mcp {
namespace {

namespace asio = boost::asio;

constexpr std::array<std::string_view, 3> kVersions{"2026-07-28", "2025-11-25", "2025-06-18"};
constexpr std::string_view kInstructions =
    "zelm is an MCP server in front of the hub's own tools and those of its upstream MCP servers. The tools listed "
    "are filtered by your ACL. Every call passes the hub's personal-data vault, audit chain and QoS pipeline.";

net::Response answer(unsigned status, std::string body) {
  return net::make_response(status, ingress::kApplicationJson, std::move(body));
}

const json::Value kNull;

// The QoS entry POST /mcp is counted under.
constexpr std::string_view kQosKey = "mcp";

std::string initialize_result(const json::Value& params) {
  std::string_view version = kNewestVersion;
  if (const json::Value* asked = params.is_object() ? params.find("protocolVersion") : nullptr; asked && asked->is_string()) {
    for (std::string_view v : kVersions) {
      if (asked->as_string() == v) version = v;
    }
  }
  json::Object tools;
  tools.emplace_back("listChanged", false);
  json::Object capabilities;
  capabilities.emplace_back("tools", json::Value(std::move(tools)));
  json::Object info;
  info.emplace_back("name", "zelm");
  info.emplace_back("version", build_info::git_sha());
  json::Object result;
  result.emplace_back("capabilities", json::Value(std::move(capabilities)));
  result.emplace_back("instructions", kInstructions);
  result.emplace_back("protocolVersion", version);
  result.emplace_back("serverInfo", json::Value(std::move(info)));
  return json::to_string(json::Value(std::move(result)), json::WriteOptions{.sort_keys = true});
}

// The size answer of a body above the base limit whose target allows less
// (the base limit unless it calls an enabled upstream with its own limit).
std::optional<std::string> over_allowance(const std::string& body, const std::vector<config::McpUpstreamCfg>& upstreams,
                                          std::uint64_t base) {
  auto value = json::parse(body);
  if (!value) return body_too_large_error(kNull, body.size(), base);
  const json::Value* id = value->is_object() ? value->find("id") : nullptr;
  std::uint64_t allowed = base;
  const json::Value* params = value->is_object() ? value->find("params") : nullptr;
  const json::Value* name = params != nullptr && params->is_object() ? params->find("name") : nullptr;
  if (name != nullptr && name->is_string()) {
    std::string_view text = name->as_string();
    if (std::size_t dot = text.find('.'); dot != std::string_view::npos) {
      const config::McpUpstreamCfg* upstream = find_upstream(upstreams, text.substr(0, dot));
      if (upstream != nullptr && upstream->max_body_bytes) allowed = *upstream->max_body_bytes;
    }
  }
  if (body.size() <= allowed) return std::nullopt;
  return body_too_large_error(id != nullptr ? *id : kNull, body.size(), allowed);
}

std::string call_answer(const json::Value& id, const ToolResult& result) {
  if (result) return result_response(id, tool_result(*result, false));
  const ToolCallError& e = result.error();
  switch (e.kind) {
    case ToolErrorKind::ToolFailed: return result_response(id, tool_result(e.message, true));
    case ToolErrorKind::Forbidden: return error_response(id, kForbidden, e.message);
    case ToolErrorKind::NotFound: return error_response(id, kMethodNotFound, e.message);
    case ToolErrorKind::InvalidParams: return error_response(id, kInvalidParams, e.message);
    case ToolErrorKind::Internal: break;
  }
  return error_response(id, kInternalError, e.message);
}

asio::awaitable<net::Response> post_mcp(state::HubState state, std::uint64_t base, ingress::RouteRequest routed) {
  net::Request& request = routed.request;
  std::optional<std::string> credential = bearer_token(request.headers);
  auto caller = co_await ingress::authenticate_caller(state, credential, std::nullopt, routed.install);
  if (!caller) co_return answer(401, error_response(kNull, kUnauthorized, kUnauthorizedMessage));
  if (request.body_error) co_return answer(400, error_response(kNull, kParseError, std::string(kBodyErrorPrefix) + *request.body_error));
  if (request.body_refusal) co_return *request.body_refusal;
  auto upstreams = state.mcp_upstreams ? state.mcp_upstreams->load() : nullptr;
  static const std::vector<config::McpUpstreamCfg> kNone;
  const std::vector<config::McpUpstreamCfg>& list = upstreams ? *upstreams : kNone;
  const std::uint64_t limit = request_limit(list, base);
  if (request.body_too_large) {
    // The listener's count; a body over the limit is always more than it.
    std::uint64_t seen = std::max(request.body_seen, limit + 1);
    co_return answer(200, body_too_large_error(kNull, seen, limit));
  }
  if (request.body.size() > base) {
    if (auto refused = over_allowance(request.body, list, base)) co_return answer(200, std::move(*refused));
  }
  auto rpc = parse_request(request.body);
  if (!rpc) co_return answer(400, error_response(kNull, kParseError, std::string(kParseErrorPrefix) + rpc.error()));
  const json::Value& id = rpc->id;
  if (rpc->method == "ping") co_return answer(200, result_response(id, "{}"));
  if (rpc->method == "initialize") co_return answer(200, result_response(id, initialize_result(rpc->params)));
  std::optional<guards::CallsInFlight::Slot> slot;  // held until the answer
  if (rpc->method == "tools/list" || rpc->method == "tools/call") {
    // A tool list or call costs the caller a token of its QoS bucket and
    // holds one of its calls in flight while it runs, as a model call does:
    // a list fans out to every upstream, a call reaches one.
    std::optional<pipeline::RetryAfter> throttled;
    if (state.qos && state.qos->admit(caller->principal, caller->groups, kQosKey) == guards::Admission::Throttled) {
      auto wait = std::max(state.qos->retry_after(caller->principal, kQosKey), std::chrono::nanoseconds::zero());
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
      throttled = pipeline::RetryAfter{static_cast<std::uint64_t>(seconds.count()),
                                       static_cast<std::uint32_t>((wait - seconds).count())};
    }
    if (!throttled && state.calls_in_flight) {
      slot = state.calls_in_flight->try_enter(caller->principal);
      if (!slot) throttled = pipeline::RetryAfter{1, 0};
    }
    if (throttled) {
      if (state.metrics) state.metrics->rate_limit_throttles.inc();
      net::Response r = answer(429, error_response(id, kRateLimited, kRateLimitedMessage));
      r.headers.add(std::string(ingress::kRetryAfterHeader), std::to_string(ingress::retry_after_seconds(*throttled)));
      co_return r;
    }
  }
  Holds holds = [&state, &caller](std::string_view entry) {
    return state.policy && guards::acl_allows(*state.policy, caller->principal, caller->groups, entry);
  };
  if (rpc->method == "tools/list") {
    std::shared_ptr<const agents::KbView> kbs = state.knowledge_bases ? state.knowledge_bases->view() : nullptr;
    std::shared_ptr<const agents::AgentsView> exposed = state.agents ? state.agents->view() : nullptr;
    CatalogViews views;
    if (kbs) views.knowledge_bases = *kbs;
    if (exposed) views.agents = *exposed;
    std::vector<McpTool> tools = tool_catalog(holds, views);
    if (state.proxy_registry && state.egress) {
      std::shared_ptr<const pipeline::proxy::ProxyRegistry> registry = state.proxy_registry->load();
      std::vector<McpTool> federated = co_await list_upstream_tools(registry->http, *state.egress, list, holds);
      for (McpTool& tool : federated) tools.push_back(std::move(tool));
    }
    co_return answer(200, result_response(id, "{\"tools\":" + tools_json(tools) + "}"));
  }
  if (rpc->method == "tools/call") {
    const json::Value* name = rpc->params.is_object() ? rpc->params.find("name") : nullptr;
    if (name == nullptr || !name->is_string()) co_return answer(200, error_response(id, kInvalidParams, kMissingName));
    const json::Value* arguments = rpc->params.find("arguments");
    json::Value args = arguments != nullptr ? *arguments : json::Value::object();
    ToolResult result = co_await call_tool(state, *caller, std::move(credential), name->as_string(), std::move(args));
    co_return answer(200, call_answer(id, result));
  }
  co_return answer(200, error_response(id, kMethodNotFound, "method '" + rpc->method + "' is not implemented"));
}

}  // namespace

std::optional<std::string> bearer_token(const net::Headers& headers) {
  auto value = headers.get("authorization");
  if (!value || !net::is_visible_text(*value) || value->size() < 7) return std::nullopt;
  if (!net::iequals(value->substr(0, 7), "bearer ")) return std::nullopt;
  return std::string(value->substr(7));
}

ingress::PlanFor mcp_body_plan(state::HubState state, std::uint64_t base_limit) {
  return [upstreams = state.mcp_upstreams, base_limit](const net::Request& head, const auto&, net::BodyPlan plan) {
    plan.limit = base_limit;
    // An empty token cannot authenticate: such a caller gets the 401.
    if (auto token = bearer_token(head.headers); !token || token->empty()) return plan;
    if (upstreams) plan.limit = request_limit(*upstreams->load(), base_limit);
    plan.count_to = kCountedBodyBytes;
    return plan;
  };
}

ingress::Handler mcp_handler(state::HubState state, std::uint64_t base_limit) {
  return [state = std::move(state), base_limit](ingress::RouteRequest routed) {
    return post_mcp(state, base_limit, std::move(routed));
  };
}

}  // namespace zelm::mcp
