// hub/plugins/egress_auth.h: the outbound credentials the hub adds to the
// outgoing requests of WebAssembly components, per connector.
//
// `build_egress_auth_table` compiles the `[[connector_auth]]` entries once
// at start-up ("$NAME" values read from the environment then); the table is
// immutable afterwards. `apply_egress_auth` adds one connector's
// credentials to a request on its way out: a bearer `authorization`, fixed
// header fields, or an AWS Signature Version 4 signature; a connector
// without an entry goes out unchanged. Values that HTTP forbids in a field
// (bytes 0-8, 10-31, 127) are never set. The component never sees the
// credentials.
//
// Threads: the table is read from any thread without locks.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "hub/config/config.h"
#include "wasm/wasi/http.h"

namespace zelm::plugins {

struct BearerAuth {
  std::string token;
};
struct StaticHeadersAuth {
  std::map<std::string, std::string> headers;
};
struct SigV4Auth {
  std::string region;
  std::string service;
  std::string access_key_id;
  std::string secret_access_key;
};
struct NoAuth {};
using EgressAuth = std::variant<BearerAuth, StaticHeadersAuth, SigV4Auth, NoAuth>;

// Connector id (exact) -> credentials.
using EgressAuthTable = std::map<std::string, EgressAuth, std::less<>>;

// Errors: "connector_auth {id}: {field} references ${NAME} but it's not
// set", and the aws-sigv4 entry without usable keys.
[[nodiscard]] Result<EgressAuthTable> build_egress_auth_table(const std::vector<config::ConnectorAuthCfg>& entries);

// The request header a component uses to hand a SigV4 signer its own
// payload hash; never sent upstream.
inline constexpr std::string_view kContentSha256Header = "x-zelm-content-sha256";

// Adds `connector_id`'s credentials to `request`; `now` is the signing time.
void apply_egress_auth(const EgressAuthTable& table, std::string_view connector_id,
                       wasm::wasi::http::Request& request, std::chrono::system_clock::time_point now);

// True when `value` may stand in an HTTP field (no byte 0-8, 10-31, 127).
[[nodiscard]] bool valid_field_value(std::string_view value);
// True when `name` is an HTTP token.
[[nodiscard]] bool valid_field_name(std::string_view name);

}  // namespace zelm::plugins
