/*
 * Builds the list of MCP tools that one caller may see and writes it as JSON. Small helpers
 * assemble JSON Schema objects, one function per tool shape uses them, and tool_catalog joins the
 * results with names and descriptions, asking the holds callback before it adds a guarded tool.
 * The dispatcher resolves knowledge-base and agent calls by applying the same name sanitising to
 * the ids, so both sides must keep using one function and one set of prefixes.
 */
#include "hub/mcp/catalogue.h"

#include "base/text/unicode.h"

namespace zelm::mcp {
namespace {

// An empty description is left out instead of being written as an empty string.
json::Value prop(std::string_view type, std::string_view description = {}) {
  json::Object o;
  o.emplace_back("type", type);
  if (!description.empty()) o.emplace_back("description", description);
  return json::Value(std::move(o));
}

// With no required names the member is omitted altogether, so schema({}) describes a tool without
// parameters: an object with empty properties.
json::Value schema(json::Object properties, std::vector<std::string_view> required = {}) {
  json::Object o;
  o.emplace_back("type", "object");
  o.emplace_back("properties", json::Value(std::move(properties)));
  if (!required.empty()) {
    json::Array names;
    // The names are not compared with the properties, so a renamed property has to be renamed in
    // the required list too.
    for (auto r : required) names.emplace_back(r);
    o.emplace_back("required", json::Value(std::move(names)));
  }
  return json::Value(std::move(o));
}

// Takes the property by value and returns it, so calls can be nested; the innermost is applied
// first. The property must be an object, and each key should be added once, since this appends and
// does not look for an existing member.
json::Value with(json::Value property, std::string_view key, json::Value value) {
  property.as_object().emplace_back(std::string(key), std::move(value));
  return property;
}

json::Value strings(std::vector<std::string_view> items) {
  json::Array a;
  for (auto s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

json::Value scan_schema() {
  json::Object p;
  p.emplace_back("text", prop("string", "Text to scan."));
  return schema(std::move(p), {"text"});
}

json::Value search_schema() {
  json::Object p;
  p.emplace_back("query", prop("string"));
  // The dispatcher treats "raw" as the one special value and everything else as integrated, which
  // is the default announced here.
  p.emplace_back("mode", with(with(prop("string"), "enum", strings({"integrated", "raw"})), "default", "integrated"));
  p.emplace_back("max_results",
                 with(with(with(prop("integer"), "minimum", 1), "maximum", 50), "default", 10));
  return schema(std::move(p), {"query"});
}

// These four properties are the ones the dispatcher copies into the connector's request body. One
// added here reaches the connector only if it is added there as well.
json::Value image_schema() {
  json::Object p;
  p.emplace_back("prompt", prop("string"));
  p.emplace_back("model", prop("string", "Alias (core, ultra, sd3-5-large, inpaint, outpaint, upscale, remove-bg, \u2026) or raw Bedrock id."));
  p.emplace_back("aspect_ratio", prop("string"));
  p.emplace_back("output_format", with(prop("string"), "enum", strings({"png", "jpeg", "webp"})));
  return schema(std::move(p), {"prompt"});
}

json::Value kb_schema() {
  json::Object p;
  p.emplace_back("query", prop("string", "Question or search query."));
  // The default of 5 repeats the fallback in the dispatcher's kb_search, just as the 10 above
  // repeats the one in web_search; the schema only announces them, so each pair must change
  // together.
  p.emplace_back("max_results", with(with(with(prop("integer"), "minimum", 1), "maximum", 50), "default", 5));
  return schema(std::move(p), {"query"});
}

json::Value agent_schema() {
  json::Object p;
  p.emplace_back("input", prop("string", "User prompt to feed the agent."));
  return schema(std::move(p), {"input"});
}

// No required list: every filter is optional, and a call with an empty object fits the schema.
json::Value cache_clear_schema() {
  json::Object p;
  p.emplace_back("connector", prop("string", "Connector or proxy id to purge."));
  p.emplace_back("model", prop("string", "Model name to purge."));
  p.emplace_back("principal", prop("string", "Principal scope to purge."));
  return schema(std::move(p));
}

// The tool hands its whole arguments object to the settings parser, so these properties describe
// one document, not separate parameters.
json::Value cache_config_schema() {
  json::Object p;
  p.emplace_back("enabled", prop("boolean"));
  p.emplace_back("default_ttl_s", prop("integer"));
  p.emplace_back("max_ttl_s", prop("integer"));
  p.emplace_back("models", with(prop("array", "[[cache.models]] rules: {connector, model?, mode, ttl_s?, share?}."),
                                "items", prop("object")));
  return schema(std::move(p), {"enabled"});
}

json::Value compression_config_schema() {
  json::Object p;
  p.emplace_back("enabled", prop("boolean"));
  p.emplace_back("algorithms",
                 with(prop("array"), "items", with(prop("string"), "enum", strings({"zstd", "br", "gzip", "deflate"}))));
  p.emplace_back("min_size", prop("integer"));
  p.emplace_back("max_inflate_ratio", prop("integer"));
  return schema(std::move(p), {"enabled"});
}

}  // namespace

// Each round writes one character and consumes one ASCII character or one whole multi-byte
// character: "a-é9" becomes "a__9", with é giving one underscore for its two bytes. Different ids
// can end up equal, as "a-b" and "a.b" both give "a_b".
std::string sanitize_tool_name(std::string_view text) {
  std::string out;
  // The result is never longer than the input, so this one reservation is enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    // Explicit ASCII ranges, so the locale has no influence on tool names.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      ++i;
      continue;
    }
    out += '_';
    auto decoded = text::decode_utf8_at(text, i);
    // A byte that does not decode is stepped over alone, which keeps the loop moving through
    // malformed text.
    i += decoded ? decoded->length : 1;
  }
  return out;
}

std::vector<McpTool> tool_catalog(const Holds& holds, const CatalogViews& views) {
  std::vector<McpTool> tools;
  // Added without asking holds, and the dispatcher runs it without a grant as well.
  tools.push_back({"zelm_scan",
                   "Scans text for personal data (SSN, credit card, names, emails and the like) with the hub's two-tier "
                   "vault (regular-expression rules plus a scanner engine) and returns the detection verdict; nothing "
                   "is forwarded to a model.",
                   scan_schema()});
  // The entry asked for here must be the one the dispatcher requires for the same tool; otherwise
  // a caller is shown a tool that then refuses, or is not shown one that would work.
  if (holds("search")) {
    tools.push_back({"zelm_search",
                     "Vendor-neutral web search through the hub: ranked results and an optional model-synthesised "
                     "answer with citations.",
                     search_schema()});
  }
  if (holds("stability-image")) {
    tools.push_back({"zelm_image",
                     "Generates or edits an image with Stability AI models on Amazon Bedrock and returns a "
                     "base64-encoded PNG, or the requested output_format.",
                     image_schema()});
  }
  for (const agents::KnowledgeBase& kb : views.knowledge_bases) {
    // The grant is for the backend, not for the single knowledge base, so all bases on one backend
    // appear or vanish together.
    if (!holds(kb.backend)) continue;
    // If two ids sanitise to the same name, a call to it reaches the first of them in view order.
    tools.push_back({std::string(kKbToolPrefix) + sanitize_tool_name(kb.id),
                     "Search the '" + kb.display_name + "' knowledge base (backend: " + kb.backend + "). " +
                         kb.description,
                     kb_schema()});
  }
  for (const agents::AgentManifest& agent : views.agents) {
    // The dispatcher tests the same flag when it looks an agent up, so an agent left out here
    // cannot be called by name either.
    if (!agent.expose_mcp) continue;
    tools.push_back({std::string(kAgentToolPrefix) + sanitize_tool_name(agent.id),
                     agent.description.empty() ? agent.display_name : agent.description, agent_schema()});
  }
  // Asked once and kept, because the read and write tools alternate in the fixed order and each
  // answer is used in two separate blocks.
  const bool read = holds("admin:read");
  const bool write = holds("admin:write");
  if (read) {
    tools.push_back({"zelm_cache_stats",
                     "Prompt/response cache statistics: entries, bytes, hit, miss, store and eviction counters, hit "
                     "ratio and per-model rules. Requires admin:read ACL.",
                     schema({})});
  }
  if (write) {
    tools.push_back({"zelm_cache_clear",
                     "Purges cached responses, optionally scoped by connector, model and/or principal; empty filters "
                     "purge everything. Returns the purged count. Requires admin:write ACL.",
                     cache_clear_schema()});
    tools.push_back({"zelm_cache_config",
                     "Swaps the runtime [cache] settings (enable/disable, model modes, TTLs) without a restart, with "
                     "the same JSON shape as POST /admin/cache; max_bytes stays start-up-only. Requires admin:write ACL.",
                     cache_config_schema()});
  }
  if (read) {
    tools.push_back({"zelm_compression_stats",
                     "Transport compression statistics: raw and wire bytes per direction and algorithm, savings and "
                     "decompression-bomb rejections. Requires admin:read ACL.",
                     schema({})});
  }
  if (write) {
    tools.push_back({"zelm_compression_config",
                     "Swaps the runtime [compression] settings (enable/disable, algorithms, levels, min_size, "
                     "inflate-ratio cap) without a restart, with the same JSON shape as POST /admin/compression. "
                     "Requires admin:write ACL.",
                     compression_config_schema()});
  }
  return tools;
}

// The outer text is put together by hand, which fixes the member order as name, description,
// inputSchema; key sorting applies only inside each schema.
std::string tools_json(const std::vector<McpTool>& tools) {
  std::string out = "[";
  for (const McpTool& tool : tools) {
    if (out.size() > 1) out += ',';
    out += "{\"name\":";
    // Name and description are escaped on the way out; descriptions can hold free text from
    // knowledge bases and agents, including quotes.
    json::append_quoted(out, tool.name);
    out += ",\"description\":";
    json::append_quoted(out, tool.description);
    out += ",\"inputSchema\":";
    json::write(out, tool.input_schema, json::WriteOptions{.sort_keys = true});
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace zelm::mcp
