/*
 * Derives Ed25519 keys, signs and verifies through OpenSSL, with stricter checks of its own in
 * front of verification. Verification looks at lengths first, then at the range of the scalar,
 * then at the encodings of the key and the signature point, and only then hands the data to
 * OpenSSL. The separate public key check repeats the key part of this and adds a curve test done
 * with big-number arithmetic. Wrong sizes, refused contents and library failures come back as
 * different error codes. OpenSSL objects live in owning pointers local to each call, so early
 * returns release them.
 */
#include "base/crypto/ed25519.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/crypto/internal/openssl_args.h"
#include "base/crypto/random.h"

namespace zelm::crypto {
namespace {

using internal::nonnull;

constexpr char kBackendFailed[] = "Ed25519 operation failed in OpenSSL";
constexpr char kPublicKeyLength[] = "Ed25519 public key must be 32 bytes";
constexpr char kSignatureLength[] = "Ed25519 signature must be 64 bytes";
constexpr char kScalarNotCanonical[] = "Ed25519 signature scalar is not canonical";
constexpr char kKeyNotCanonical[] = "Ed25519 public key is not canonical";
constexpr char kKeySmallOrder[] = "Ed25519 public key has small order";
constexpr char kPointNotCanonical[] = "Ed25519 signature point is not canonical";
constexpr char kPointSmallOrder[] = "Ed25519 signature point has small order";
constexpr char kDoesNotVerify[] = "Ed25519 signature does not verify";

using Encoding = std::array<std::uint8_t, 32>;

// The group order L = 2^252 + 27742317777372353535851937790883648493,
// little-endian.
constexpr Encoding kGroupOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The field prime p = 2^255 - 19, little-endian.
constexpr Encoding kFieldPrime = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

// Canonical encodings of the eight points whose order divides 8: the
// identity, the point of order 2, the two of order 4 and the four of
// order 8. Non-canonical encodings of these are caught by the canonical
// check first.
constexpr std::array<Encoding, 8> kSmallOrderPoints = {{
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
}};

// Compares little-endian 256-bit numbers: true when a < b.
bool less_le(std::span<const std::uint8_t, 32> a, const Encoding& b) {
  // Starts at the most significant byte, index 31, and the first difference decides. Equal numbers
  // give false, so a scalar equal to L or a y equal to p is refused. The time depends on the
  // contents; the callers here pass only parts of signatures and public keys.
  for (std::size_t i = 32; i > 0; --i) {
    if (a[i - 1] != b[i - 1]) return a[i - 1] < b[i - 1];
  }
  return false;
}

// A point encoding is canonical when y < p and, for the two points with
// x = 0 (y = 1 and y = p - 1), the sign bit is clear.
bool is_canonical_point(std::span<const std::uint8_t, 32> enc) {
  Encoding y;
  std::copy(enc.begin(), enc.end(), y.begin());
  // The top bit of the last byte is the sign of x, and the other 255 bits are y. The bit has to be
  // cleared before the comparison with p, or an encoding with the sign set would look too large.
  const bool sign = (y[31] & 0x80) != 0;
  y[31] &= 0x7f;
  // Without this, y = p would be a second encoding of y = 0.
  if (!less_le(y, kFieldPrime)) return false;
  if (!sign) return true;
  Encoding one{};
  one[0] = 1;
  Encoding minus_one = kFieldPrime;
  // The low byte goes from 0xed to 0xec without a borrow, so changing this one byte gives p - 1.
  minus_one[0] -= 1;
  // Where x is 0, negating it changes nothing, so a set sign bit would be a second encoding of the
  // same point.
  return y != one && y != minus_one;
}

// Compares bytes, not points, so is_canonical_point must have accepted `enc` first. The encoding
// of p + 1, for example, means y = 1 but matches no table entry.
bool has_small_order(std::span<const std::uint8_t, 32> enc) {
  return std::any_of(kSmallOrderPoints.begin(), kSmallOrderPoints.end(),
                     [&](const Encoding& p) { return std::equal(p.begin(), p.end(), enc.begin()); });
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed creation can be stored and
// tested afterwards.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Returns a bare std::unexpected, which converts to std::expected of whatever value type the
// caller returns.
std::unexpected<CryptoError> backend_error() {
  return std::unexpected(CryptoError{CryptoErrorCode::Backend, kBackendFailed});
}

std::unexpected<CryptoError> bad_signature(const char* why) {
  return std::unexpected(CryptoError{CryptoErrorCode::BadSignature, why});
}

// The raw private key of Ed25519 in OpenSSL is the 32-byte seed itself. The result is null on
// failure, and callers must test it before use.
Pkey private_key(const Ed25519Seed& seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

}  // namespace

std::expected<Ed25519PublicKey, CryptoError> ed25519_public_key(const Ed25519Seed& seed) {
  Pkey key = private_key(seed);
  Ed25519PublicKey out;
  // Goes in as the room in the buffer and comes back as the number of bytes written, hence the
  // comparison after the call.
  std::size_t len = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) {
    return backend_error();
  }
  return out;
}

std::expected<Ed25519KeyPair, CryptoError> ed25519_keypair_from_seed(const Ed25519Seed& seed) {
  auto pub = ed25519_public_key(seed);
  if (!pub) return std::unexpected(pub.error());
  return Ed25519KeyPair{seed, *pub};
}

std::expected<Ed25519KeyPair, CryptoError> ed25519_generate() {
  Ed25519Seed seed;
  // The seed is uninitialised until this succeeds, so a failure must return before a key is
  // derived from it.
  if (auto filled = random_bytes(seed); !filled) return std::unexpected(filled.error());
  return ed25519_keypair_from_seed(seed);
}

std::expected<Ed25519Signature, CryptoError> ed25519_sign(const Ed25519Seed& seed,
                                                          std::span<const std::uint8_t> message) {
  Pkey key = private_key(seed);
  MdCtx ctx(EVP_MD_CTX_new());
  Ed25519Signature sig;
  std::size_t len = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing. OpenSSL offers it only as
  // a one-shot operation, so the whole message goes in with a single call. The tests of `key` and
  // `ctx` come first, since the later calls use both.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, nonnull(message), message.size()) != 1 ||
      len != sig.size()) {
    return backend_error();
  }
  return sig;
}

std::expected<void, CryptoError> ed25519_verify(std::span<const std::uint8_t> public_key,
                                                std::span<const std::uint8_t> message,
                                                std::span<const std::uint8_t> signature) {
  if (public_key.size() != kEd25519PublicKeyLen) {
    return std::unexpected(CryptoError{CryptoErrorCode::InvalidLength, kPublicKeyLength});
  }
  if (signature.size() != kEd25519SignatureLen) {
    return std::unexpected(CryptoError{CryptoErrorCode::InvalidLength, kSignatureLength});
  }
  // The fixed-size views need the length checks above. The signature is the encoded point in its
  // first 32 bytes, followed by the scalar in the last 32.
  const auto key = public_key.first<32>();
  const auto r = signature.first<32>();
  const auto s = signature.subspan<32, 32>();
  // Adding L to a scalar leaves the verification equation unchanged, so without this bound one
  // signature could be rewritten into a second valid one for the same message.
  if (!less_le(s, kGroupOrder)) return bad_signature(kScalarNotCanonical);
  if (!is_canonical_point(key)) return bad_signature(kKeyNotCanonical);
  // Multiples of a small-order key take at most eight values, so one signature could verify for
  // many different messages.
  if (has_small_order(key)) return bad_signature(kKeySmallOrder);
  if (!is_canonical_point(r)) return bad_signature(kPointNotCanonical);
  if (has_small_order(r)) return bad_signature(kPointSmallOrder);

  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  // A key that is not a curve point is refused here by OpenSSL or in the
  // verification below; either way the signature cannot be valid.
  if (!pkey) return bad_signature(kDoesNotVerify);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return backend_error();
  }
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors; both are
  // reported as a signature that does not verify.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), nonnull(message),
                       message.size()) != 1) {
    return bad_signature(kDoesNotVerify);
  }
  return {};
}

}  // namespace zelm::crypto

namespace zelm::crypto {
namespace {

constexpr char kKeyNotOnCurve[] = "Ed25519 public key is not a curve point";

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Whether the canonical encoding `enc` decodes to a curve point: with y from
// the encoding, x^2 = (y^2 - 1) / (d y^2 + 1) mod p must have a square root
// (d = -121665/121666). Answers nullopt when OpenSSL fails.
std::optional<bool> decodes_to_point(std::span<const std::uint8_t, 32> enc) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return std::nullopt;
  // Numbers taken from the context after this call belong to it and stay usable until BN_CTX_end,
  // so they are not freed one by one.
  BN_CTX_start(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  // Once one BN_CTX_get fails, later ones return null too, so testing only this last pointer
  // covers all seven.
  BIGNUM* x = BN_CTX_get(ctx.get());
  // Stays empty unless the arithmetic gets as far as the square root, which is how a library
  // failure is told apart from a "no".
  std::optional<bool> answer;
  Encoding y_bytes;
  std::copy(enc.begin(), enc.end(), y_bytes.begin());
  // The sign only chooses between x and -x, so it has no bearing on whether a root exists.
  y_bytes[31] &= 0x7f;
  // The steps run in order and stop at the first failure. `t` first carries the two constants for
  // d and then y^2, which both u and v need, so the order matters. With y = 0, u is -1 and v is 1;
  // -1 is a square mod p, so that encoding decodes.
  const bool ok =
      x != nullptr && BN_lebin2bn(kFieldPrime.data(), 32, p) != nullptr &&
      BN_lebin2bn(y_bytes.data(), 32, y) != nullptr &&
      // d = -121665 * 121666^-1 mod p
      BN_set_word(t, 121666) == 1 && BN_mod_inverse(d, t, p, ctx.get()) != nullptr &&
      BN_set_word(t, 121665) == 1 && BN_mod_mul(d, d, t, p, ctx.get()) == 1 &&
      BN_mod_sub(d, p, d, p, ctx.get()) == 1 &&
      // u = y^2 - 1, v = d y^2 + 1
      BN_mod_sqr(t, y, p, ctx.get()) == 1 && BN_mod_sub(u, t, BN_value_one(), p, ctx.get()) == 1 &&
      BN_mod_mul(v, d, t, p, ctx.get()) == 1 && BN_mod_add(v, v, BN_value_one(), p, ctx.get()) == 1;
  if (ok) {
    // v is never 0 mod p (d is not a square), so the inverse exists.
    if (BN_mod_inverse(t, v, p, ctx.get()) != nullptr && BN_mod_mul(t, u, t, p, ctx.get()) == 1) {
      // A value without a square root makes BN_mod_sqrt add an entry to OpenSSL's error queue.
      // That is a normal answer here, so the entry is dropped back to the mark while older entries
      // stay.
      ERR_set_mark();
      answer = BN_mod_sqrt(x, t, p, ctx.get()) != nullptr;
      ERR_pop_to_mark();
    }
  }
  BN_CTX_end(ctx.get());
  return answer;
}

}  // namespace

// Makes the same key checks as ed25519_verify, in the same order, so a key refused here for its
// length, encoding or small order is refused there too. The canonical check has to precede the
// curve test, which reduces y mod p and would not notice a y that is too large.
std::expected<void, CryptoError> ed25519_check_public_key(std::span<const std::uint8_t> public_key) {
  if (public_key.size() != kEd25519PublicKeyLen) {
    return std::unexpected(CryptoError{CryptoErrorCode::InvalidLength, kPublicKeyLength});
  }
  const auto key = public_key.first<32>();
  if (!is_canonical_point(key)) return bad_signature(kKeyNotCanonical);
  if (has_small_order(key)) return bad_signature(kKeySmallOrder);
  auto on_curve = decodes_to_point(key);
  // An empty optional means the arithmetic failed and says nothing about the key. It must be
  // tested before the value is read on the next line.
  if (!on_curve) return backend_error();
  if (!*on_curve) return bad_signature(kKeyNotOnCurve);
  return {};
}

}  // namespace zelm::crypto
