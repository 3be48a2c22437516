/*
 * Turns connector_auth entries into a credentials table and applies one connector's entry to an
 * outgoing request. build_egress_auth_table resolves `$NAME` values once and gives up at the first
 * entry it cannot resolve. apply_egress_auth looks up the connector and writes its fields through
 * set_field, or lets sign() compute a signature. Names and values of fixed headers and bearer
 * tokens are checked when applied, not when the table is built, so an invalid one is skipped
 * without an error.
 */
#include "hub/plugins/egress_auth.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/text/utf8.h"
#include "net/aws/sigv4.h"
#include "net/client/http1_transport.h"
#include "net/server/http.h"

namespace zelm::plugins {
namespace {

namespace http = wasm::wasi::http;

Result<std::string> resolve(const std::string& value, std::string_view connector, std::string_view field) {
  // Only a leading `$` marks a reference, and all that follows is the name: "$TOKEN" reads TOKEN,
  // while "a$TOKEN" is taken literally.
  if (!value.starts_with('$')) return value;
  const std::string name = value.substr(1);
  const char* found = std::getenv(name.c_str());
  // A variable that is not valid UTF-8 gives the same error as an unset one; a variable set to the
  // empty string is accepted here.
  if (found == nullptr || !text::is_valid_utf8(found)) {
    return fail(fmt::format("connector_auth {}: {} references ${} but it's not set", connector, field, name));
  }
  return std::string(found);
}

bool same_name(std::string_view a, std::string_view b) { return net::iequals(a, b); }

void set_field(http::Fields& fields, std::string name, std::string value) {
  // Drops each field of this name, whatever its case, so the component's own value cannot go out
  // beside the hub's.
  std::erase_if(fields, [&](const auto& f) { return same_name(f.first, name); });
  fields.emplace_back(std::move(name), std::move(value));
}

// Accepts tab and printable ASCII. This is stricter than valid_field_value, which lets bytes from
// 128 up through.
bool signable(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

void sign(const SigV4Auth& auth, http::Request& request, std::chrono::system_clock::time_point now) {
  std::string payload_hash = "UNSIGNED-PAYLOAD";
  bool first = true;
  for (const auto& [name, value] : request.fields) {
    // Only the first hash field counts. If its value is not signable, the payload stays
    // UNSIGNED-PAYLOAD even when a later field would do.
    if (!same_name(name, kContentSha256Header) || !first) continue;
    first = false;
    if (signable(value)) payload_hash = value;
  }
  // Removed before the headers are collected below, so the hash field is neither signed nor sent.
  std::erase_if(request.fields, [](const auto& f) { return same_name(f.first, kContentSha256Header); });
  net::aws::SignInput in;
  in.method = request.method;
  in.url = request.scheme + "://" + request.authority + request.path_with_query;
  for (const auto& [name, value] : request.fields) {
    // A field left out here still goes out with the request; the signature just does not cover it.
    if (signable(value)) in.headers.emplace_back(name, value);
  }
  in.payload_hash = payload_hash;
  // Kept out of the signature, so a change to one of these on the way does not invalidate it.
  in.unsigned_headers = {"authorization", "user-agent", "x-amzn-trace-id", "transfer-encoding"};
  in.double_encode_path = true;
  auto out = net::aws::sign_fields(in, {auth.access_key_id, auth.secret_access_key, std::nullopt, std::nullopt},
                                   {auth.region, auth.service}, now);
  if (!out) return;  // a request the signer cannot take goes on unsigned
  for (auto& [name, value] : *out) set_field(request.fields, std::move(name), std::move(value));
}

}  // namespace

bool valid_field_value(std::string_view value) {
  for (unsigned char c : value) {
    // Tab (9) falls between the two ranges and passes.
    if ((c <= 8) || (c >= 10 && c <= 31) || c == 127) return false;
  }
  return true;
}

bool valid_field_name(std::string_view name) { return net::http1::is_token(name); }

Result<EgressAuthTable> build_egress_auth_table(const std::vector<config::ConnectorAuthCfg>& entries) {
  EgressAuthTable table;
  for (const auto& e : entries) {
    EgressAuth auth = NoAuth{};
    switch (e.provider) {
      case config::ConnectorAuthProvider::AwsSigv4: {
        auto key = resolve(e.access_key_id.value_or(""), e.connector, "access_key_id");
        auto secret = resolve(e.secret_access_key.value_or(""), e.connector, "secret_access_key");
        // An absent key, an unset variable and an empty value all end in this one message; the
        // error from resolve() is dropped.
        if (!key || !secret || key->empty() || secret->empty()) {
          return fail(fmt::format(
              "connector_auth {}: aws-sigv4 requires credentials (set access_key_id/secret_access_key); IAM role "
              "credentials are an optional feature that this build does not include",
              e.connector));
        }
        auth = SigV4Auth{e.region, e.service, std::move(*key), std::move(*secret)};
        break;
      }
      case config::ConnectorAuthProvider::Bearer: {
        // An absent token resolves to the empty string and does not fail the build.
        auto token = resolve(e.token.value_or(""), e.connector, "token");
        if (!token) return std::unexpected(std::move(token.error()));
        auth = BearerAuth{std::move(*token)};
        break;
      }
      case config::ConnectorAuthProvider::StaticHeaders: {
        StaticHeadersAuth h;
        for (const auto& [name, value] : e.headers) {
          auto v = resolve(value, e.connector, "headers." + name);
          if (!v) return std::unexpected(std::move(v.error()));
          h.headers.emplace(name, std::move(*v));
        }
        auth = std::move(h);
        break;
      }
      case config::ConnectorAuthProvider::None:
        break;
    }
    // The last entry for a connector wins, but earlier ones must still resolve or the whole build
    // fails.
    table.insert_or_assign(e.connector, std::move(auth));
  }
  return table;
}

void apply_egress_auth(const EgressAuthTable& table, std::string_view connector_id, http::Request& request,
                       std::chrono::system_clock::time_point now) {
  auto found = table.find(connector_id);
  if (found == table.end()) return;
  if (const auto* bearer = std::get_if<BearerAuth>(&found->second)) {
    std::string value = "Bearer " + bearer->token;
    if (valid_field_value(value)) set_field(request.fields, "authorization", std::move(value));
  } else if (const auto* statics = std::get_if<StaticHeadersAuth>(&found->second)) {
    for (const auto& [name, value] : statics->headers) {
      // Each header is judged alone, so one bad name or value does not hold back the others.
      if (valid_field_name(name) && valid_field_value(value)) set_field(request.fields, name, value);
    }
  } else if (const auto* sigv4 = std::get_if<SigV4Auth>(&found->second)) {
    sign(*sigv4, request, now);
  }
}

}  // namespace zelm::plugins
