// base/crypto/aead.h: ChaCha20-Poly1305 authenticated encryption (RFC 8439
// construction, OpenSSL 3 beneath), and its extended-nonce form
// XChaCha20-Poly1305 (an HChaCha20 subkey from the key and the first 16
// nonce bytes, then the RFC 8439 AEAD under that subkey with the nonce
// 0x00000000 || the last 8 nonce bytes). Its 24-byte nonces may be drawn at
// random without a practical risk of repeating.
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

inline constexpr std::size_t kXChaChaNonceLen = 24;
using XChaChaNonce = std::array<std::uint8_t, kXChaChaNonceLen>;

// The HChaCha20 function: a 32-byte subkey from `key` and 16 input bytes.
[[nodiscard]] ChaChaKey hchacha20(const ChaChaKey& key, std::span<const std::uint8_t, 16> input);

// As chacha20_poly1305_seal and _open, with a 24-byte nonce; the same
// errors.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError> xchacha20_poly1305_seal(
    const ChaChaKey& key, const XChaChaNonce& nonce, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> aad);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError> xchacha20_poly1305_open(
    const ChaChaKey& key, const XChaChaNonce& nonce, std::span<const std::uint8_t> sealed,
    std::span<const std::uint8_t> aad);

}  // namespace zelm::crypto
