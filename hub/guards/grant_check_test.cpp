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

TEST(GrantCheck, TheFormerAdminGroupEntryIsFound) {
  struct Row {
    const char* policy;
    std::optional<std::vector<std::string>> want;
  };
  const Row rows[] = {
      {"[principals.\"group:admin\"]\nconnectors = [\"admin:write\", \"admin:read\"]\n",
       std::vector<std::string>{"admin:read", "admin:write"}},
      {"[principals.\"group:admin\"]\n", std::vector<std::string>{}},
      {"[principals.\"group:local:admin\"]\nconnectors = [\"admin:read\"]\n", std::nullopt},
      {"[principals.\"key:admin\"]\nconnectors = [\"admin:read\"]\n", std::nullopt},
      {"[principals.\"group:Admin\"]\nconnectors = [\"admin:read\"]\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(former_admin_group_grants(*compiled(row.policy)), row.want) << row.policy;
}

}  // namespace
}  // namespace zelm::guards
