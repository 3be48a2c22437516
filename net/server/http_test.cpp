#include "net/server/http.h"

#include <gtest/gtest.h>

namespace zelm::net {
namespace {

TEST(Headers, LookupIsCaseInsensitiveAndKeepsOrder) {
  Headers h;
  h.add("Content-Encoding", "gzip");
  h.add("x-a", "1");
  h.add("content-encoding", "br");
  EXPECT_EQ(h.get("CONTENT-ENCODING"), "gzip");
  EXPECT_EQ(h.count("content-encoding"), 2U);
  EXPECT_EQ(h.get_all("Content-Encoding"), (std::vector<std::string_view>{"gzip", "br"}));
  h.set("Content-Encoding", "zstd");
  EXPECT_EQ(h.get_all("content-encoding"), (std::vector<std::string_view>{"zstd"}));
  h.erase("X-A");
  EXPECT_FALSE(h.contains("x-a"));
  EXPECT_FALSE(h.get("missing"));
}

TEST(Headers, IequalsComparesLengthAndAsciiCase) {
  EXPECT_TRUE(iequals("X-GZIP", "x-gzip"));
  EXPECT_FALSE(iequals("gzip", "gzip "));
  EXPECT_FALSE(iequals("\xc3\xa9", "\xc3\x89"));
}

}  // namespace
}  // namespace zelm::net
