// hub/admin/keys.h: listing, creating and revoking API keys, on both
// listeners.
//
// The three bodies are shared; the handlers differ in how they
// authenticate (the admin listener's gate, the main listener's guards) and
// how they read the create request: the admin listener extracts it as JSON
// before the gate (the framework's refusals), the main listener reads the
// bytes, passes its guard, then parses ("invalid JSON: <message>\n", 400).
// Creating and revoking are audit-first ("admin.keys.create",
// "admin.keys.revoke"); a failed insert or removal leaves the attempt
// record alone in the chain. A key's secret appears once, in the create
// answer, and nowhere else (not in logs, not in the chain).
//
// Answers (plain text unless JSON):
//   list    200 [{"id":…,"principal":…},…] by id; 500 "keys list failed\n"
//   create  200 {"id":…,"principal":…,"secret":…}
//           400 "principal must be 1..=256 bytes\n"
//           400 "principal must not start with a reserved prefix ('oidc:', 'group:', 'key:')\n"
//           500 "audit unavailable; mutation refused\n", 500 "create failed\n"
//   revoke  204 (empty); 404 "key id not found\n"
//           400 "key id must be 64 lowercase hex chars\n" (the store's refusal of the id, told by its code)
//           500 "audit unavailable; mutation refused\n", 500 "revoke failed\n"
//
// Threads: any io thread; store calls run on the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/admin/routes.h"
#include "hub/auth/principal.h"
#include "hub/ingress/local_admin.h"
#include "hub/ingress/router.h"
#include "hub/state/hub_state.h"

namespace zelm::admin {

inline constexpr std::string_view kKeysListFailed = "keys list failed\n";
inline constexpr std::string_view kPrincipalLength = "principal must be 1..=256 bytes\n";
inline constexpr std::string_view kPrincipalReserved =
    "principal must not start with a reserved prefix ('oidc:', 'group:', 'key:')\n";
inline constexpr std::string_view kPrincipalCharset =
    "principal must be 1 to 128 characters of A-Z, a-z, 0-9, '.', '_', '@' and '-'\n";
// The same refusal as the main listener's other audit-first changes.
inline constexpr std::string_view kMutationRefused = ingress::kAuditUnavailable;
inline constexpr std::string_view kCreateFailed = "create failed\n";
inline constexpr std::string_view kKeyNotFound = "key id not found\n";
inline constexpr std::string_view kRevokeFailed = "revoke failed\n";
using ingress::kInvalidJsonPrefix;
inline constexpr std::size_t kMaxPrincipalBytes = 256;

[[nodiscard]] boost::asio::awaitable<net::Response> list_keys(const state::HubState& state);
// REQUIRES (all three): the arguments outlive the call.
[[nodiscard]] boost::asio::awaitable<net::Response> create_key(const state::HubState& state,
                                                               const auth::AuthenticatedPrincipal& actor,
                                                               const std::string& name);
[[nodiscard]] boost::asio::awaitable<net::Response> revoke_key(const state::HubState& state,
                                                               const auth::AuthenticatedPrincipal& actor,
                                                               const std::string& id);

// Admin listener handlers.
[[nodiscard]] boost::asio::awaitable<net::Response> list_keys_handler(state::HubState state,
                                                                      ingress::RouteRequest routed, Gate gate);
[[nodiscard]] boost::asio::awaitable<net::Response> create_key_handler(state::HubState state,
                                                                       ingress::RouteRequest routed, Gate gate);
[[nodiscard]] boost::asio::awaitable<net::Response> revoke_key_handler(state::HubState state,
                                                                       ingress::RouteRequest routed, Gate gate);

// Main listener handlers.
[[nodiscard]] ingress::Handler main_list_keys(state::HubState state);
[[nodiscard]] ingress::Handler main_create_key(state::HubState state);
[[nodiscard]] ingress::Handler main_revoke_key(state::HubState state);

}  // namespace zelm::admin
