#include "base/text/quote.h"

#include <gtest/gtest.h>

namespace zelm::text {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  struct Row {
    std::string_view in;
    std::string_view out;
  } rows[] = {
      {"", "\"\""},
      {"info", "\"info\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"a\nb\r\t", "\"a\\nb\\r\\t\""},
      {std::string_view("\0", 1), "\"\\0\""},
      {"\x1b[", "\"\\u{1b}[\""},
      {"\x7f", "\"\\u{7f}\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},  // a UTF-8 character stays as written
  };
  for (const auto& row : rows) EXPECT_EQ(debug_quoted(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace zelm::text
