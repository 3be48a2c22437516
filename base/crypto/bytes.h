// base/crypto/bytes.h: byte views and comparisons shared by base/crypto.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zelm::crypto {

// The bytes of `text`, viewed without copying. The view borrows `text`.
[[nodiscard]] inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// True when `a` and `b` hold the same bytes. The time taken depends only on
// the lengths, never on where the contents differ, so secrets (MAC tags,
// key digests) can be compared without leaking a prefix. Differing lengths
// compare unequal at once: lengths are not treated as secret.
[[nodiscard]] bool constant_time_equal(std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b);
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace zelm::crypto
