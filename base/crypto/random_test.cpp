/*
 * Checks the length and variation of random output, through the free functions and the injectable
 * source.
 */
#include "base/crypto/random.h"

#include <gtest/gtest.h>

namespace zelm::crypto {
namespace {

TEST(Random, FillsRequestedLength) {
  auto bytes = random_bytes(std::size_t{64});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 64u);
  EXPECT_TRUE(random_bytes(std::size_t{0}).has_value());
}

TEST(Random, DrawsDiffer) {
  // 2^-256 chance of a false failure.
  EXPECT_NE(random_bytes(std::size_t{32}).value(), random_bytes(std::size_t{32}).value());
  // Both arrays start zeroed, so a fill that reported success without writing would leave them
  // equal and fail.
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(system_random().fill(a).has_value());
  ASSERT_TRUE(system_random().fill(b).has_value());
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zelm::crypto
