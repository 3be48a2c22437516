// base/crypto/sha256.h: SHA-256, HMAC-SHA-256 and HKDF-SHA-256.
//
// Thin value-typed wrappers over OpenSSL 3. The one-shot functions are pure
// and thread-safe; a `Sha256Hasher` must not be used by two threads at once.
// Hashing and HMAC cannot fail on valid input; should OpenSSL itself fail
// (allocation failure, algorithm missing from the provider) the process
// aborts, because no caller could do anything sensible with a missing
// digest.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/crypto/crypto_error.h"

namespace zelm::crypto {

inline constexpr std::size_t kSha256Len = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Len>;

[[nodiscard]] Sha256Digest sha256(std::span<const std::uint8_t> input);
[[nodiscard]] Sha256Digest sha256(std::string_view input);

// Incremental SHA-256. Move-only; a moved-from hasher may only be destroyed
// or assigned to.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void update(std::span<const std::uint8_t> input);
  void update(std::string_view input);

  // The digest of everything absorbed so far. The hasher is not changed.
  [[nodiscard]] Sha256Digest finalize() const;

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// HMAC-SHA-256 of `message` under `key` (any length, including empty).
[[nodiscard]] Sha256Digest hmac_sha256(std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> message);

// True when `tag` is the HMAC-SHA-256 of `message` under `key`, compared in
// constant time.
[[nodiscard]] bool hmac_sha256_verify(std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> message,
                                      std::span<const std::uint8_t> tag);

// The largest output HKDF-SHA-256 can produce: 255 hash lengths.
inline constexpr std::size_t kHkdfSha256MaxOutput = 255 * kSha256Len;

// HKDF-SHA-256 (extract then expand) of `ikm` with `salt` and `info`, giving
// `length` bytes. An empty salt means the all-zero salt of hash length.
// Errors: InvalidLength "HKDF output length must be 1 to 8160 bytes";
// Backend when OpenSSL fails.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError> hkdf_sha256(
    std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> info, std::size_t length);

}  // namespace zelm::crypto
