// hub/config/manifests.h: the TOML manifests that sit beside WebAssembly
// components: a connector's (I.toml beside I.wasm in the connectors
// directory) and a plug-in's (N.toml beside N.wasm in the plug-ins
// directory), with the connector manifest's JSON form and the completion
// of its transport endpoints.
//
// Both readers share the configuration file's table conventions (a key met
// twice, a value of the wrong kind, an integer out of its type's range and a
// missing required key are refused; a table may be written as the array of
// its values in declaration order; an enumerated value is its name or a
// table with that one key). They differ in one rule: a plug-in manifest
// refuses keys it does not define, at every level; a connector manifest
// ignores them.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelm::config {

enum class ConnectorMode : std::uint8_t { Wasm, Proxy };

struct ConnectorCapabilities {
  std::string input = "text";
  std::string output = "text";
  std::vector<std::string> modalities;
  bool streaming_response = false;
  friend bool operator==(const ConnectorCapabilities&, const ConnectorCapabilities&) = default;
};

struct WsTransport {
  std::string path;  // required
  std::string chunk_format;
  std::uint32_t min_chunk_ms = 0;
  friend bool operator==(const WsTransport&, const WsTransport&) = default;
};

struct PostTransport {
  std::string path;  // required
  std::uint64_t max_body_bytes = 0;
  friend bool operator==(const PostTransport&, const PostTransport&) = default;
};

struct StreamTransport {
  std::string path;  // required
  std::string content_type;
  friend bool operator==(const StreamTransport&, const StreamTransport&) = default;
};

struct TransportConfig {
  std::vector<std::string> modes;  // "post", "ws" and "stream" have sections
  std::optional<WsTransport> ws;
  std::optional<PostTransport> post;
  std::optional<StreamTransport> stream;
  friend bool operator==(const TransportConfig&, const TransportConfig&) = default;
};

struct HealthConfig {
  std::string check_url;  // required
  std::uint64_t interval_seconds = 30;
  friend bool operator==(const HealthConfig&, const HealthConfig&) = default;
};

struct ConnectorManifest {
  std::string id;
  std::string display_name;
  std::string model;
  std::string provider;
  std::string version;
  ConnectorMode mode = ConnectorMode::Wasm;
  ConnectorCapabilities capabilities;
  TransportConfig transport;
  std::optional<HealthConfig> health;
  std::vector<std::string> aliases;
  bool requires_connector_auth = false;
  friend bool operator==(const ConnectorManifest&, const ConnectorManifest&) = default;
};

struct PluginRouteEntry {
  std::string method;  // required; not validated here
  std::string path;    // required; not validated here
  friend bool operator==(const PluginRouteEntry&, const PluginRouteEntry&) = default;
};

struct PluginDependencies {
  std::vector<std::string> connectors;
  friend bool operator==(const PluginDependencies&, const PluginDependencies&) = default;
};

struct PluginBudget {
  std::uint32_t max_memory_mb = 64;
  std::uint64_t fuel_per_request = 10000000;
  std::uint64_t epoch_deadline_ms = 30000;
  friend bool operator==(const PluginBudget&, const PluginBudget&) = default;
};

struct PluginEgress {
  std::vector<std::string> allowed_hosts;
  friend bool operator==(const PluginEgress&, const PluginEgress&) = default;
};

struct PluginManifest {
  std::string name;     // required
  std::string version;  // required
  std::string author;   // required
  std::vector<PluginRouteEntry> routes;
  PluginDependencies dependencies;
  PluginBudget budget;
  PluginEgress egress;
  friend bool operator==(const PluginManifest&, const PluginManifest&) = default;
};

// The reader's message for a refused manifest: the reason, then where it
// stands (" at line L, column C", or " at `key.path`").
[[nodiscard]] std::expected<ConnectorManifest, std::string> parse_connector_manifest(std::string_view text);
[[nodiscard]] std::expected<PluginManifest, std::string> parse_plugin_manifest(std::string_view text);

// The manifest of I.wasm without I.toml: id I, transport modes ["post"],
// everything else at its default (not yet completed).
[[nodiscard]] ConnectorManifest default_connector_manifest(std::string id);

// Fills in the endpoint of each of the words "post", "ws" and "stream" in
// the transport modes whose section is absent: "/v1/infer/{id}" with a
// body limit of 10000000 for post, "/v1/stream/{id}" for ws, "/v1/infer/{id}"
// for stream. Present sections stay as they are.
void infer_route_lines(ConnectorManifest& manifest);

// The JSON object of a manifest, keys in declaration order; absent
// sections are null, and `requires_connector_auth` appears only when true.
[[nodiscard]] std::string connector_manifest_json(const ConnectorManifest& manifest);

}  // namespace zelm::config
