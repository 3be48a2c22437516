/*
 * Draws random bytes from OpenSSL's RAND_bytes; the sized overload and the injectable source both
 * end in the span overload, so its zero-on-failure rule covers them too.
 */
#include "base/crypto/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace zelm::crypto {
namespace {

constexpr char kRandomFailed[] = "secure random source failed";

class SystemRandom final : public Random {
 public:
  std::expected<void, CryptoError> fill(std::span<std::uint8_t> out) override {
    return random_bytes(out);
  }
};

}  // namespace

std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; larger requests go in pieces.
  std::span<std::uint8_t> rest = out;
  while (!rest.empty()) {
    const std::size_t n = std::min<std::size_t>(rest.size(), INT_MAX);
    if (RAND_bytes(rest.data(), static_cast<int>(n)) != 1) {
      // Clears the whole of `out`, not just `rest`, so pieces filled before the failing one do not
      // survive as partial output.
      std::fill(out.begin(), out.end(), std::uint8_t{0});
      return std::unexpected(CryptoError{CryptoErrorCode::Backend, kRandomFailed});
    }
    rest = rest.subspan(n);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, CryptoError> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (auto filled = random_bytes(out); !filled) return std::unexpected(filled.error());
  return out;
}

Random& system_random() {
  // Built on first use; the language makes that initialisation thread-safe, and the object holds
  // no state.
  static SystemRandom instance;
  return instance;
}

}  // namespace zelm::crypto
