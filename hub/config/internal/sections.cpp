/*
 * Declares the shape of the configuration: for each section a function returns one Record that
 * ties key names to struct members, value readers and required marks. config_record() is the root,
 * and it reaches the others through record_value(), optional_value() and the list readers, so one
 * read_record() call walks the whole tree. Each spec is a function-local static, built on the
 * first call; that lifetime is needed because record_value() keeps only a reference to it.
 * Defaults live in the structs, and a key left out leaves its member untouched. The enumeration
 * tables serve both reading and to_string().
 */
#include "hub/config/internal/sections.h"

#include <cmath>

#include <fmt/format.h>

namespace zelm::config::internal {
namespace {

using std::optional;
using std::string;
using std::uint32_t;
using std::uint64_t;
using std::vector;

// Short name for the mark in the tables below. A field without it may be left out, and then the
// member keeps what it held before the read.
constexpr Presence kRequired = Presence::Required;

// ---- Value readers used by the sections ------------------------------------

ValueReader<string> str() { return string_value(); }
// A null resets the member to absent, while an empty string is kept as a present value.
ValueReader<optional<string>> opt_str() { return optional_value(string_value()); }
// Only a real boolean passes; 1 or the string "true" is refused as an invalid type.
ValueReader<bool> boolean() { return bool_value(); }
ValueReader<uint64_t> u64() { return unsigned_value<uint64_t>(); }
// The range follows the width: 4294967295 is accepted, 4294967296 and -1 are refused as invalid
// values, and a float such as 1.0 is refused as an invalid type.
ValueReader<uint32_t> u32() { return unsigned_value<uint32_t>(); }
// Keeps "not given" apart from 0. TOML has no null, so there the key must be left out; in JSON a
// null does the same.
ValueReader<optional<uint64_t>> opt_u64() { return optional_value(unsigned_value<uint64_t>()); }
// A price in US dollars: NaN or an infinity would poison every total it
// enters.
ValueReader<optional<double>> price() {
  // The check sits inside optional_value(), so it sees only numbers that were given, and a null
  // skips it. An integer price such as 3 reaches it as 3.0.
  return optional_value(checked<double>(float_value(), [](const double& v) -> optional<string> {
    // TOML can write `nan` and `inf` as floats, so the kind test in float_value() does not keep
    // them out.
    if (!std::isfinite(v)) return "a finite price";
    return std::nullopt;
  }));
}
// Unlike one_or_many(), this refuses a bare string. An empty array is accepted and replaces
// whatever default the member had.
ValueReader<vector<string>> strings() { return list(string_value()); }
// Values must be strings, so an unquoted number under such a table is refused. A name given twice
// is refused as well.
ValueReader<StringMap> str_map() { return string_map(); }

constexpr std::string_view kBadSocketAddress = "invalid socket address syntax";

// Tells two faults apart: a value that is not a string is an invalid type, and a string that does
// not parse gets the fixed syntax text. `out` is assigned only after a successful parse.
ValueReader<SocketAddr> socket_address() {
  return [](const Node& node, SocketAddr& out, Context& ctx) -> Outcome {
    if (node.kind != NodeKind::String) return invalid_type(node, "socket address", ctx);
    auto parsed = SocketAddr::parse(node.text);
    if (!parsed) return ctx.fail(string(kBadSocketAddress), node.span);
    out = *parsed;
    return {};
  };
}

// A period in seconds that a background task waits between runs: 0 would
// make the task spin.
ValueReader<uint64_t> period_seconds() {
  // checked() runs this after the number has been read, so kind and range faults are reported
  // first and this rule sees only a valid 64-bit value.
  return checked<uint64_t>(u64(), [](const uint64_t& v) -> optional<string> {
    if (v == 0) return "a period of at least 1 second";
    return std::nullopt;
  });
}

// Reads a float or an integer that must be above zero: 0.5 and 1 pass, 0 and -1 do not.
ValueReader<double> refill_rate() {
  return checked<double>(float_value(), [](const double& v) -> optional<string> {
    // The finiteness test is needed beside the comparison, because NaN <= 0 is false and NaN would
    // otherwise pass.
    if (!std::isfinite(v) || v <= 0) return "a finite refill rate above 0 tokens per second";
    return std::nullopt;
  });
}

// Bounds the time to live from above only; 0 is accepted.
ValueReader<uint64_t> secrets_ttl() {
  return checked<uint64_t>(u64(), [](const uint64_t& v) -> optional<string> {
    // The limit itself is allowed, and the refusal text prints the same constant, so the two stay
    // in step when it changes.
    if (v > kMaxSecretsCacheTtlSeconds) {
      return fmt::format("at most {} seconds (1000 years)", kMaxSecretsCacheTtlSeconds);
    }
    return std::nullopt;
  });
}

// A proxy prefix is kept as written (the compression overrides match it
// that way); routing reads one without a leading "/" as "/" + prefix, and
// the operator is told so.
string normalized_proxy_prefix(const string& v) {
  // Emptiness is tested first because front() needs a character. "" becomes "/", "api" becomes
  // "/api", and "/api" stays. Nothing else is changed, so "/a" and "/a/" remain different
  // prefixes.
  return (v.empty() || v.front() != '/') ? "/" + v : v;
}

// Reads a string and warns, but does not refuse, when the leading "/" is absent. `out` keeps the
// written form, so code that needs the routed form must call normalized_proxy_prefix() itself.
ValueReader<string> path_prefix() {
  return [inner = str()](const Node& node, string& out, Context& ctx) -> Outcome {
    // The warning below looks at `out`, so a failed read has to return before it.
    if (auto r = inner(node, out, ctx); !r) return r;
    if (out.empty() || out.front() != '/') {
      // The record reader has already pushed the key, so the path names the exact entry, for
      // example `proxies[1].prefix`.
      ctx.warn(fmt::format("`{}` is `{}`, without a leading \"/\"; it is read as `{}`",
                           ctx.path(), out, normalized_proxy_prefix(out)));
    }
    return {};
  };
}

// Refuses an id with a dot anywhere in it, whether or not the entry is enabled, since the check
// runs while the field is read.
ValueReader<string> mcp_upstream_id() {
  return checked<string>(str(), [](const string& v) -> optional<string> {
    // With the id `a.b`, a name `a.b.c` would split into `a` and `b.c`, and the id could not be
    // recovered from it.
    if (v.find('.') != string::npos) {
      return "an id without \".\" (tool names are split at their first \".\")";
    }
    return std::nullopt;
  });
}

// The text for a list that refuses repeats. The key name also serves as the noun of the sentence.
string duplicate_reason(std::string_view section, std::string_view key, std::string_view value) {
  // Section `local_backends`, key `id` and value `x` give: duplicate id `x` in `local_backends`;
  // each entry needs its own id.
  return fmt::format("duplicate {} `{}` in `{}`; each entry needs its own {}", key, value, section,
                     key);
}

// The text for a list that tolerates repeats. unique_list() asks for it once per identity, so
// three entries with one name still give a single warning.
string repeat_notice(std::string_view section, std::string_view key, std::string_view value,
                     Wins wins, std::string_view qualifier = "") {
  // Any `wins` other than First is worded as "later". `qualifier` is set directly after that word,
  // so it has to bring its own leading space.
  return fmt::format("`{}` holds {} `{}` more than once; the {}{} entry wins", section, key, value,
                     wins == Wins::First ? "first" : "later", qualifier);
}

// A list of records whose `key` must differ between entries, or, with
// `wins`, whose repeated `key` leaves one entry standing.
template <class R>
ValueReader<vector<R>> keyed_list(const Record<R>& record, std::string_view section,
                                  std::string_view key, string R::*member,
                                  Wins wins = Wins::Refuse) {
  // The lambdas hold `section` and `key` as views, so the text behind them must outlive the
  // reader; the callers in this file pass string literals. Survivors keep their order: names a, b,
  // a leave b, a under Later and a, b under First.
  Uniqueness<R> unique{
      [member](const R& r) -> optional<string> { return r.*member; },
      key,
      [section, key, member](const R& r) { return duplicate_reason(section, key, r.*member); },
      wins,
      [section, key, member, wins](const R& r) {
        // Runs on the repeated entry, not the first one. The two share the key value, so the text
        // is the same either way.
        return repeat_notice(section, key, r.*member, wins);
      },
  };
  // The field names go along so that a refusal can find the key in a positional element too, where
  // only the position tells which field a value belongs to. `record` is held by reference and must
  // have static lifetime, as the specs here do.
  return unique_list(record_value(record), std::move(unique), record.names());
}

// ---- Enumerations ----------------------------------------------------------
//
// One table per enumeration: every accepted spelling in declaration order.
// The first spelling of a value is its canonical name (to_string()).

template <class E>
using Names = vector<EnumName<E>>;

// Names are compared exactly, so `Token` is refused where `token` is accepted. The refusal lists
// the names in the order of this table.
const Names<CostUnit> kCostUnits = {
    {"token", CostUnit::Token}, {"request", CostUnit::Request}, {"byte", CostUnit::Byte}};
// An enumerator added to the type needs a row in its table here: without one it cannot be written
// in a document, and canonical_name() gives an empty text for it.
const Names<AzureCredentialKind> kAzureCredentials = {
    {"auto", AzureCredentialKind::Auto},
    {"managed_identity", AzureCredentialKind::ManagedIdentity},
    {"developer", AzureCredentialKind::Developer},
    {"client_secret", AzureCredentialKind::ClientSecret}};
// `openai` is an alias. Both spellings read as the same value, but to_string() gives `open_ai`
// because that row comes first; swapping the rows would change the output.
const Names<ConnectorWireFormat> kWireFormats = {
    {"passthrough", ConnectorWireFormat::Passthrough},
    {"open_ai", ConnectorWireFormat::OpenAi},
    {"openai", ConnectorWireFormat::OpenAi}};
// These names are written with hyphens, unlike the underscores in the tables around them, and no
// underscore form is accepted.
const Names<ConnectorAuthProvider> kAuthProviders = {
    {"aws-sigv4", ConnectorAuthProvider::AwsSigv4},
    {"bearer", ConnectorAuthProvider::Bearer},
    {"static-headers", ConnectorAuthProvider::StaticHeaders},
    {"none", ConnectorAuthProvider::None}};
const Names<McpUpstreamAuth> kMcpAuths = {{"none", McpUpstreamAuth::None},
                                          {"bearer", McpUpstreamAuth::Bearer}};
// `none` and `passthrough` are separate values here, so neither may be turned into an alias of the
// other.
const Names<ProxyUpstreamAuth> kProxyUpstreamAuths = {
    {"passthrough", ProxyUpstreamAuth::Passthrough},
    {"inject", ProxyUpstreamAuth::Inject},
    {"override", ProxyUpstreamAuth::Override},
    {"none", ProxyUpstreamAuth::None}};
// The order of the rows has no effect on which algorithm is chosen from a configured list; that
// list keeps its own order from the document.
const Names<CompressionAlgorithm> kAlgorithms = {{"zstd", CompressionAlgorithm::Zstd},
                                                 {"br", CompressionAlgorithm::Br},
                                                 {"gzip", CompressionAlgorithm::Gzip},
                                                 {"deflate", CompressionAlgorithm::Deflate}};
// `off` has to be a string: a boolean false is refused as an invalid type, because enumeration()
// takes only a string or a table with one key.
const Names<VaultMode> kVaultModes = {{"off", VaultMode::Off},
                                      {"observe", VaultMode::Observe},
                                      {"block", VaultMode::Block},
                                      {"mask", VaultMode::Mask}};
const Names<RuleValidator> kValidators = {
    {"none", RuleValidator::None}, {"ssn", RuleValidator::Ssn}, {"luhn", RuleValidator::Luhn}};
// The middle value is spelled with an underscore; `opt-in` is refused as an unknown variant.
const Names<CacheMode> kCacheModes = {
    {"off", CacheMode::Off}, {"opt_in", CacheMode::OptIn}, {"always", CacheMode::Always}};
const Names<CacheShare> kCacheShares = {{"principal", CacheShare::Principal},
                                        {"org", CacheShare::Org}};

// Goes from value to name, the reverse of enumeration(), and uses the same table so that the two
// directions cannot drift apart.
template <class E>
std::string_view canonical_name(const Names<E>& names, E value) {
  // The first match wins, which is what makes the row order of aliases matter. The returned view
  // points at a string literal and stays valid.
  for (const auto& n : names) {
    if (n.value == value) return n.name;
  }
  // A value without a row gives an empty view rather than an error, so callers cannot tell from a
  // failure that a row is absent.
  return {};
}

// The table is passed by value, so each reader owns a copy. The type name shows up in refusals of
// a wrong kind, as in "expected enum CostUnit".
ValueReader<CostUnit> cost_unit() { return enumeration("CostUnit", kCostUnits); }
ValueReader<AzureCredentialKind> azure_credential() {
  return enumeration("AzureCredentialKind", kAzureCredentials);
}
ValueReader<ConnectorWireFormat> wire_format() {
  return enumeration("ConnectorWireFormat", kWireFormats);
}
ValueReader<ConnectorAuthProvider> auth_provider() {
  return enumeration("ConnectorAuthProvider", kAuthProviders);
}
ValueReader<McpUpstreamAuth> mcp_auth() { return enumeration("McpUpstreamAuth", kMcpAuths); }
ValueReader<ProxyUpstreamAuth> proxy_upstream_auth() {
  return enumeration("ProxyUpstreamAuth", kProxyUpstreamAuths);
}
// Reads one algorithm; compression_record() wraps it in list(), so an unknown name is reported
// with its index in the path.
ValueReader<CompressionAlgorithm> compression_algorithm() {
  return enumeration("CompressionAlgorithm", kAlgorithms);
}
ValueReader<VaultMode> vault_mode() { return enumeration("VaultMode", kVaultModes); }
ValueReader<RuleValidator> rule_validator() { return enumeration("RuleValidator", kValidators); }
ValueReader<CacheMode> cache_mode() { return enumeration("CacheMode", kCacheModes); }
ValueReader<CacheShare> cache_share() { return enumeration("CacheShare", kCacheShares); }

// ---- [server], [paths], [logging] ------------------------------------------

const Record<Server>& server_record() {
  // The order of fields is part of the input format: in the positional form a two-element array
  // fills `bind` and `tls_cert`. Add new fields at the end, or existing arrays shift their
  // meaning. Fields read with period_seconds() refuse 0, while the plain counts and sizes take it.
  static const Record<Server> r{
      "Server",
      {
          field("bind", &Server::bind, socket_address(), kRequired),
          field("tls_cert", &Server::tls_cert, opt_str()),
          field("tls_key", &Server::tls_key, opt_str()),
          field("admin_bind", &Server::admin_bind, optional_value(socket_address())),
          field("max_request_body_bytes", &Server::max_request_body_bytes, u64()),
          field("models_from_proxy", &Server::models_from_proxy, boolean()),
          field("hub_id", &Server::hub_id, opt_str()),
          field("trust_proxy_hops", &Server::trust_proxy_hops, u64()),
          field("ws_max_message_bytes", &Server::ws_max_message_bytes, u64()),
          field("ws_message_budget_bytes", &Server::ws_message_budget_bytes, u64()),
          field("ws_budget_wait_seconds", &Server::ws_budget_wait_seconds, u64()),
          field("ws_idle_seconds", &Server::ws_idle_seconds, period_seconds()),
          field("ws_session_max_seconds", &Server::ws_session_max_seconds, period_seconds()),
          field("ws_pings_per_second", &Server::ws_pings_per_second, u64()),
          field("ws_max_sessions_per_principal", &Server::ws_max_sessions_per_principal, u64()),
          field("upstream_max_calls_per_principal", &Server::upstream_max_calls_per_principal, optional_value(u64())),
          field("upstream_max_connections_per_origin", &Server::upstream_max_connections_per_origin, u64()),
          field("upstream_call_max_seconds", &Server::upstream_call_max_seconds, period_seconds()),
          field("upstream_answer_budget_bytes", &Server::upstream_answer_budget_bytes, u64()),
          field("installs_new_per_principal_per_day", &Server::installs_new_per_principal_per_day, u64()),
      },
      {}};
  return r;
}

const Record<Paths>& paths_record() {
  // The required fields come first, so four elements are the shortest accepted array. With three,
  // the loop reaches `log_file` at index 3 and reports an invalid length 3 for a struct of 7
  // elements. The last two fields are optional strings, so leaving them out stays visible to the
  // code that uses them.
  static const Record<Paths> r{"Paths",
                               {
                                   field("data_dir", &Paths::data_dir, str(), kRequired),
                                   field("connectors_dir", &Paths::connectors_dir, str(), kRequired),
                                   field("plugins_dir", &Paths::plugins_dir, str(), kRequired),
                                   field("log_file", &Paths::log_file, str(), kRequired),
                                   field("agents_dir", &Paths::agents_dir, str()),
                                   field("sinks_dir", &Paths::sinks_dir, opt_str()),
                                   field("models_dir", &Paths::models_dir, opt_str()),
                               },
                               {}};
  return r;
}

const Record<LoggingRetention>& retention_record() {
  // Only the sweep interval refuses 0, being the wait of a repeating task; the size and age limits
  // accept it at this point.
  static const Record<LoggingRetention> r{
      "LoggingRetention",
      {
          field("max_file_mb", &LoggingRetention::max_file_mb, u64()),
          field("max_age_days", &LoggingRetention::max_age_days, u64()),
          field("max_total_mb", &LoggingRetention::max_total_mb, u64()),
          field("sweep_interval_seconds", &LoggingRetention::sweep_interval_seconds,
                period_seconds()),
      },
      {}};
  return r;
}

const Record<Logging>& logging_record() {
  // `level` and `format` accept any string here. `retention` is read into the member that already
  // holds its defaults, so a table with just `max_age_days` leaves the other three settings as
  // they were.
  static const Record<Logging> r{
      "Logging",
      {
          field("level", &Logging::level, str()),
          field("format", &Logging::format, str()),
          field("retention", &Logging::retention, record_value(retention_record())),
      },
      {}};
  return r;
}

// ---- [auth], [local_admin], [provisioning] ---------------------------------

const Record<Auth>& auth_record() {
  // `keystore` must be given even when `database_url` is, because required marks do not depend on
  // other fields. An empty string still satisfies the mark, which tests only that the key is
  // present.
  static const Record<Auth> r{"Auth",
                              {
                                  field("keystore", &Auth::keystore, str(), kRequired),
                                  field("database_url", &Auth::database_url, opt_str()),
                              },
                              {}};
  return r;
}

const Record<LocalAdminCfg>& local_admin_record() {
  // An empty table is valid and leaves the default of `enabled` in place.
  static const Record<LocalAdminCfg> r{"LocalAdminCfg",
                                       {field("enabled", &LocalAdminCfg::enabled, boolean())},
                                       {}};
  return r;
}

const Record<ProvisioningCfg>& provisioning_record() {
  // The section as a whole may be left out, since config_record() wraps it in optional_value().
  // Once written it must be complete: an empty table fails with a missing `secret`, the first
  // required field in declaration order.
  static const Record<ProvisioningCfg> r{
      "ProvisioningCfg",
      {
          field("secret", &ProvisioningCfg::secret, str(), kRequired),
          field("token_file", &ProvisioningCfg::token_file, str(), kRequired),
          field("principal", &ProvisioningCfg::principal, str()),
      },
      {}};
  return r;
}

// ---- [audit], [policy], [plugins] ------------------------------------------

const Record<AuditCfg>& audit_record() {
  // The section is required in config_record() and `redb_path` is required inside it, so the
  // smallest valid form is a table with that one key. The other fields keep their defaults.
  static const Record<AuditCfg> r{
      "AuditCfg",
      {
          field("redb_path", &AuditCfg::redb_path, str(), kRequired),
          field("signing_key_path", &AuditCfg::signing_key_path, opt_str()),
          field("segment_max_records", &AuditCfg::segment_max_records, u64()),
          field("log_bodies", &AuditCfg::log_bodies, boolean()),
          field("max_body_log_bytes", &AuditCfg::max_body_log_bytes, u64()),
          field("per_instance", &AuditCfg::per_instance, boolean()),
      },
      {}};
  return r;
}

const Record<PolicyCfg>& policy_record() {
  // The pull interval is checked whenever it is written, even if `remote_url` is left out. The
  // staleness threshold uses the plain reader and may be 0.
  static const Record<PolicyCfg> r{
      "PolicyCfg",
      {
          field("global_file", &PolicyCfg::global_file, str(), kRequired),
          field("local_file", &PolicyCfg::local_file, opt_str()),
          field("signing_key_pubkey", &PolicyCfg::signing_key_pubkey, opt_str()),
          field("remote_url", &PolicyCfg::remote_url, opt_str()),
          field("pull_interval_seconds", &PolicyCfg::pull_interval_seconds, period_seconds()),
          field("staleness_threshold_seconds", &PolicyCfg::staleness_threshold_seconds, u64()),
      },
      {}};
  return r;
}

const Record<PluginsCfg>& plugins_record() {
  // The depth is a 32-bit value, so a larger number is refused on reading instead of being cut to
  // fit the member.
  static const Record<PluginsCfg> r{
      "PluginsCfg",
      {
          field("signing_key_pubkey", &PluginsCfg::signing_key_pubkey, opt_str()),
          field("max_dispatch_depth", &PluginsCfg::max_dispatch_depth, u32()),
      },
      {}};
  return r;
}

// ---- [rate_limit], [egress], [[models]], [[cost]] --------------------------

const Record<RateLimitCfg>& rate_limit_record() {
  // `refill_per_sec` may be written as an integer: 5 is read as 5.0. `burst` may not be written as
  // a float, because the unsigned reader accepts integers only.
  static const Record<RateLimitCfg> r{
      "RateLimitCfg",
      {
          field("burst", &RateLimitCfg::burst, u32()),
          field("refill_per_sec", &RateLimitCfg::refill_per_sec, refill_rate()),
      },
      {}};
  return r;
}

const Record<Egress>& egress_record() {
  // A written list replaces the default one and does not extend it, so `allow_hosts = []` leaves
  // no hosts in the list. The entries are kept as text.
  static const Record<Egress> r{"Egress",
                                {
                                    field("allow_hosts", &Egress::allow_hosts, strings()),
                                    field("connection_sites", &Egress::connection_sites, strings()),
                                },
                                {}};
  return r;
}

const Record<ModelAliasCfg>& model_alias_record() {
  // A single entry cannot know about its siblings, so the rule for a repeated `name` is set where
  // config_record() builds the list. The connector name is not looked up here.
  static const Record<ModelAliasCfg> r{
      "ModelAliasCfg",
      {
          field("name", &ModelAliasCfg::name, str(), kRequired),
          field("connector", &ModelAliasCfg::connector, str(), kRequired),
      },
      {}};
  return r;
}

const Record<CostRuleCfg>& cost_rule_record() {
  // Each price is optional on its own, which keeps "not given" apart from a price of 0. The unit
  // does not decide which price keys may be written.
  static const Record<CostRuleCfg> r{
      "CostRuleCfg",
      {
          field("connector", &CostRuleCfg::connector, str(), kRequired),
          field("unit", &CostRuleCfg::unit, cost_unit(), kRequired),
          field("input_price_per_1k", &CostRuleCfg::input_price_per_1k, price()),
          field("output_price_per_1k", &CostRuleCfg::output_price_per_1k, price()),
          field("price_per_request", &CostRuleCfg::price_per_request, price()),
          field("price_per_gb", &CostRuleCfg::price_per_gb, price()),
      },
      {}};
  return r;
}

// ---- [secrets], [blob] -----------------------------------------------------

const Record<AzureSecretsCfg>& azure_record() {
  // `credential` keeps the struct's default when left out; `vault_url` has no such fallback once
  // the table is written.
  static const Record<AzureSecretsCfg> r{
      "AzureSecretsCfg",
      {
          field("vault_url", &AzureSecretsCfg::vault_url, str(), kRequired),
          field("credential", &AzureSecretsCfg::credential, azure_credential()),
      },
      {}};
  return r;
}

const Record<AwsSecretsCfg>& aws_record() {
  // `prefix` is a plain string, so leaving it out gives the struct's default, not an absent value
  // as with the optional strings of other sections.
  static const Record<AwsSecretsCfg> r{
      "AwsSecretsCfg",
      {
          field("region", &AwsSecretsCfg::region, str(), kRequired),
          field("prefix", &AwsSecretsCfg::prefix, str()),
          field("hard_delete", &AwsSecretsCfg::hard_delete, boolean()),
      },
      {}};
  return r;
}

const Record<DbSecretsCfg>& db_secrets_record() {
  // This section is not wrapped in optional_value(), unlike its two siblings, so it is present in
  // the result with its default even when nobody wrote it.
  static const Record<DbSecretsCfg> r{"DbSecretsCfg",
                                      {field("enabled", &DbSecretsCfg::enabled, boolean())},
                                      {}};
  return r;
}

const Record<SecretsCfg>& secrets_record() {
  // For `azure` and `aws`, presence of the table is information in itself. An empty
  // `[secrets.aws]` does not count as absent: it is read as a record and fails with a missing
  // `region`.
  static const Record<SecretsCfg> r{
      "SecretsCfg",
      {
          field("cache_ttl_s", &SecretsCfg::cache_ttl_s, secrets_ttl()),
          field("azure", &SecretsCfg::azure, optional_value(record_value(azure_record()))),
          field("aws", &SecretsCfg::aws, optional_value(record_value(aws_record()))),
          field("db", &SecretsCfg::db, record_value(db_secrets_record())),
      },
      {}};
  return r;
}

const Record<BlobCfg>& blob_record() {
  // No field is required, so an empty table is valid. `allow_http` is an optional boolean with
  // three states: absent, false and true.
  static const Record<BlobCfg> r{"BlobCfg",
                                 {
                                     field("backend", &BlobCfg::backend, opt_str()),
                                     field("bucket", &BlobCfg::bucket, opt_str()),
                                     field("prefix", &BlobCfg::prefix, opt_str()),
                                     field("region", &BlobCfg::region, opt_str()),
                                     field("endpoint", &BlobCfg::endpoint, opt_str()),
                                     field("account", &BlobCfg::account, opt_str()),
                                     field("allow_http", &BlobCfg::allow_http,
                                           optional_value(boolean())),
                                     field("root", &BlobCfg::root, opt_str()),
                                 },
                                 {}};
  return r;
}

// ---- [search] --------------------------------------------------------------

const Record<SearchProviderCfg>& search_provider_record() {
  // Both `id` and `backend` are required. `api_key` can be absent, while `model` falls back to the
  // struct's default text.
  static const Record<SearchProviderCfg> r{
      "SearchProviderCfg",
      {
          field("id", &SearchProviderCfg::id, str(), kRequired),
          field("backend", &SearchProviderCfg::backend, str(), kRequired),
          field("api_key", &SearchProviderCfg::api_key, opt_str()),
          field("model", &SearchProviderCfg::model, str()),
      },
      {}};
  return r;
}

const Record<SearchCfg>& search_record() {
  // The key is `default`, which C++ reserves as a keyword, so the member has another name.
  // Providers go through the plain list(): entries with equal ids are all kept, without a warning.
  static const Record<SearchCfg> r{
      "SearchCfg",
      {
          field("default", &SearchCfg::default_backend, opt_str()),
          field("providers", &SearchCfg::providers, list(record_value(search_provider_record()))),
      },
      {}};
  return r;
}

// ---- Connectors --------------------------------------------------------------

const Record<ProxyConnectorCfg>& proxy_connector_record() {
  // `modalities` is an optional list, so a key left out and an empty array are different results.
  // Renaming a key here changes the file format, while renaming the member does not.
  static const Record<ProxyConnectorCfg> r{
      "ProxyConnectorCfg",
      {
          field("id", &ProxyConnectorCfg::id, str(), kRequired),
          field("upstream_url", &ProxyConnectorCfg::upstream_url, str(), kRequired),
          field("upstream_headers", &ProxyConnectorCfg::upstream_headers, str_map()),
          field("stream_response", &ProxyConnectorCfg::stream_response, boolean()),
          field("display_name", &ProxyConnectorCfg::display_name, opt_str()),
          field("model", &ProxyConnectorCfg::model, opt_str()),
          field("provider", &ProxyConnectorCfg::provider, opt_str()),
          field("input", &ProxyConnectorCfg::input, opt_str()),
          field("output", &ProxyConnectorCfg::output, opt_str()),
          field("modalities", &ProxyConnectorCfg::modalities, optional_value(strings())),
          field("wire_format", &ProxyConnectorCfg::wire_format, wire_format()),
      },
      {}};
  return r;
}

const Record<FallbackChainCfg>& fallback_chain_record() {
  // `connectors` must be written, but an empty array satisfies the mark. The names stay in
  // document order, repeats included.
  static const Record<FallbackChainCfg> r{
      "FallbackChainCfg",
      {
          field("name", &FallbackChainCfg::name, str(), kRequired),
          field("connectors", &FallbackChainCfg::connectors, strings(), kRequired),
      },
      {}};
  return r;
}

const Record<ConnectorAuthCfg>& connector_auth_record() {
  // The credentials are optional whatever `provider` says, because a field reader sees only its
  // own value. Code that uses an entry has to cope with an absent token or key.
  static const Record<ConnectorAuthCfg> r{
      "ConnectorAuthCfg",
      {
          field("connector", &ConnectorAuthCfg::connector, str(), kRequired),
          field("provider", &ConnectorAuthCfg::provider, auth_provider(), kRequired),
          field("region", &ConnectorAuthCfg::region, str()),
          field("service", &ConnectorAuthCfg::service, str()),
          field("access_key_id", &ConnectorAuthCfg::access_key_id, opt_str()),
          field("secret_access_key", &ConnectorAuthCfg::secret_access_key, opt_str()),
          field("token", &ConnectorAuthCfg::token, opt_str()),
          field("headers", &ConnectorAuthCfg::headers, str_map()),
      },
      {}};
  return r;
}

const Record<ConnectorEnvCfg>& connector_env_record() {
  // Environment values must be quoted: `PORT = 8080` in the first entry is refused as an invalid
  // type at `connector_env[0].env.PORT`.
  static const Record<ConnectorEnvCfg> r{
      "ConnectorEnvCfg",
      {
          field("connector", &ConnectorEnvCfg::connector, str(), kRequired),
          field("env", &ConnectorEnvCfg::env, str_map()),
      },
      {}};
  return r;
}

// ---- Upstreams ---------------------------------------------------------------

const Record<McpUpstreamCfg>& mcp_upstream_record() {
  // `id` has its own reader because of the rule on dots. `max_body_bytes` is optional and can be
  // absent, while the other limits always hold a number, from the document or from the struct's
  // default.
  static const Record<McpUpstreamCfg> r{
      "McpUpstreamCfg",
      {
          field("id", &McpUpstreamCfg::id, mcp_upstream_id(), kRequired),
          field("url", &McpUpstreamCfg::url, str(), kRequired),
          field("acl", &McpUpstreamCfg::acl, opt_str()),
          field("auth", &McpUpstreamCfg::auth, mcp_auth()),
          field("token", &McpUpstreamCfg::token, opt_str()),
          field("enabled", &McpUpstreamCfg::enabled, boolean()),
          field("timeout_ms", &McpUpstreamCfg::timeout_ms, u64()),
          field("max_body_bytes", &McpUpstreamCfg::max_body_bytes, opt_u64()),
          field("max_tools", &McpUpstreamCfg::max_tools, u64()),
          field("max_list_bytes", &McpUpstreamCfg::max_list_bytes, u64()),
      },
      {}};
  return r;
}

const Record<StreamUpstreamCfg>& stream_upstream_record() {
  // The URL is taken as text and not parsed here, so a malformed one does not stop the read.
  static const Record<StreamUpstreamCfg> r{
      "StreamUpstreamCfg",
      {
          field("id", &StreamUpstreamCfg::id, str(), kRequired),
          field("upstream_url", &StreamUpstreamCfg::upstream_url, str(), kRequired),
      },
      {}};
  return r;
}

// ---- [[proxies]], [forward_proxy] ------------------------------------------

const Record<ProxyCfg>& proxy_record() {
  // Only `prefix` can lead to a warning; the other fields are either accepted or refused. In the
  // positional form it is the second element, so a fault in it is reported at that element.
  static const Record<ProxyCfg> r{
      "ProxyCfg",
      {
          field("id", &ProxyCfg::id, str(), kRequired),
          field("prefix", &ProxyCfg::prefix, path_prefix(), kRequired),
          field("upstream", &ProxyCfg::upstream, str(), kRequired),
          field("zelm_auth", &ProxyCfg::zelm_auth, boolean()),
          field("upstream_auth", &ProxyCfg::upstream_auth, proxy_upstream_auth()),
          field("auth_header", &ProxyCfg::auth_header, opt_str()),
          field("auth_format", &ProxyCfg::auth_format, opt_str()),
          field("token", &ProxyCfg::token, opt_str()),
          field("stream_response", &ProxyCfg::stream_response, boolean()),
          field("backend", &ProxyCfg::backend, opt_str()),
      },
      {}};
  return r;
}

const Record<ForwardProxyCfg>& forward_proxy_record() {
  // Nothing is required, so an empty table is valid. It is read by a lambda of its own in
  // config_record(), because writing the table and leaving it out start from different values.
  static const Record<ForwardProxyCfg> r{
      "ForwardProxyCfg",
      {
          field("enabled", &ForwardProxyCfg::enabled, boolean()),
          field("listen", &ForwardProxyCfg::listen, str()),
          field("ca_cert", &ForwardProxyCfg::ca_cert, opt_str()),
          field("ca_key", &ForwardProxyCfg::ca_key, opt_str()),
      },
      {}};
  return r;
}

// ---- [[local_backends]], [context_window] ----------------------------------

const Record<LocalBackendCfg>& local_backend_record() {
  // `needs` takes "a" as well as ["a", "b"], and the single string becomes a list of one. The
  // required `health` is the fourth field, so the positional form needs at least four elements and
  // cannot skip `args`.
  static const Record<LocalBackendCfg> r{
      "LocalBackendCfg",
      {
          field("id", &LocalBackendCfg::id, str(), kRequired),
          field("exec", &LocalBackendCfg::exec, str(), kRequired),
          field("args", &LocalBackendCfg::args, strings()),
          field("health", &LocalBackendCfg::health, str(), kRequired),
          field("needs", &LocalBackendCfg::needs, one_or_many()),
          field("on_demand", &LocalBackendCfg::on_demand, boolean()),
          field("env", &LocalBackendCfg::env, str_map()),
      },
      {}};
  return r;
}

const Record<ContextWindowCfg>& context_window_record() {
  // `keep_alive` is kept as text and not interpreted here.
  static const Record<ContextWindowCfg> r{
      "ContextWindowCfg",
      {
          field("size_supervised", &ContextWindowCfg::size_supervised, boolean()),
          field("refuse_over_limit", &ContextWindowCfg::refuse_over_limit, boolean()),
          field("keep_alive", &ContextWindowCfg::keep_alive, str()),
      },
      {}};
  return r;
}

// ---- [compression] ---------------------------------------------------------

const Record<CompressionOverrideCfg>& compression_override_record() {
  // An absent `min_size` stays distinguishable from 0, so an override can leave the size unset
  // without naming a number.
  static const Record<CompressionOverrideCfg> r{
      "CompressionOverrideCfg",
      {
          field("target", &CompressionOverrideCfg::target, str(), kRequired),
          field("enabled", &CompressionOverrideCfg::enabled, boolean()),
          field("min_size", &CompressionOverrideCfg::min_size, opt_u64()),
      },
      {}};
  return r;
}

// ---- [vault] ---------------------------------------------------------------

const Record<RawRule>& raw_rule_record() {
  // The pattern is read as plain text and not compiled here, so a broken expression passes this
  // stage.
  static const Record<RawRule> r{"RawRule",
                                 {
                                     field("id", &RawRule::id, str(), kRequired),
                                     field("pattern", &RawRule::pattern, str(), kRequired),
                                     field("validator", &RawRule::validator, rule_validator()),
                                 },
                                 {}};
  return r;
}

const Record<CircuitBreakerCfg>& circuit_breaker_record() {
  // The three numbers are 32-bit and have no lower limit here; the seconds use the plain reader,
  // not period_seconds().
  static const Record<CircuitBreakerCfg> r{
      "CircuitBreakerCfg",
      {
          field("failure_threshold", &CircuitBreakerCfg::failure_threshold, u32()),
          field("window_seconds", &CircuitBreakerCfg::window_seconds, u32()),
          field("cooldown_seconds", &CircuitBreakerCfg::cooldown_seconds, u32()),
      },
      {}};
  return r;
}

const Record<WasmVaultCfg>& wasm_vault_record() {
  // `circuit_breaker` is read over the defaults already in the member, so a table with only
  // `cooldown_seconds` keeps the other two. `timeout_ms` is 32-bit here, while the field of that
  // name in the MCP upstreams is 64-bit.
  static const Record<WasmVaultCfg> r{
      "WasmVaultCfg",
      {
          field("name", &WasmVaultCfg::name, str(), kRequired),
          field("path", &WasmVaultCfg::path, str(), kRequired),
          field("fail_closed", &WasmVaultCfg::fail_closed, boolean()),
          field("timeout_ms", &WasmVaultCfg::timeout_ms, u32()),
          field("env", &WasmVaultCfg::env, str_map()),
          field("circuit_breaker", &WasmVaultCfg::circuit_breaker,
                record_value(circuit_breaker_record())),
      },
      {}};
  return r;
}

const Record<VaultCfg>& vault_record() {
  // `rules` and `wasm` use the plain list(): the order of the document is kept and repeated ids or
  // names are neither dropped nor reported.
  static const Record<VaultCfg> r{
      "VaultCfg",
      {
          field("mode", &VaultCfg::mode, vault_mode()),
          field("rules", &VaultCfg::rules, list(record_value(raw_rule_record()))),
          field("wasm", &VaultCfg::wasm, list(record_value(wasm_vault_record()))),
          field("analyzer_url", &VaultCfg::analyzer_url, str()),
      },
      {}};
  return r;
}

// ---- [cache] ---------------------------------------------------------------

const Record<CacheModelCfg>& cache_model_record() {
  // `model` is optional because a rule without one is a case of its own; cache_rules() treats "no
  // model" as different from every named model.
  static const Record<CacheModelCfg> r{
      "CacheModelCfg",
      {
          field("connector", &CacheModelCfg::connector, str(), kRequired),
          field("model", &CacheModelCfg::model, opt_str()),
          field("mode", &CacheModelCfg::mode, cache_mode()),
          field("ttl_s", &CacheModelCfg::ttl_s, opt_u64()),
          field("share", &CacheModelCfg::share, cache_share()),
      },
      {}};
  return r;
}

const Record<CacheInjectionCfg>& cache_injection_record() {
  // `points` must be written, though it may be an empty array. Its entries are not matched against
  // known names at this stage.
  static const Record<CacheInjectionCfg> r{
      "CacheInjectionCfg",
      {
          field("connector", &CacheInjectionCfg::connector, str(), kRequired),
          field("points", &CacheInjectionCfg::points, strings(), kRequired),
          field("ttl", &CacheInjectionCfg::ttl, opt_str()),
      },
      {}};
  return r;
}

// Two cache rules for one connector and one model (or both without a model):
// only the first could ever be selected.
ValueReader<vector<CacheModelCfg>> cache_rules() {
  // The identity covers two fields, but a refusal can point at only one key, so `connector` is
  // used for the position and the text names both.
  Uniqueness<CacheModelCfg> unique{
      [](const CacheModelCfg& r) -> optional<string> {
        // The byte after the connector keeps the parts apart: "ab" with "c" and "a" with "bc" give
        // different identities. Value 1 marks a model and value 0 marks none, so an empty model
        // name differs from no model. The explicit length is needed because a C string would end
        // at the zero byte and add nothing.
        return r.connector + (r.model ? "\x01" + *r.model : string("\x00", 1));
      },
      "connector",
      [](const CacheModelCfg& r) {
        // The inner format() puts the word "model" before a quoted name, so the sentence reads
        // correctly for a rule without a model too.
        return fmt::format(
            "duplicate rule for connector `{}` and {} in `cache.models`; only the first would "
            "ever apply",
            r.connector, r.model ? fmt::format("model `{}`", *r.model) : string("no model"));
      },      Wins::First,
      [](const CacheModelCfg& r) {
        // Used when the Context accepts repeats; the later rule is then dropped from the list, so
        // the code that reads it never meets two rules for one identity.
        return fmt::format("`cache.models` holds more than one rule for connector `{}` and {}; the "
                           "first entry wins",
                           r.connector, r.model ? fmt::format("model `{}`", *r.model) : string("no model"));
      },
  };
  return unique_list(record_value(cache_model_record()), std::move(unique),
                     cache_model_record().names());
}

}  // namespace

// Returns the first setting found out of range, in the order of the tests, so a section with
// several faults reports one at a time. The key in the Issue has to match the field name in
// compression_record(), since a position is looked up by that name.
std::optional<Issue> compression_issue(const CompressionCfg& cfg) {
  // Both ends are inclusive: 1 and 19 pass, 0 and 20 do not. The lower test matters because the
  // unsigned reader lets 0 through.
  if (cfg.zstd_level < 1 || cfg.zstd_level > 19) {
    return Issue{"zstd_level", fmt::format("zstd_level {} outside 1..=19", cfg.zstd_level)};
  }
  // The value is unsigned, so the lower end of the range needs no test; 11 passes and 12 is
  // refused.
  if (cfg.brotli_quality > 11) {
    return Issue{"brotli_quality",
                 fmt::format("brotli_quality {} outside 0..=11", cfg.brotli_quality)};
  }
  // As with brotli, 0 is a valid level; 9 passes and 10 is refused.
  if (cfg.gzip_level > 9) {
    return Issue{"gzip_level", fmt::format("gzip_level {} outside 0..=9", cfg.gzip_level)};
  }
  // Only 0 is refused; there is no upper limit on the ratio.
  if (cfg.max_inflate_ratio == 0) {
    return Issue{"max_inflate_ratio", "max_inflate_ratio must be >= 1"};
  }
  return std::nullopt;
}

const Record<CompressionCfg>& compression_record() {
  // `algorithms` keeps the order and any repeats of the document. Overrides with one `target`
  // leave the first entry standing where repeats are accepted. Targets are compared as written, so
  // "a" and "/a" are two overrides, although proxy_list() treats such prefixes as one.
  static const Record<CompressionCfg> r{
      "CompressionCfg",
      {
          field("enabled", &CompressionCfg::enabled, boolean()),
          field("compress_responses", &CompressionCfg::compress_responses, boolean()),
          field("accept_compressed_requests", &CompressionCfg::accept_compressed_requests,
                boolean()),
          field("algorithms", &CompressionCfg::algorithms, list(compression_algorithm())),
          field("min_size", &CompressionCfg::min_size, u64()),
          field("max_inflate_ratio", &CompressionCfg::max_inflate_ratio, u64()),
          field("zstd_level", &CompressionCfg::zstd_level, u32()),
          field("brotli_quality", &CompressionCfg::brotli_quality, u32()),
          field("gzip_level", &CompressionCfg::gzip_level, u32()),
          field("overrides", &CompressionCfg::overrides,
                keyed_list(compression_override_record(), "compression.overrides", "target",
                           &CompressionOverrideCfg::target, Wins::First)),
      },
      {}};
  return r;
}

const Record<CacheCfg>& cache_record() {
  // `models` follows the rule of cache_rules(), while `provider_injection` is a plain list, so two
  // entries for one connector both stay in it.
  static const Record<CacheCfg> r{
      "CacheCfg",
      {
          field("enabled", &CacheCfg::enabled, boolean()),
          field("max_bytes", &CacheCfg::max_bytes, u64()),
          field("max_entry_bytes", &CacheCfg::max_entry_bytes, u64()),
          field("default_ttl_s", &CacheCfg::default_ttl_s, u64()),
          field("max_ttl_s", &CacheCfg::max_ttl_s, u64()),
          field("models", &CacheCfg::models, cache_rules()),
          field("provider_injection", &CacheCfg::provider_injection,
                list(record_value(cache_injection_record()))),
      },
      {}};
  return r;
}

// Entries are told apart by the prefix routing uses: "a" and "/a" are one.
// A repeated prefix keeps every entry (each is still a configured proxy,
// listed as one); routing takes the later.
ValueReader<vector<ProxyCfg>> proxy_list() {
  // LaterInUse makes unique_list() warn without dropping anything. Prefixes "a", "/a" and "b" stay
  // three entries with one warning, for "/a". The refusal quotes the prefix as written, so the
  // operator can find it in the document.
  Uniqueness<ProxyCfg> unique{
      [](const ProxyCfg& r) -> optional<string> { return normalized_proxy_prefix(r.prefix); },
      "prefix",
      [](const ProxyCfg& r) { return duplicate_reason("proxies", "prefix", r.prefix); },
      Wins::LaterInUse,
      [](const ProxyCfg& r) {
        // The normalized form is quoted because the clashing entries may be spelled differently.
        // Later is passed so that the text says which entry routing takes.
        return repeat_notice("proxies", "prefix", normalized_proxy_prefix(r.prefix), Wins::Later);
      },
  };
  return unique_list(record_value(proxy_record()), std::move(unique), proxy_record().names());
}

// Only enabled entries take part: tool calls go to the first enabled entry
// with the id.
ValueReader<vector<McpUpstreamCfg>> mcp_upstream_list() {
  // With ids x (disabled), x and x, the first has no identity, the second is recorded, and the
  // third is the repeat that gets dropped. The disabled entry stays in the list.
  Uniqueness<McpUpstreamCfg> unique{
      [](const McpUpstreamCfg& r) -> optional<string> {
        // An empty identity takes the entry out of the comparison altogether, so it neither
        // clashes with another entry nor hides one.
        if (!r.enabled) return std::nullopt;
        return r.id;
      },
      "id",
      [](const McpUpstreamCfg& r) { return duplicate_reason("mcp_upstreams", "id", r.id); },
      Wins::First,
      [](const McpUpstreamCfg& r) {
        // The qualifier makes the text end in "the first enabled entry wins", which matters when a
        // disabled entry with the same id stands before it.
        return repeat_notice("mcp_upstreams", "id", r.id, Wins::First, " enabled");
      },
  };
  return unique_list(record_value(mcp_upstream_record()), std::move(unique),
                     mcp_upstream_record().names());
}

const Record<Config>& config_record() {
  // Faults in written sections come first, in document order; only then are absent required
  // sections reported, in the order server, paths, auth, audit, policy. An undeclared key is
  // refused, as ignore_unknown is left false here. `local_backends` is the one keyed list without
  // a winner, so a repeated id stops the read even where the Context accepts repeats. The other
  // sections start from whatever Config already holds.
  static const Record<Config> r{
      "Config",
      {
          field("server", &Config::server, record_value(server_record()), kRequired),
          field("paths", &Config::paths, record_value(paths_record()), kRequired),
          field("logging", &Config::logging, record_value(logging_record())),
          field("auth", &Config::auth, record_value(auth_record()), kRequired),
          field("egress", &Config::egress, record_value(egress_record())),
          field("audit", &Config::audit, record_value(audit_record()), kRequired),
          field("rate_limit", &Config::rate_limit, record_value(rate_limit_record())),
          field("policy", &Config::policy, record_value(policy_record()), kRequired),
          field("plugins", &Config::plugins, record_value(plugins_record())),
          field("vault", &Config::vault, record_value(vault_record())),
          field("cache", &Config::cache, record_value(cache_record())),
          field("models", &Config::models,
                keyed_list(model_alias_record(), "models", "name", &ModelAliasCfg::name, Wins::Later)),
          field("proxy_connectors", &Config::proxy_connectors,
                keyed_list(proxy_connector_record(), "proxy_connectors", "id",
                           &ProxyConnectorCfg::id, Wins::Later)),
          field("connector_auth", &Config::connector_auth,
                keyed_list(connector_auth_record(), "connector_auth", "connector",
                           &ConnectorAuthCfg::connector, Wins::Later)),
          field("connector_env", &Config::connector_env,
                keyed_list(connector_env_record(), "connector_env", "connector",
                           &ConnectorEnvCfg::connector, Wins::Later)),
          field("fallback_chains", &Config::fallback_chains,
                keyed_list(fallback_chain_record(), "fallback_chains", "name",
                           &FallbackChainCfg::name, Wins::Later)),
          field("forward_proxy", &Config::forward_proxy,
                ValueReader<ForwardProxyCfg>([](const Node& node, ForwardProxyCfg& out,
                                                Context& ctx) {
                  // A written table starts from the record's own defaults,
                  // not from the left-out value.
                  out = ForwardProxyCfg{};
                  // Runs after the reset, so an empty table gives exactly the struct's defaults.
                  // Without the reset, keys left out of a written table would keep the value
                  // Config uses for an absent section.
                  return read_record(forward_proxy_record(), node, out, ctx);
                })),
          field("proxies", &Config::proxies,
                proxy_list()),
          field("local_backends", &Config::local_backends,
                keyed_list(local_backend_record(), "local_backends", "id", &LocalBackendCfg::id)),
          field("stream_upstreams", &Config::stream_upstreams,
                keyed_list(stream_upstream_record(), "stream_upstreams", "id",
                           &StreamUpstreamCfg::id, Wins::Later)),
          field("search", &Config::search, record_value(search_record())),
          field("provisioning", &Config::provisioning,
                optional_value(record_value(provisioning_record()))),
          field("cost", &Config::cost,
                keyed_list(cost_rule_record(), "cost", "connector", &CostRuleCfg::connector, Wins::First)),
          field("mcp_upstreams", &Config::mcp_upstreams,
                mcp_upstream_list()),
          field("local_admin", &Config::local_admin, record_value(local_admin_record())),
          field("compression", &Config::compression, record_value(compression_record())),
          field("context_window", &Config::context_window, record_value(context_window_record())),
          field("blob", &Config::blob, record_value(blob_record())),
          field("secrets", &Config::secrets, record_value(secrets_record())),
      },
      {}};
  return r;
}

}  // namespace zelm::config::internal

namespace zelm::config {

using internal::canonical_name;

// The to_string() functions return views of string literals, so the result may be kept without
// copying. It is also a spelling the matching reader accepts.
std::string_view to_string(CostUnit v) { return canonical_name(internal::kCostUnits, v); }
std::string_view to_string(AzureCredentialKind v) {
  return canonical_name(internal::kAzureCredentials, v);
}
// A value read from the alias `openai` comes back as `open_ai`, so writing a configuration out
// again may change the spelling but not the meaning.
std::string_view to_string(ConnectorWireFormat v) {
  return canonical_name(internal::kWireFormats, v);
}
// Gives the hyphenated form, such as `static-headers`, exactly as the document must spell it.
std::string_view to_string(ConnectorAuthProvider v) {
  return canonical_name(internal::kAuthProviders, v);
}
std::string_view to_string(McpUpstreamAuth v) { return canonical_name(internal::kMcpAuths, v); }
std::string_view to_string(ProxyUpstreamAuth v) {
  return canonical_name(internal::kProxyUpstreamAuths, v);
}
// Changing a name in the table changes this output as well as the accepted input, so code that
// compares the text must change with it.
std::string_view to_string(CompressionAlgorithm v) {
  return canonical_name(internal::kAlgorithms, v);
}
std::string_view to_string(VaultMode v) { return canonical_name(internal::kVaultModes, v); }
std::string_view to_string(RuleValidator v) { return canonical_name(internal::kValidators, v); }
// Gives `opt_in` with the underscore, the same text the reader requires.
std::string_view to_string(CacheMode v) { return canonical_name(internal::kCacheModes, v); }
std::string_view to_string(CacheShare v) { return canonical_name(internal::kCacheShares, v); }

}  // namespace zelm::config
