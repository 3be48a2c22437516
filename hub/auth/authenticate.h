// hub/auth/authenticate.h: one credential text in, a principal or a
// refusal out.
//
// authenticate_request tries the kinds in a fixed order, and the first
// kind that applies decides, with no fallback to a later one:
//   1. a local administrator session ("zsess." prefix, when local sign-in
//      is enabled): one HMAC check, no I/O;
//   2. an OIDC identity token (JWT-shaped, when OIDC is configured): the
//      cached key set and one signature check;
//   3. an API key: one key-store lookup (inline when the store can answer
//      from memory, else on the blocking pool).
// It counts and audits nothing; callers do, as their routes require.
//
// `AuthContext` is built once at start-up and shared read-only.
//
// Threads: any number of calls at once from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/auth/local_auth.h"
#include "hub/auth/oidc.h"
#include "hub/auth/principal.h"
#include "hub/store/keystore.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::auth {

inline constexpr std::string_view kBearerRequired = "bearer token required";
inline constexpr std::string_view kInvalidSession = "invalid session";
inline constexpr std::string_view kInvalidToken = "invalid token";
inline constexpr std::string_view kInvalidBearer = "invalid bearer token";
inline constexpr std::string_view kKeystoreLookupFailed = "keystore lookup failed";

enum class AuthErrorKind {
  // The caller could not be identified: no, or no valid, credential.
  Unauthorized,
  // The key store failed; the caller is refused like an unauthenticated one.
  Internal,
};

struct AuthError {
  AuthErrorKind kind;
  std::string_view message;  // one of the k* texts above
  friend bool operator==(const AuthError&, const AuthError&) = default;
};

struct AuthContext {
  std::shared_ptr<store::KeystoreBackend> keystore;
  std::shared_ptr<OidcVerifier> oidc;  // null: OIDC not configured
  std::shared_ptr<LocalAuth> local;    // null: local sign-in not enabled
  // Runs key lookups that may wait; must outlive every call. Null only in
  // tests, where lookups then run on the calling thread.
  runtime::BlockingPool* blocking = nullptr;
};

// The principal of `credential` (used exactly as extracted), or the
// refusal. Never fails otherwise, whatever the bytes.
[[nodiscard]] boost::asio::awaitable<std::expected<AuthenticatedPrincipal, AuthError>> authenticate_request(
    const AuthContext& context, std::optional<std::string> credential);

// The issuer as it appears in principal texts: every leading "https://"
// and then every leading "http://" removed.
[[nodiscard]] std::string issuer_without_scheme(std::string_view issuer);

}  // namespace zelm::auth
