// base/crypto/bytes.h: byte views and comparisons shared by base/crypto.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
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

// Overwrites every byte of `secret`'s buffer (its whole capacity) with
// zeros in a way the compiler may not drop, then empties it. For secrets
// held in strings (passwords, keys) before they are freed.
void secure_wipe(std::string& secret);
// The same for a byte buffer (its size stays).
void secure_wipe(std::span<std::uint8_t> secret);

}  // namespace zelm::crypto
