// hub/auth/testing/jwt_fixtures.h: RSA keys made at test time, their JWK
// form and RS256 tokens signed with them. Test-only, header-only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/crypto/base64.h"
#include "base/json/json.h"

namespace zelm::auth::testing {

// Holds one RSA key pair and its key id. jwk() gives out the public half and sign() uses the
// private half, so a verifier given the JWK can check tokens made by the same object. The id ties
// the two together: jwk() and token() both write it.
class RsaTestKey {
 public:
  // A fresh 2048-bit key.
  explicit RsaTestKey(std::string kid) : kid_(std::move(kid)), key_(EVP_RSA_gen(2048), EVP_PKEY_free) {}

  [[nodiscard]] const std::string& kid() const { return kid_; }

  // {"kid":...,"kty":"RSA","alg":"RS256","use":"sig","n":...,"e":...}
  [[nodiscard]] json::Value jwk() const {
    json::Object o;
    o.emplace_back("kid", kid_);
    o.emplace_back("kty", "RSA");
    o.emplace_back("alg", "RS256");
    o.emplace_back("use", "sig");
    // Only the modulus and the public exponent go in; the private parts stay in key_.
    o.emplace_back("n", component(OSSL_PKEY_PARAM_RSA_N));
    o.emplace_back("e", component(OSSL_PKEY_PARAM_RSA_E));
    return json::Value(std::move(o));
  }

  // header.payload.signature with the given header and payload objects.
  [[nodiscard]] std::string sign(const json::Value& header, const json::Value& payload) const {
    // The signature covers exactly these bytes, the encoded texts with the dot between them, so
    // the same string is signed and then returned. The header is not consulted: whatever "alg" it
    // names, the signature is RS256, which lets a test make a token whose header disagrees.
    std::string signed_part =
        crypto::base64url_encode(json::to_string(header)) + "." + crypto::base64url_encode(json::to_string(payload));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    // With no further options an RSA key signs with PKCS#1 v1.5 padding, which together with
    // SHA-256 is RS256.
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get());
    // A null output buffer only asks for the largest signature size, 256 bytes for a 2048-bit key;
    // the second call signs.
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return signed_part + "." + crypto::base64url_encode(sig);
  }

  // A token with header {"alg":"RS256","kid":<kid>}.
  [[nodiscard]] std::string token(const json::Value& payload) const {
    json::Object header;
    header.emplace_back("alg", "RS256");
    header.emplace_back("kid", kid_);
    return sign(json::Value(std::move(header)), payload);
  }

 private:
  [[nodiscard]] std::string component(const char* name) const {
    BIGNUM* bn = nullptr;
    // A null `bn` makes OpenSSL allocate the number, so it has to be freed here.
    EVP_PKEY_get_bn_param(key_.get(), name, &bn);
    // The number is written big-endian without leading zero bytes, as a JWK wants it: an exponent
    // of 65537 takes three bytes, 01 00 01, and encodes as "AQAB".
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return crypto::base64url_encode(bytes);
  }

  std::string kid_;
  // Frees the key with EVP_PKEY_free and makes the class movable but not copyable.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// {"keys":[...]} of the given keys.
template <class... Keys>
[[nodiscard]] std::string jwks_of(const Keys&... keys) {
  // Keys appear in argument order; a call without arguments gives an empty list.
  json::Array list;
  (list.push_back(keys.jwk()), ...);
  json::Object doc;
  doc.emplace_back("keys", json::Value(std::move(list)));
  return json::to_string(json::Value(std::move(doc)));
}

// A valid identity token payload for `issuer` and `audience`, expiring at `exp`.
[[nodiscard]] inline json::Object id_claims(std::string_view issuer, std::string_view audience, std::int64_t exp) {
  // Returned as an object, not a signed token, so a test can change or add claims before signing.
  json::Object o;
  o.emplace_back("sub", "user-1");
  o.emplace_back("iss", issuer);
  o.emplace_back("aud", audience);
  o.emplace_back("exp", exp);
  o.emplace_back("token_use", "id");
  return o;
}

}  // namespace zelm::auth::testing
