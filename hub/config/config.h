// hub/config/config.h: the hub's configuration record and its file loader.
//
// `Config` is the whole TOML configuration file as typed values: 29 sections,
// every optional key already at its default, every enumerated value decoded.
// Values that may name an environment variable (`$NAME`) are kept exactly as
// written; each consumer resolves its own keys at the moment it needs them.
//
// Field names are the file's key names (one exception: `search.default` is
// `SearchCfg::default_backend`, `default` being a C++ keyword). Defaults are
// the member initialisers below; a left-out section equals a section written
// empty, except `forward_proxy` (left out: `listen` is empty) and
// `provisioning` (left out: no value at all).
//
// The loader checks value kinds, ranges, enumerated names, unknown and
// missing keys, and the few rules that need no other subsystem (socket
// address syntax, zero periods, refill rates, TTL bounds, compression levels,
// ids that must be unique within their list). Rules that involve the outside
// world or other subsystems (loopback admin address, key files, signing keys,
// egress site patterns, environment references) belong to the start-up steps
// that use the values.
//
// Ownership and threads: `Config` is a plain value. It is built once, then
// shared read-only; reading it from many threads needs no locking.
// read_config_file() blocks on file I/O: call it from a blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelm::config {

// Tables of free names to string values (headers, environment variables).
// Ordered bytewise by name.
using StringMap = std::map<std::string, std::string>;

// An IP socket address as the file writes it: "a.b.c.d:port" or
// "[ipv6]:port". Host names are refused; nothing is resolved.
struct SocketAddr {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // Network order; V4 uses the first 4 bytes.
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  // The address, or nullopt for any other text.
  [[nodiscard]] static std::optional<SocketAddr> parse(std::string_view text);
  // "127.0.0.1:8080", "[::1]:8443" (IPv6 in its canonical text form).
  [[nodiscard]] std::string to_string() const;
  // 127.0.0.0/8, or exactly ::1 (an IPv4-mapped 127.0.0.1 is not loopback).
  [[nodiscard]] bool is_loopback() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// ---- [server], [paths], [logging] ------------------------------------------

struct Server {
  SocketAddr bind;                               // required
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  std::optional<SocketAddr> admin_bind;
  std::uint64_t max_request_body_bytes = 67108864;
  bool models_from_proxy = false;
  std::optional<std::string> hub_id;             // as written, not trimmed
  std::uint64_t trust_proxy_hops = 0;
  // WebSocket sessions of the main listener: the largest message, the
  // bytes all messages in flight may hold (apart from request bodies), the
  // wait for room there, the idle and lifetime bounds of a session, and
  // the Ping frames a client may send per second (0: no bound).
  std::uint64_t ws_max_message_bytes = 67108864;
  std::uint64_t ws_message_budget_bytes = 268435456;
  std::uint64_t ws_budget_wait_seconds = 10;
  std::uint64_t ws_idle_seconds = 300;
  std::uint64_t ws_session_max_seconds = 3600;
  std::uint64_t ws_pings_per_second = 10;
  // The WebSocket sessions one principal may have open at once (past it
  // the upgrade is throttled; 0: no bound).
  std::uint64_t ws_max_sessions_per_principal = 32;
  // Upstream calls: the most a principal may have in flight at once (past
  // it a call is throttled; 0: no bound; absent: calls_per_principal()),
  // the most calls in flight to one upstream origin, each on its own
  // connection (past it a call is refused as unavailable; 0: no bound),
  // and the longest a whole call may take, a streamed answer included.
  std::optional<std::uint64_t> upstream_max_calls_per_principal;
  std::uint64_t upstream_max_connections_per_origin = 256;
  std::uint64_t upstream_call_max_seconds = 600;
  // The bytes all whole (not streamed) upstream answers being read may
  // hold at once, for the process; past it a call is refused as busy. Each
  // answer keeps its own bound too (max_request_body_bytes). 0: no bound.
  std::uint64_t upstream_answer_budget_bytes = 268435456;
  // The most install ids one principal may add to the install rows in a
  // UTC day (one key shared by an app's installs counts them all); past
  // it a request is served and no row is made. 0: no bound.
  std::uint64_t installs_new_per_principal_per_day = 1000;
  friend bool operator==(const Server&, const Server&) = default;
};

// The per-principal bound of calls in flight: the configured value, else
// a quarter of the per-origin bound (at least 1; 64 when the origins are
// unbounded), so that no one key can take a whole origin's connections.
inline constexpr std::uint64_t kPrincipalShareOfOrigin = 4;
inline constexpr std::uint64_t kCallsPerPrincipalWithoutOriginBound = 64;
[[nodiscard]] inline std::uint64_t calls_per_principal(const Server& server) {
  if (server.upstream_max_calls_per_principal) return *server.upstream_max_calls_per_principal;
  const std::uint64_t origin = server.upstream_max_connections_per_origin;
  if (origin == 0) return kCallsPerPrincipalWithoutOriginBound;
  return std::max<std::uint64_t>(1, origin / kPrincipalShareOfOrigin);
}

struct Paths {
  std::string data_dir;                          // required
  std::string connectors_dir;                    // required
  std::string plugins_dir;                       // required
  std::string log_file;                          // required
  std::string agents_dir = "agents";
  std::optional<std::string> sinks_dir;
  std::optional<std::string> models_dir;
  friend bool operator==(const Paths&, const Paths&) = default;
};

struct LoggingRetention {
  std::uint64_t max_file_mb = 256;
  std::uint64_t max_age_days = 14;
  std::uint64_t max_total_mb = 4096;
  std::uint64_t sweep_interval_seconds = 60;     // at least 1
  friend bool operator==(const LoggingRetention&, const LoggingRetention&) = default;
};

struct Logging {
  // A filter directive list; parsed by the logging set-up, not here.
  std::string level = "info";
  // "json" or "text", checked by the logging set-up (exact text, so that its
  // own refusal message can quote any other value).
  std::string format = "json";
  LoggingRetention retention;
  friend bool operator==(const Logging&, const Logging&) = default;
};

// ---- [auth], [local_admin], [provisioning] ---------------------------------

struct Auth {
  std::string keystore;                          // required
  // A PostgreSQL address or "$NAME"; see resolve rules of the durable store.
  std::optional<std::string> database_url;
  friend bool operator==(const Auth&, const Auth&) = default;
};

struct LocalAdminCfg {
  bool enabled = false;
  friend bool operator==(const LocalAdminCfg&, const LocalAdminCfg&) = default;
};

struct ProvisioningCfg {
  std::string secret;                            // required; literal or "$NAME"
  std::string token_file;                        // required
  std::string principal = "quor";
  friend bool operator==(const ProvisioningCfg&, const ProvisioningCfg&) = default;
};

// ---- [audit], [policy], [plugins] ------------------------------------------

struct AuditCfg {
  std::string redb_path;                         // required
  std::optional<std::string> signing_key_path;
  std::uint64_t segment_max_records = 10000;
  bool log_bodies = false;
  std::uint64_t max_body_log_bytes = 10000;
  bool per_instance = false;
  friend bool operator==(const AuditCfg&, const AuditCfg&) = default;
};

struct PolicyCfg {
  std::string global_file;                       // required
  std::optional<std::string> local_file;
  std::optional<std::string> signing_key_pubkey;
  std::optional<std::string> remote_url;
  std::uint64_t pull_interval_seconds = 60;      // at least 1
  std::uint64_t staleness_threshold_seconds = 86400;
  friend bool operator==(const PolicyCfg&, const PolicyCfg&) = default;
};

struct PluginsCfg {
  std::optional<std::string> signing_key_pubkey;
  std::uint32_t max_dispatch_depth = 4;
  friend bool operator==(const PluginsCfg&, const PluginsCfg&) = default;
};

// ---- [rate_limit], [egress], [[models]], [[cost]] --------------------------

struct RateLimitCfg {
  std::uint32_t burst = 60;
  double refill_per_sec = 1.0;                   // finite and above 0
  friend bool operator==(const RateLimitCfg&, const RateLimitCfg&) = default;
};

struct Egress {
  std::vector<std::string> allow_hosts;
  std::vector<std::string> connection_sites;     // checked at start-up
  friend bool operator==(const Egress&, const Egress&) = default;
};

struct ModelAliasCfg {
  std::string name;                              // required; unique in the list
  std::string connector;                         // required
  friend bool operator==(const ModelAliasCfg&, const ModelAliasCfg&) = default;
};

enum class CostUnit : std::uint8_t { Token, Request, Byte };

struct CostRuleCfg {
  std::string connector;                         // required; unique in the list
  CostUnit unit = CostUnit::Token;               // required
  std::optional<double> input_price_per_1k;
  std::optional<double> output_price_per_1k;
  std::optional<double> price_per_request;
  std::optional<double> price_per_gb;
  friend bool operator==(const CostRuleCfg&, const CostRuleCfg&) = default;
};

// ---- [secrets], [blob] -----------------------------------------------------

// Largest `secrets.cache_ttl_s` (1000 years of 365 days).
inline constexpr std::uint64_t kMaxSecretsCacheTtlSeconds = 31536000000;

enum class AzureCredentialKind : std::uint8_t { Auto, ManagedIdentity, Developer, ClientSecret };

struct AzureSecretsCfg {
  std::string vault_url;                         // required; checked at start-up
  AzureCredentialKind credential = AzureCredentialKind::Auto;
  friend bool operator==(const AzureSecretsCfg&, const AzureSecretsCfg&) = default;
};

struct AwsSecretsCfg {
  std::string region;                            // required
  std::string prefix = "zelm/";
  bool hard_delete = false;
  friend bool operator==(const AwsSecretsCfg&, const AwsSecretsCfg&) = default;
};

struct DbSecretsCfg {
  bool enabled = true;
  friend bool operator==(const DbSecretsCfg&, const DbSecretsCfg&) = default;
};

struct SecretsCfg {
  std::uint64_t cache_ttl_s = 60;                // at most kMaxSecretsCacheTtlSeconds
  std::optional<AzureSecretsCfg> azure;          // present: akv provider
  std::optional<AwsSecretsCfg> aws;              // present: asm provider
  DbSecretsCfg db;
  friend bool operator==(const SecretsCfg&, const SecretsCfg&) = default;
};

// Every key unset by default; the blob store selection applies its own
// defaults and the ZELM_BLOB_ environment overrides.
struct BlobCfg {
  std::optional<std::string> backend;
  std::optional<std::string> bucket;
  std::optional<std::string> prefix;
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
  std::optional<std::string> account;
  std::optional<bool> allow_http;
  std::optional<std::string> root;
  friend bool operator==(const BlobCfg&, const BlobCfg&) = default;
};

// ---- [search] --------------------------------------------------------------

struct SearchProviderCfg {
  std::string id;                                // required
  std::string backend;                           // required; checked at start-up
  std::optional<std::string> api_key;            // literal or "$NAME"
  std::string model = "claude-haiku-4-5";
  friend bool operator==(const SearchProviderCfg&, const SearchProviderCfg&) = default;
};

struct SearchCfg {
  std::optional<std::string> default_backend;    // the key `default`
  std::vector<SearchProviderCfg> providers;
  friend bool operator==(const SearchCfg&, const SearchCfg&) = default;
};

// ---- Connectors: [[proxy_connectors]], [[fallback_chains]],
//      [[connector_auth]], [[connector_env]] --------------------------------

enum class ConnectorWireFormat : std::uint8_t {
  Passthrough,  // the upstream speaks the messages dialect
  OpenAi,       // "open_ai" or "openai": the chat-completions dialect
};

struct ProxyConnectorCfg {
  std::string id;                                // required; unique in the list
  std::string upstream_url;                      // required
  StringMap upstream_headers;                    // values may hold $NAME references
  bool stream_response = false;
  std::optional<std::string> display_name;
  std::optional<std::string> model;              // set: the connector is pinned
  std::optional<std::string> provider;
  std::optional<std::string> input;
  std::optional<std::string> output;
  std::optional<std::vector<std::string>> modalities;
  ConnectorWireFormat wire_format = ConnectorWireFormat::Passthrough;
  friend bool operator==(const ProxyConnectorCfg&, const ProxyConnectorCfg&) = default;
};

struct FallbackChainCfg {
  std::string name;                              // required; unique in the list
  std::vector<std::string> connectors;           // required
  friend bool operator==(const FallbackChainCfg&, const FallbackChainCfg&) = default;
};

enum class ConnectorAuthProvider : std::uint8_t { AwsSigv4, Bearer, StaticHeaders, None };

struct ConnectorAuthCfg {
  std::string connector;                         // required; unique in the list
  ConnectorAuthProvider provider = ConnectorAuthProvider::None;  // required
  std::string region = "us-east-1";              // aws-sigv4
  std::string service = "execute-api";           // aws-sigv4
  std::optional<std::string> access_key_id;      // aws-sigv4; literal or "$NAME"
  std::optional<std::string> secret_access_key;  // aws-sigv4; literal or "$NAME"
  std::optional<std::string> token;              // bearer; absent: empty token
  StringMap headers;                             // static-headers; values may be "$NAME"
  friend bool operator==(const ConnectorAuthCfg&, const ConnectorAuthCfg&) = default;
};

struct ConnectorEnvCfg {
  std::string connector;                         // required; unique in the list
  StringMap env;                                 // passed as written
  friend bool operator==(const ConnectorEnvCfg&, const ConnectorEnvCfg&) = default;
};

// ---- [[mcp_upstreams]], [[stream_upstreams]] -------------------------------

enum class McpUpstreamAuth : std::uint8_t { None, Bearer };

struct McpUpstreamCfg {
  std::string id;                                // required; unique, no "."
  std::string url;                               // required
  std::optional<std::string> acl;                // absent: the id
  McpUpstreamAuth auth = McpUpstreamAuth::None;
  std::optional<std::string> token;              // bearer; literal or "$NAME"
  bool enabled = true;
  std::uint64_t timeout_ms = 5000;
  std::optional<std::uint64_t> max_body_bytes;
  // Bounds of one tools/list of this upstream: the tools taken from it and
  // the bytes of its answer.
  std::uint64_t max_tools = 1000;
  std::uint64_t max_list_bytes = 2 * 1024 * 1024;
  friend bool operator==(const McpUpstreamCfg&, const McpUpstreamCfg&) = default;
};

struct StreamUpstreamCfg {
  std::string id;                                // required; unique in the list
  std::string upstream_url;                      // required
  friend bool operator==(const StreamUpstreamCfg&, const StreamUpstreamCfg&) = default;
};

// ---- [[proxies]], [forward_proxy] ------------------------------------------

enum class ProxyUpstreamAuth : std::uint8_t { Passthrough, Inject, Override, None };

struct ProxyCfg {
  std::string id;                                // required
  std::string prefix;                            // required; as written ("a" routes as "/a")
  std::string upstream;                          // required; as written
  bool zelm_auth = true;
  ProxyUpstreamAuth upstream_auth = ProxyUpstreamAuth::Passthrough;
  std::optional<std::string> auth_header;
  std::optional<std::string> auth_format;
  std::optional<std::string> token;              // literal or "$NAME"
  bool stream_response = false;
  std::optional<std::string> backend;            // a [[local_backends]] id
  friend bool operator==(const ProxyCfg&, const ProxyCfg&) = default;
};

struct ForwardProxyCfg {
  bool enabled = false;
  std::string listen = "0.0.0.0:8080";
  std::optional<std::string> ca_cert;
  std::optional<std::string> ca_key;
  friend bool operator==(const ForwardProxyCfg&, const ForwardProxyCfg&) = default;
};

// ---- [[local_backends]], [context_window] ----------------------------------

struct LocalBackendCfg {
  std::string id;                                // required; unique in the list
  std::string exec;                              // required
  std::vector<std::string> args;
  std::string health;                            // required
  std::vector<std::string> needs;                // one string or a list in the file
  bool on_demand = false;
  StringMap env;
  friend bool operator==(const LocalBackendCfg&, const LocalBackendCfg&) = default;
};

struct ContextWindowCfg {
  bool size_supervised = true;
  bool refuse_over_limit = false;
  std::string keep_alive = "30m";
  friend bool operator==(const ContextWindowCfg&, const ContextWindowCfg&) = default;
};

// ---- [compression] ---------------------------------------------------------

enum class CompressionAlgorithm : std::uint8_t { Zstd, Br, Gzip, Deflate };

struct CompressionOverrideCfg {
  std::string target;                            // required
  bool enabled = true;
  std::optional<std::uint64_t> min_size;
  friend bool operator==(const CompressionOverrideCfg&, const CompressionOverrideCfg&) = default;
};

struct CompressionCfg {
  bool enabled = false;
  bool compress_responses = true;
  bool accept_compressed_requests = true;
  std::vector<CompressionAlgorithm> algorithms = {CompressionAlgorithm::Zstd,
                                                  CompressionAlgorithm::Gzip,
                                                  CompressionAlgorithm::Br};
  std::uint64_t min_size = 1024;
  std::uint64_t max_inflate_ratio = 100;         // at least 1
  std::uint32_t zstd_level = 3;                  // 1..=19
  std::uint32_t brotli_quality = 4;              // 0..=11
  std::uint32_t gzip_level = 6;                  // 0..=9
  std::vector<CompressionOverrideCfg> overrides;
  friend bool operator==(const CompressionCfg&, const CompressionCfg&) = default;
};

// ---- [vault] ---------------------------------------------------------------

enum class VaultMode : std::uint8_t { Off, Observe, Block, Mask };
enum class RuleValidator : std::uint8_t { None, Ssn, Luhn };

struct RawRule {
  std::string id;                                // required
  std::string pattern;                           // required; compiled at start-up
  RuleValidator validator = RuleValidator::None;
  friend bool operator==(const RawRule&, const RawRule&) = default;
};

struct CircuitBreakerCfg {
  std::uint32_t failure_threshold = 5;
  std::uint32_t window_seconds = 60;
  std::uint32_t cooldown_seconds = 30;
  friend bool operator==(const CircuitBreakerCfg&, const CircuitBreakerCfg&) = default;
};

struct WasmVaultCfg {
  std::string name;                              // required
  std::string path;                              // required
  bool fail_closed = true;
  std::uint32_t timeout_ms = 500;
  StringMap env;                                 // passed as written
  CircuitBreakerCfg circuit_breaker;
  friend bool operator==(const WasmVaultCfg&, const WasmVaultCfg&) = default;
};

struct VaultCfg {
  VaultMode mode = VaultMode::Off;
  std::vector<RawRule> rules;
  std::vector<WasmVaultCfg> wasm;
  // Base address of the external PII analyzer that the status report
  // probes ("/analyze", then "/", appended); plain HTTP.
  std::string analyzer_url = "http://127.0.0.1:3000";
  friend bool operator==(const VaultCfg&, const VaultCfg&) = default;
};

// ---- [cache] ---------------------------------------------------------------

enum class CacheMode : std::uint8_t { Off, OptIn, Always };
enum class CacheShare : std::uint8_t { Principal, Org };

struct CacheModelCfg {
  std::string connector;                         // required
  std::optional<std::string> model;              // absent: every model
  CacheMode mode = CacheMode::Off;
  std::optional<std::uint64_t> ttl_s;            // absent: default_ttl_s
  CacheShare share = CacheShare::Principal;
  friend bool operator==(const CacheModelCfg&, const CacheModelCfg&) = default;
};

struct CacheInjectionCfg {
  std::string connector;                         // required
  std::vector<std::string> points;               // required
  std::optional<std::string> ttl;
  friend bool operator==(const CacheInjectionCfg&, const CacheInjectionCfg&) = default;
};

struct CacheCfg {
  bool enabled = false;
  std::uint64_t max_bytes = 268435456;
  std::uint64_t max_entry_bytes = 2097152;
  std::uint64_t default_ttl_s = 300;
  std::uint64_t max_ttl_s = 86400;
  std::vector<CacheModelCfg> models;             // one rule per (connector, model)
  std::vector<CacheInjectionCfg> provider_injection;
  friend bool operator==(const CacheCfg&, const CacheCfg&) = default;
};

// ---- The root --------------------------------------------------------------

// The 29 sections in declaration order.
struct Config {
  Server server;                                 // required
  Paths paths;                                   // required
  Logging logging;
  Auth auth;                                     // required
  Egress egress;
  AuditCfg audit;                                // required
  RateLimitCfg rate_limit;
  PolicyCfg policy;                              // required
  PluginsCfg plugins;
  VaultCfg vault;
  CacheCfg cache;
  std::vector<ModelAliasCfg> models;
  std::vector<ProxyConnectorCfg> proxy_connectors;
  std::vector<ConnectorAuthCfg> connector_auth;
  std::vector<ConnectorEnvCfg> connector_env;
  std::vector<FallbackChainCfg> fallback_chains;
  // Left out: `listen` is empty; written (even empty): "0.0.0.0:8080".
  ForwardProxyCfg forward_proxy{
      .enabled = false, .listen = "", .ca_cert = std::nullopt, .ca_key = std::nullopt};
  std::vector<ProxyCfg> proxies;
  std::vector<LocalBackendCfg> local_backends;
  std::vector<StreamUpstreamCfg> stream_upstreams;
  SearchCfg search;
  std::optional<ProvisioningCfg> provisioning;   // left out: no provisioning
  std::vector<CostRuleCfg> cost;
  std::vector<McpUpstreamCfg> mcp_upstreams;
  LocalAdminCfg local_admin;
  CompressionCfg compression;
  ContextWindowCfg context_window;
  BlobCfg blob;
  SecretsCfg secrets;
  // Not a section: what the loader read in a corrected form (a repeated id
  // where one entry wins, a proxy prefix without "/"), one text each, for
  // the log once it is up.
  std::vector<std::string> warnings;
  friend bool operator==(const Config&, const Config&) = default;
};

// ---- Loading ---------------------------------------------------------------

// Why a load failed.
enum class ConfigErrorCode : std::uint8_t {
  Read,   // the file could not be read, or is not UTF-8: "read {}: {}"
  Parse,  // bad TOML, or a value the configuration refuses: "parse {}: {}"
};

// A load failure: one message, as printed after "Error: ".
class ConfigError {
 public:
  ConfigError(ConfigErrorCode code, std::string message)
      : code_(code), message_(std::move(message)) {}

  [[nodiscard]] ConfigErrorCode code() const { return code_; }
  [[nodiscard]] const std::string& message() const { return message_; }

  friend bool operator==(const ConfigError&, const ConfigError&) = default;

 private:
  ConfigErrorCode code_;
  std::string message_;
};

// The cause text of a read whose blocking task was lost.
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";
// The cause text of a file that is not UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// "read {path}: {cause}", the path shown with invalid UTF-8 replaced by
// U+FFFD. For callers that run read_config_file() on a pool and lose the
// task (cause kBackgroundTaskFailed).
[[nodiscard]] ConfigError read_error(std::string_view path, std::string_view cause);

// Reads, parses and checks the file at `path` (used as given, relative to
// the working directory). Blocks on file I/O; no other side effect.
// Errors: Read ("read {path}: {OS description | kNotUtf8}") or Parse
// ("parse {path}: {description}", the description giving line, column, the
// line's text with a marker under the fault, and the reason).
[[nodiscard]] std::expected<Config, ConfigError> read_config_file(const std::string& path);

// As read_config_file() for a document already in memory; `source_name` is
// the path shown in errors. One leading UTF-8 byte-order mark is skipped
// (positions in errors count from the text after it). Pure.
[[nodiscard]] std::expected<Config, ConfigError> load_config_text(std::string_view text,
                                                                  std::string_view source_name);

// ---- Names -----------------------------------------------------------------

// The names of enumerated values as the file writes them ("opt_in",
// "aws-sigv4", "open_ai", ...), for logs, manifests and reports.
[[nodiscard]] std::string_view to_string(CostUnit v);
[[nodiscard]] std::string_view to_string(AzureCredentialKind v);
[[nodiscard]] std::string_view to_string(ConnectorWireFormat v);
[[nodiscard]] std::string_view to_string(ConnectorAuthProvider v);
[[nodiscard]] std::string_view to_string(McpUpstreamAuth v);
[[nodiscard]] std::string_view to_string(ProxyUpstreamAuth v);
[[nodiscard]] std::string_view to_string(CompressionAlgorithm v);
[[nodiscard]] std::string_view to_string(VaultMode v);
[[nodiscard]] std::string_view to_string(RuleValidator v);
[[nodiscard]] std::string_view to_string(CacheMode v);
[[nodiscard]] std::string_view to_string(CacheShare v);

}  // namespace zelm::config
