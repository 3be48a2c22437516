#include "base/text/lower.h"

#include <gtest/gtest.h>

namespace zelm::text {
namespace {

TEST(ToLowerUnicode, Table) {
  struct Case {
    std::string_view in;
    std::string_view out;
    const char* why;
  } cases[] = {
      {"macOS X86_64", "macos x86_64", "ASCII"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", "Latin-1 capitals"},
      {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86", "Greek, no final-sigma rule"},
      {"\xD0\x9B\xD0\x98\xD0\x9D\xD0\xA3\xD0\x9A\xD0\xA1", "\xD0\xBB\xD0\xB8\xD0\xBD\xD1\x83\xD0\xBA\xD1\x81", "Cyrillic"},
      {"\xC4\xB0", "i\xCC\x87", "U+0130 becomes two code points"},
      {"\xE2\x84\xAA", "k", "the Kelvin sign"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "Deseret, four bytes"},
      {"a\xFF" "B", "a\xFF" "b", "an invalid byte is copied"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC", "no case"},
      {"", "", "empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower_unicode(c.in), c.out) << c.why;
}

TEST(ToLowerAscii, LeavesOtherBytes) { EXPECT_EQ(to_lower_ascii("Beta-\xC3\x89"), "beta-\xC3\x89"); }

TEST(IequalsAscii, Table) {
  struct Case {
    std::string_view a, b;
    bool equal;
    const char* why;
  } cases[] = {
      {"Content-Length", "content-LENGTH", true, "letters in either case"},
      {"", "", true, "empty"},
      {"host", "hosts", false, "lengths differ"},
      {"[", "{", false, "0x5B and 0x7B differ by the case bit but are no letters"},
      {"@", "`", false, "nor are 0x40 and 0x60"},
      {"\xC3\x89", "\xC3\xA9", false, "no Unicode folding"},
      {"\xFFx", "\xFFX", true, "bytes over 0x7F compared as they are"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.why;
    EXPECT_EQ(iequals_ascii(c.b, c.a), c.equal) << c.why;
  }
}

}  // namespace
}  // namespace zelm::text
