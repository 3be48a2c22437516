#include "base/text/utf8.h"

#include <gtest/gtest.h>

namespace zelm::text {
namespace {

struct LossyCase {
  std::string input;
  std::string expected;
  const char* why;
};

TEST(Utf8Test, LossyReplacesEachMaximalIllFormedSubsequence) {
  const std::string r = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"plain/path.toml", "plain/path.toml", "ascii passes"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "two-byte sequence passes"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "four-byte sequence passes"},
      {"a\xFFz", "a" + r + "z", "invalid lead byte"},
      {"a\xC3", "a" + r, "truncated at end"},
      {"\xE2\x82z", r + "z", "truncated three-byte is one replacement"},
      {"\xC0\xAF", r + r, "overlong lead C0 is never valid"},
      {"\xED\xA0\x80", r + r + r, "surrogate: ED A0 is ill-formed at the second byte"},
      {"\xF4\x90\x80\x80", r + r + r + r, "above U+10FFFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.why;
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.why;
  }
}

}  // namespace
}  // namespace zelm::text

namespace zelm::text {
namespace {

TEST(Utf8Test, FaultAfterLongAsciiRunIsFound) {
  // The ASCII fast path steps eight bytes at a time; a fault at any offset
  // relative to that stride must still be seen.
  for (std::size_t prefix = 0; prefix < 20; ++prefix) {
    std::string text(prefix, 'a');
    EXPECT_TRUE(is_valid_utf8(text + "\xC3\xA9" + std::string(9, 'b'))) << prefix;
    EXPECT_FALSE(is_valid_utf8(text + "\xC3" + std::string(9, 'b'))) << prefix;
    EXPECT_FALSE(is_valid_utf8(text + "\x80")) << prefix;
  }
}

}  // namespace
}  // namespace zelm::text

#include "base/text/trim.h"

namespace zelm::text {
namespace {

TEST(TrimTest, AsciiSpaceOnBothEnds) {
  const struct {
    std::string_view input, expected;
  } cases[] = {
      {"", ""}, {" \t\n\v\f\r", ""}, {"  a b  ", "a b"}, {"\ta\r\n", "a"}, {"x", "x"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ascii_space(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace zelm::text
