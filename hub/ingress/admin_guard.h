// hub/ingress/admin_guard.h: who may read and change the hub's
// administrative state, on either listener.
//
// An administrative request passes three checks, in this order:
//   1. its credential authenticates (auth::authenticate_request);
//   2. the principal is not on the ban list;
//   3. the policy in force grants it the route's scope word, "admin:read"
//      for reads or "admin:write" for changes, in its own entry or in the
//      "group:" entry of one of its groups. Neither word implies the other,
//      and no principal holds either implicitly (the local administrator
//      gets them through the entry of its group "admin").
// admit_admin runs them, the first two through authenticate_caller
// (hub/ingress/caller.h), which counts `auth_failures` and logs a ban; a
// missing grant is not counted. Which header carries the credential
// belongs to the listener: the main listener's guards below take
// Authorization "Bearer " or x-api-key, the admin listener's gate
// (hub/admin/gate.h) only Authorization. Both record every refusal.
//
// Answers of a refusal (all with Content-Type "text/plain; charset=utf-8"):
//   not authenticated  401 "unauthorized\n"
//   banned             403 "forbidden\n"
//   grant not held     403 {"error":"forbidden","message":"principal not authorized for admin:read"}
//                      (or admin:write), compact JSON without a trailing newline.
//
// Threads: any io thread, any number at once; nothing here locks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/auth/principal.h"
#include "hub/state/hub_state.h"
#include "net/server/http.h"

namespace zelm::installs {
struct InstallContext;
}

namespace zelm::ingress {

enum class AdminGrant : std::uint8_t {
  Read,   // "admin:read": every view
  Write,  // "admin:write": every change
};

inline constexpr std::string_view kAdminReadGrant = "admin:read";
inline constexpr std::string_view kAdminWriteGrant = "admin:write";
inline constexpr std::string_view kAdminReadForbidden =
    R"({"error":"forbidden","message":"principal not authorized for admin:read"})";
inline constexpr std::string_view kAdminWriteForbidden =
    R"({"error":"forbidden","message":"principal not authorized for admin:write"})";

[[nodiscard]] std::string_view grant_word(AdminGrant grant);

enum class AdminRefusal : std::uint8_t {
  Unauthenticated,  // no credential, or one that does not authenticate (401)
  Banned,           // authenticated, but on the ban list (403)
  NotGranted,       // authenticated, not banned, without the scope word (403)
};

// The three checks for `credential` (used as extracted). REQUIRES: `state`
// outlives the call. A state without an
// authentication context refuses everyone as unauthenticated; one without a
// policy grants nothing.
[[nodiscard]] boost::asio::awaitable<std::expected<auth::AuthenticatedPrincipal, AdminRefusal>> admit_admin(
    const state::HubState& state, std::optional<std::string> credential, AdminGrant grant,
    installs::InstallContext* install = nullptr);

// The answer of a refusal (see the file comment).
[[nodiscard]] net::Response admin_refusal_response(AdminRefusal refusal, AdminGrant grant);

// The main listener's guards: the credential of ingress::client_token, then
// admit_admin. On refusal the finished answer, which the handler sends
// unchanged, after an AuthFailure event "auth rejected at <surface>"
// (ingress.admin unless the route names its own) with the peer's address,
// coalesced per address like every refusal
// (audit/refusal_events.h; an event due now is stored before the answer
// goes). REQUIRES: `state` and `request` outlive the call (the handler's
// frame holds both). `install`: the request's install context, which
// receives the principal (caller.h).
inline constexpr std::string_view kMainAdminSurface = "ingress.admin";
[[nodiscard]] boost::asio::awaitable<std::expected<void, net::Response>> require_admin_read(
    const state::HubState& state, const net::Request& request, installs::InstallContext* install = nullptr,
    std::string_view surface = kMainAdminSurface);
[[nodiscard]] boost::asio::awaitable<std::expected<auth::AuthenticatedPrincipal, net::Response>>
require_admin_write(const state::HubState& state, const net::Request& request,
                    installs::InstallContext* install = nullptr, std::string_view surface = kMainAdminSurface);

// Appends the coalesced AuthFailure "auth rejected at <surface>" of a
// refusal on the main listener, with the peer's address; nothing without
// an audit chain. A failed append is logged at WARN.
[[nodiscard]] boost::asio::awaitable<void> audit_main_refusal(const state::HubState& state,
                                                              const net::Request& request, std::string_view surface);

}  // namespace zelm::ingress
