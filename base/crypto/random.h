// base/crypto/random.h: secure random bytes.
//
// `random_bytes` reads the operating system's CSPRNG through OpenSSL and is
// safe from any thread. Code that must be reproducible in tests takes a
// `Random&` instead and is given `system_random()` in production.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/crypto/crypto_error.h"

namespace zelm::crypto {

// Fills `out` with secure random bytes. Errors: Backend "secure random
// source failed" (no entropy available); `out` is then zeroed.
[[nodiscard]] std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out);

// `n` secure random bytes. Errors as above.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError> random_bytes(std::size_t n);

// An injectable source of random bytes. Implementations say which threads
// may call them.
class Random {
 public:
  virtual ~Random() = default;
  // Fills `out`, or fails as `random_bytes` does.
  [[nodiscard]] virtual std::expected<void, CryptoError> fill(std::span<std::uint8_t> out) = 0;
};

// The process-wide secure source (random_bytes); safe from any thread.
[[nodiscard]] Random& system_random();

}  // namespace zelm::crypto
