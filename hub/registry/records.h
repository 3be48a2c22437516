// hub/registry/records.h: the routing registry's records and their JSON.
//
// A `Backend` is one upstream endpoint (base URL and how the hub
// authenticates to it), a `Connector` one model on a backend, a `Tier` a
// named list of grants, a `CatalogEntry` the known facts about one model,
// and the `SeedMarker` when configuration was imported into a store.
//
// Three JSON forms per record:
//   - the stored row (encode_*_row): compact, every member in declared
//     order, an absent optional written as null, maps by key in byte
//     order, doubles in shortest round-trip form (not finite: null);
//   - the decoder of stored rows (decode_*_row): exactly one JSON value,
//     members in any order, unknown members ignored, a member given twice
//     refused ("duplicate field `x`"), the first absent required member in
//     declared order named ("missing field `x`"), null only for optional
//     members; the error's message is "decode <kind> row" over the
//     reader's text with its line and column;
//   - the answer value (*_to_json): the same members, types and nulls as
//     the row. Answers are written with json::WriteOptions::sort_keys, so
//     they list members in byte order of their names.
// A name repeated inside a map member (headers, env) is refused like any
// repeated member, rather than silently keeping one of the two values.
//
// Records are plain values, freely copied; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json/decode.h"
#include "base/json/json.h"

namespace zelm::registry {

// The provider family of a backend, in declaration order.
enum class BackendKind : std::uint8_t { Foundry, Bedrock, Anthropic, OpenAi, Moonshot, OpenRouter, Ollama, Generic };

// "foundry", "bedrock", "anthropic", "openai", "moonshot", "openrouter",
// "ollama", "generic".
[[nodiscard]] std::string_view kind_name(BackendKind kind);

// Upstream authentication. Secret members hold reference texts, never values.
struct ApiKeyHeader {
  std::string header;
  std::string secret_ref;
  friend bool operator==(const ApiKeyHeader&, const ApiKeyHeader&) = default;
};
struct BearerAuth {
  std::string secret_ref;
  friend bool operator==(const BearerAuth&, const BearerAuth&) = default;
};
struct OAuth2ClientCredentials {
  std::string token_url;
  std::string client_id_ref;
  std::string client_secret_ref;
  friend bool operator==(const OAuth2ClientCredentials&, const OAuth2ClientCredentials&) = default;
};
struct SigV4Auth {
  std::string region;
  std::string service;
  friend bool operator==(const SigV4Auth&, const SigV4Auth&) = default;
};
struct NoAuth {
  friend bool operator==(const NoAuth&, const NoAuth&) = default;
};
using AuthScheme = std::variant<ApiKeyHeader, BearerAuth, OAuth2ClientCredentials, SigV4Auth, NoAuth>;

// "api_key_header", "bearer", "oauth2_client_credentials", "sig_v4", "none".
[[nodiscard]] std::string_view scheme_name(const AuthScheme& auth);

// The outcome of one probe of a backend.
struct Probe {
  bool ok = false;
  std::optional<std::string> wire_detected;
  std::vector<std::string> models;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> error;
  std::uint64_t at_ms = 0;
  friend bool operator==(const Probe&, const Probe&) = default;
};

inline constexpr std::string_view kSourceToml = "toml";
inline constexpr std::string_view kSourceAdmin = "admin";

// The `source` of a row that has none: "admin".
[[nodiscard]] std::string_view default_source();

using TextMap = std::map<std::string, std::string>;

struct Backend {
  std::string id;
  BackendKind kind = BackendKind::Generic;
  std::string base_url;
  AuthScheme auth = NoAuth{};
  TextMap extra_headers;
  bool enabled = true;
  std::uint64_t version = 0;
  std::string created_by;
  std::uint64_t created_at = 0;
  std::optional<Probe> last_probe;
  std::string source = std::string(kSourceAdmin);
  friend bool operator==(const Backend&, const Backend&) = default;
};

struct CatalogEntry {
  std::string model;
  std::optional<std::uint64_t> context;
  std::vector<std::string> modalities;
  std::optional<double> price_in_per_1m;
  std::optional<double> price_out_per_1m;
  std::string source;
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// The wire texts a connector row may carry.
inline constexpr std::string_view kWireOpenAiChat = "openai-chat";
inline constexpr std::string_view kWireAnthropic = "anthropic";
inline constexpr std::string_view kWireWasm = "wasm";

struct Connector {
  std::string id;
  std::string backend_id;
  std::string model;
  std::optional<std::string> deployment;
  std::string wire;
  bool stream = false;
  std::optional<std::string> display_name;
  std::vector<std::string> modalities;
  std::optional<std::string> input;
  std::optional<std::string> output;
  std::optional<std::string> provider;
  std::vector<std::string> aliases;
  std::optional<std::string> upstream_path;
  TextMap headers;
  TextMap env;
  std::optional<CatalogEntry> catalog_override;
  bool enabled = true;
  bool quarantined = false;
  std::uint64_t version = 0;
  std::string created_by;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::string source = std::string(kSourceAdmin);
  friend bool operator==(const Connector&, const Connector&) = default;
};

struct Tier {
  std::string name;
  std::vector<std::string> connectors;  // sorted, without repeats, by every writer
  std::uint64_t version = 0;
  std::string source = std::string(kSourceAdmin);
  friend bool operator==(const Tier&, const Tier&) = default;
};

struct SeedMarker {
  std::uint64_t first_import_ms = 0;
  std::uint64_t last_sync_ms = 0;
  std::uint64_t syncs = 0;
  friend bool operator==(const SeedMarker&, const SeedMarker&) = default;
};

// ---- answer values (declared member order; write with sort_keys) ----------

[[nodiscard]] json::Value backend_to_json(const Backend& backend);
[[nodiscard]] json::Value connector_to_json(const Connector& connector);
[[nodiscard]] json::Value tier_to_json(const Tier& tier);
// An absent entry is null.
[[nodiscard]] json::Value catalog_entry_to_json(const std::optional<CatalogEntry>& entry);
[[nodiscard]] json::Value probe_to_json(const Probe& probe);
[[nodiscard]] json::Value auth_scheme_to_json(const AuthScheme& auth);

// ---- decoders shared with the admin request bodies ------------------------

// `scheme` anywhere in the object; "o_auth2_client_credentials" is read as
// "oauth2_client_credentials"; members of other variants are ignored.
[[nodiscard]] std::expected<AuthScheme, json::ParseError> auth_scheme_from_json(const json::Value& value);
[[nodiscard]] std::expected<BackendKind, json::ParseError> backend_kind_from_json(const json::Value& value);
// null: absent.
[[nodiscard]] std::expected<std::optional<CatalogEntry>, json::ParseError> catalog_entry_from_json(
    const json::Value& value);

// ---- stored rows ----------------------------------------------------------

[[nodiscard]] std::string encode_backend_row(const Backend& backend);
[[nodiscard]] std::string encode_connector_row(const Connector& connector);
[[nodiscard]] std::string encode_tier_row(const Tier& tier);
[[nodiscard]] std::string encode_seed_marker(const SeedMarker& marker);

// Errors: "decode backend row" (connector, tier) over the reader's text.
[[nodiscard]] Result<Backend> decode_backend_row(std::string_view bytes);
[[nodiscard]] Result<Connector> decode_connector_row(std::string_view bytes);
[[nodiscard]] Result<Tier> decode_tier_row(std::string_view bytes);
// Also accepts the array of the three values in member order. Error:
// "decode seed marker" over the reader's text.
[[nodiscard]] Result<SeedMarker> decode_seed_marker(std::string_view bytes);

}  // namespace zelm::registry
