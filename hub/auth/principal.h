// hub/auth/principal.h: who a caller is, and the credential text it gave.
//
// `PrincipalId` is a caller's identity; its text form (identity_label) keys
// the ban list, the principal directory, policy entries, usage rows and
// audit events, built by plain concatenation with no escaping:
//   Key{name}               "key:" + name   (API keys; the local administrator: local_identity.h)
//   Oidc{issuer, subject}   "oidc:" + issuer + ":" + subject  (issuer without scheme)
//   Anonymous               "anonymous"     (never the result of authentication)
// `AuthenticatedPrincipal` is what authentication hands to a handler; it
// owns its texts and shares nothing.
//
// Pure functions and plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/server/http.h"

namespace zelm::auth {

struct KeyPrincipal {
  std::string name;
};
struct OidcPrincipal {
  std::string issuer;  // without its URL scheme
  std::string subject;
};
struct AnonymousPrincipal {};

using PrincipalId = std::variant<KeyPrincipal, OidcPrincipal, AnonymousPrincipal>;

inline constexpr std::string_view kAnonymous = "anonymous";
// No longer an identity: the local administrator's is in local_identity.h.
inline constexpr std::string_view kLocalAdminName = "admin";

struct AuthenticatedPrincipal {
  std::string principal;              // identity_label of the caller's PrincipalId
  std::vector<std::string> groups;    // group names, in the credential's order
  std::optional<std::string> email;   // OIDC callers only
  friend bool operator==(const AuthenticatedPrincipal&, const AuthenticatedPrincipal&) = default;
};

// The text form of `id` (see the file comment).
[[nodiscard]] std::string identity_label(const PrincipalId& id);

// The admin listener's credential: the first Authorization value when every
// byte is a tab or 0x20..0x7E and it begins with exactly "Bearer " (capital
// B, one space); the rest of the value unchanged, possibly empty. Otherwise
// none. No x-api-key fallback.
[[nodiscard]] std::optional<std::string> bearer_token(const net::Headers& headers);

// True when splitting `text` at every "." gives exactly three non-empty
// parts. Nothing else about the parts is checked.
[[nodiscard]] bool is_jwt_shaped(std::string_view text);

}  // namespace zelm::auth
