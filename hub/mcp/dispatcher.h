// hub/mcp/dispatcher.h: running one MCP tool call.
//
// call_tool resolves the name (zelm_scan, zelm_image, zelm_search, the
// knowledge-base and agent tools, an upstream tool "<id>.<tool>" of an
// enabled upstream, the admin tools;
// anything else is "no tool named '<name>'"), checks the caller's grants
// again, validates the arguments and runs the tool. The outcome is one text
// or a ToolCallError, which the endpoint turns into the JSON-RPC answer.
//
//   zelm_scan     the vault's rule tier over `text`; nothing is masked,
//                 forwarded or audited: {"matches":[{"end","rule","start"}],
//                 "verdict":"matched"|"clean"}
//   zelm_search   grant "search"; the search step of the web-search API
//   zelm_image    grant "stability-image"; the body {prompt, model?,
//                 aspect_ratio?, output_format?} through the pipeline to the
//                 connector "stability-image" with the caller's credential
//   kb_search_<f> the first knowledge base whose id has the fragment f
//                 (catalogue.h), a grant for its backend, string `query`,
//                 `max_results` (a non-negative integer, else 5); the body
//                 through the pipeline to the connector named by the
//                 backend ("pgvector" and "sqlite-vec" have none yet)
//   agent_<f>     the first agent with expose_mcp whose id has the
//                 fragment f, string `input`; one run without a session,
//                 the answer document as the text
//   <id>.<tool>   the upstream's ACL entry, its URL within the egress
//                 allow-list, one Dispatch audit event
//                 "mcp.upstream <id>.<tool>", then the forwarded call
//   admin tools   admin_tools.h
//
// Threads: any io thread; no lock is held across a wait.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "hub/auth/principal.h"
#include "hub/state/hub_state.h"

namespace zelm::mcp {

enum class ToolErrorKind : std::uint8_t { Forbidden, NotFound, InvalidParams, Internal, ToolFailed };

struct ToolCallError {
  ToolErrorKind kind = ToolErrorKind::Internal;
  std::string message;
};

using ToolResult = std::expected<std::string, ToolCallError>;

[[nodiscard]] inline std::unexpected<ToolCallError> tool_error(ToolErrorKind kind, std::string message) {
  return std::unexpected(ToolCallError{kind, std::move(message)});
}

// "principal lacks '<entry>' ACL" unless the caller holds `entry`.
[[nodiscard]] std::optional<ToolCallError> require_grant(const state::HubState& state,
                                                         const auth::AuthenticatedPrincipal& caller,
                                                         std::string_view entry);

// A value that is not an object reads as an object without members.
[[nodiscard]] const json::Value* argument(const json::Value& arguments, std::string_view name);

// REQUIRES: `state` outlives the call.
[[nodiscard]] boost::asio::awaitable<ToolResult> call_tool(const state::HubState& state,
                                                           const auth::AuthenticatedPrincipal& caller,
                                                           std::optional<std::string> credential, std::string name,
                                                           json::Value arguments);

// The body through the pipeline to `connector` with `credential`: the
// answer's body as text (invalid UTF-8 replaced), whatever its status.
[[nodiscard]] boost::asio::awaitable<ToolResult> call_connector_tool(const state::HubState& state,
                                                                     std::string connector, std::string body,
                                                                     std::optional<std::string> credential);

}  // namespace zelm::mcp
