// hub/mcp/catalogue.h: the hub's own MCP tools as one caller sees them.
//
// tool_catalog lists, in this order: zelm_scan (always), zelm_search
// ("search"), zelm_image ("stability-image"), one "kb_search_<fragment>"
// per knowledge base whose backend the caller holds, one
// "agent_<fragment>" per agent with expose_mcp (no grant), the admin tools
// zelm_cache_stats ("admin:read"), zelm_cache_clear and zelm_cache_config
// ("admin:write"), zelm_compression_stats ("admin:read") and
// zelm_compression_config ("admin:write"). Knowledge bases and agents come
// in view order; the fragment is sanitize_tool_name of the id. Hiding a
// tool is a courtesy: the dispatcher applies every gate again on each call.
//
// Input schemas are generic objects (written with sorted keys).
//
// Pure functions of their arguments; any thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "hub/agents/knowledge_base.h"
#include "hub/agents/manifest.h"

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

inline constexpr std::string_view kKbToolPrefix = "kb_search_";
inline constexpr std::string_view kAgentToolPrefix = "agent_";

// Snapshots of the knowledge-base and agent views the list is made from.
struct CatalogViews {
  std::span<const agents::KnowledgeBase> knowledge_bases;
  std::span<const agents::AgentManifest> agents;
};

[[nodiscard]] std::vector<McpTool> tool_catalog(const Holds& holds, const CatalogViews& views = {});

// The tools/list entries as a JSON array text: name, description,
// inputSchema per tool, in order.
[[nodiscard]] std::string tools_json(const std::vector<McpTool>& tools);

}  // namespace zelm::mcp
