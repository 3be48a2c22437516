#include "hub/admin/principals.h"

#include <algorithm>
#include <vector>

#include "base/json/decode.h"
#include "base/log/log.h"
#include "hub/admin/answers.h"
#include "hub/admin/keys.h"
#include "hub/auth/local_auth.h"
#include "hub/auth/local_identity.h"
#include "hub/ingress/admin_guard.h"
#include "hub/ingress/extract.h"
#include "hub/store/principal_name.h"

namespace zelm::admin {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kAuditFirstFailed = "audit-first failed; refusing mutation";
constexpr std::string_view kPlainJson = "application/json";

struct StatusBody {
  bool banned = false;
  std::string reason;
};

json::ParseError length_error(const json::Value& value, std::size_t n, std::string_view expected) {
  return json::ParseError(json::invalid_length_text(n, expected), value.source_position());
}

// [banned, reason?] or {"banned":…,"reason":…}; other members ignored.
std::expected<StatusBody, json::ParseError> decode_status(const json::Value& value) {
  StatusBody body;
  if (value.is_array()) {
    const json::Array& items = value.as_array();
    if (items.empty()) return std::unexpected(length_error(value, 0, "struct PrincipalStatusBody with 2 elements"));
    if (items.size() > 2) return std::unexpected(length_error(value, items.size(), "fewer elements in array"));
    auto banned = json::decode<bool>(items[0]);
    if (!banned) return std::unexpected(banned.error());
    body.banned = *banned;
    if (items.size() == 2) {
      auto reason = json::decode<std::string>(items[1]);
      if (!reason) return std::unexpected(reason.error());
      body.reason = std::move(*reason);
    }
    return body;
  }
  json::ObjectReader reader(value, "struct PrincipalStatusBody", json::ObjectReader::Unknown::Ignore);
  reader.required("banned", body.banned);
  reader.optional("reason", body.reason);
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  return body;
}

// [referral?] or {"referral":…}; a missing referral is the empty text.
std::expected<std::string, json::ParseError> decode_referral(const json::Value& value) {
  std::string referral;
  if (value.is_array()) {
    const json::Array& items = value.as_array();
    if (items.size() > 1) return std::unexpected(length_error(value, items.size(), "fewer elements in array"));
    if (!items.empty()) {
      auto text = json::decode<std::string>(items[0]);
      if (!text) return std::unexpected(text.error());
      referral = std::move(*text);
    }
    return referral;
  }
  json::ObjectReader reader(value, "struct ReferralBody", json::ObjectReader::Unknown::Ignore);
  reader.optional("referral", referral);
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  return referral;
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

std::string listing(const auth::PrincipalDirectory::Map& directory, const auth::Blocklist::Map& bans) {
  std::vector<std::string_view> ids;
  ids.reserve(directory.size() + bans.size());
  for (const auto& [id, record] : directory) ids.push_back(id);
  for (const auto& [id, ban] : bans) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  json::Object out;
  for (std::string_view id : ids) {
    auto record = directory.find(id);
    auto ban = bans.find(id);
    const auth::PrincipalRecord* r = record == directory.end() ? nullptr : &record->second;
    json::Object row;
    row.emplace_back("banned", ban != bans.end());
    row.emplace_back("email", r != nullptr ? optional_text(r->email) : json::Value(nullptr));
    row.emplace_back("first_seen", r != nullptr ? r->first_seen : std::uint64_t{0});
    row.emplace_back("reason", ban != bans.end() ? json::Value(ban->second.reason) : json::Value(nullptr));
    row.emplace_back("referral", r != nullptr ? optional_text(r->referral) : json::Value(nullptr));
    row.emplace_back("tier", r != nullptr ? optional_text(r->tier) : json::Value(nullptr));
    out.emplace_back(std::string(id), json::Value(std::move(row)));
  }
  return json::to_string(json::Value(std::move(out)));
}

asio::awaitable<net::Response> list_principals(state::HubState state, ingress::RouteRequest routed) {
  auto allowed = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!allowed) co_return std::move(allowed.error());
  // Two atomic loads, not one instant: each map is consistent in itself.
  auto directory = state.directory ? state.directory->snapshot() : nullptr;
  auto bans = state.blocklist ? state.blocklist->snapshot() : nullptr;
  const auth::PrincipalDirectory::Map no_records;
  const auth::Blocklist::Map no_bans;
  co_return net::make_response(200, kPlainJson, listing(directory ? *directory : no_records, bans ? *bans : no_bans));
}

// The change's record first; the refusal to answer when it cannot be kept.
asio::awaitable<std::optional<net::Response>> record_first(const state::HubState& state,
                                                           const auth::AuthenticatedPrincipal& actor,
                                                           std::string_view action, const std::string& detail) {
  if (auto recorded = co_await record(state, actor, action, detail); !recorded) {
    log::error(kLogTarget, kAuditFirstFailed, {{"error", recorded.error().one_line()}});
    co_return text_response(500, std::string(kMutationRefused));
  }
  co_return std::nullopt;
}

constexpr std::size_t kMaxOidcIdChars = 1024;

// A change may name a well-formed id, or one a row already holds.
bool changeable_id(const state::HubState& state, const std::string& id) {
  if (is_principal_id(id)) return true;
  if (state.blocklist && state.blocklist->snapshot()->contains(id)) return true;
  return state.directory && state.directory->snapshot()->contains(id);
}

// The store write failed after its record: a second record says so, and
// the answer names the failed step alone (never the store's own text).
asio::awaitable<net::Response> write_failed(const state::HubState& state, const auth::AuthenticatedPrincipal& actor,
                                            std::string_view action, const std::string& detail,
                                            std::string_view prefix, Error error) {
  log::error(kLogTarget, "admin.principal: store write failed", {{"action", action}, {"error", error.one_line()}});
  co_await failed(state, actor, action, detail + " error=" + error.message());
  co_return text_response(500, std::string(prefix) + error.message() + "\n");
}

asio::awaitable<net::Response> set_status(state::HubState state, ingress::RouteRequest routed) {
  auto id = path_capture(routed, "id");
  if (!id) co_return std::move(id.error());
  auto bytes = ingress::take_body(routed.request);
  if (!bytes) co_return std::move(bytes.error());
  auto actor = co_await ingress::require_admin_write(state, routed.request, routed.install);
  if (!actor) co_return std::move(actor.error());
  auto body = json::decode_text(*bytes, decode_status);
  if (!body) co_return text_response(400, std::string(kInvalidJsonPrefix) + body.error().message() + "\n");
  if (!changeable_id(state, *id)) co_return text_response(400, std::string(kPrincipalIdForm));
  const std::string_view action = body->banned ? kBanAction : kReinstateAction;
  const std::string detail = "principal=" + *id + " reason=" + body->reason;
  if (auto refused = co_await record_first(state, *actor, action, detail)) co_return std::move(*refused);
  Result<void> written = std::unexpected(Error("ban list unavailable"));
  // Two statements: g++ 12 miscompiles co_await inside a conditional
  // expression.
  if (state.blocklist && body->banned) {
    written = co_await state.blocklist->ban(*id, body->reason, auth::unix_now());
  } else if (state.blocklist) {
    written = co_await state.blocklist->unban(*id);
  }
  if (!written) {
    co_return co_await write_failed(state, *actor, action, detail, kBlocklistWriteFailed, written.error());
  }
  co_return text_response(200, std::string(body->banned ? "banned " : "reinstated ") + *id + "\n");
}

asio::awaitable<net::Response> set_referral(state::HubState state, ingress::RouteRequest routed) {
  auto id = path_capture(routed, "id");
  if (!id) co_return std::move(id.error());
  auto bytes = ingress::take_body(routed.request);
  if (!bytes) co_return std::move(bytes.error());
  auto actor = co_await ingress::require_admin_write(state, routed.request, routed.install);
  if (!actor) co_return std::move(actor.error());
  auto referral = json::decode_text(*bytes, decode_referral);
  if (!referral) co_return text_response(400, std::string(kInvalidJsonPrefix) + referral.error().message() + "\n");
  if (!changeable_id(state, *id)) co_return text_response(400, std::string(kPrincipalIdForm));
  const std::string detail = "principal=" + *id + " referral=" + *referral;
  if (auto refused = co_await record_first(state, *actor, kReferralAction, detail)) co_return std::move(*refused);
  Result<void> written = std::unexpected(Error("directory unavailable"));
  if (state.directory) written = co_await state.directory->set_referral(*id, *referral, auth::unix_now());
  if (!written) {
    co_return co_await write_failed(state, *actor, kReferralAction, detail, kDirectoryWriteFailed, written.error());
  }
  co_return text_response(200, "referral set for " + *id + "\n");
}

}  // namespace

bool is_principal_id(std::string_view id) {
  if (id == auth::kLocalAdminPrincipal) return true;
  if (id.starts_with("key:")) return store::is_principal_name(id.substr(4));
  if (!id.starts_with("oidc:")) return false;
  std::string_view rest = id.substr(5);
  return !rest.empty() && rest.size() <= kMaxOidcIdChars &&
         std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '!' && c <= '~'; });
}

ingress::Handler main_list_principals(state::HubState state) {
  return [state = std::move(state)](ingress::RouteRequest routed) { return list_principals(state, std::move(routed)); };
}
ingress::Handler main_set_principal_status(state::HubState state) {
  return [state = std::move(state)](ingress::RouteRequest routed) { return set_status(state, std::move(routed)); };
}
ingress::Handler main_set_principal_referral(state::HubState state) {
  return [state = std::move(state)](ingress::RouteRequest routed) { return set_referral(state, std::move(routed)); };
}

}  // namespace zelm::admin
