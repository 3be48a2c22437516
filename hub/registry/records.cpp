/*
 * Converts registry records to JSON and back, both as values and as the stored text of a row.
 * Encoding builds an object member by member and prints it. Decoding goes through decode_row(),
 * which parses the text, hands the value to the decoder of that type and puts the kind of row into
 * the error. The decoders take what they know from an ObjectReader and report its failure at the
 * end, so a caller gets a complete record or an error. The names of kinds and auth schemes are
 * shared by both directions and must stay in step with their types.
 */
#include "hub/registry/records.h"

#include <array>
#include <cmath>

namespace zelm::registry {
namespace {

using json::ObjectReader;
using json::ParseError;
using json::Value;

// Indexed by the numeric value of BackendKind in kind_name(), so the order must follow the enum.
// The names must also match the table in backend_kind_from_json(), or a written row could not be
// read back.
constexpr std::array<std::string_view, 8> kKindNames = {"foundry", "bedrock", "anthropic", "openai",
                                                        "moonshot", "openrouter", "ollama", "generic"};

constexpr std::string_view kSchemeApiKey = "api_key_header";
constexpr std::string_view kSchemeBearer = "bearer";
// Accepted on reading only: scheme_name() writes the other spelling, so a row that used this one
// changes when it is encoded again.
constexpr std::string_view kSchemeOAuthAlias = "o_auth2_client_credentials";
constexpr std::string_view kSchemeOAuth = "oauth2_client_credentials";
constexpr std::string_view kSchemeSigV4 = "sig_v4";
constexpr std::string_view kSchemeNone = "none";
// In the order an unknown scheme's error lists them.
constexpr std::array<std::string_view, 6> kSchemeNames = {kSchemeApiKey, kSchemeBearer, kSchemeOAuthAlias,
                                                          kSchemeOAuth,  kSchemeSigV4,  kSchemeNone};

// Unset text is written as null, so the member is present either way.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

Value texts(const std::vector<std::string>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return Value(std::move(out));
}

Value text_map(const TextMap& map) {
  json::Object out;
  out.reserve(map.size());
  for (const auto& [k, v] : map) out.emplace_back(k, Value(v));
  return Value(std::move(out));
}

// JSON has no form for NaN or infinity, so such a price is written as null, the same as an unset
// one.
Value price(const std::optional<double>& p) {
  if (!p || !std::isfinite(*p)) return Value();
  return Value(*p);
}

// The last step of an object decoder. The results of required() and optional() are not looked at
// where they are called, so skipping this would let a half-filled record pass as valid.
std::expected<void, ParseError> finish(ObjectReader& reader) { return reader.finish(); }

// Parses `bytes` as exactly one value and decodes it; the failure is
// "decode <kind> row" over the reader's text.
template <class F>
auto decode_row(std::string_view bytes, std::string_view context, F&& decode_fn)
    -> Result<typename decltype(decode_fn(std::declval<const Value&>()))::value_type> {
  // The return type follows from the decoder: one that yields expected<Backend, ParseError> makes
  // this a Result<Backend>.
  auto decoded = json::decode_text(bytes, std::forward<F>(decode_fn));
  if (!decoded) return std::unexpected(Error(decoded.error().message()).context(std::string(context)));
  return std::move(*decoded);
}

std::expected<Probe, ParseError> decode_probe(const Value& value) {
  Probe p;
  // Members that are not named below are skipped, so a row with additional members still decodes.
  // A missing `wire_detected` or `error` is allowed, while the other members must be there.
  ObjectReader r(value, "struct Probe", ObjectReader::Unknown::Ignore);
  r.required("ok", p.ok);
  r.optional("wire_detected", p.wire_detected);
  r.required("models", p.models);
  r.required("latency_ms", p.latency_ms);
  r.optional("error", p.error);
  r.required("at_ms", p.at_ms);
  if (auto done = finish(r); !done) return std::unexpected(done.error());
  return p;
}

std::expected<CatalogEntry, ParseError> decode_catalog_entry(const Value& value) {
  CatalogEntry e;
  ObjectReader r(value, "struct CatalogEntry", ObjectReader::Unknown::Ignore);
  r.required("model", e.model);
  r.optional("context", e.context);
  r.optional("modalities", e.modalities);
  r.optional("price_in_per_1m", e.price_in_per_1m);
  r.optional("price_out_per_1m", e.price_out_per_1m);
  // Only `model` and `source` are required; an entry that gives just these two leaves context,
  // modalities and prices at their defaults.
  r.required("source", e.source);
  if (auto done = finish(r); !done) return std::unexpected(done.error());
  return e;
}

std::expected<Backend, ParseError> decode_backend(const Value& value) {
  Backend b;
  ObjectReader r(value, "struct Backend", ObjectReader::Unknown::Ignore);
  r.required("id", b.id);
  // Kind and auth have decoders of their own, and an unknown name in either fails the whole row.
  r.required("kind", b.kind, backend_kind_from_json);
  r.required("base_url", b.base_url);
  r.required("auth", b.auth, auth_scheme_from_json);
  r.optional("extra_headers", b.extra_headers);
  r.required("enabled", b.enabled);
  r.required("version", b.version);
  r.required("created_by", b.created_by);
  r.required("created_at", b.created_at);
  // backend_to_json() writes null for a backend without a probe, and that must read back as unset.
  // Anything else has to be a valid Probe: an error inside it is passed on and fails the backend,
  // not just this member.
  r.optional("last_probe", b.last_probe, [](const Value& v) -> std::expected<std::optional<Probe>, ParseError> {
    if (v.is_null()) return std::nullopt;
    auto p = decode_probe(v);
    if (!p) return std::unexpected(p.error());
    return std::optional<Probe>(std::move(*p));
  });
  // When it is absent, the value that a new Backend starts with stays.
  r.optional("source", b.source);
  if (auto done = finish(r); !done) return std::unexpected(done.error());
  return b;
}

std::expected<Connector, ParseError> decode_connector(const Value& value) {
  Connector c;
  // The optional members may be missing from a row and then keep the defaults of Connector. When
  // adding a member, make it optional unless each stored row is known to have it, because a
  // missing required member makes the row unreadable.
  ObjectReader r(value, "struct Connector", ObjectReader::Unknown::Ignore);
  r.required("id", c.id);
  r.required("backend_id", c.backend_id);
  r.required("model", c.model);
  r.optional("deployment", c.deployment);
  r.required("wire", c.wire);
  r.required("stream", c.stream);
  r.optional("display_name", c.display_name);
  r.optional("modalities", c.modalities);
  r.optional("input", c.input);
  r.optional("output", c.output);
  r.optional("provider", c.provider);
  r.optional("aliases", c.aliases);
  r.optional("upstream_path", c.upstream_path);
  r.optional("headers", c.headers);
  r.optional("env", c.env);
  // This decoder takes null as "no override", which is how connector_to_json() writes an unset
  // one.
  r.optional("catalog_override", c.catalog_override, catalog_entry_from_json);
  r.required("enabled", c.enabled);
  r.optional("quarantined", c.quarantined);
  r.required("version", c.version);
  r.required("created_by", c.created_by);
  r.required("created_at", c.created_at);
  r.required("updated_at", c.updated_at);
  r.optional("source", c.source);
  if (auto done = finish(r); !done) return std::unexpected(done.error());
  return c;
}

std::expected<Tier, ParseError> decode_tier(const Value& value) {
  Tier t;
  ObjectReader r(value, "struct Tier", ObjectReader::Unknown::Ignore);
  r.required("name", t.name);
  // The connectors are read in the order of the array, which is also the order texts() writes them
  // in.
  r.required("connectors", t.connectors);
  r.required("version", t.version);
  r.optional("source", t.source);
  if (auto done = finish(r); !done) return std::unexpected(done.error());
  return t;
}

// Takes two forms: an object with named members, or an array of three numbers identified by
// position. [5, 9, 2] gives first_import_ms 5, last_sync_ms 9 and syncs 2.
std::expected<SeedMarker, ParseError> decode_marker(const Value& value) {
  SeedMarker m;
  if (const json::Array* items = value.if_array()) {
    // The length must be exactly 3; this also keeps the indexing in the loop below within the
    // array.
    if (items->size() != 3) {
      return std::unexpected(json::fault_at(value, json::invalid_length_text(items->size(), "struct SeedMarker with 3 elements")));
    }
    // This order is the meaning of the positions in the array form, so it must not change with the
    // order of the struct.
    std::uint64_t* slots[] = {&m.first_import_ms, &m.last_sync_ms, &m.syncs};
    for (std::size_t i = 0; i < 3; ++i) {
      auto n = json::decode<std::uint64_t>((*items)[i]);
      // The first element that is not an unsigned number ends the decoding with its own error.
      if (!n) return std::unexpected(n.error());
      *slots[i] = *n;
    }
    return m;
  }
  ObjectReader r(value, "struct SeedMarker", ObjectReader::Unknown::Ignore);
  r.required("first_import_ms", m.first_import_ms);
  r.required("last_sync_ms", m.last_sync_ms);
  r.required("syncs", m.syncs);
  if (auto done = finish(r); !done) return std::unexpected(done.error());
  return m;
}

}  // namespace

// The value is used as an index without a check, so `kind` must be one of the eight named kinds.
std::string_view kind_name(BackendKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string_view scheme_name(const AuthScheme& auth) {
  // The numbers are positions in the AuthScheme variant. Reordering its alternatives would still
  // compile but write wrong scheme names; the default covers NoAuth.
  switch (auth.index()) {
    case 0: return kSchemeApiKey;
    case 1: return kSchemeBearer;
    case 2: return kSchemeOAuth;
    case 3: return kSchemeSigV4;
    default: return kSchemeNone;
  }
}

std::string_view default_source() { return kSourceAdmin; }

// Writes the tag "scheme" first and then the members of that scheme side by side with it, as in
// {"scheme":"bearer","secret_ref":"X"}. The secret_ref members hold references to secrets, which
// are resolved elsewhere.
Value auth_scheme_to_json(const AuthScheme& auth) {
  json::Object o;
  o.emplace_back("scheme", Value(scheme_name(auth)));
  std::visit(
      [&o](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        // An alternative without a branch compiles and writes only its tag, which is right for
        // NoAuth. A new scheme with members needs a branch here, a case in scheme_name() and one
        // in auth_scheme_from_json().
        if constexpr (std::is_same_v<T, ApiKeyHeader>) {
          o.emplace_back("header", Value(a.header));
          o.emplace_back("secret_ref", Value(a.secret_ref));
        } else if constexpr (std::is_same_v<T, BearerAuth>) {
          o.emplace_back("secret_ref", Value(a.secret_ref));
        } else if constexpr (std::is_same_v<T, OAuth2ClientCredentials>) {
          o.emplace_back("token_url", Value(a.token_url));
          o.emplace_back("client_id_ref", Value(a.client_id_ref));
          o.emplace_back("client_secret_ref", Value(a.client_secret_ref));
        } else if constexpr (std::is_same_v<T, SigV4Auth>) {
          o.emplace_back("region", Value(a.region));
          o.emplace_back("service", Value(a.service));
        }
      },
      auth);
  return Value(std::move(o));
}

// Every member is written, with null for unset text, so the required members of decode_probe() are
// present in what this produces.
Value probe_to_json(const Probe& p) {
  json::Object o;
  o.emplace_back("ok", Value(p.ok));
  o.emplace_back("wire_detected", optional_text(p.wire_detected));
  o.emplace_back("models", texts(p.models));
  o.emplace_back("latency_ms", Value(p.latency_ms));
  o.emplace_back("error", optional_text(p.error));
  o.emplace_back("at_ms", Value(p.at_ms));
  return Value(std::move(o));
}

Value backend_to_json(const Backend& b) {
  json::Object o;
  o.emplace_back("id", Value(b.id));
  o.emplace_back("kind", Value(kind_name(b.kind)));
  o.emplace_back("base_url", Value(b.base_url));
  o.emplace_back("auth", auth_scheme_to_json(b.auth));
  // Empty maps and lists are written as empty objects and arrays, not left out.
  o.emplace_back("extra_headers", text_map(b.extra_headers));
  o.emplace_back("enabled", Value(b.enabled));
  o.emplace_back("version", Value(b.version));
  o.emplace_back("created_by", Value(b.created_by));
  o.emplace_back("created_at", Value(b.created_at));
  // Null stands for "never probed" and is kept apart from a probe that failed, which is an object
  // with `ok` false.
  o.emplace_back("last_probe", b.last_probe ? probe_to_json(*b.last_probe) : Value());
  o.emplace_back("source", Value(b.source));
  return Value(std::move(o));
}

// Takes the optional itself, so that an unset entry becomes null here and callers need no test of
// their own; catalog_entry_from_json() is the reverse.
Value catalog_entry_to_json(const std::optional<CatalogEntry>& entry) {
  if (!entry) return Value();
  json::Object o;
  o.emplace_back("model", Value(entry->model));
  o.emplace_back("context", entry->context ? Value(*entry->context) : Value());
  o.emplace_back("modalities", texts(entry->modalities));
  o.emplace_back("price_in_per_1m", price(entry->price_in_per_1m));
  o.emplace_back("price_out_per_1m", price(entry->price_out_per_1m));
  o.emplace_back("source", Value(entry->source));
  return Value(std::move(o));
}

// Must name the same members as decode_connector(): that decoder ignores unknown names, so a
// misspelled optional member would be lost on reading without an error.
Value connector_to_json(const Connector& c) {
  json::Object o;
  o.emplace_back("id", Value(c.id));
  o.emplace_back("backend_id", Value(c.backend_id));
  o.emplace_back("model", Value(c.model));
  o.emplace_back("deployment", optional_text(c.deployment));
  o.emplace_back("wire", Value(c.wire));
  o.emplace_back("stream", Value(c.stream));
  o.emplace_back("display_name", optional_text(c.display_name));
  o.emplace_back("modalities", texts(c.modalities));
  o.emplace_back("input", optional_text(c.input));
  o.emplace_back("output", optional_text(c.output));
  o.emplace_back("provider", optional_text(c.provider));
  o.emplace_back("aliases", texts(c.aliases));
  o.emplace_back("upstream_path", optional_text(c.upstream_path));
  o.emplace_back("headers", text_map(c.headers));
  o.emplace_back("env", text_map(c.env));
  o.emplace_back("catalog_override", catalog_entry_to_json(c.catalog_override));
  o.emplace_back("enabled", Value(c.enabled));
  o.emplace_back("quarantined", Value(c.quarantined));
  o.emplace_back("version", Value(c.version));
  o.emplace_back("created_by", Value(c.created_by));
  o.emplace_back("created_at", Value(c.created_at));
  o.emplace_back("updated_at", Value(c.updated_at));
  o.emplace_back("source", Value(c.source));
  return Value(std::move(o));
}

// The counterpart of decode_tier(), which requires all of these but `source`.
Value tier_to_json(const Tier& t) {
  json::Object o;
  o.emplace_back("name", Value(t.name));
  o.emplace_back("connectors", texts(t.connectors));
  o.emplace_back("version", Value(t.version));
  o.emplace_back("source", Value(t.source));
  return Value(std::move(o));
}

std::expected<BackendKind, ParseError> backend_kind_from_json(const Value& value) {
  // Maps names to enum values directly, so unlike kKindNames the order here does not matter, only
  // the pairs.
  static constexpr json::Variant<BackendKind> kVariants[] = {
      {"foundry", BackendKind::Foundry}, {"bedrock", BackendKind::Bedrock},
      {"anthropic", BackendKind::Anthropic}, {"openai", BackendKind::OpenAi},
      {"moonshot", BackendKind::Moonshot}, {"openrouter", BackendKind::OpenRouter},
      {"ollama", BackendKind::Ollama}, {"generic", BackendKind::Generic},
  };
  return json::decode_variant<BackendKind>(value, kVariants);
}

// Reads the tag first, because it decides which other members are required. The same reader then
// goes on with those members and reports a missing one at the end.
std::expected<AuthScheme, ParseError> auth_scheme_from_json(const Value& value) {
  ObjectReader r(value, "internally tagged enum AuthScheme", ObjectReader::Unknown::Ignore);
  std::string scheme;
  r.required("scheme", scheme);
  // Without a usable tag no scheme can be chosen, so the failure is returned before the
  // comparisons below.
  if (!r.ok()) {
    if (auto done = finish(r); !done) return std::unexpected(done.error());
  }
  if (!value.is_object()) {
    if (auto done = finish(r); !done) return std::unexpected(done.error());
  }
  // Kept so that the error for an unknown scheme points at the tag's value and not at the whole
  // object.
  const Value& tag = value["scheme"];
  // Already the result for "none", which is why that scheme has no branch that assigns.
  AuthScheme out = NoAuth{};
  if (scheme == kSchemeApiKey) {
    ApiKeyHeader a;
    r.required("header", a.header);
    r.required("secret_ref", a.secret_ref);
    out = std::move(a);
  } else if (scheme == kSchemeBearer) {
    BearerAuth a;
    r.required("secret_ref", a.secret_ref);
    out = std::move(a);
  } else if (scheme == kSchemeOAuth || scheme == kSchemeOAuthAlias) {
    // Both spellings give the same type, so nothing after this point can tell which one the row
    // used.
    OAuth2ClientCredentials a;
    r.required("token_url", a.token_url);
    r.required("client_id_ref", a.client_id_ref);
    r.required("client_secret_ref", a.client_secret_ref);
    out = std::move(a);
  } else if (scheme == kSchemeSigV4) {
    SigV4Auth a;
    r.required("region", a.region);
    r.required("service", a.service);
    out = std::move(a);
  } else if (scheme != kSchemeNone) {
    // Returned directly, since the reader itself has found no fault; the text lists the accepted
    // names in the order of kSchemeNames.
    return std::unexpected(json::fault_at(tag, json::unknown_variant_text(scheme, kSchemeNames)));
  }
  // This is where a missing member surfaces: {"scheme":"bearer"} passes the branch above and fails
  // here for want of `secret_ref`.
  if (auto done = finish(r); !done) return std::unexpected(done.error());
  return out;
}

// The result has three outcomes: an error, success without an entry for null, and success with
// one. Callers must test the outer expected before they look at the optional.
std::expected<std::optional<CatalogEntry>, ParseError> catalog_entry_from_json(const Value& value) {
  if (value.is_null()) return std::nullopt;
  auto entry = decode_catalog_entry(value);
  if (!entry) return std::unexpected(entry.error());
  return std::optional<CatalogEntry>(std::move(*entry));
}

// The row encoders only print what the *_to_json() functions build, so a change of the stored
// format belongs there.
std::string encode_backend_row(const Backend& b) { return json::to_string(backend_to_json(b)); }
std::string encode_connector_row(const Connector& c) { return json::to_string(connector_to_json(c)); }
std::string encode_tier_row(const Tier& t) { return json::to_string(tier_to_json(t)); }

// Writes the object form only; a marker that was read from an array becomes an object the next
// time it is encoded.
std::string encode_seed_marker(const SeedMarker& m) {
  json::Object o;
  o.emplace_back("first_import_ms", Value(m.first_import_ms));
  o.emplace_back("last_sync_ms", Value(m.last_sync_ms));
  o.emplace_back("syncs", Value(m.syncs));
  return json::to_string(Value(std::move(o)));
}

// The row decoders differ only in the decoder and the context given to decode_row(), which names
// the kind of row in the error.
Result<Backend> decode_backend_row(std::string_view bytes) {
  return decode_row(bytes, "decode backend row", decode_backend);
}
Result<Connector> decode_connector_row(std::string_view bytes) {
  return decode_row(bytes, "decode connector row", decode_connector);
}
Result<Tier> decode_tier_row(std::string_view bytes) { return decode_row(bytes, "decode tier row", decode_tier); }
// Goes through the same path as the rows, so a marker in either form must be the whole text, with
// nothing after it.
Result<SeedMarker> decode_seed_marker(std::string_view bytes) {
  return decode_row(bytes, "decode seed marker", decode_marker);
}

}  // namespace zelm::registry
