#include "hub/admin/keys.h"

#include <fmt/format.h>

#include "base/json/decode.h"
#include "base/log/log.h"
#include "hub/admin/answers.h"
#include "hub/ingress/admin_guard.h"
#include "hub/ingress/extract.h"
#include "hub/store/keystore.h"
#include "hub/store/principal_name.h"

namespace zelm::admin {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kCreateAction = "admin.keys.create";
constexpr std::string_view kRevokeAction = "admin.keys.revoke";
constexpr std::string_view kListFailedLog = "admin.keys: list failed";
constexpr std::string_view kAuditFirstFailed = "audit-first failed; refusing mutation";
constexpr std::string_view kInsertFailedLog = "admin.keys.create: keystore insert failed";
constexpr std::string_view kRemoveFailedLog = "admin.keys.revoke: keystore remove failed";

bool reserved_prefix(std::string_view name) {
  return name.starts_with("oidc:") || name.starts_with("group:") || name.starts_with("key:");
}

// The create request: one string member `principal`; other members are
// ignored.
std::expected<std::string, json::ParseError> decode_create_request(const json::Value& value) {
  std::string principal;
  json::ObjectReader reader(value, "struct CreateKeyRequest", json::ObjectReader::Unknown::Ignore);
  reader.required("principal", principal);
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  return principal;
}

net::Response no_keystore() { return text_response(500, "keystore unavailable\n"); }

}  // namespace

asio::awaitable<net::Response> list_keys(const state::HubState& state) {
  if (!state.auth || !state.auth->keystore) co_return no_keystore();
  auto job = [keystore = state.auth->keystore] { return keystore->list_keys(); };
  auto rows = co_await on_blocking_pool(state, std::move(job));
  if (!rows) {
    log::error(kLogTarget, kListFailedLog, {{"error", rows.error().one_line()}});
    co_return text_response(500, std::string(kKeysListFailed));
  }
  json::Array out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    json::Object o;
    o.emplace_back("id", std::move(row.key_id));
    o.emplace_back("principal", std::move(row.principal));
    out.push_back(json::Value(std::move(o)));
  }
  co_return json_response(json::Value(std::move(out)));
}

asio::awaitable<net::Response> create_key(const state::HubState& state, const auth::AuthenticatedPrincipal& actor,
                                          const std::string& name) {
  if (name.empty() || name.size() > kMaxPrincipalBytes) co_return text_response(400, std::string(kPrincipalLength));
  if (reserved_prefix(name)) co_return text_response(400, std::string(kPrincipalReserved));
  if (!store::is_principal_name(name)) co_return text_response(400, std::string(kPrincipalCharset));
  if (auto recorded = co_await attempt(state, actor, kCreateAction, "principal=" + name); !recorded) {
    log::error(kLogTarget, kAuditFirstFailed, {{"error", recorded.error().one_line()}});
    co_return text_response(500, std::string(kMutationRefused));
  }
  if (!state.auth || !state.auth->keystore) co_return no_keystore();
  auto job = [keystore = state.auth->keystore, name] { return keystore->insert(name); };
  auto secret = co_await on_blocking_pool(state, std::move(job));
  if (!secret) {
    log::error(kLogTarget, kInsertFailedLog, {{"error", secret.error().one_line()}});
    co_return text_response(500, std::string(kCreateFailed));
  }
  std::string id = store::key_digest(*secret);
  co_await succeeded(state, actor, kCreateAction, fmt::format("principal={} id={}", name, id));
  json::Object o;
  o.emplace_back("id", std::move(id));
  o.emplace_back("principal", name);
  o.emplace_back("secret", std::move(*secret));
  co_return json_response(json::Value(std::move(o)));
}

asio::awaitable<net::Response> revoke_key(const state::HubState& state, const auth::AuthenticatedPrincipal& actor,
                                          const std::string& id) {
  if (auto recorded = co_await attempt(state, actor, kRevokeAction, "id=" + id); !recorded) {
    log::error(kLogTarget, kAuditFirstFailed, {{"error", recorded.error().one_line()}});
    co_return text_response(500, std::string(kMutationRefused));
  }
  if (!state.auth || !state.auth->keystore) co_return no_keystore();
  auto job = [keystore = state.auth->keystore, id] { return keystore->revoke_by_id(id); };
  auto removed = co_await on_blocking_pool(state, std::move(job));
  if (!removed) {
    // The store refuses a malformed id before touching anything; its code,
    // not its wording, tells that refusal from a failing store, so no
    // store error text ever reaches the client.
    if (removed.error().code() == store::StoreErrorCode::InvalidArgument) {
      co_return text_response(400, removed.error().message() + "\n");
    }
    log::error(kLogTarget, kRemoveFailedLog, {{"error", removed.error().one_line()}});
    co_return text_response(500, std::string(kRevokeFailed));
  }
  if (!*removed) co_return text_response(404, std::string(kKeyNotFound));
  co_await succeeded(state, actor, kRevokeAction, fmt::format("id={} principal_was={}", id, **removed));
  co_return net::make_response(204, "", "");
}

// ---- admin listener -----------------------------------------------------------

asio::awaitable<net::Response> list_keys_handler(state::HubState state, ingress::RouteRequest routed, Gate gate) {
  auto admitted = co_await authenticate(state, routed.request, gate.label, gate.grant);
  if (!admitted) co_return std::move(admitted.error());
  co_return co_await list_keys(state);
}

asio::awaitable<net::Response> create_key_handler(state::HubState state, ingress::RouteRequest routed, Gate gate) {
  auto body = ingress::json_body(routed.request);
  if (!body) co_return std::move(body.error());
  auto name = decode_create_request(body->value);
  if (!name) {
    json::ParseError e = name.error();
    e.locate(body->text);
    co_return ingress::json_data_refusal(e.message());
  }
  auto actor = co_await authenticate_principal(state, routed.request, gate.label, gate.grant);
  if (!actor) co_return std::move(actor.error());
  co_return co_await create_key(state, *actor, *name);
}

asio::awaitable<net::Response> revoke_key_handler(state::HubState state, ingress::RouteRequest routed, Gate gate) {
  auto id = path_capture(routed, "id");
  if (!id) co_return std::move(id.error());
  auto actor = co_await authenticate_principal(state, routed.request, gate.label, gate.grant);
  if (!actor) co_return std::move(actor.error());
  co_return co_await revoke_key(state, *actor, *id);
}

// ---- main listener ------------------------------------------------------------

namespace {

asio::awaitable<net::Response> main_list(state::HubState state, ingress::RouteRequest routed) {
  auto allowed = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!allowed) co_return std::move(allowed.error());
  co_return co_await list_keys(state);
}

asio::awaitable<net::Response> main_create(state::HubState state, ingress::RouteRequest routed) {
  auto bytes = ingress::take_body(routed.request);
  if (!bytes) co_return std::move(bytes.error());
  auto actor = co_await ingress::require_admin_write(state, routed.request, routed.install);
  if (!actor) co_return std::move(actor.error());
  auto name = json::decode_text(*bytes, decode_create_request);
  if (!name) co_return text_response(400, std::string(kInvalidJsonPrefix) + name.error().message() + "\n");
  co_return co_await create_key(state, *actor, *name);
}

asio::awaitable<net::Response> main_revoke(state::HubState state, ingress::RouteRequest routed) {
  auto id = path_capture(routed, "id");
  if (!id) co_return std::move(id.error());
  auto actor = co_await ingress::require_admin_write(state, routed.request, routed.install);
  if (!actor) co_return std::move(actor.error());
  co_return co_await revoke_key(state, *actor, *id);
}

}  // namespace

ingress::Handler main_list_keys(state::HubState state) {
  return [state = std::move(state)](ingress::RouteRequest routed) { return main_list(state, std::move(routed)); };
}
ingress::Handler main_create_key(state::HubState state) {
  return [state = std::move(state)](ingress::RouteRequest routed) { return main_create(state, std::move(routed)); };
}
ingress::Handler main_revoke_key(state::HubState state) {
  return [state = std::move(state)](ingress::RouteRequest routed) { return main_revoke(state, std::move(routed)); };
}

}  // namespace zelm::admin
