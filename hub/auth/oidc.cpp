/*
 * Turns a token's text into claims, or into an error whose kind says whether newer keys could
 * help. verify gets the key set from fetch_jwks, looks the token up among the remembered ones, and
 * otherwise runs verify_token; an UnknownKey answer leads to a forced fetch and one more try.
 * parse_jwks builds the OpenSSL keys once per fetch, so verifications only read them. Two shared
 * mutexes guard the cached set and the remembered tokens, while the single permit of flight_
 * orders fetches and guards their bookkeeping. oidc_settings prepares the issuer, audiences and
 * key address, which stay fixed for the verifier's life.
 */
#include "hub/auth/oidc.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/bn.h>

#include "base/crypto/base64.h"
#include "base/crypto/bytes.h"
#include "base/json/decode.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace zelm::auth {
namespace {

constexpr std::string_view kTarget = "zelm_hub::oidc";
constexpr std::string_view kInsecureIssuer =
    "oidc disabled: the issuer must be an https URL (http only on a loopback host)";

OidcError fetch_error(std::string_view why) { return {OidcErrorKind::Fetch, "jwks fetch failed: " + std::string(why)}; }
OidcError malformed(std::string_view why) { return {OidcErrorKind::Malformed, "malformed token: " + std::string(why)}; }
OidcError rejected(std::string_view why) { return {OidcErrorKind::Rejected, "token rejected: " + std::string(why)}; }

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// An RSA public key from the big-endian modulus and exponent.
std::shared_ptr<const void> rsa_public_key(std::string_view n, std::string_view e) {
  auto to_bn = [](std::string_view bytes) {
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
  };
  // Nothing returns between here and the frees. A failed step stops the chain below and leaves
  // later pointers null, which OpenSSL's free functions accept, so one cleanup path serves success
  // and failure.
  BIGNUM* bn_n = to_bn(n);
  BIGNUM* bn_e = to_bn(e);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  if (bn_n != nullptr && bn_e != nullptr && build != nullptr &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(build)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(bn_n);
  BN_free(bn_e);
  if (key == nullptr) return nullptr;
  return std::shared_ptr<const void>(key, [](const void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(const_cast<void*>(k))); });
}

bool rs256_verifies(const void* key, std::string_view signed_part, std::string_view signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  // Both calls must return exactly 1: EVP_DigestVerify gives 0 for a mismatch and may give a
  // negative value for other errors, which a plain truth test would take as success.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(const_cast<void*>(key))) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// A base64url part decoded and parsed as a JSON object.
std::expected<json::Value, std::string> decode_part(std::string_view part) {
  // Errors are bare text because the caller picks the kind: verify_token reports a bad header as
  // Malformed and a bad payload as Rejected.
  auto bytes = crypto::base64url_decode(part);
  if (!bytes) return std::unexpected(bytes.error());
  auto value = json::parse(*bytes);
  if (!value) return std::unexpected(value.error().message());
  if (!value->is_object()) return std::unexpected(std::string("not a JSON object"));
  return std::move(*value);
}

// A NumericDate claim as whole seconds (fractions dropped).
std::optional<std::int64_t> numeric_date(const json::Value& v) {
  if (auto i = v.as_i64()) return *i;
  if (v.is_u64()) return INT64_MAX;  // beyond i64: far future
  if (v.is_double()) {
    double d = *v.as_f64();
    // Converting a double outside the int64 range is undefined, so these bounds sit just inside
    // the limits of about 9.223e18. An exp of 1700000000.9 becomes 1700000000.
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

// True for https URLs and http URLs whose host is a loopback address.
bool issuer_allowed(std::string_view issuer) {
  if (issuer.starts_with("https://")) return true;
  if (!issuer.starts_with("http://")) return false;
  std::string_view authority = issuer.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  if (authority.starts_with("[")) {
    // IPv6 hosts are bracketed because they contain colons: "[::1]:9" has its "]" at index 4, so
    // substr(1, 3) gives "::1".
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return is_loopback_host(host);
}

// Unset, empty and non-UTF-8 values all come back as none. The view points into the process
// environment, so it must be used before that variable changes; oidc_settings copies what it
// keeps.
std::optional<std::string_view> env_text(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return std::nullopt;
  std::string_view value(raw);
  if (value.empty() || !text::is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::vector<Jwk>, std::string> parse_jwks(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected(doc.error().message());
  if (!doc->is_object()) return std::unexpected(json::invalid_type_text(json::describe(*doc), "struct Jwks"));
  const json::Value* keys = doc->find("keys");
  if (keys == nullptr) return std::unexpected(json::missing_field_text("keys"));
  if (!keys->is_array()) return std::unexpected(json::invalid_type_text(json::describe(*keys), "a sequence"));
  std::vector<Jwk> out;
  for (const auto& entry : keys->as_array()) {
    if (!entry.is_object()) continue;
    auto kty = entry.find("kty");
    auto kid = entry.find("kid");
    auto n = entry.find("n");
    auto e = entry.find("e");
    // Other key types (EC, OKP, oct) and incomplete RSA keys are skipped:
    // they cannot verify an RS256 token, and must not disable the keys
    // that can.
    if (kty == nullptr || !kty->is_string() || kty->as_string() != "RSA") continue;
    if (kid == nullptr || !kid->is_string() || n == nullptr || !n->is_string() || e == nullptr || !e->is_string()) {
      continue;
    }
    // From here the entry is kept even if its key cannot be built. A token naming it is then
    // Rejected with key_error; if the entry were dropped, the answer would be UnknownKey, which
    // asks for a forced refresh.
    Jwk jwk{.kid = kid->as_string(), .kty = kty->as_string(), .alg = std::nullopt, .key = nullptr, .key_error = {}};
    if (auto alg = entry.find("alg"); alg != nullptr && alg->is_string()) jwk.alg = alg->as_string();
    auto n_bytes = crypto::base64url_decode(n->as_string());
    auto e_bytes = crypto::base64url_decode(e->as_string());
    if (!n_bytes) {
      jwk.key_error = n_bytes.error();
    } else if (!e_bytes) {
      jwk.key_error = e_bytes.error();
    } else if (!(jwk.key = rsa_public_key(*n_bytes, *e_bytes))) {
      jwk.key_error = "invalid RSA key components";
    }
    out.push_back(std::move(jwk));
  }
  return out;
}

std::expected<OidcClaims, OidcError> verify_token(std::string_view token, std::span<const Jwk> keys,
                                                  std::string_view issuer, std::span<const std::string> audiences,
                                                  std::int64_t now_unix) {
  std::size_t dot1 = token.find('.');
  // Exactly two dots are required. In "a.b.c" they are at 1 and 3, so the signed text is "a.b".
  // The conditional keeps a missing first dot from turning into a search from npos + 1, which is
  // 0.
  std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return std::unexpected(malformed("not a JSON Web Token"));
  }
  std::string_view header_part = token.substr(0, dot1);
  std::string_view payload_part = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view signature_part = token.substr(dot2 + 1);

  auto header = decode_part(header_part);
  if (!header) return std::unexpected(malformed(header.error()));
  const json::Value* kid = header->find("kid");
  if (kid == nullptr || kid->is_null()) return std::unexpected(malformed("no kid in header"));
  if (!kid->is_string()) return std::unexpected(malformed("kid is not a string"));
  const Jwk* jwk = nullptr;
  // The first entry with the id wins, even if a later duplicate would fit the signature.
  for (const auto& candidate : keys) {
    if (candidate.kid == kid->as_string()) {
      jwk = &candidate;
      break;
    }
  }
  if (jwk == nullptr) return std::unexpected(OidcError{OidcErrorKind::UnknownKey, "unknown signing key"});
  if (!jwk->key) return std::unexpected(rejected(jwk->key_error));
  const json::Value* alg = header->find("alg");
  // The header may only agree with the algorithm fixed here, so a token cannot choose how it is
  // checked.
  if (alg == nullptr || !alg->is_string() || alg->as_string() != "RS256") {
    return std::unexpected(rejected("algorithm not allowed (RS256 only)"));
  }
  auto signature = crypto::base64url_decode(signature_part);
  if (!signature) return std::unexpected(rejected(signature.error()));
  // The signature covers the encoded text as it arrived, up to the second dot. Claims are read
  // only after this check holds.
  if (!rs256_verifies(jwk->key.get(), token.substr(0, dot2), *signature)) {
    return std::unexpected(rejected("invalid signature"));
  }
  auto payload = decode_part(payload_part);
  if (!payload) return std::unexpected(rejected(payload.error()));

  const json::Value* exp = payload->find("exp");
  if (exp == nullptr) return std::unexpected(rejected("missing required claim exp"));
  auto exp_at = numeric_date(*exp);
  if (!exp_at) return std::unexpected(rejected("exp is not a number"));
  // At 1'800'000'000 an exp of 1'799'999'940 still passes and 1'799'999'939 is expired.
  // Subtracting from now, instead of adding to exp, keeps an exp of INT64_MAX from overflowing.
  if (*exp_at < now_unix - kExpiryLeewaySeconds) return std::unexpected(rejected("token expired"));
  const json::Value* sub = payload->find("sub");
  if (sub == nullptr) return std::unexpected(rejected("missing required claim sub"));
  if (!sub->is_string()) return std::unexpected(rejected("sub is not a string"));
  const json::Value* iss = payload->find("iss");
  if (iss == nullptr || !iss->is_string() || iss->as_string() != issuer) return std::unexpected(rejected("invalid issuer"));
  const json::Value* aud = payload->find("aud");
  auto accepted = [&](const json::Value& v) {
    if (!v.is_string()) return false;
    for (const auto& a : audiences) {
      if (a == v.as_string()) return true;
    }
    return false;
  };
  bool audience_ok = false;
  if (aud != nullptr && aud->is_string()) {
    audience_ok = accepted(*aud);
  } else if (aud != nullptr && aud->is_array()) {
    // One accepted entry is enough. An entry that is not a string counts as not accepted but does
    // not fail the list.
    for (const auto& item : aud->as_array()) audience_ok = audience_ok || accepted(item);
  }
  if (!audience_ok) return std::unexpected(rejected("invalid audience"));

  OidcClaims claims{.subject = sub->as_string(), .groups = {}, .email = std::nullopt, .expires_at = *exp_at};
  if (const json::Value* email = payload->find("email"); email != nullptr && !email->is_null()) {
    if (!email->is_string()) return std::unexpected(rejected("email is not a string"));
    claims.email = email->as_string();
  }
  // A null here refuses the token, unlike a null email, which counts as absent. Names are copied
  // as sent, those beginning with "local:" included.
  if (const json::Value* groups = payload->find("cognito:groups"); groups != nullptr) {
    if (!groups->is_array()) return std::unexpected(rejected("cognito:groups is not a list of strings"));
    for (const auto& g : groups->as_array()) {
      if (!g.is_string()) return std::unexpected(rejected("cognito:groups is not a list of strings"));
      claims.groups.push_back(g.as_string());
    }
  }
  const json::Value* use = payload->find("token_use");
  if (use == nullptr || !use->is_string() || use->as_string() != "id") return std::unexpected(rejected("not an id token"));
  return claims;
}

std::optional<OidcSettings> oidc_settings(std::optional<std::string_view> issuer_value,
                                          std::optional<std::string_view> client_ids) {
  if (!issuer_value || issuer_value->empty() || !client_ids || client_ids->empty()) return std::nullopt;
  std::string_view issuer = *issuer_value;
  while (issuer.ends_with('/')) issuer.remove_suffix(1);
  std::vector<std::string> audiences;
  std::string_view rest = *client_ids;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view piece = text::trim_unicode_space(rest.substr(0, comma));
    if (!piece.empty()) audiences.emplace_back(piece);
    // This exit must come before the next cut: with no comma left, npos + 1 wraps to 0 and rest
    // would never shrink.
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (audiences.empty()) return std::nullopt;
  if (!issuer_allowed(issuer)) {
    log::warn(kTarget, kInsecureIssuer, {{"issuer", issuer}});
    return std::nullopt;
  }
  return OidcSettings{.issuer = std::string(issuer),
                      .audiences = std::move(audiences),
                      .jwks_url = std::string(issuer) + std::string(kJwksPath)};
}

std::optional<OidcSettings> oidc_settings_from_env() {
  return oidc_settings(env_text(kIssuerEnv), env_text(kClientIdEnv));
}

// The coroutine reaches the client through the closure, so the JwksFetch must outlive each call;
// OidcVerifier keeps it as a member. The status is not checked, which leaves an error page for
// parse_jwks to refuse.
JwksFetch http_jwks_fetch(net::HttpClient client) {
  return [client = std::move(client)](std::string url) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    net::ClientRequest request;
    request.url = std::move(url);
    request.timeout = kJwksFetchTimeout;
    request.max_body_bytes = kJwksMaxBytes;
    auto answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(answer.error().message());
    co_return std::move(answer->body);
  };
}

OidcVerifier::OidcVerifier(OidcSettings settings, JwksFetch fetch, const time::Clock& clock)
    : settings_(std::move(settings)), fetch_(std::move(fetch)), clock_(clock) {}

// Null means no set or one too old: at 3599 s a set is served, at 3600 s it is not.
JwkSet OidcVerifier::fresh_keys() const {
  std::shared_lock lock(cache_mutex_);
  if (!cache_) return nullptr;
  auto now = clock_.monotonic_now();
  auto age = now > cache_->at ? now - cache_->at : time::MonotonicTime::duration::zero();
  if (age >= kJwksMaxAge) return nullptr;
  return cache_->keys;
}

boost::asio::awaitable<std::expected<JwkSet, OidcError>> OidcVerifier::fetch_jwks(bool force) {
  if (!force) {
    if (auto keys = fresh_keys()) co_return keys;
  }
  // Read before waiting, so a change seen afterwards means a fetch ended in between. If it were
  // read after acquire, the counts would match and unforced waiters would repeat a failed fetch
  // one after another.
  const std::uint64_t flights_before = flights_done_.load();
  auto permit = co_await flight_.acquire();
  // A fetch that ended while this caller waited answers it too: one flight
  // serves every caller that queued behind it.
  if (flights_done_.load() != flights_before) {
    // Holding the permit makes this read of last_failure_ sound. The waiter gets the failure even
    // if an older set is still cached.
    if (last_failure_) co_return std::unexpected(*last_failure_);
    std::shared_lock lock(cache_mutex_);
    if (cache_) co_return cache_->keys;
  }
  if (!force) {
    // A fetch may have ended after the first look at the cache but before the count was read. The
    // count cannot show that, so the cache is looked at again.
    if (auto keys = fresh_keys()) co_return keys;
  } else if (last_forced_ && clock_.monotonic_now() - *last_forced_ < kForcedRefreshSpacing) {
    // An unknown key id forced a fetch moments ago; another would most
    // likely find the same keys, so this one stays unknown.
    std::shared_lock lock(cache_mutex_);
    if (cache_) co_return cache_->keys;
    if (last_failure_) co_return std::unexpected(*last_failure_);
  }
  // Stamped before the fetch, so a forced fetch that fails uses up the spacing too. After one at 0
  // s, a forced call at 9 s gets the cached set, if there is one, and a call at 10 s may fetch.
  if (force) last_forced_ = clock_.monotonic_now();
  fetches_.fetch_add(1);
  auto body = co_await fetch_(settings_.jwks_url);
  std::expected<JwkSet, OidcError> outcome;
  if (!body) {
    outcome = std::unexpected(fetch_error(body.error()));
  } else if (auto keys = parse_jwks(*body); !keys) {
    outcome = std::unexpected(fetch_error("error decoding response body: " + keys.error()));
  } else {
    auto set = std::make_shared<const std::vector<Jwk>>(std::move(*keys));
    std::unique_lock lock(cache_mutex_);
    // Verifications still using the old set keep it alive through their own shared_ptr. A failed
    // fetch does not reach this line, so the cached set and its age stay as they were.
    cache_ = Cached{set, clock_.monotonic_now()};
    outcome = std::move(set);
  }
  last_failure_ = outcome ? std::nullopt : std::optional<OidcError>(outcome.error());
  flights_done_.fetch_add(1);
  co_return outcome;
}

// Sets are compared by pointer, so a new fetch makes older entries miss even when the provider
// sent the same document. A key withdrawn by the provider thus stops counting once the set is
// replaced.
std::optional<OidcClaims> OidcVerifier::remembered(const std::string& token, const JwkSet& keys,
                                                   std::int64_t now_unix) const {
  std::shared_lock lock(verified_mutex_);
  auto found = verified_.find(token);
  if (found == verified_.end() || found->second.keys != keys) return std::nullopt;
  // Past "exp" (with the leeway) the token is checked afresh, and refused.
  if (found->second.claims.expires_at < now_unix - kExpiryLeewaySeconds) return std::nullopt;
  return found->second.claims;
}

void OidcVerifier::remember(const std::string& token, const JwkSet& keys, const OidcClaims& claims) {
  if (token.size() > kMaxRememberedTokenBytes) return;
  std::unique_lock lock(verified_mutex_);
  if (verified_.size() >= kMaxRememberedTokens) verified_.clear();
  // Replaces an entry left from an older key set; a plain insert would keep that one, and the
  // token would miss on each later call.
  verified_.insert_or_assign(token, Verified{claims, keys});
}

boost::asio::awaitable<std::expected<OidcClaims, OidcError>> OidcVerifier::verify(std::string token) {
  // Taken once, before any wait, so both attempts judge the token by the time verify began.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count();
  auto keys = co_await fetch_jwks(false);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  if (auto hit = remembered(token, *keys, now)) co_return std::move(*hit);
  auto verified = verify_token(token, **keys, settings_.issuer, settings_.audiences, now);
  if (verified) remember(token, *keys, *verified);
  // Only an unknown key id can be cured by newer keys, so a bad signature or claim causes no
  // forced fetch. The second answer is final, which bounds a call to two tries.
  if (verified || verified.error().kind != OidcErrorKind::UnknownKey) co_return verified;
  auto refreshed = co_await fetch_jwks(true);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  auto second = verify_token(token, **refreshed, settings_.issuer, settings_.audiences, now);
  if (second) remember(token, *refreshed, *second);
  co_return second;
}

}  // namespace zelm::auth
