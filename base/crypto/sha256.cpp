/*
 * Computes SHA-256, HMAC and HKDF through OpenSSL. Plain hashing runs on a raw SHA256_CTX, on the
 * stack for the one-shot form and behind a pointer for the incremental hasher, while HMAC and HKDF
 * go through the EVP interface. A failed digest or HMAC ends the process through `die`, whereas
 * `hkdf_sha256` hands its errors back to the caller.
 */
#include "base/crypto/sha256.h"

// SHA-256 itself goes through OpenSSL's digest primitives rather than EVP:
// they run the same code, and hash without allocating, where EVP allocates
// a context and looks the algorithm up again for every digest (a model call
// makes several).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

#include "base/crypto/bytes.h"
#include "base/crypto/internal/openssl_args.h"

namespace zelm::crypto {
namespace {

using internal::nonnull;

// 8160 is 255 * 32, the value of kHkdfSha256MaxOutput; the text has to change with that constant.
constexpr char kHkdfLength[] = "HKDF output length must be 1 to 8160 bytes";
constexpr char kHkdfFailed[] = "HKDF-SHA-256 derivation failed in OpenSSL";

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

}  // namespace

// Keeps the OpenSSL type out of the header; construction leaves the state initialised, so `update`
// can follow at once.
struct Sha256Hasher::Context {
  SHA256_CTX state;
  Context() {
    if (SHA256_Init(&state) != 1) die("SHA-256 init");
  }
};

Sha256Hasher::Sha256Hasher() : ctx_(std::make_unique<Context>()) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Context to delete
// it.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(std::span<const std::uint8_t> input) {
  // An empty span may hold a null pointer, and absorbing nothing leaves the digest unchanged.
  if (input.empty()) return;
  if (SHA256_Update(&ctx_->state, input.data(), input.size()) != 1) die("SHA-256 update");
}

void Sha256Hasher::update(std::string_view input) { update(bytes_of(input)); }

Sha256Digest Sha256Hasher::finalize() const {
  SHA256_CTX copy = ctx_->state;  // the hasher goes on absorbing
  Sha256Digest out;
  if (SHA256_Final(out.data(), &copy) != 1) die("SHA-256 final");
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> input) {
  SHA256_CTX state;
  Sha256Digest out;
  if (SHA256_Init(&state) != 1 || SHA256_Update(&state, nonnull(input), input.size()) != 1 ||
      SHA256_Final(out.data(), &state) != 1) {
    die("SHA-256");
  }
  return out;
}

Sha256Digest sha256(std::string_view input) { return sha256(bytes_of(input)); }

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Sha256Digest out;
  std::size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, nonnull(key), key.size(),
                nonnull(message), message.size(), out.data(), out.size(), &len) == nullptr ||
      len != kSha256Len) {
    die("HMAC-SHA-256");
  }
  return out;
}

bool hmac_sha256_verify(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t> tag) {
  return constant_time_equal(hmac_sha256(key, message), tag);
}

std::expected<std::vector<std::uint8_t>, CryptoError> hkdf_sha256(
    std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> info, std::size_t length) {
  // Checked before any OpenSSL object is made, so this return has nothing to free.
  if (length == 0 || length > kHkdfSha256MaxOutput) {
    return std::unexpected(CryptoError{CryptoErrorCode::InvalidLength, kHkdfLength});
  }
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can go at once; EVP_KDF_free
  // accepts null.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return std::unexpected(CryptoError{CryptoErrorCode::Backend, kHkdfFailed});

  char digest[] = "SHA256";
  // Room for digest, key, optional salt, optional info and the end marker; `n` is the next free
  // slot, so a skipped entry leaves no gap.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // The parameter stores only the pointer, so the input must stay alive until the derive call.
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(nonnull(ikm)), ikm.size());
  // An absent salt is the zero salt of hash length, as HKDF defines it.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();

  std::vector<std::uint8_t> out(length);
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  // Freed before `ok` is examined, so both outcomes release it.
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return std::unexpected(CryptoError{CryptoErrorCode::Backend, kHkdfFailed});
  return out;
}

}  // namespace zelm::crypto
