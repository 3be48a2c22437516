// base/crypto/aead.h: ChaCha20-Poly1305 authenticated encryption (RFC 8439
// construction, OpenSSL 3 beneath).
//
// A sealed message is the ciphertext followed by the 16-byte tag. A nonce
// must never repeat under one key; with random nonces, rotate the key well
// before 2^32 messages. Opening releases plaintext only after the tag
// verifies. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/crypto/crypto_error.h"

namespace zelm::crypto {

inline constexpr std::size_t kChaChaKeyLen = 32;
inline constexpr std::size_t kChaChaNonceLen = 12;
inline constexpr std::size_t kPoly1305TagLen = 16;

using ChaChaKey = std::array<std::uint8_t, kChaChaKeyLen>;
using ChaChaNonce = std::array<std::uint8_t, kChaChaNonceLen>;

// Encrypts `plaintext` and authenticates it with `aad`. Returns ciphertext
// || tag (plaintext.size() + 16 bytes). Errors: Backend.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError> chacha20_poly1305_seal(
    const ChaChaKey& key, const ChaChaNonce& nonce, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> aad);

// Verifies and decrypts `sealed` (ciphertext || tag). Errors:
//   InvalidLength "sealed message is shorter than its tag";
//   AuthenticationFailed "sealed message failed authentication" (wrong key,
//     nonce or associated data, or altered bytes);
//   Backend.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError> chacha20_poly1305_open(
    const ChaChaKey& key, const ChaChaNonce& nonce, std::span<const std::uint8_t> sealed,
    std::span<const std::uint8_t> aad);

}  // namespace zelm::crypto
