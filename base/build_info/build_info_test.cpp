/*
 * Compares the version with an exact literal, so a version change must update this test too, while
 * the revision and time are checked only for their shape.
 */
#include "base/build_info/build_info.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace zelm::build_info {
namespace {

TEST(BuildInfo, ValuesHaveTheirFixedShapes) {
  EXPECT_EQ(version(), "0.50.7");
  EXPECT_TRUE(std::regex_match(std::string(git_sha()), std::regex("[0-9a-f]{40}"))) << git_sha();
  EXPECT_TRUE(std::regex_match(std::string(build_time()),
                               std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z")))
      << build_time();
}

}  // namespace
}  // namespace zelm::build_info
