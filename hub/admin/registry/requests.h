// hub/admin/registry/requests.h: the request bodies of the registry and
// secrets admin routes, the rows built from them, and the row forms the
// audit details carry.
//
// Reading a body: one JSON value (blanks around it only), an object whose
// unknown members are skipped and whose repeated, missing, null or
// mistyped members are refused; or an array giving the members by
// position, which may stop after the last required one. A refusal answers
// 400 "invalid", "invalid JSON body: " + the reader's message.
//
// Audit rows: header values, connector `env` values and the user
// information of `base_url` read "<redacted>" (a value that is only a "$"
// placeholder stays), so the chain never holds a credential.
//
// Threads: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "hub/registry/records.h"
#include "hub/secrets/secret_error.h"
#include "net/server/http.h"

namespace zelm::registry::admin {

inline constexpr std::string_view kInvalidBody = "invalid JSON body: ";
inline constexpr std::string_view kRedacted = "<redacted>";

struct BackendReq {
  std::optional<std::string> id;
  BackendKind kind = BackendKind::Generic;
  std::string base_url;
  AuthScheme auth = NoAuth{};
  TextMap extra_headers;
  bool enabled = true;
};

struct ConnectorReq {
  std::optional<std::string> id;
  std::string backend_id;
  std::string model;
  std::optional<std::string> deployment;
  std::string wire;
  bool stream = true;
  std::optional<std::string> display_name;
  std::vector<std::string> modalities;
  std::optional<std::string> input;
  std::optional<std::string> output;
  std::optional<std::string> provider;
  std::vector<std::string> aliases;
  std::optional<std::string> upstream_path;
  TextMap headers;
  std::optional<CatalogEntry> catalog_override;
  bool enabled = true;
  bool quarantined = false;
};

struct TierReq {
  std::vector<std::string> connectors;
};

struct CreateSecretReq {
  secrets::SecretBackendKind scheme = secrets::SecretBackendKind::Env;
  std::string name;
  std::optional<std::string> value;
};

struct ValueReq {
  std::string value;
};

template <class T>
using BodyResult = std::expected<T, net::Response>;

[[nodiscard]] BodyResult<BackendReq> parse_backend_req(std::string_view body);
[[nodiscard]] BodyResult<ConnectorReq> parse_connector_req(std::string_view body);
[[nodiscard]] BodyResult<TierReq> parse_tier_req(std::string_view body);
[[nodiscard]] BodyResult<CreateSecretReq> parse_create_secret_req(std::string_view body);
[[nodiscard]] BodyResult<ValueReq> parse_value_req(std::string_view body);

// The row to write: identity and history from `stored` (or new, by
// `actor`, now), the rest from the request, source "admin".
[[nodiscard]] Backend backend_from_req(std::string id, BackendReq req, std::string_view actor,
                                       const std::optional<Backend>& stored);
[[nodiscard]] Connector connector_from_req(std::string id, ConnectorReq req, std::string_view actor,
                                           const std::optional<Connector>& stored);

// The row JSON with credentials redacted (see the file comment); null for none.
[[nodiscard]] json::Value audit_backend_json(const std::optional<Backend>& row);
[[nodiscard]] json::Value audit_connector_json(const std::optional<Connector>& row);

// Appends the answer form of `row` (connector_to_json written with sorted
// keys, byte for byte) without building the JSON value; with `catalog`, the
// member "catalog" too. For listings of many rows.
void append_connector_json(std::string& out, const Connector& row,
                           const json::Value* catalog = nullptr);

// `url` with its user information replaced by "<redacted>".
[[nodiscard]] std::string redact_userinfo(std::string_view url);

}  // namespace zelm::registry::admin
