#include "base/crypto/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace zelm::crypto {
namespace {

constexpr char kBackendFailed[] = "ChaCha20-Poly1305 operation failed in OpenSSL";
constexpr char kTooShort[] = "sealed message is shorter than its tag";
constexpr char kAuthFailed[] = "sealed message failed authentication";
constexpr char kTooLong[] = "message is too long for one ChaCha20-Poly1305 call";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::unexpected<CryptoError> error(CryptoErrorCode code, const char* message) {
  return std::unexpected(CryptoError{code, message});
}

// Feeds `in` through the cipher into `out` (which may be null for AAD).
bool feed(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint8_t* out, std::span<const std::uint8_t> in) {
  if (in.empty()) return true;
  int len = 0;
  const int n = static_cast<int>(in.size());
  return encrypt ? EVP_EncryptUpdate(ctx, out, &len, in.data(), n) == 1
                 : EVP_DecryptUpdate(ctx, out, &len, in.data(), n) == 1;
}

bool fits_int(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() <= INT_MAX && b.size() <= INT_MAX;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CryptoError> chacha20_poly1305_seal(
    const ChaChaKey& key, const ChaChaNonce& nonce, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> aad) {
  if (!fits_int(plaintext, aad)) return error(CryptoErrorCode::InvalidLength, kTooLong);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::vector<std::uint8_t> out(plaintext.size() + kPoly1305TagLen);
  int final_len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) !=
          1 ||
      !feed(ctx.get(), true, nullptr, aad) || !feed(ctx.get(), true, out.data(), plaintext) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kPoly1305TagLen,
                          out.data() + plaintext.size()) != 1) {
    return error(CryptoErrorCode::Backend, kBackendFailed);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> chacha20_poly1305_open(
    const ChaChaKey& key, const ChaChaNonce& nonce, std::span<const std::uint8_t> sealed,
    std::span<const std::uint8_t> aad) {
  if (sealed.size() < kPoly1305TagLen) return error(CryptoErrorCode::InvalidLength, kTooShort);
  if (!fits_int(sealed, aad)) return error(CryptoErrorCode::InvalidLength, kTooLong);
  const auto ciphertext = sealed.first(sealed.size() - kPoly1305TagLen);
  std::array<std::uint8_t, kPoly1305TagLen> tag;
  std::copy(sealed.end() - kPoly1305TagLen, sealed.end(), tag.begin());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::vector<std::uint8_t> out(ciphertext.size());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kPoly1305TagLen, tag.data()) != 1 ||
      !feed(ctx.get(), false, nullptr, aad) || !feed(ctx.get(), false, out.data(), ciphertext)) {
    return error(CryptoErrorCode::Backend, kBackendFailed);
  }
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + out.size(), &final_len) != 1) {
    // The unauthenticated plaintext never leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    return error(CryptoErrorCode::AuthenticationFailed, kAuthFailed);
  }
  return out;
}

}  // namespace zelm::crypto
