// The checks the loader applies to a document's text before the TOML reader.
#include <gtest/gtest.h>

#include "hub/config/config.h"

namespace zelm::config {
namespace {

// Runs small TOML texts through `load_config_text` and checks the error each one yields. A refused
// text must report the expected position and reason. The one accepted text puts non-ASCII in
// strings, comments and multi-line closings, and must get as far as the unknown-field error for
// its key `a`, so every row ends in an error.
struct Row {
  // A std::string with an explicit length can hold the NUL row: its 9 bytes include the zero,
  // where a plain C string would end after `x`.
  std::string text;
  const char* reason;  // nullptr: the guard lets it through
  // Null together with `reason`, since a text that passes has no position to check.
  const char* at;
  const char* why;
};

TEST(TextGuard, RefusesWhatTheReaderCannotTakeAndPassesStrings) {
  const Row rows[] = {
      {"a = 1 \xc3\xa9\n", "character U+00E9 is only allowed inside a string or a comment",
       "line 1, column 7", "non-ASCII after a value"},
      {"[\xc3\xa9]\n", "character U+00E9 is only allowed inside a string or a comment",
       "line 1, column 2", "non-ASCII bare key in a header"},
      {"a = \"x\"\xc2\xa1\n", "character U+00A1 is only allowed inside a string or a comment",
       "line 1, column 8", "non-ASCII right after a string"},
      {"a = \"\"\"x\\\n  \xc3\xa9\"\"\"\n",
       "a line-ending backslash must not be followed by a non-ASCII character", "line 2, column 3",
       "the first character after a line-ending backslash"},
      {"a = \"\"\"\\\xc3\xa9\"\"\"\n", "invalid escape sequence", "line 1, column 9",
       "a backslash before a non-ASCII character"},
      {"a = 1\"\xc3\xa9\"\n", "character U+00E9 is only allowed inside a string or a comment",
       "line 1, column 7", "a quote inside a bare value does not open a string"},
      {"a = \"x\" \"\xc3\xa9\"\n",
       "Error while parsing key-value pair: expected a comment or whitespace, saw '\"'",
       "line 1, column 9", "a second string after a value stops the reader at its quote"},
      {std::string("a = \"x\0\"\n", 9), "control character U+0000 is not allowed in TOML",
       "line 1, column 7", "NUL inside a string"},
      {"# caf\xc3\xa9\na = '\xc3\xa9' # \xc3\xa9\nb = \"\\\"\xc3\xa9\"\n"
       "c = '''\xc3\xa9''''\nd = \"\"\"\xc3\xa9\"\"\"\"\"\ne = \"\"\"x\\\n  y\xc3\xa9\"\"\"\n"
       "f = [\n  \"\xc3\xa9\", '\xc3\xa9' ]\ng = { \"\xc3\xa9\" = \"\xc3\xa9\" }\n\"\xc3\xa9\".k = 1\n",
       nullptr, nullptr, "strings, comments and multi-line closings"},
  };
  for (const Row& row : rows) {
    auto r = load_config_text(row.text, "h.toml");
    // ASSERT ends the test here, because `r.error()` below may only be read when `r` holds no
    // value.
    ASSERT_FALSE(r) << row.why;
    const std::string& m = r.error().message();
    if (row.reason == nullptr) {
      // Past the guard, the reader refuses the first unknown root key.
      EXPECT_NE(m.find("unknown field `a`"), std::string::npos) << row.why << "\n" << m;
      // Building a std::string from the null `at` or `reason` below would be undefined.
      continue;
    }
    // The closing newline pins the whole number: "column 7" cannot match "column 70".
    EXPECT_NE(m.find(std::string("at ") + row.at + "\n"), std::string::npos) << row.why << "\n" << m;
    EXPECT_NE(m.find(std::string(row.reason) + "\n"), std::string::npos) << row.why << "\n" << m;
  }
}

}  // namespace
}  // namespace zelm::config
