/*
 * Exercises both readings of a reference, whole value and embedded, with fixed_env in place of the
 * process environment so results do not depend on the machine.
 */
#include "hub/config/env_ref.h"

#include <gtest/gtest.h>

#include <map>

namespace zelm::config {
namespace {

TEST(EnvRef, ReferenceNames) {
  EXPECT_EQ(reference_name("$PG_URL"), "PG_URL");
  EXPECT_EQ(reference_name("$"), "");
  EXPECT_FALSE(reference_name("postgres$x"));
  EXPECT_FALSE(reference_name(""));
}

TEST(EnvRef, ReferencedVariablesOfAWholeText) {
  // "$9" and "$ " start no name, "_z1" ends at the hyphen, and a variable used twice is listed
  // twice.
  EXPECT_EQ(referenced_variables("a = \"$UP_TOKEN\"\nb = \"x$9 $ $_z1-\"\nc = \"$UP_TOKEN\""),
            (std::vector<std::string>{"UP_TOKEN", "_z1", "UP_TOKEN"}));
  EXPECT_EQ(referenced_variables("trailing $"), std::vector<std::string>{});
}

TEST(EnvRef, WholeValueReferences) {
  const auto env = fixed_env({{"TOKEN", "t"}});
  EXPECT_EQ(resolve_value("$TOKEN", env), "t");
  EXPECT_EQ(resolve_value("plain", env), "plain");
  EXPECT_EQ(resolve_value("$MISSING", env).error(), "MISSING");
  // A lone "$" counts as a reference with an empty name, so it is looked up and reported unset.
  EXPECT_EQ(resolve_value("$", env).error(), "");
}

TEST(EnvRef, SubstitutionInsideValues) {
  const auto env = fixed_env({{"KEY", "sk-1"}, {"_A1", "x"}, {"EMPTY", ""}});
  struct Row {
    const char* value;
    const char* expected;  // nullptr: refused
    const char* missing;
  };
  // In "$$KEY" the first "$" is followed by another "$" and stays. EMPTY is set to an empty
  // string, which counts as set.
  const Row rows[] = {
      {"Bearer $KEY", "Bearer sk-1", nullptr},
      {"$KEY$_A1", "sk-1x", nullptr},
      {"a$EMPTY-b", "a-b", nullptr},
      {"cost $5", "cost $5", nullptr},
      {"trailing $", "trailing $", nullptr},
      {"$$KEY", "$sk-1", nullptr},
      {"$KEY.x", "sk-1.x", nullptr},
      {"Bearer $NOPE", nullptr, "NOPE"},
  };
  for (const Row& row : rows) {
    auto r = substitute_references(row.value, env);
    if (row.expected == nullptr) {
      ASSERT_FALSE(r) << row.value;
      EXPECT_EQ(r.error(), row.missing);
    } else {
      ASSERT_TRUE(r) << row.value;
      EXPECT_EQ(*r, row.expected);
    }
  }
}

}  // namespace
}  // namespace zelm::config
