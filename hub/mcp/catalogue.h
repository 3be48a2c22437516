// hub/mcp/catalogue.h: the hub's own MCP tools as one caller sees them.
//
// tool_catalog lists, in this order: zelm_scan (always), zelm_search
// ("search"), zelm_image ("stability-image"), the admin tools
// zelm_cache_stats ("admin:read"), zelm_cache_clear and zelm_cache_config
// ("admin:write"), zelm_compression_stats ("admin:read") and
// zelm_compression_config ("admin:write"). Hiding a tool is a courtesy:
// the dispatcher applies every gate again on each call.
//
// Input schemas are generic objects (written with sorted keys).
//
// Pure functions of their arguments; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace zelm::mcp {

struct McpTool {
  std::string name;
  std::string description;
  json::Value input_schema;
};

// Whether the caller holds an ACL entry (a connector id or scope word).
using Holds = std::function<bool(std::string_view entry)>;

// Every character outside A-Z, a-z and 0-9 becomes one "_" (a multi-byte
// character too); nothing else changes.
[[nodiscard]] std::string sanitize_tool_name(std::string_view text);

[[nodiscard]] std::vector<McpTool> tool_catalog(const Holds& holds);

// The tools/list entries as a JSON array text: name, description,
// inputSchema per tool, in order.
[[nodiscard]] std::string tools_json(const std::vector<McpTool>& tools);

}  // namespace zelm::mcp
