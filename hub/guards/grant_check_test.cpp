#include "hub/guards/grant_check.h"

#include <gtest/gtest.h>

namespace zelm::guards {
namespace {

std::shared_ptr<const CompiledPolicy> compiled(std::string_view text) {
  return *compile_policy(*parse_policy_doc(text));
}

TEST(GrantCheck, ListsUnknownNamesSorted) {
  auto policy = compiled(R"(
[principals.b]
connectors = ["x", "x", "chat", "search"]
[principals.a]
connectors = ["y", "stability-image", "pgvector"]
[principals."group:eng"]
connectors = ["Search", "x"]
)");
  EXPECT_EQ(unknown_policy_grants(*policy, NameSet{"chat"}),
            (std::vector<std::string>{"a -> stability-image", "a -> y", "b -> x", "group:eng -> Search",
                                      "group:eng -> x"}));
}

TEST(GrantCheck, KnownNamesAndScopeWordsPass) {
  auto policy = compiled(R"(
[principals.a]
connectors = ["chat", "search", "passthrough", "admin:read", "admin:write", "agents:write", "kb:write",
              "sqlite-vec", "pgvector"]
)");
  EXPECT_TRUE(unknown_policy_grants(*policy, NameSet{"chat"}).empty());
  EXPECT_TRUE(unknown_policy_grants(*compiled(""), NameSet{}).empty());
}

}  // namespace
}  // namespace zelm::guards
