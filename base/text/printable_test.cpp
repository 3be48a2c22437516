#include "base/text/printable.h"

#include <gtest/gtest.h>

namespace zelm::text {
namespace {

using Terms = std::vector<std::string>;

TEST(PrintablePrefix, TrimsDropsControlsAndCuts) {
  EXPECT_EQ(printable_prefix("  a\x07" "b  ", 1), "a");
  EXPECT_EQ(printable_prefix("  a\x07" "b  ", 5), "ab");
  EXPECT_EQ(printable_prefix("\xc3\xa9t\xc3\xa9", 2), "\xc3\xa9t");
  EXPECT_EQ(printable_prefix("\x01\x02\xc2\x85", 4), "");
  // Printable ASCII alone, the short way: the same answers.
  EXPECT_EQ(printable_prefix("  ab cd  ", 5), "ab cd");
  EXPECT_EQ(printable_prefix("  abcdef", 3), "abc");
  EXPECT_EQ(printable_prefix("ab  ", 2), "ab");
  EXPECT_EQ(printable_prefix("    ", 4), "");
  EXPECT_EQ(printable_prefix("", 4), "");
  EXPECT_EQ(printable_prefix("\tab\t", 4), "ab") << "a tab is white space";
}

TEST(SplitTerms, Table) {
  struct Case {
    std::string in;
    Terms out;
    const char* why;
  } cases[] = {
      {"Linux; x86_64 / 6.1", {"Linux", "x86_64", "6.1"}, "empty pieces between separators are skipped"},
      {" ,/;\t\xE3\x80\x80\xC2\xA0", {}, "separators only"},
      {"", {}, "empty"},
      {"macOS 14.4 arm64", {"macOS", "14.4", "arm64"}, "blanks"},
      {"a\xE2\x80\x83" "b\xE2\x80\xA8" "c", {"a", "b", "c"}, "U+2003 and U+2028 separate"},
      {"\x01\x02 x", {"x"}, "a piece of control characters only is skipped"},
      {std::string(40, 'q'), {std::string(32, 'q')}, "a piece is cut to 32 characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(split_terms(c.in), c.out) << c.why;
}

}  // namespace
}  // namespace zelm::text
