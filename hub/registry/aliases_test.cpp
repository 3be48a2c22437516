/*
 * Pins the alias fallback and the order of the tier rules with small literal inputs.
 */
#include "hub/registry/aliases.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelm::registry {
namespace {

TEST(Aliases, ResolveAlias) {
  AliasMap aliases{{"fast", "proxy-a"}, {"smart", "proxy-b"}};
  EXPECT_EQ(resolve_alias(aliases, "fast"), "proxy-a");
  EXPECT_EQ(resolve_alias(aliases, "proxy-a"), "proxy-a") << "a connector id is its own connector";
  EXPECT_EQ(resolve_alias(aliases, "unknown"), "unknown");
  // With an empty map every name falls through, the empty name included.
  EXPECT_EQ(resolve_alias({}, ""), "");
}

// Several rows put the preferred group last, as in {"free", "pro"}, so that a result taken from
// list order instead of preference fails. The why text is printed with a failing row.
TEST(Aliases, TierForGroups) {
  struct Case {
    std::vector<std::string> groups;
    std::optional<std::string> tier;
    const char* why;
  } cases[] = {
      {{"pro", "admin"}, "admin,pro", "both, whatever the order"},
      {{"x", "admin"}, "admin", "admin alone"},
      {{"free", "pro"}, "pro", "pro beats free"},
      {{"team", "free"}, "free", "free beats other groups"},
      {{"team", "ops"}, "team,ops", "other groups joined in order"},
      {{"a_Google", "team"}, "team", "groups ending in _Google are left out"},
      {{"a_Google"}, std::nullopt, "nothing remains"},
      {{}, std::nullopt, "no groups"},
      {{"_Google_x"}, "_Google_x", "only the ending counts"},
  };
  for (const auto& c : cases) EXPECT_EQ(tier_for_groups(c.groups), c.tier) << c.why;
}

}  // namespace
}  // namespace zelm::registry
