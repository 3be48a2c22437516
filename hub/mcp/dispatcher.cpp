/*
 * Takes one MCP tool call from its name to its result text. call_tool picks a handler by exact
 * name, then by prefix, then by the upstream id before a dot, and last among the admin tools.
 * Handlers check the grant where one applies, validate the arguments, and then ask the vault, the
 * search registry, a remote MCP server, the agent runner or the hub's own pipeline. Image and
 * knowledge-base calls share the pipeline helper, and failures come back as ToolResult errors with
 * a kind and a message.
 */
#include "hub/mcp/dispatcher.h"

#include "base/text/utf8.h"
#include "hub/agents/catalog.h"
#include "hub/runs/runner.h"
#include "hub/audit/async_append.h"
#include "hub/audit/records.h"
#include "hub/guards/policy_state.h"
#include "hub/guards/vault/vault.h"
#include "hub/ingress/ws_infer_session.h"
#include "hub/mcp/admin_tools.h"
#include "hub/mcp/catalogue.h"
#include "hub/mcp/upstreams.h"
#include "hub/pipeline/pipeline.h"
#include "hub/search/provider.h"

namespace zelm::mcp {
namespace {

namespace asio = boost::asio;

// Missing and wrongly typed look the same to the caller: both give null. The pointer leads into
// arguments and is valid only as long as they are.
const json::Value* string_argument(const json::Value& arguments, std::string_view name) {
  const json::Value* v = argument(arguments, name);
  return v != nullptr && v->is_string() ? v : nullptr;
}

// Runs without suspending and without a grant check. The answer names rules and offsets only; the
// matched text itself is not repeated in it.
ToolResult scan(const state::HubState& state, const json::Value& arguments) {
  const json::Value* text = string_argument(arguments, "text");
  if (text == nullptr) return tool_error(ToolErrorKind::InvalidParams, "'text' is required");
  json::Array matches;
  if (state.vault) {
    for (const vault::Match& m : state.vault->matched_rules(text->as_string())) {
      json::Object o;
      o.emplace_back("end", static_cast<std::uint64_t>(m.end));
      o.emplace_back("rule", m.rule);
      o.emplace_back("start", static_cast<std::uint64_t>(m.start));
      matches.emplace_back(std::move(o));
    }
  }
  json::Object doc;
  // Taken before the next statement moves the array away; asking matches afterwards would not give
  // a reliable answer.
  const bool matched = !matches.empty();
  doc.emplace_back("matches", json::Value(std::move(matches)));
  doc.emplace_back("verdict", matched ? "matched" : "clean");
  return json::to_string(json::Value(std::move(doc)));
}

asio::awaitable<ToolResult> web_search(const state::HubState& state, const auth::AuthenticatedPrincipal& caller,
                                       const json::Value& arguments) {
  // Checked ahead of the arguments, so a caller without the grant hears about the grant and not
  // about a missing query.
  if (auto refused = require_grant(state, caller, "search")) co_return std::unexpected(*refused);
  const json::Value* query = string_argument(arguments, "query");
  if (query == nullptr) co_return tool_error(ToolErrorKind::InvalidParams, "'query' is required");
  search::SearchRequest request;
  request.query = query->as_string();
  // Only the exact string "raw" changes the mode; a missing value, another word or a number all
  // mean integrated.
  if (const json::Value* mode = string_argument(arguments, "mode"); mode != nullptr && mode->as_string() == "raw") {
    request.mode = search::SearchMode::Raw;
  } else {
    request.mode = search::SearchMode::Integrated;
  }
  request.max_results = 10;
  // The range is tested before the narrowing cast. Without that test 4294967297 would wrap to 1;
  // with it, such a value, a negative one or a string leaves the default of 10 in place.
  if (const json::Value* n = argument(arguments, "max_results"); n != nullptr && n->is_u64() && *n->as_u64() <= 4294967295u) {
    request.max_results = static_cast<std::uint32_t>(*n->as_u64());
  }
  // Stands in when no registry is configured. It is declared ahead of the reference so that it
  // lives in the coroutine frame until the awaited search has ended.
  search::SearchRegistry empty;
  const search::SearchRegistry& registry = state.search ? *state.search : empty;
  auto got = co_await search::anthropic_web_search(registry, request);
  if (!got) co_return tool_error(ToolErrorKind::Internal, "search backend: " + search::debug_form(got.error()));
  co_return search::serialize_response(*got);
}

// {"aspect_ratio"?, "model"?, "output_format"?, "prompt"}: the optional
// members only when they are strings, nothing else.
std::string image_body(const json::Value& arguments, const std::string& prompt) {
  // Listed in ascending order, and prompt is added after them, so the body's keys ascend without
  // sorting. A name has to be here to be forwarded at all.
  static constexpr std::string_view kCopied[] = {"aspect_ratio", "model", "output_format"};
  json::Object body;
  for (std::string_view key : kCopied) {
    if (const json::Value* v = string_argument(arguments, key)) body.emplace_back(std::string(key), *v);
  }
  body.emplace_back("prompt", prompt);
  return json::to_string(json::Value(std::move(body)));
}

asio::awaitable<ToolResult> image(const state::HubState& state, const auth::AuthenticatedPrincipal& caller,
                                  std::optional<std::string> credential, const json::Value& arguments) {
  if (auto refused = require_grant(state, caller, "stability-image")) co_return std::unexpected(*refused);
  const json::Value* prompt = string_argument(arguments, "prompt");
  if (prompt == nullptr) co_return tool_error(ToolErrorKind::InvalidParams, "'prompt' is required");
  std::string body = image_body(arguments, prompt->as_string());
  // The caller's credential travels with the request into the pipeline.
  co_return co_await call_connector_tool(state, "stability-image", std::move(body), std::move(credential));
}

// The tool text of an upstream's tools/call answer.
ToolResult upstream_answer(std::string_view id, const json::Value& answer) {
  // An error member wins over a result, should an answer carry both.
  if (const json::Value* error = answer.is_object() ? answer.find("error") : nullptr) {
    const json::Value* message = error->is_object() ? error->find("message") : nullptr;
    // A missing or non-string message is replaced by a fixed text, so the caller still learns
    // which upstream failed.
    std::string text = message != nullptr && message->is_string() ? message->as_string() : "upstream error";
    return tool_error(ToolErrorKind::Internal, "upstream '" + std::string(id) + "': " + text);
  }
  // Starts as an empty object, so an answer with neither error nor result ends up as the text {}.
  json::Value result = json::Value::object();
  if (const json::Value* r = answer.is_object() ? answer.find("result") : nullptr) result = *r;
  std::string text;
  bool first = true;
  if (const json::Value* content = result.find("content"); content != nullptr && content->is_array()) {
    // Joins the text items with newlines and passes over items without a text string, such as
    // images: "a", an image, "b" gives two lines, a and b.
    for (const json::Value& item : content->as_array()) {
      const json::Value* t = item.is_object() ? item.find("text") : nullptr;
      if (t == nullptr || !t->is_string()) continue;
      // Tracked by a flag and not by whether text is empty, so an empty first item still gets its
      // separator.
      if (!first) text += '\n';
      text += t->as_string();
      first = false;
    }
  }
  // When the items gave no text, the whole result is returned as JSON, so other content still
  // reaches the caller.
  if (text.empty()) text = json::to_string(result, json::WriteOptions{.sort_keys = true});
  const json::Value* is_error = result.find("isError");
  // Only a literal true marks a failed tool; a missing or non-boolean isError counts as success.
  // The collected text becomes the error message.
  if (is_error != nullptr && is_error->if_bool() == std::optional<bool>(true)) {
    return tool_error(ToolErrorKind::ToolFailed, std::move(text));
  }
  return text;
}

asio::awaitable<ToolResult> upstream_tool(const state::HubState& state, const auth::AuthenticatedPrincipal& caller,
                                          const config::McpUpstreamCfg& upstream, std::string tool,
                                          json::Value arguments) {
  // The ACL entry is the one configured for the upstream or, if there is none, its id.
  if (auto refused = require_grant(state, caller, upstream.acl.value_or(upstream.id))) co_return std::unexpected(*refused);
  auto target = upstream_target(upstream);
  pipeline::egress::EgressState no_hosts;
  const pipeline::egress::EgressState& egress = state.egress ? *state.egress : no_hosts;
  // An upstream without a usable target and one whose host is not allowed give the same error.
  // Both are settled before the audit event and before any traffic.
  if (!target || !pipeline::egress::host_allowed(egress, target->host)) {
    co_return tool_error(ToolErrorKind::Internal, "upstream '" + upstream.id + "' host is not egress-allowed");
  }
  // The append result is dropped, so unlike an admin change this call goes on when auditing fails.
  // The event is written before the exchange and therefore records the attempt, not its outcome.
  if (state.audit) {
    audit::AuditEvent event;
    event.request_id = audit::next_request_id();
    event.kind = audit::EventKind::Dispatch;
    event.fields.principal = caller.principal;
    // The tool name is still whole at this point; it is moved into the request parameters further
    // down.
    event.fields.message = "mcp.upstream " + upstream.id + "." + shown_tool_name(tool);
    (void)co_await audit::async_append(*state.audit, std::move(event));
  }
  if (!state.proxy_registry) co_return tool_error(ToolErrorKind::Internal, "outbound HTTP client not configured");
  json::Object params;
  params.emplace_back("name", std::move(tool));
  params.emplace_back("arguments", std::move(arguments));
  // Holding this pointer keeps the registry and its HTTP client alive during the exchange, even if
  // another registry is stored meanwhile.
  std::shared_ptr<const pipeline::proxy::ProxyRegistry> registry = state.proxy_registry->load();
  auto answer = co_await exchange(registry->http, egress, upstream, *target, "tools/call",
                                  json::Value(std::move(params)));
  if (!answer) {
    // An answer that could not be parsed gets its own wording, so it can be told from a failed
    // transfer.
    std::string prefix = "upstream '" + upstream.id + (answer.error().bad_json ? "' bad JSON: " : "': ");
    co_return tool_error(ToolErrorKind::Internal, prefix + answer.error().text);
  }
  co_return upstream_answer(upstream.id, *answer);
}

// The body a knowledge-base connector receives; none for the reserved
// backends that have no connector yet. Keys in ascending order.
std::optional<std::string> kb_body(const agents::KnowledgeBase& kb, const std::string& query, std::uint64_t max_results) {
  // The empty result is the signal for a reserved backend; kb_search turns it into an error that
  // names the backend.
  if (kb.backend == "pgvector" || kb.backend == "sqlite-vec") return std::nullopt;
  json::Object body;
  // One backend takes its id under a name of its own; the others also get _backend, which sorts
  // before backend_id because the underscore precedes the lowercase letters in ASCII.
  if (kb.backend == "bedrock-kb") {
    body.emplace_back("knowledge_base_id", kb.backend_id);
  } else {
    body.emplace_back("_backend", kb.backend);
    body.emplace_back("backend_id", kb.backend_id);
  }
  body.emplace_back("max_results", max_results);
  body.emplace_back("query", query);
  body.emplace_back("region", kb.region);
  return json::to_string(json::Value(std::move(body)));
}

// kb_search_<fragment>: the first knowledge base of the view with that
// fragment, the caller's grant for its backend, then the search body
// through the pipeline to the connector named by the backend.
asio::awaitable<ToolResult> kb_search(const state::HubState& state, const auth::AuthenticatedPrincipal& caller,
                                      std::optional<std::string> credential, const std::string& name,
                                      const json::Value& arguments) {
  // call_tool has already matched the prefix, so the offset is in range: "kb_search_docs" leaves
  // "docs".
  const std::string_view fragment = std::string_view(name).substr(kKbToolPrefix.size());
  // Holds a copy of the entry, because the view is released at the end of the block below while
  // the entry is still needed.
  std::optional<agents::KnowledgeBase> found;
  if (state.knowledge_bases) {
    std::shared_ptr<const agents::KbView> view = state.knowledge_bases->view();
    for (const agents::KnowledgeBase& kb : *view) {
      // The fragment cannot be turned back into an id, so each id is sanitised and compared, and
      // the first match wins.
      if (sanitize_tool_name(kb.id) == fragment) {
        found = kb;
        break;
      }
    }
  }
  if (!found) co_return tool_error(ToolErrorKind::NotFound, "no KB matching '" + name + "'");
  // The backend is known only once the base is found, so the grant check has to follow the lookup;
  // an unknown name gives NotFound with or without grants.
  if (auto refused = require_grant(state, caller, found->backend)) co_return std::unexpected(*refused);
  const json::Value* query = string_argument(arguments, "query");
  if (query == nullptr) co_return tool_error(ToolErrorKind::InvalidParams, "'query' is required");
  // Stays at 5 unless the argument is an unsigned integer; a value of another type is ignored and
  // not refused.
  std::uint64_t max_results = 5;
  if (const json::Value* n = argument(arguments, "max_results"); n != nullptr && n->is_u64()) max_results = *n->as_u64();
  std::optional<std::string> body = kb_body(*found, query->as_string(), max_results);
  if (!body) {
    co_return tool_error(ToolErrorKind::Internal, "backend '" + found->backend +
                                                      "' is reserved but not yet implemented (cycle 6+); register "
                                                      "against 'bedrock-kb' for now");
  }
  std::string connector = found->backend;
  co_return co_await call_connector_tool(state, std::move(connector), std::move(*body), std::move(credential));
}

// agent_<fragment>: the first exposed agent of the view with that
// fragment, run once on `input` without a session; the answer document is
// the text. The run's own calls meet the connector grants in the pipeline.
asio::awaitable<ToolResult> agent_tool(const state::HubState& state, std::optional<std::string> credential,
                                       const std::string& name, const json::Value& arguments) {
  const std::string_view fragment = std::string_view(name).substr(kAgentToolPrefix.size());
  std::optional<agents::AgentManifest> found;
  if (state.agents) {
    std::shared_ptr<const agents::AgentsView> view = state.agents->view();
    for (const agents::AgentManifest& agent : *view) {
      // The flag is part of the search condition, so an unexposed agent with the same fragment
      // cannot hide an exposed one further on.
      if (agent.expose_mcp && sanitize_tool_name(agent.id) == fragment) {
        found = agent;
        break;
      }
    }
  }
  if (!found) {
    co_return tool_error(ToolErrorKind::NotFound, "no agent matching '" + name + "' (agent must have expose_mcp = true)");
  }
  const json::Value* input = string_argument(arguments, "input");
  if (input == nullptr) co_return tool_error(ToolErrorKind::InvalidParams, "'input' is required");
  // The caller's state outlives this call (call_tool's contract), so the
  // run borrows it.
  std::shared_ptr<const state::HubState> borrowed(std::shared_ptr<const state::HubState>(), &state);
  std::string prompt = input->as_string();
  std::optional<std::string> no_session;
  agents::AgentAnswer answer = co_await agents::run_agent(std::move(borrowed), std::move(*found), std::move(prompt),
                                                          std::move(no_session), std::move(credential));
  // Tool errors arise here only from the lookup and the input check; whatever the run itself came
  // to is told inside this document.
  co_return agents::encode_answer(answer);
}

}  // namespace

// An empty optional means the grant is held, so callers write "if (auto refused = ...)" and return
// its content. Without a policy every entry is refused.
std::optional<ToolCallError> require_grant(const state::HubState& state, const auth::AuthenticatedPrincipal& caller,
                                           std::string_view entry) {
  if (state.policy && guards::acl_allows(*state.policy, caller.principal, caller.groups, entry)) return std::nullopt;
  return ToolCallError{ToolErrorKind::Forbidden, "principal lacks '" + std::string(entry) + "' ACL"};
}

// Arguments that are not an object, such as null or an array, count as having no members. The
// pointer borrows from arguments.
const json::Value* argument(const json::Value& arguments, std::string_view name) {
  return arguments.is_object() ? arguments.find(name) : nullptr;
}

// Sends a ready JSON body through the hub's pipeline to one connector and reduces the answer to
// text. The strings are taken by value and moved on, so nothing the caller passed in them has to
// outlive the call.
asio::awaitable<ToolResult> call_connector_tool(const state::HubState& state, std::string connector, std::string body,
                                                std::optional<std::string> credential) {
  pipeline::PipelineRequest request;
  request.connector = std::move(connector);
  request.body = pipeline::make_bytes(std::move(body));
  request.credential = std::move(credential);
  auto answer = co_await pipeline::handle(state, std::move(request));
  if (!answer) co_return tool_error(ToolErrorKind::Internal, "pipeline: " + ingress::session_error_text(answer.error()));
  // A tool result is a single text, so only a buffered body, the variant's first alternative, can
  // be returned.
  if (pipeline::is_streamed(*answer)) {
    std::get<1>(answer->body).reset();  // dropping the stream ends its transfer
    co_return tool_error(ToolErrorKind::Internal, "streaming responses not supported over MCP yet");
  }
  // The body can be any bytes while the result has to be text, so sequences that are not valid
  // UTF-8 are replaced.
  co_return text::utf8_lossy(std::get<0>(answer->body));
}

// Name, credential and arguments are owned by this frame. The handlers take several of them by
// reference, which is sound because each is awaited before this coroutine returns.
asio::awaitable<ToolResult> call_tool(const state::HubState& state, const auth::AuthenticatedPrincipal& caller,
                                      std::optional<std::string> credential, std::string name, json::Value arguments) {
  if (name == "zelm_scan") co_return scan(state, arguments);
  if (name == "zelm_image") co_return co_await image(state, caller, std::move(credential), arguments);
  if (name == "zelm_search") co_return co_await web_search(state, caller, arguments);
  // Before the upstream tools: an upstream whose id starts with one of
  // these prefixes is never reached through this endpoint.
  if (name.starts_with(kKbToolPrefix)) co_return co_await kb_search(state, caller, std::move(credential), name, arguments);
  // The caller is not passed on: no grant is checked for the agent itself.
  if (name.starts_with(kAgentToolPrefix)) co_return co_await agent_tool(state, std::move(credential), name, arguments);
  // Split at the first dot, so "a.b.c" means tool "b.c" on upstream "a". An id that matches no
  // upstream falls through to the checks below.
  if (std::size_t dot = name.find('.'); dot != std::string::npos && state.mcp_upstreams) {
    // The snapshot stays in scope across the await, which keeps the upstream entry valid if the
    // configured list is replaced during the call.
    auto list = state.mcp_upstreams->load();
    if (const config::McpUpstreamCfg* upstream = find_upstream(*list, std::string_view(name).substr(0, dot))) {
      co_return co_await upstream_tool(state, caller, *upstream, name.substr(dot + 1), std::move(arguments));
    }
  }
  // The admin names contain no dot, so an upstream cannot take them over; this test also meets the
  // precondition of call_admin_tool.
  if (is_admin_tool(name)) co_return co_await call_admin_tool(state, caller, name, arguments);
  co_return tool_error(ToolErrorKind::NotFound, "no tool named '" + name + "'");
}

}  // namespace zelm::mcp
