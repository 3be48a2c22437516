// hub/auth/oidc.h: verification of OIDC identity tokens (RS256 JWTs).
//
// The provider is configured from the environment once per process:
// COGNITO_ISSUER (trailing "/" removed) and COGNITO_CLIENT_ID (a comma list
// of accepted audiences). The issuer must be https, or http on a loopback
// host (tests, local providers): anything else would let the network path
// swap the key set, so such a setting gives no verifier and a warning.
//
// The key set is fetched from issuer + "/.well-known/jwks.json" and cached
// for an hour. Fetches are single-flight: callers that find the cache
// stale while a fetch runs wait for that fetch and share its outcome. A
// token naming an unknown key id forces one refresh, so a key published
// since the last fetch is found at once; forced refreshes start at most once
// per kForcedRefreshSpacing, so random key ids cannot make the hub hammer
// the provider. Keys of types other than RSA are skipped, not fatal
// to the set.
//
// Signatures are checked with OpenSSL against keys built once per fetch.
// A token that verified is remembered (bounded table, by its exact text)
// with the key set it verified against: the same text, the same set and an
// unexpired "exp" give the same claims without a second signature check.
// Only RS256 is accepted; "exp" (60 s leeway), "sub", "iss", "aud" and
// token_use "id" are required; "nbf" is not checked.
//
// Threads: an OidcVerifier may be used from any thread at once; the key
// cache is a reader-writer lock held only to copy or swap the key list.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/time/clock.h"
#include "net/client/http_client.h"
#include "net/runtime/async_semaphore.h"

namespace zelm::auth {

inline constexpr std::string_view kIssuerEnv = "COGNITO_ISSUER";
inline constexpr std::string_view kClientIdEnv = "COGNITO_CLIENT_ID";
inline constexpr std::string_view kJwksPath = "/.well-known/jwks.json";
inline constexpr std::chrono::seconds kJwksMaxAge{3600};
inline constexpr std::chrono::seconds kForcedRefreshSpacing{10};
inline constexpr std::int64_t kExpiryLeewaySeconds = 60;

enum class OidcErrorKind {
  Fetch,       // the key set could not be fetched, read or parsed
  Malformed,   // the token's header does not decode, or names no key id
  UnknownKey,  // no key of the set has the token's key id
  Rejected,    // a key, the signature or a claim failed validation
};

struct OidcError {
  OidcErrorKind kind;
  std::string text;  // "jwks fetch failed: ...", "malformed token: ...", "unknown signing key", "token rejected: ..."
  [[nodiscard]] const std::string& message() const { return text; }
};

// One RSA verification key of the set.
struct Jwk {
  std::string kid;
  std::string kty;
  std::optional<std::string> alg;
  // The public key, or the reason "n"/"e" did not decode (the token is then
  // rejected when it names this key).
  std::shared_ptr<const void> key;  // EVP_PKEY, freed with it
  std::string key_error;
};

// The key set document: an object with "keys" (an array). Keys whose
// "kty" is not "RSA" are skipped; an RSA key lacking "kid", "n" or "e" is
// skipped too. Error: the reader's text.
[[nodiscard]] std::expected<std::vector<Jwk>, std::string> parse_jwks(std::string_view body);

// One fetched key set, shared read-only by every verification that uses it.
using JwkSet = std::shared_ptr<const std::vector<Jwk>>;

struct OidcClaims {
  std::string subject;
  std::vector<std::string> groups;   // "cognito:groups", token order
  std::optional<std::string> email;  // "email" when a string
  std::int64_t expires_at = 0;       // "exp", whole seconds (not compared)
  friend bool operator==(const OidcClaims& a, const OidcClaims& b) {
    return a.subject == b.subject && a.groups == b.groups && a.email == b.email;
  }
};

// Validates `token` against `keys` at `now_unix` (seconds).
[[nodiscard]] std::expected<OidcClaims, OidcError> verify_token(std::string_view token, std::span<const Jwk> keys,
                                                                std::string_view issuer,
                                                                std::span<const std::string> audiences,
                                                                std::int64_t now_unix);

struct OidcSettings {
  std::string issuer;                  // without trailing "/"
  std::vector<std::string> audiences;  // never empty
  std::string jwks_url;
};

// The settings from the two values (none when either is absent or empty,
// when no audience is left after trimming, or when the issuer is not https
// and not http on a loopback host; the last case logs a warning).
[[nodiscard]] std::optional<OidcSettings> oidc_settings(std::optional<std::string_view> issuer,
                                                        std::optional<std::string_view> client_ids);
// The same from the environment.
[[nodiscard]] std::optional<OidcSettings> oidc_settings_from_env();

// Fetches the key-set document at a URL: its body whatever the status, or
// the transport's description of the failure. Bounded in time and size by
// the implementation.
using JwksFetch = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(std::string url)>;

// Bounds of one key-set fetch: a provider that is slow or sends an endless
// body fails the fetch instead of holding the verifications that wait.
inline constexpr std::chrono::milliseconds kJwksFetchTimeout{10'000};
inline constexpr std::uint64_t kJwksMaxBytes = 1 << 20;

// The fetch over the shared HTTP client: GET with no extra headers, the
// body whatever the status, within the bounds above.
[[nodiscard]] JwksFetch http_jwks_fetch(net::HttpClient client);

class OidcVerifier {
 public:
  // `clock` must outlive the verifier.
  OidcVerifier(OidcSettings settings, JwksFetch fetch, const time::Clock& clock = time::system_clock());

  [[nodiscard]] const OidcSettings& settings() const { return settings_; }

  // The cached key set when fresh (and not `force`d), else fetched ones (see
  // the file comment for sharing and the forced-refresh spacing). Error:
  // Fetch.
  [[nodiscard]] boost::asio::awaitable<std::expected<JwkSet, OidcError>> fetch_jwks(bool force);
  // The claims of a valid token, refreshing the key set once when the
  // token names an unknown key.
  [[nodiscard]] boost::asio::awaitable<std::expected<OidcClaims, OidcError>> verify(std::string token);

  // Fetches started so far; for tests.
  [[nodiscard]] std::uint64_t fetches() const { return fetches_.load(); }

 private:
  struct Cached {
    JwkSet keys;
    time::MonotonicTime at;
  };
  [[nodiscard]] JwkSet fresh_keys() const;
  struct Verified {
    OidcClaims claims;
    JwkSet keys;  // the set the token verified against
  };
  [[nodiscard]] std::optional<OidcClaims> remembered(const std::string& token, const JwkSet& keys,
                                                     std::int64_t now_unix) const;
  void remember(const std::string& token, const JwkSet& keys, const OidcClaims& claims);

  const OidcSettings settings_;
  const JwksFetch fetch_;
  const time::Clock& clock_;
  mutable std::shared_mutex cache_mutex_;
  std::optional<Cached> cache_;  // GUARDED_BY(cache_mutex_)
  // Held by the one fetch in flight; the members below are GUARDED_BY it.
  runtime::AsyncSemaphore flight_{1};
  std::atomic<std::uint64_t> flights_done_{0};  // read before waiting
  std::optional<OidcError> last_failure_;
  std::optional<time::MonotonicTime> last_forced_;
  std::atomic<std::uint64_t> fetches_{0};
  mutable std::shared_mutex verified_mutex_;
  std::unordered_map<std::string, Verified> verified_;  // GUARDED_BY(verified_mutex_)
};

// Bounds of the verified-token table: tokens longer than this are not
// remembered, and a full table is emptied before the next entry.
inline constexpr std::size_t kMaxRememberedTokenBytes = 8192;
inline constexpr std::size_t kMaxRememberedTokens = 4096;

}  // namespace zelm::auth
