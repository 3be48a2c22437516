// base/crypto/ed25519.h: Ed25519 signatures (OpenSSL 3 beneath) with strict
// verification.
//
// A private key is its 32-byte seed; the public key and signatures follow
// from it deterministically. Verification is stricter than plain Ed25519:
// it refuses a non-canonical scalar S (S >= L), a non-canonical encoding of
// the public key or of R, and a public key or R of small order (one of the
// eight points of order dividing 8). Such inputs are never produced by an
// honest signer, and accepting them allows signatures that verify for many
// messages or under several keys.
//
// Pure functions, safe from any thread. Seeds are secrets: callers should
// keep them out of logs and wipe them when done.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "base/crypto/crypto_error.h"

namespace zelm::crypto {

inline constexpr std::size_t kEd25519SeedLen = 32;
inline constexpr std::size_t kEd25519PublicKeyLen = 32;
inline constexpr std::size_t kEd25519SignatureLen = 64;

using Ed25519Seed = std::array<std::uint8_t, kEd25519SeedLen>;
using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeyLen>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureLen>;

struct Ed25519KeyPair {
  Ed25519Seed seed;
  Ed25519PublicKey public_key;
};

// The key pair of `seed`. Errors: Backend when OpenSSL fails.
[[nodiscard]] std::expected<Ed25519KeyPair, CryptoError> ed25519_keypair_from_seed(
    const Ed25519Seed& seed);

// A fresh key pair from the system's secure random source. Errors: Backend.
[[nodiscard]] std::expected<Ed25519KeyPair, CryptoError> ed25519_generate();

// The public key of `seed`. Errors: Backend.
[[nodiscard]] std::expected<Ed25519PublicKey, CryptoError> ed25519_public_key(
    const Ed25519Seed& seed);

// The signature of `message` under `seed`. Errors: Backend.
[[nodiscard]] std::expected<Ed25519Signature, CryptoError> ed25519_sign(
    const Ed25519Seed& seed, std::span<const std::uint8_t> message);

// Succeeds when `signature` is a valid, canonical signature of `message`
// under `public_key`. Errors:
//   InvalidLength "Ed25519 public key must be 32 bytes" /
//                 "Ed25519 signature must be 64 bytes";
//   BadSignature  "Ed25519 signature scalar is not canonical",
//                 "Ed25519 public key is not canonical",
//                 "Ed25519 public key has small order",
//                 "Ed25519 signature point is not canonical",
//                 "Ed25519 signature point has small order",
//                 "Ed25519 signature does not verify";
//   Backend       when OpenSSL fails for another reason.
[[nodiscard]] std::expected<void, CryptoError> ed25519_verify(
    std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
    std::span<const std::uint8_t> signature);

// Succeeds when `public_key` is what ed25519_verify() accepts as a key: 32
// bytes, a canonical encoding of a point on the curve, not of small order.
// Errors: InvalidLength "Ed25519 public key must be 32 bytes";
//         BadSignature  "Ed25519 public key is not canonical",
//                       "Ed25519 public key has small order",
//                       "Ed25519 public key is not a curve point";
//         Backend       when OpenSSL fails.
[[nodiscard]] std::expected<void, CryptoError> ed25519_check_public_key(
    std::span<const std::uint8_t> public_key);

}  // namespace zelm::crypto
