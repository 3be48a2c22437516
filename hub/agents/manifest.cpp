/*
 * Reads agent manifests from JSON or TOML, writes them as JSON, and loads a directory of TOML
 * files. Both inputs become a json::Value first, so manifest_from_value applies one set of field
 * rules to either. load_static_agents picks files by agent_file_stem, parses each and replaces its
 * id with the file's stem. A field added to the manifest needs an entry in the reader table and a
 * piece in append_manifest.
 */
#include "hub/agents/manifest.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/fs/fs.h"
#include "base/json/decode.h"
#include "base/text/utf8.h"
#include "hub/agents/record_reader.h"

// Without NDEBUG some toml++ assertions fire on malformed documents before
// the parser reaches the error it reports; a bad file must come back as an
// error in every build.
#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_cast<void>(0)
#endif
#include <toml++/toml.h>

namespace zelm::agents {
namespace {

using json::ParseError;
using json::Value;

// Agent files are operator files; anything past this is not a manifest.
constexpr std::uint64_t kMaxAgentFileBytes = 4ULL << 20;

// Makes a reader that decodes a value as T and stores it in `out`. It keeps a reference, so `out`
// must outlive the field table; `out` stays untouched when the decode fails.
template <class T>
FieldRead into(T& out) {
  return [&out](const Value& v) -> std::expected<void, ParseError> {
    auto decoded = json::decode<T>(v);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    out = std::move(*decoded);
    return {};
  };
}

std::expected<void, ParseError> read_llm(const Value& v, AgentLlm& out) {
  const FieldSpec fields[] = {{"connector", into(out.connector)}, {"model", into(out.model)}};
  return read_record(v, "struct AgentLlm", fields);
}

std::expected<void, ParseError> read_tools(const Value& v, AgentTools& out) {
  const FieldSpec fields[] = {{"allowed", into(out.allowed)}};
  return read_record(v, "struct AgentTools", fields);
}

std::expected<void, ParseError> read_limits(const Value& v, AgentLimits& out) {
  const FieldSpec fields[] = {{"max_iterations", into(out.max_iterations)},
                              {"timeout_seconds", into(out.timeout_seconds)},
                              {"max_tool_calls_per_step", into(out.max_tool_calls_per_step)}};
  return read_record(v, "struct AgentLimits", fields);
}

std::expected<void, ParseError> read_prompt(const Value& v, AgentPrompt& out) {
  const FieldSpec fields[] = {{"system", into(out.system)}};
  return read_record(v, "struct AgentPrompt", fields);
}

template <class T>
FieldRead part(T& out, std::expected<void, ParseError> (*reader)(const Value&, T&)) {
  return [&out, reader](const Value& v) { return reader(v, out); };
}

// ---- TOML to the JSON value both forms are read from ----------------------

std::expected<Value, std::string> value_from_toml(const toml::node& node) {
  // Recursive over the tree: a table becomes an object, an array stays an array, and the first
  // error from a child ends the walk at once, so no half-built value is returned.
  switch (node.type()) {
    case toml::node_type::table: {
      json::Object object;
      for (const auto& [key, child] : *node.as_table()) {
        auto value = value_from_toml(child);
        if (!value) return value;
        object.emplace_back(std::string(key.str()), std::move(*value));
      }
      return Value(std::move(object));
    }
    case toml::node_type::array: {
      json::Array array;
      for (const toml::node& child : *node.as_array()) {
        auto value = value_from_toml(child);
        if (!value) return value;
        array.push_back(std::move(*value));
      }
      return Value(std::move(array));
    }
    case toml::node_type::string: return Value(std::string(node.as_string()->get()));
    case toml::node_type::integer: return Value(node.as_integer()->get());
    case toml::node_type::floating_point: return Value(node.as_floating_point()->get());
    case toml::node_type::boolean: return Value(node.as_boolean()->get());
    default: {
      // Dates and times fit no field of a manifest; as a one-member map they
      // are refused by every field reader and ignored under unknown keys.
      json::Object marker;
      marker.emplace_back("toml_datetime", Value(true));
      return Value(std::move(marker));
    }
  }
}

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

}  // namespace

std::string_view source_word(AgentSource source) { return source == AgentSource::Dynamic ? "dynamic" : "static"; }

std::expected<AgentManifest, ParseError> manifest_from_value(const Value& value) {
  // The readers write straight into this local. If a field fails it may be half filled, but it is
  // dropped and the caller gets only the error.
  AgentManifest m;
  const FieldSpec fields[] = {
      {"id", into(m.id)},
      {"display_name", into(m.display_name)},
      {"description", into(m.description)},
      {"llm", part(m.llm, read_llm)},
      {"tools", part(m.tools, read_tools)},
      {"limits", part(m.limits, read_limits)},
      {"prompt", part(m.prompt, read_prompt)},
      {"expose_mcp", into(m.expose_mcp)},
  };
  if (auto read = read_record(value, "struct AgentManifest", fields); !read) return std::unexpected(read.error());
  // A source key in the input has no entry in the table and is not used; the catalog marks dynamic
  // records after decoding.
  m.source = AgentSource::Static;
  return m;
}

std::expected<AgentManifest, std::string> manifest_from_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error().message());
  auto manifest = manifest_from_value(*value);
  if (!manifest) {
    ParseError e = std::move(manifest.error());
    // This path has the JSON text that the position is worked out from; the TOML path below
    // reports the bare reason.
    e.locate(text);
    return std::unexpected(e.message());
  }
  return std::move(*manifest);
}

std::expected<AgentManifest, std::string> manifest_from_toml(std::string_view text) {
  // A parse_result that carries an error exists only when toml++ is built with exceptions off;
  // with them on, parse() throws and error() does not compile.
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    const auto& at = error.source().begin;
    return std::unexpected(std::string(error.description()) + " at line " + std::to_string(at.line) + " column " +
                           std::to_string(at.column));
  }
  auto value = value_from_toml(parsed.table());
  if (!value) return std::unexpected(std::move(value.error()));
  auto manifest = manifest_from_value(*value);
  if (!manifest) return std::unexpected(manifest.error().reason());
  return std::move(*manifest);
}

void append_manifest(std::string& out, const AgentManifest& m) {
  append_text(out, "{\"id\":", m.id);
  append_text(out, ",\"display_name\":", m.display_name);
  append_text(out, ",\"description\":", m.description);
  append_text(out, ",\"llm\":{\"connector\":", m.llm.connector);
  // An unset model is left out rather than written as an empty text, which keeps the two apart in
  // the stored record.
  if (m.llm.model) {
    append_text(out, ",\"model\":", *m.llm.model);
  }
  // The brace that closes llm is here, so it follows whether or not a model was written.
  out += "},\"tools\":{\"allowed\":[";
  for (std::size_t i = 0; i < m.tools.allowed.size(); ++i) {
    if (i > 0) out += ',';
    json::append_quoted(out, m.tools.allowed[i]);
  }
  out += "]},\"limits\":{\"max_iterations\":";
  // The brace form compiles only while the field is an unsigned type that fits 64 bits, so a
  // change to a signed one is caught here.
  json::append_integer(out, std::uint64_t{m.limits.max_iterations});
  out += ",\"timeout_seconds\":";
  json::append_integer(out, m.limits.timeout_seconds);
  out += ",\"max_tool_calls_per_step\":";
  json::append_integer(out, std::uint64_t{m.limits.max_tool_calls_per_step});
  append_text(out, "},\"prompt\":{\"system\":", m.prompt.system);
  out += "},\"expose_mcp\":";
  append_bool(out, m.expose_mcp);
  out += ",\"source\":\"";
  out += source_word(m.source);
  out += "\"}";
}

std::string encode_manifest(const AgentManifest& manifest) {
  std::string out;
  append_manifest(out, manifest);
  return out;
}

// Takes the part before the last dot: "a.b.toml" gives "a.b", while ".toml", "toml" and "a.TOML"
// give nothing.
std::optional<std::string> agent_file_stem(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (file_name.substr(dot + 1) != "toml") return std::nullopt;
  return std::string(file_name.substr(0, dot));
}

// All or nothing: one agent file that cannot be read or parsed fails the whole load, where the
// catalog merely skips a bad stored row.
Result<std::vector<AgentManifest>> load_static_agents(const std::string& dir) {
  namespace stdfs = std::filesystem;
  constexpr std::string_view kContext = "load agent manifests";
  auto failed = [&](std::string step, std::string cause) {
    return std::unexpected(Error(std::move(cause)).context(std::move(step)).context(std::string(kContext)));
  };
  std::error_code ec;
  // A missing directory means no static agents, not an error; so does one whose existence cannot
  // be determined.
  if (!stdfs::exists(dir, ec) || ec) return std::vector<AgentManifest>{};
  stdfs::directory_iterator it(dir, ec);
  if (ec) return failed("read agents dir", fs::os_error_text(ec.value()));
  std::vector<AgentManifest> out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return failed("read dir entry", fs::os_error_text(ec.value()));
    std::string name = it->path().filename().string();
    std::optional<std::string> stem = agent_file_stem(name);
    if (!stem) continue;
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    auto text = fs::read_file(path, kMaxAgentFileBytes);
    if (!text) return failed("read agent manifest " + path, text.error().detail);
    if (!text::is_valid_utf8(*text)) return failed("read agent manifest " + path, "stream did not contain valid UTF-8");
    auto manifest = manifest_from_toml(*text);
    if (!manifest) return failed("parse agent manifest " + path, manifest.error());
    // The file name decides the id, whatever the file says. A stem that is not UTF-8 cannot go
    // into JSON text, so a fixed word takes its place.
    manifest->id = text::is_valid_utf8(*stem) ? std::move(*stem) : std::string("unknown");
    manifest->source = AgentSource::Static;
    out.push_back(std::move(*manifest));
  }
  // A failed increment turns the iterator into the end iterator, so the loop leaves without
  // reaching its own check; without this one a short list would pass as complete.
  if (ec) return failed("read dir entry", fs::os_error_text(ec.value()));
  // Directory order is unspecified, so sorting keeps the result independent of it.
  std::stable_sort(out.begin(), out.end(), [](const AgentManifest& a, const AgentManifest& b) { return a.id < b.id; });
  return out;
}

}  // namespace zelm::agents
