// hub/agents/manifest.h: the agent record and its two text forms.
//
// An agent is a named, tool-using model loop. `AgentManifest` holds all
// the hub knows about one: the connector (and optional model) that acts as
// its brain, the connectors it may call as tools, the limits of its loop,
// its system prompt and whether the MCP server offers it as a tool.
//
// Static agents are TOML files of the agents directory, read once at
// start-up (load_static_agents). Dynamic agents are JSON records of the
// agent store (stores.h). Both forms share one reader: every field may be
// absent and takes its default, unknown keys are ignored at every level,
// a key given twice is an error, and the manifest and each part may be
// given positionally as an array of values in declaration order (missing
// trailing values take their defaults). Numbers must be non-negative
// integers that fit the field's width. Reading applies no bounds; the
// write routes' checks are in validation.h.
//
// The `source` field is written on output and never read: a manifest just
// read is static until its loader marks it.
//
// Threads: plain values and pure functions, except load_static_agents,
// which reads the file system (blocking; call it on the blocking pool).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace zelm::agents {

enum class AgentSource : std::uint8_t { Static, Dynamic };

struct AgentLlm {
  std::string connector{};
  std::optional<std::string> model{};  // absent and JSON null are the same
  friend bool operator==(const AgentLlm&, const AgentLlm&) = default;
};

struct AgentTools {
  std::vector<std::string> allowed{};  // given order, duplicates kept
  friend bool operator==(const AgentTools&, const AgentTools&) = default;
};

inline constexpr std::uint32_t kDefaultMaxIterations = 10;
inline constexpr std::uint64_t kDefaultTimeoutSeconds = 120;
inline constexpr std::uint32_t kDefaultMaxToolCallsPerStep = 3;

struct AgentLimits {
  std::uint32_t max_iterations = kDefaultMaxIterations;
  std::uint64_t timeout_seconds = kDefaultTimeoutSeconds;
  std::uint32_t max_tool_calls_per_step = kDefaultMaxToolCallsPerStep;
  friend bool operator==(const AgentLimits&, const AgentLimits&) = default;
};

struct AgentPrompt {
  std::string system{};
  friend bool operator==(const AgentPrompt&, const AgentPrompt&) = default;
};

struct AgentManifest {
  std::string id{};
  std::string display_name{};
  std::string description{};
  AgentLlm llm{};
  AgentTools tools{};
  AgentLimits limits{};
  AgentPrompt prompt{};
  bool expose_mcp = false;
  AgentSource source = AgentSource::Static;
  friend bool operator==(const AgentManifest&, const AgentManifest&) = default;
};

// "static" or "dynamic".
[[nodiscard]] std::string_view source_word(AgentSource source);

// A JSON value (object or positional array) as a manifest; the error is
// the reader's ("invalid type: string \"x\", expected u32"), placed at the
// offending value.
[[nodiscard]] std::expected<AgentManifest, json::ParseError> manifest_from_value(const json::Value& value);

// JSON text as a manifest: one value, white space around it allowed. The
// error text carries the line and column ("... at line 1 column 9").
[[nodiscard]] std::expected<AgentManifest, std::string> manifest_from_json(std::string_view text);

// TOML text as a manifest: the top-level table is the manifest, its parts
// tables (or arrays, positionally). The error is the TOML reader's message
// with its line and column, or the manifest reader's text.
[[nodiscard]] std::expected<AgentManifest, std::string> manifest_from_toml(std::string_view text);

// The compact JSON object, keys in the fixed order id, display_name,
// description, llm {connector, model (left out when absent)}, tools
// {allowed}, limits {max_iterations, timeout_seconds,
// max_tool_calls_per_step}, prompt {system}, expose_mcp, source.
[[nodiscard]] std::string encode_manifest(const AgentManifest& manifest);
// The same object appended to `out`.
void append_manifest(std::string& out, const AgentManifest& manifest);

// The static agents of `dir`: every entry whose name agent_file_stem
// accepts (subdirectories are not searched), its id the stem whatever the
// file says, sorted by id (stable), each marked static.
// A missing directory gives none. Errors, under "load agent manifests":
// "read agents dir", "read dir entry", "read agent manifest <path>",
// "parse agent manifest <path>" (with the reader's text as the cause).
[[nodiscard]] Result<std::vector<AgentManifest>> load_static_agents(const std::string& dir);

// The id a file name gives: the name without its last dot and what
// follows, when the part after the last dot is exactly "toml" and the dot
// is not the first character; none otherwise.
[[nodiscard]] std::optional<std::string> agent_file_stem(std::string_view file_name);

}  // namespace zelm::agents
