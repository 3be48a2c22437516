/*
 * Turns admin request bodies into typed structs, merges those with a stored row into the row to
 * write, and renders rows as JSON. Each parse function gives read_body a table of member names, a
 * count of required positions and a fill lambda; read_body returns the filled struct or a finished
 * 400 answer. The row builders take that struct by value and move its strings out. For output,
 * append_connector_json writes text directly into the caller's buffer, while the audit functions
 * redact a copy and then convert it.
 */
#include "hub/admin/registry/requests.h"

#include <fmt/format.h>

#include <span>

#include "base/json/decode.h"
#include "hub/admin/registry/answers.h"

namespace zelm::registry::admin {
namespace {

using json::ObjectReader;
using json::ParseError;
using json::Value;

// The body as an object: an array gives the members by position; it holds
// at least `required` and at most `names.size()` elements.
std::expected<Value, ParseError> as_object(const Value& value,
                                           std::span<const std::string_view> names,
                                           std::size_t required, std::string_view what) {
  // Anything but an array passes through unchanged, a scalar too; this function itself refuses
  // only on array length.
  const json::Array* items = value.if_array();
  if (items == nullptr) return value;
  // With the backend table (4 required, 6 names) arrays of 4, 5 or 6 elements pass, and 3 or 7 are
  // refused. The upper bound also keeps names[i] in range in the loop below.
  if (items->size() < required || items->size() > names.size()) {
    return std::unexpected(json::fault_at(
        value, json::invalid_length_text(items->size(),
                                         fmt::format("{} with {} elements", what, names.size()))));
  }
  // Naming the elements lets one fill lambda serve both body forms. A short array leaves its
  // trailing members absent rather than null.
  json::Object o;
  for (std::size_t i = 0; i < items->size(); ++i)
    o.emplace_back(std::string(names[i]), (*items)[i]);
  return Value(std::move(o));
}

// Parses `body`, turns an array into the object, and fills `out` through
// `fill(reader, out)`; the refusal answer on any fault.
template <class T, class Fill>
BodyResult<T> read_body(std::string_view body, std::span<const std::string_view> names,
                        std::size_t required, std::string_view what, Fill fill) {
  auto decoded = json::decode_text(body, [&](const Value& value) -> std::expected<T, ParseError> {
    auto object = as_object(value, names, required, what);
    if (!object) return std::unexpected(std::move(object.error()));
    // Starts from the struct's own initialisers, so an absent optional member keeps its default,
    // such as enabled = true.
    T out;
    ObjectReader r(*object, what, ObjectReader::Unknown::Ignore);
    fill(r, out);
    // The fill lambdas check no results themselves; reader faults surface here, so finish must run
    // after fill and before `out` is handed back.
    if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
    return out;
  });
  // Syntax errors, wrong array lengths and member faults all meet here and get the same status and
  // prefix, so a caller can return the error as its answer.
  if (!decoded)
    return std::unexpected(
        json_error(400, "invalid", std::string(kInvalidBody) + decoded.error().message()));
  return std::move(*decoded);
}

// The order is part of the accepted input, since it gives array elements their meaning. The
// required count passed with a table is the position of its last required member: auth is fourth,
// hence 4. Inserting a name earlier shifts the array form.
constexpr std::string_view kBackendMembers[] = {"id",   "kind",          "base_url",
                                                "auth", "extra_headers", "enabled"};
// wire, the fifth name, is the last required one. The optional id and deployment stand before it,
// so an array must still give them a position.
constexpr std::string_view kConnectorMembers[] = {
    "id",       "backend_id",   "model",         "deployment", "wire",
    "stream",   "display_name", "modalities",    "input",      "output",
    "provider", "aliases",      "upstream_path", "headers",    "catalog_override",
    "enabled",  "quarantined"};
constexpr std::string_view kTierMembers[] = {"connectors"};
constexpr std::string_view kCreateMembers[] = {"scheme", "name", "value"};
constexpr std::string_view kValueMembers[] = {"value"};

std::expected<secrets::SecretBackendKind, ParseError> scheme_from_json(const Value& value) {
  static constexpr json::Variant<secrets::SecretBackendKind> kVariants[] = {
      {"env", secrets::SecretBackendKind::Env},
      {"akv", secrets::SecretBackendKind::Akv},
      {"asm", secrets::SecretBackendKind::Asm},
      {"db", secrets::SecretBackendKind::Db},
  };
  return json::decode_variant<secrets::SecretBackendKind>(value, kVariants);
}

// Only "$NAME" (a letter or "_", then letters, digits, "_").
bool only_placeholder(std::string_view value) {
  // Refuses an empty value and a lone "$", which also makes value[1] below valid to read.
  if (value.size() < 2 || value[0] != '$') return false;
  // Explicit ASCII ranges keep the answer independent of the locale.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(value[1])) return false;
  // The whole value must match: "$API_KEY" passes, while "$KEY-1" fails at the "-" and "Bearer
  // $KEY" already failed on its first character. Literal text mixed with a placeholder is
  // therefore redacted.
  for (char c : value.substr(2)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Names stay readable and only values are replaced; an empty value is replaced too, as it is no
// placeholder.
TextMap redacted(const TextMap& values) {
  TextMap out;
  for (const auto& [name, value] : values)
    out.emplace(name, only_placeholder(value) ? value : std::string(kRedacted));
  return out;
}

}  // namespace

BodyResult<BackendReq> parse_backend_req(std::string_view body) {
  return read_body<BackendReq>(body, kBackendMembers, 4, "struct BackendReq",
                               [](ObjectReader& r, BackendReq& b) {
                                 r.optional("id", b.id);
                                 r.required("kind", b.kind, backend_kind_from_json);
                                 r.required("base_url", b.base_url);
                                 r.required("auth", b.auth, auth_scheme_from_json);
                                 r.optional("extra_headers", b.extra_headers);
                                 r.optional("enabled", b.enabled);
                               });
}

BodyResult<ConnectorReq> parse_connector_req(std::string_view body) {
  return read_body<ConnectorReq>(
      body, kConnectorMembers, 5, "struct ConnectorReq", [](ObjectReader& r, ConnectorReq& c) {
        r.optional("id", c.id);
        r.required("backend_id", c.backend_id);
        r.required("model", c.model);
        r.optional("deployment", c.deployment);
        r.required("wire", c.wire);
        r.optional("stream", c.stream);
        r.optional("display_name", c.display_name);
        r.optional("modalities", c.modalities);
        r.optional("input", c.input);
        r.optional("output", c.output);
        r.optional("provider", c.provider);
        r.optional("aliases", c.aliases);
        r.optional("upstream_path", c.upstream_path);
        r.optional("headers", c.headers);
        r.optional("catalog_override", c.catalog_override, catalog_entry_from_json);
        r.optional("enabled", c.enabled);
        r.optional("quarantined", c.quarantined);
      });
}

BodyResult<TierReq> parse_tier_req(std::string_view body) {
  return read_body<TierReq>(
      body, kTierMembers, 1, "struct TierReq",
      [](ObjectReader& r, TierReq& t) { r.required("connectors", t.connectors); });
}

BodyResult<CreateSecretReq> parse_create_secret_req(std::string_view body) {
  // The "struct CreateReq" text reaches the client in length errors, so changing it changes the
  // answer.
  return read_body<CreateSecretReq>(body, kCreateMembers, 2, "struct CreateReq",
                                    [](ObjectReader& r, CreateSecretReq& c) {
                                      r.required("scheme", c.scheme, scheme_from_json);
                                      r.required("name", c.name);
                                      // Stays empty when the member is absent, so a caller can
                                      // tell no value from an empty one.
                                      r.optional("value", c.value);
                                    });
}

BodyResult<ValueReq> parse_value_req(std::string_view body) {
  return read_body<ValueReq>(body, kValueMembers, 1, "struct ValueReq",
                             [](ObjectReader& r, ValueReq& v) { r.required("value", v.value); });
}

// The id comes from the parameter; req.id is not consulted here, so the caller must settle which
// one counts.
Backend backend_from_req(std::string id, BackendReq req, std::string_view actor,
                         const std::optional<Backend>& stored) {
  Backend b;
  b.id = std::move(id);
  b.kind = req.kind;
  b.base_url = std::move(req.base_url);
  while (!b.base_url.empty() && b.base_url.back() == '/') b.base_url.pop_back();
  b.auth = std::move(req.auth);
  b.extra_headers = std::move(req.extra_headers);
  b.enabled = req.enabled;
  if (stored) {
    // The stored version is carried over, not raised. last_probe is kept as well, so an edit does
    // not lose the last probe result.
    b.version = stored->version;
    b.created_by = stored->created_by;
    b.created_at = stored->created_at;
    b.last_probe = stored->last_probe;
  } else {
    b.created_by = std::string(actor);
    b.created_at = now_ms();
  }
  // Set on updates too, so a row that came from another source becomes an admin row once edited.
  b.source = std::string(kSourceAdmin);
  return b;
}

Connector connector_from_req(std::string id, ConnectorReq req, std::string_view actor,
                             const std::optional<Connector>& stored) {
  // Read once, so a new row has equal created_at and updated_at.
  const std::uint64_t now = now_ms();
  Connector c;
  c.id = std::move(id);
  c.backend_id = std::move(req.backend_id);
  c.model = std::move(req.model);
  c.deployment = std::move(req.deployment);
  c.wire = std::move(req.wire);
  c.stream = req.stream;
  c.display_name = std::move(req.display_name);
  c.modalities = std::move(req.modalities);
  c.input = std::move(req.input);
  c.output = std::move(req.output);
  c.provider = std::move(req.provider);
  c.aliases = std::move(req.aliases);
  c.upstream_path = std::move(req.upstream_path);
  c.headers = std::move(req.headers);
  c.catalog_override = std::move(req.catalog_override);
  c.enabled = req.enabled;
  c.quarantined = req.quarantined;
  if (stored) {
    // ConnectorReq has no env member; without this copy an update would wipe the stored one.
    c.env = stored->env;
    c.version = stored->version;
    c.created_by = stored->created_by;
    c.created_at = stored->created_at;
  } else {
    c.created_by = std::string(actor);
    c.created_at = now;
  }
  c.updated_at = now;
  c.source = std::string(kSourceAdmin);
  return c;
}

namespace {

// Writes the comma first, so it fits only after an earlier member; the first member of an object
// has to be written by hand.
void key(std::string& out, std::string_view name) {
  out += ',';
  json::append_quoted(out, name);
  out += ':';
}

void text_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_quoted(out, *text);
  } else {
    out += "null";
  }
}

void texts(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    json::append_quoted(out, items[i]);
  }
  out += ']';
}

void text_map(std::string& out, const TextMap& map) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : map) {
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, name);
    out += ':';
    json::append_quoted(out, value);
  }
  out += '}';
}

}  // namespace

// The keys are placed in sorted order by hand to match the sorted writer. A new field must go in
// at its sorted place, as "catalog" comes before "catalog_override".
void append_connector_json(std::string& out, const Connector& c, const json::Value* catalog) {
  // Needed for the nested catalog values only, which are real JSON trees.
  json::WriteOptions sorted;
  sorted.sort_keys = true;
  out += "{\"aliases\":";
  texts(out, c.aliases);
  key(out, "backend_id");
  json::append_quoted(out, c.backend_id);
  // A null pointer drops the member entirely, whereas an absent catalog_override is still written
  // as null.
  if (catalog != nullptr) {
    key(out, "catalog");
    json::write(out, *catalog, sorted);
  }
  key(out, "catalog_override");
  if (c.catalog_override) {
    json::write(out, catalog_entry_to_json(c.catalog_override), sorted);
  } else {
    out += "null";
  }
  key(out, "created_at");
  out += std::to_string(c.created_at);
  key(out, "created_by");
  json::append_quoted(out, c.created_by);
  key(out, "deployment");
  text_or_null(out, c.deployment);
  key(out, "display_name");
  text_or_null(out, c.display_name);
  key(out, "enabled");
  out += c.enabled ? "true" : "false";
  key(out, "env");
  text_map(out, c.env);
  key(out, "headers");
  text_map(out, c.headers);
  key(out, "id");
  json::append_quoted(out, c.id);
  key(out, "input");
  text_or_null(out, c.input);
  key(out, "modalities");
  texts(out, c.modalities);
  key(out, "model");
  json::append_quoted(out, c.model);
  key(out, "output");
  text_or_null(out, c.output);
  key(out, "provider");
  text_or_null(out, c.provider);
  key(out, "quarantined");
  out += c.quarantined ? "true" : "false";
  key(out, "source");
  json::append_quoted(out, c.source);
  key(out, "stream");
  out += c.stream ? "true" : "false";
  key(out, "updated_at");
  out += std::to_string(c.updated_at);
  key(out, "upstream_path");
  text_or_null(out, c.upstream_path);
  key(out, "version");
  out += std::to_string(c.version);
  key(out, "wire");
  json::append_quoted(out, c.wire);
  out += '}';
}

std::string redact_userinfo(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // The last "@" is taken, so for "u:p@q@h" the whole "u:p@q" is replaced and no part of it
  // remains.
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(kRedacted) +
         std::string(url.substr(start + at));
}

json::Value audit_backend_json(const std::optional<Backend>& row) {
  if (!row) return json::Value();
  // Works on a copy, because the caller's row must keep its real values.
  Backend b = *row;
  b.extra_headers = redacted(b.extra_headers);
  b.base_url = redact_userinfo(b.base_url);
  return backend_to_json(b);
}

json::Value audit_connector_json(const std::optional<Connector>& row) {
  if (!row) return json::Value();
  Connector c = *row;
  c.headers = redacted(c.headers);
  c.env = redacted(c.env);
  return connector_to_json(c);
}

}  // namespace zelm::registry::admin
