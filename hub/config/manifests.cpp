/*
 * Reads connector and plug-in manifests from TOML and writes the connector's back out as JSON. The
 * accepted shape lies in static record specs, nested through references to one another;
 * read_manifest parses the text, turns it into a `Node` tree and lets read_record fill a
 * default-constructed struct from the spec. A connector manifest then goes through
 * infer_route_lines, once its id is final, to gain its endpoints. The JSON writer does not use the
 * specs, so a new connector field has to be added to the struct, its record and the writer.
 */
#include "hub/config/manifests.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "hub/config/internal/reader.h"
#include "hub/config/internal/toml.h"
#include "hub/config/internal/toml_node.h"

namespace zelm::config {
namespace {

using namespace internal;
using std::string;
using std::vector;

constexpr Presence kRequired = Presence::Required;

ValueReader<string> str() { return string_value(); }
ValueReader<vector<string>> strings() { return list(string_value()); }

// Sets the flag on this one record only. Nested records are specs of their own, so each connector
// section below is wrapped separately; one left unwrapped would refuse unknown keys inside its
// table while its parent ignored them.
template <class R>
Record<R> lenient(Record<R> r) {
  r.ignore_unknown = true;
  return r;
}

// The order of the fields is part of the format, because a table may also be written as an array
// of its values: ["text", "text"] sets input, then output. Reordering or inserting a field changes
// the meaning of such documents. The same holds for the other records.
const Record<ConnectorCapabilities>& capabilities_record() {
  static const Record<ConnectorCapabilities> r = lenient(Record<ConnectorCapabilities>{
      "Capabilities",
      {
          field("input", &ConnectorCapabilities::input, str()),
          field("output", &ConnectorCapabilities::output, str()),
          field("modalities", &ConnectorCapabilities::modalities, strings()),
          field("streaming_response", &ConnectorCapabilities::streaming_response, bool_value()),
      },
      {}});
  return r;
}

// `path` is required only once the section is written; without a [transport.ws] table the optional
// stays empty and this record is not consulted.
const Record<WsTransport>& ws_record() {
  static const Record<WsTransport> r = lenient(Record<WsTransport>{
      "WsTransport",
      {
          field("path", &WsTransport::path, str(), kRequired),
          field("chunk_format", &WsTransport::chunk_format, str()),
          field("min_chunk_ms", &WsTransport::min_chunk_ms, unsigned_value<std::uint32_t>()),
      },
      {}});
  return r;
}

const Record<PostTransport>& post_record() {
  static const Record<PostTransport> r = lenient(Record<PostTransport>{
      "PostTransport",
      {
          field("path", &PostTransport::path, str(), kRequired),
          field("max_body_bytes", &PostTransport::max_body_bytes, unsigned_value<std::uint64_t>()),
      },
      {}});
  return r;
}

const Record<StreamTransport>& stream_record() {
  static const Record<StreamTransport> r = lenient(Record<StreamTransport>{
      "StreamTransport",
      {
          field("path", &StreamTransport::path, str(), kRequired),
          field("content_type", &StreamTransport::content_type, str()),
      },
      {}});
  return r;
}

// The three endpoint sections are optional so that an absent one can be told from one written with
// default values. infer_route_lines depends on that difference: it fills the first and leaves the
// second alone.
const Record<TransportConfig>& transport_record() {
  static const Record<TransportConfig> r = lenient(Record<TransportConfig>{
      "TransportConfig",
      {
          field("modes", &TransportConfig::modes, strings()),
          field("ws", &TransportConfig::ws, optional_value(record_value(ws_record()))),
          field("post", &TransportConfig::post, optional_value(record_value(post_record()))),
          field("stream", &TransportConfig::stream, optional_value(record_value(stream_record()))),
      },
      {}});
  return r;
}

const Record<HealthConfig>& health_record() {
  static const Record<HealthConfig> r = lenient(Record<HealthConfig>{
      "HealthConfig",
      {
          field("check_url", &HealthConfig::check_url, str(), kRequired),
          field("interval_seconds", &HealthConfig::interval_seconds, unsigned_value<std::uint64_t>()),
      },
      {}});
  return r;
}

// No top-level field is required, not even `id`, so an empty document reads as a manifest full of
// defaults. The two mode names accepted here are also spelled out in connector_manifest_json; a
// new mode needs both places.
const Record<ConnectorManifest>& connector_record() {
  static const Record<ConnectorManifest> r = lenient(Record<ConnectorManifest>{
      "ConnectorManifest",
      {
          field("id", &ConnectorManifest::id, str()),
          field("display_name", &ConnectorManifest::display_name, str()),
          field("model", &ConnectorManifest::model, str()),
          field("provider", &ConnectorManifest::provider, str()),
          field("version", &ConnectorManifest::version, str()),
          field("mode", &ConnectorManifest::mode,
                enumeration<ConnectorMode>("ConnectorMode",
                                           {{"wasm", ConnectorMode::Wasm}, {"proxy", ConnectorMode::Proxy}})),
          field("capabilities", &ConnectorManifest::capabilities, record_value(capabilities_record())),
          field("transport", &ConnectorManifest::transport, record_value(transport_record())),
          field("health", &ConnectorManifest::health, optional_value(record_value(health_record()))),
          field("aliases", &ConnectorManifest::aliases, strings()),
          field("requires_connector_auth", &ConnectorManifest::requires_connector_auth, bool_value()),
      },
      {}});
  return r;
}

// Built without lenient(), like the other plug-in records, so an undefined key inside a route is
// an error. In array form ["GET", "/y"] is method, then path.
const Record<PluginRouteEntry>& route_record() {
  static const Record<PluginRouteEntry> r{"RouteEntry",
                                          {
                                              field("method", &PluginRouteEntry::method, str(), kRequired),
                                              field("path", &PluginRouteEntry::path, str(), kRequired),
                                          },
                                          {}};
  return r;
}

const Record<PluginDependencies>& dependencies_record() {
  static const Record<PluginDependencies> r{
      "Dependencies", {field("connectors", &PluginDependencies::connectors, strings())}, {}};
  return r;
}

// A field that is not written keeps its initializer from PluginBudget, so a [budget] table with
// only max_memory_mb = 8 reads as 8, 10000000 and 30000.
const Record<PluginBudget>& budget_record() {
  static const Record<PluginBudget> r{
      "Budget",
      {
          field("max_memory_mb", &PluginBudget::max_memory_mb, unsigned_value<std::uint32_t>()),
          field("fuel_per_request", &PluginBudget::fuel_per_request, unsigned_value<std::uint64_t>()),
          field("epoch_deadline_ms", &PluginBudget::epoch_deadline_ms, unsigned_value<std::uint64_t>()),
      },
      {}};
  return r;
}

const Record<PluginEgress>& plugin_egress_record() {
  static const Record<PluginEgress> r{
      "PluginEgress", {field("allowed_hosts", &PluginEgress::allowed_hosts, strings())}, {}};
  return r;
}

// Name, version and author must be present. The remaining sections are plain members rather than
// optionals, so leaving one out gives the same result as writing it with its defaults.
const Record<PluginManifest>& plugin_record() {
  static const Record<PluginManifest> r{
      "PluginManifest",
      {
          field("name", &PluginManifest::name, str(), kRequired),
          field("version", &PluginManifest::version, str(), kRequired),
          field("author", &PluginManifest::author, str(), kRequired),
          field("routes", &PluginManifest::routes, list(record_value(route_record()))),
          field("dependencies", &PluginManifest::dependencies, record_value(dependencies_record())),
          field("budget", &PluginManifest::budget, record_value(budget_record())),
          field("egress", &PluginManifest::egress, record_value(plugin_egress_record())),
      },
      {}};
  return r;
}

std::string failure_text(const Failure& f) {
  if (f.span.line != 0) return fmt::format("{} at line {}, column {}", f.reason, f.span.line, f.span.column);
  if (!f.path.empty()) return fmt::format("{} at `{}`", f.reason, f.path);
  return f.reason;
}

// Syntax errors from toml++ and refusals from read_record both leave here as one string, so
// callers cannot tell them apart except by the text. A partly filled `out` is dropped on failure.
template <class R>
std::expected<R, std::string> read_manifest(const Record<R>& record, std::string_view text) {
  auto parsed = toml::parse(text, std::string_view(""));
  // Testing the result and calling error() relies on toml++ being built without exceptions; in its
  // throwing mode toml::parse returns a bare table, which has no error().
  if (!parsed) {
    const auto& e = parsed.error();
    return std::unexpected(
        fmt::format("{} at line {}, column {}", e.description(), e.source().begin.line, e.source().begin.column));
  }
  const Node node = node_from_toml(parsed.table());
  Context ctx;
  R out;
  if (auto r = read_record(record, node, out, ctx); !r) return std::unexpected(failure_text(r.error()));
  return out;
}

// Decides on the comma from the last character alone: '{' means the object has just been opened.
// Finished values end in a quote, a bracket, a digit or a letter, so they cannot be mistaken for
// it; even a string ending in '{' is closed by its quote. `out` must not be empty, since back()
// would then be undefined.
void append_key(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  json::append_quoted(out, key);
  out += ':';
}

void append_string_field(std::string& out, std::string_view key, std::string_view value) {
  append_key(out, key);
  json::append_quoted(out, value);
}

void append_strings(std::string& out, std::string_view key, const vector<string>& values) {
  append_key(out, key);
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ',';
    json::append_quoted(out, values[i]);
  }
  out += ']';
}

}  // namespace

std::expected<ConnectorManifest, std::string> parse_connector_manifest(std::string_view text) {
  return read_manifest(connector_record(), text);
}

std::expected<PluginManifest, std::string> parse_plugin_manifest(std::string_view text) {
  return read_manifest(plugin_record(), text);
}

ConnectorManifest default_connector_manifest(std::string id) {
  ConnectorManifest m;
  m.id = std::move(id);
  m.transport.modes = {"post"};
  return m;
}

// Reads the id at the time of the call, so the id must be set first; with id "x", "post" yields
// /v1/infer/x. A second call after the id has changed leaves the earlier paths in place, because
// the sections are then present. A mode listed twice is harmless for the same reason, and other
// words in the list are passed over.
void infer_route_lines(ConnectorManifest& manifest) {
  auto& t = manifest.transport;
  for (const auto& mode : t.modes) {
    // The limit of 10000000 belongs to the inferred section only. A written [transport.post]
    // without max_body_bytes keeps 0.
    if (mode == "post" && !t.post) t.post = PostTransport{"/v1/infer/" + manifest.id, 10000000};
    if (mode == "ws" && !t.ws) t.ws = WsTransport{"/v1/stream/" + manifest.id, "", 0};
    if (mode == "stream" && !t.stream) t.stream = StreamTransport{"/v1/infer/" + manifest.id, ""};
  }
}

// Builds the text by appending in one pass. Each nested object is opened by hand after its key,
// and its '{' must be appended before the first member so that append_key leaves out the comma.
std::string connector_manifest_json(const ConnectorManifest& m) {
  std::string out = "{";
  append_string_field(out, "id", m.id);
  append_string_field(out, "display_name", m.display_name);
  append_string_field(out, "model", m.model);
  append_string_field(out, "provider", m.provider);
  append_string_field(out, "version", m.version);
  append_string_field(out, "mode", m.mode == ConnectorMode::Wasm ? "wasm" : "proxy");
  append_key(out, "capabilities");
  out += '{';
  append_string_field(out, "input", m.capabilities.input);
  append_string_field(out, "output", m.capabilities.output);
  append_strings(out, "modalities", m.capabilities.modalities);
  append_key(out, "streaming_response");
  out += m.capabilities.streaming_response ? "true" : "false";
  out += '}';
  append_key(out, "transport");
  out += '{';
  append_strings(out, "modes", m.transport.modes);
  // The key is written before the section is tested, so an absent endpoint still shows up as null
  // and the object has the same keys for every manifest.
  append_key(out, "ws");
  if (const auto& ws = m.transport.ws) {
    out += '{';
    append_string_field(out, "path", ws->path);
    append_string_field(out, "chunk_format", ws->chunk_format);
    append_key(out, "min_chunk_ms");
    out += std::to_string(ws->min_chunk_ms);
    out += '}';
  } else {
    out += "null";
  }
  append_key(out, "post");
  if (const auto& post = m.transport.post) {
    out += '{';
    append_string_field(out, "path", post->path);
    append_key(out, "max_body_bytes");
    out += std::to_string(post->max_body_bytes);
    out += '}';
  } else {
    out += "null";
  }
  append_key(out, "stream");
  if (const auto& stream = m.transport.stream) {
    out += '{';
    append_string_field(out, "path", stream->path);
    append_string_field(out, "content_type", stream->content_type);
    out += '}';
  } else {
    out += "null";
  }
  out += '}';
  append_key(out, "health");
  if (m.health) {
    out += '{';
    append_string_field(out, "check_url", m.health->check_url);
    append_key(out, "interval_seconds");
    out += std::to_string(m.health->interval_seconds);
    out += '}';
  } else {
    out += "null";
  }
  append_strings(out, "aliases", m.aliases);
  // Unlike the absent sections above, a false value leaves out the key itself.
  if (m.requires_connector_auth) {
    append_key(out, "requires_connector_auth");
    out += "true";
  }
  out += '}';
  return out;
}

}  // namespace zelm::config
