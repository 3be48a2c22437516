// base/crypto/internal/openssl_args.h: argument helpers for OpenSSL calls,
// for base/crypto only.
#pragma once

#include <cstdint>
#include <span>

namespace zelm::crypto::internal {

// Some OpenSSL calls reject a null pointer even with a zero length; an empty
// span's data() may be null.
inline const std::uint8_t* nonnull(std::span<const std::uint8_t> s) {
  static const std::uint8_t kEmpty = 0;
  return s.empty() ? &kEmpty : s.data();
}

}  // namespace zelm::crypto::internal
