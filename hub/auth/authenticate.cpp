/*
 * Turns one credential text into a principal or a refusal by way of up to three checks, the first
 * two guarded by what is configured and by the shape of the text. A branch that is entered ends in
 * co_return on each of its paths, so it may consume the credential and nothing after it runs.
 * Refusals carry fixed texts, while the cause of a failed token check or key lookup goes to the
 * log.
 */
#include "hub/auth/authenticate.h"

#include "base/log/log.h"
#include "hub/auth/local_identity.h"
#include "net/runtime/run_blocking.h"

namespace zelm::auth {
namespace {

constexpr std::string_view kTarget = "zelm_hub::auth";
constexpr std::string_view kOidcFailed = "oidc verification failed";

using Outcome = std::expected<AuthenticatedPrincipal, AuthError>;

std::unexpected<AuthError> refuse(AuthErrorKind kind, std::string_view message) {
  return std::unexpected(AuthError{kind, message});
}

// An answer the store can give at once is returned without a thread switch, whatever it says.
// secret is taken by value so that the coroutine owns it across the wait.
boost::asio::awaitable<store::StoreResult<std::optional<std::string>>> lookup_key(const AuthContext& context,
                                                                                  std::string secret) {
  if (auto answered = context.keystore->lookup_without_waiting(secret)) co_return std::move(*answered);
  if (context.blocking == nullptr) co_return context.keystore->lookup(secret);
  // The job owns a share of the key store and the secret itself, so both live until it has run.
  auto job = [keystore = context.keystore, secret = std::move(secret)] { return keystore->lookup(secret); };
  co_return co_await runtime::run_blocking(*context.blocking, std::move(job));
}

}  // namespace

// The https loop is not run again after the http loop, so an https scheme behind an http one
// stays.
std::string issuer_without_scheme(std::string_view issuer) {
  while (issuer.starts_with("https://")) issuer.remove_prefix(8);
  while (issuer.starts_with("http://")) issuer.remove_prefix(7);
  return std::string(issuer);
}

boost::asio::awaitable<Outcome> authenticate_request(const AuthContext& context, std::optional<std::string> credential) {
  if (context.local && credential && credential->starts_with(kSessionPrefix)) {
    auto kind = verify_session(*context.local, *credential, unix_now());
    // A change session only completes a password change; a "zsess." text
    // is never looked up as an API key while local sign-in is enabled.
    if (kind != SessionKind::Full) co_return refuse(AuthErrorKind::Unauthorized, kInvalidSession);
    co_return AuthenticatedPrincipal{.principal = std::string(kLocalAdminPrincipal),
                                     .groups = {std::string(kLocalAdminGroup)},
                                     .email = std::nullopt};
  }
  if (context.oidc && credential && is_jwt_shaped(*credential)) {
    auto claims = co_await context.oidc->verify(std::move(*credential));
    if (!claims) {
      log::debug(kTarget, kOidcFailed, {{"error", claims.error().message()}});
      co_return refuse(AuthErrorKind::Unauthorized, kInvalidToken);
    }
    // The issuer comes from the settings, not from the token's claims.
    OidcPrincipal id{issuer_without_scheme(context.oidc->settings().issuer), std::move(claims->subject)};
    // The local namespace is the local administrator's alone.
    co_return AuthenticatedPrincipal{.principal = identity_label(id),
                                     .groups = without_local_groups(std::move(claims->groups)),
                                     .email = std::move(claims->email)};
  }
  if (!credential) co_return refuse(AuthErrorKind::Unauthorized, kBearerRequired);
  auto found = co_await lookup_key(context, std::move(*credential));
  // A failed outer result means the store broke; an empty inner one means it answered and knows no
  // such key.
  if (!found) {
    log::error(kTarget, kKeystoreLookupFailed, {{"error", found.error().one_line()}});
    co_return refuse(AuthErrorKind::Internal, kKeystoreLookupFailed);
  }
  if (!*found) co_return refuse(AuthErrorKind::Unauthorized, kInvalidBearer);
  co_return AuthenticatedPrincipal{
      .principal = identity_label(KeyPrincipal{std::move(**found)}), .groups = {}, .email = std::nullopt};
}

}  // namespace zelm::auth
