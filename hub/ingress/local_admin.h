// hub/ingress/local_admin.h: the local administrator's sign-in page, sign-in
// and password change on the main listener.
//
//   GET  /admin/login     admin_login_page: the sign-in page (constant HTML)
//   POST /admin/login     local_login: user name and password -> a session
//   POST /admin/password  local_password_change: session token and new
//                         password -> a fresh full session
//
// All three answer 404 "not found\n" when local sign-in is disabled (the
// state holds no LocalAuth). The two POST routes share one attempt limiter
// keyed by the client address, checked before the body is read; refusals
// and first failed checks count in `auth_failures`. Bodies are parsed as
// JSON whatever their content type. Tokens travel only in JSON bodies: no
// cookie, no cache header. Successful sign-ins are audited under
// "anonymous"; a password change is audited before it happens and its
// outcome after it.
//
// Threads: handlers run on any io thread; Argon2id runs on the blocking
// pool under the state's hasher bound.
#pragma once

#include <string_view>

#include "hub/ingress/router.h"
#include "hub/state/hub_state.h"

namespace zelm::ingress {

inline constexpr std::string_view kTooManyAttempts = "too many attempts\n";
inline constexpr std::string_view kInvalidJsonPrefix = "invalid JSON: ";
inline constexpr std::string_view kInvalidCredentials = R"({"error":"invalid credentials"})";
inline constexpr std::string_view kSessionInvalid = R"({"error":"session invalid or expired"})";
inline constexpr std::string_view kPasswordTooShort = R"J({"error":"password too short (minimum 8 characters)"})J";
inline constexpr std::string_view kAuditUnavailable = "audit unavailable; mutation refused\n";
inline constexpr std::string_view kPasswordChangeFailed = "password change failed\n";
inline constexpr std::size_t kMinPasswordChars = 8;

[[nodiscard]] Handler admin_login_page(state::HubState state);
[[nodiscard]] Handler local_login(state::HubState state);
[[nodiscard]] Handler local_password_change(state::HubState state);

// The sign-in page's bytes.
[[nodiscard]] std::string_view admin_login_html();

}  // namespace zelm::ingress
