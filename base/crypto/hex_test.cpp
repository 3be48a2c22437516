/*
 * Checks hex encoding and decoding with tables of inputs, covering letter case, empty input and
 * the exact error message for malformed text.
 */
#include "base/crypto/hex.h"

#include <gtest/gtest.h>

namespace zelm::crypto {
namespace {

TEST(Hex, EncodesLowercase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(hex_encode(bytes), "0001abcdefff");
  // Empty input is valid in both directions and gives an empty result, not an error.
  EXPECT_EQ(hex_encode({}), "");
}

TEST(Hex, DecodesEitherCase) {
  struct Case {
    std::string_view text;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"", {}},
      {"00", {0x00}},
      {"abCD", {0xab, 0xcd}},
      {"0123456789abcdefABCDEF", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef}},
  };
  for (const Case& c : cases) {
    auto got = hex_decode(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.bytes) << c.text;
  }
}

TEST(Hex, RefusesMalformedText) {
  struct Case {
    std::string_view text;
    std::string_view message;
    const char* why;
  };
  // Apart from the two odd-length rows, each text has even length, so it passes the length check
  // and reaches the digit scan. The NUL row passes its length explicitly, since a view built from
  // the bare literal would stop at the NUL and fail as odd length instead.
  const Case cases[] = {
      {"a", "hex text has odd length", "half a byte"},
      {"abc", "hex text has odd length", "odd length is refused before any digit is read"},
      {"0g", "hex text has a non-hex character at offset 1", "g is not a digit"},
      {"0x00", "hex text has a non-hex character at offset 1", "no prefix"},
      {" 0 0", "hex text has a non-hex character at offset 0", "no whitespace"},
      {std::string_view("0\0", 2), "hex text has a non-hex character at offset 1", "NUL byte"},
      {"\xc3\xa9", "hex text has a non-hex character at offset 0", "non-ASCII"},
  };
  for (const Case& c : cases) {
    auto got = hex_decode(c.text);
    ASSERT_FALSE(got.has_value()) << c.why;
    EXPECT_EQ(got.error().code, CryptoErrorCode::InvalidHex) << c.why;
    EXPECT_EQ(got.error().message, c.message) << c.why;
  }
}

}  // namespace
}  // namespace zelm::crypto
