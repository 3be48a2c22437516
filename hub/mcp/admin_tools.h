// hub/mcp/admin_tools.h: the cache and compression tools of the MCP server.
//
//   zelm_cache_stats        "admin:read"; the cache statistics document
//   zelm_cache_clear        "admin:write"; purge by the string filters
//                           connector, model, principal; {"purged":n}
//   zelm_cache_config       "admin:write"; the whole arguments object as
//                           the cache settings document; the reload summary
//   zelm_compression_stats  "admin:read"; the compression statistics
//   zelm_compression_config "admin:write"; the whole arguments object as
//                           the compression settings; the settings in force
//
// The mutating tools are audit-first: grant, then the document, then the
// "<action>.attempt" event ("admin.cache.clear", "admin.cache.reload",
// "admin.compression.reload", details beginning "mcp "); a failed attempt
// refuses the change with "audit unavailable; … refused: <error>". The
// ".success" or ".failure" event after the change is best effort.
//
// Threads: any io thread; each swap is atomic in the component that owns it.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/mcp/dispatcher.h"

namespace zelm::mcp {

[[nodiscard]] bool is_admin_tool(std::string_view name);

// REQUIRES: is_admin_tool(name); `state` outlives the call.
[[nodiscard]] boost::asio::awaitable<ToolResult> call_admin_tool(const state::HubState& state,
                                                                 const auth::AuthenticatedPrincipal& caller,
                                                                 std::string_view name, const json::Value& arguments);

}  // namespace zelm::mcp
