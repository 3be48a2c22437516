#include "base/text/unicode.h"

#include <gtest/gtest.h>

namespace zelm::text {
namespace {

TEST(TrimUnicodeSpace, Table) {
  struct Case {
    std::string_view in;
    std::string_view out;
    const char* why;
  } cases[] = {
      {"  [DONE] \t\n", "[DONE]", "ASCII"},
      {"\xC2\xA0[DONE]\xE3\x80\x80", "[DONE]", "U+00A0 and U+3000"},
      {"\xE2\x80\x8A[DONE]\xE2\x80\xA8\xC2\x85", "[DONE]", "U+200A, U+2028, U+0085"},
      {"\xE2\x80\x8B[DONE]", "\xE2\x80\x8B[DONE]", "U+200B is no white space"},
      {"\xC2\xA0\xC2\xA0", "", "only white space"},
      {"", "", "empty"},
      {" a\xff ", "a\xff", "an invalid byte is kept and trimmed around"},
      {" \xff", "\xff", "an invalid byte at the end"},
      {"\x85 a", "\x85 a", "a lone continuation byte is not U+0085"},
      {"a\xA0", "a\xA0", "nor a lone 0xA0"},
      {"a\xe3\x80", "a\xe3\x80", "a cut sequence"},
      {"\xE2\x80[DONE]", "\xE2\x80[DONE]", "a cut sequence in front"},
      {"\xc2 x", "\xc2 x", "a broken sequence before a space"},
      {"\x0B\x0C\x0D", "", "vertical tab, form feed, carriage return"},
      {"\u00a0\u2009", "", "U+00A0 and U+2009"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.why;
}

TEST(Decode, RefusesWhatIsNotOneSequence) {
  for (std::string_view bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xE2\x82"}) {
    EXPECT_FALSE(decode_utf8_at(bad, 0)) << bad.size();
  }
  auto euro = decode_utf8_at("\xE2\x82\xAC", 0);
  ASSERT_TRUE(euro);
  EXPECT_EQ(euro->code_point, U'\u20AC');
  EXPECT_EQ(euro->length, 3U);
  EXPECT_TRUE(is_unicode_control(U'\u0085'));
  EXPECT_FALSE(is_unicode_control(U'\u00A0'));
}

}  // namespace
}  // namespace zelm::text
