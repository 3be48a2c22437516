// Helpers shared by the base/crypto tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/crypto/hex.h"

namespace zelm::crypto::testing_util {

// Bytes from hex known to be valid (test data only).
inline std::vector<std::uint8_t> unhex(std::string_view text) {
  auto bytes = hex_decode(text);
  // EXPECT records the failure and carries on, so bad hex gives an empty vector instead of ending
  // the test.
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(std::vector<std::uint8_t>{});
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  auto bytes = unhex(text);
  EXPECT_EQ(bytes.size(), N) << text;
  // Copies the shorter of the two lengths, so a wrong-sized input stays within both buffers and
  // the rest of `out` remains zero.
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

inline std::vector<std::uint8_t> repeat(std::uint8_t byte, std::size_t n) {
  return std::vector<std::uint8_t>(n, byte);
}

inline std::vector<std::uint8_t> counting(std::uint8_t from, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // The cast wraps modulo 256: 20 bytes from 0xf0 run to 0xff and then from 0x00 to 0x03.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

}  // namespace zelm::crypto::testing_util
