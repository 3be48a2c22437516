/*
 * Seals and opens messages with ChaCha20-Poly1305 through OpenSSL's EVP calls, and builds the
 * 24-byte-nonce form on top. Both basic calls use a fresh context in a fixed order: key and nonce,
 * associated data, message, final step. Sealing reads the tag after the final step, while opening
 * hands it over before. The extended calls derive a subkey and a 12-byte nonce, delegate to the
 * basic calls, then wipe the subkey. No state is kept between calls.
 */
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
  // An empty span may carry a null data pointer, so it is skipped here and counts as success;
  // empty plaintext and empty associated data are ordinary input.
  if (in.empty()) return true;
  int len = 0;
  // The cast loses nothing because seal and open both run fits_int before they get here.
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
  // The order matters, and the chain stops at the first failure, so a null context reaches no
  // OpenSSL call. Associated data goes in first, marked by the null output pointer, and the tag
  // can be read only after the final step. For a 5-byte plaintext the tag lands at offset 5 of a
  // 21-byte result.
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
  // This must come before the subtraction below, which would wrap for shorter input. Exactly 16
  // bytes passes and means an empty ciphertext.
  if (sealed.size() < kPoly1305TagLen) return error(CryptoErrorCode::InvalidLength, kTooShort);
  if (!fits_int(sealed, aad)) return error(CryptoErrorCode::InvalidLength, kTooLong);
  const auto ciphertext = sealed.first(sealed.size() - kPoly1305TagLen);
  // The control call takes a non-const pointer, while `sealed` is read-only, hence the local copy.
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
  // The tag is compared here, so a failure at this step means a bad message, while the failures
  // above mean the library call itself failed. The stream cipher has no held-back bytes, so
  // nothing is written at the end pointer.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + out.size(), &final_len) != 1) {
    // The unauthenticated plaintext never leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    return error(CryptoErrorCode::AuthenticationFailed, kAuthFailed);
  }
  return out;
}

namespace {

// `n` must be 1 to 31, since 0 would shift right by the full 32 bits, which is undefined.
std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

// Assembling the word from bytes gives the same result on any host byte order: 01 02 03 04 loads
// as 0x04030201.
std::uint32_t load_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// The subkey and the 12-byte nonce of the inner RFC 8439 AEAD.
void extend(const ChaChaKey& key, const XChaChaNonce& nonce, ChaChaKey& subkey, ChaChaNonce& inner) {
  // Nonce bytes 0 to 15 affect only the subkey and bytes 16 to 23 only the inner nonce, so the two
  // together cover all 24.
  subkey = hchacha20(key, std::span<const std::uint8_t, 16>(nonce.data(), 16));
  inner.fill(0);
  std::copy(nonce.begin() + 16, nonce.end(), inner.begin() + 4);
}

}  // namespace

ChaChaKey hchacha20(const ChaChaKey& key, std::span<const std::uint8_t, 16> input) {
  // The state is four constant words, then eight key words (4 to 11), then four input words (12 to
  // 15).
  std::uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = load_le(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) s[12 + i] = load_le(input.data() + 4 * i);
  // Each pass mixes the four columns and then the four diagonals, so ten passes make the 20
  // rounds.
  for (int round = 0; round < 10; ++round) {
    quarter_round(s[0], s[4], s[8], s[12]);
    quarter_round(s[1], s[5], s[9], s[13]);
    quarter_round(s[2], s[6], s[10], s[14]);
    quarter_round(s[3], s[7], s[11], s[15]);
    quarter_round(s[0], s[5], s[10], s[15]);
    quarter_round(s[1], s[6], s[11], s[12]);
    quarter_round(s[2], s[7], s[8], s[13]);
    quarter_round(s[3], s[4], s[9], s[14]);
  }
  ChaChaKey out;
  // Unlike the ChaCha20 block function, HChaCha20 does not add the starting state back; it outputs
  // the first and last rows of the mixed state as they are.
  const int words[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(s[words[i]] >> (8 * b));
  }
  OPENSSL_cleanse(s, sizeof s);
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> xchacha20_poly1305_seal(
    const ChaChaKey& key, const XChaChaNonce& nonce, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> aad) {
  ChaChaKey subkey;
  ChaChaNonce inner;
  extend(key, nonce, subkey, inner);
  // The result is held in a local so that the subkey is wiped on success and on error alike.
  auto out = chacha20_poly1305_seal(subkey, inner, plaintext, aad);
  OPENSSL_cleanse(subkey.data(), subkey.size());
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> xchacha20_poly1305_open(
    const ChaChaKey& key, const XChaChaNonce& nonce, std::span<const std::uint8_t> sealed,
    std::span<const std::uint8_t> aad) {
  ChaChaKey subkey;
  ChaChaNonce inner;
  extend(key, nonce, subkey, inner);
  auto out = chacha20_poly1305_open(subkey, inner, sealed, aad);
  OPENSSL_cleanse(subkey.data(), subkey.size());
  return out;
}

}  // namespace zelm::crypto
