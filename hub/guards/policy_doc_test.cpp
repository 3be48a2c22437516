#include "hub/guards/policy_doc.h"

#include <gtest/gtest.h>

namespace zelm::guards {
namespace {

TEST(PolicyDoc, ReadsEntriesOfEveryShape) {
  auto doc = parse_policy_doc(R"(
[principals."key:alice"]
connectors = ["a", "b", "a"]
deny_patterns = ["x", "y", "x"]
vault_mode = "Mask"
vault_bypass_reason = "trusted"

[principals."group:eng"]

[principals]
"group:" = { connectors = ["c"] }
"*" = [["d"], ["p"], "observe"]
)");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_EQ(doc->principals.size(), 4u);
  const PrincipalPolicy& alice = doc->principals.at("key:alice");
  EXPECT_EQ(alice.connectors, (NameSet{"a", "b"}));
  EXPECT_EQ(alice.deny_patterns, (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_EQ(alice.vault_mode, "Mask");  // any word is read; parse_vault_mode judges it
  EXPECT_EQ(alice.vault_bypass_reason, "trusted");
  EXPECT_EQ(doc->principals.at("group:eng"), PrincipalPolicy{});
  EXPECT_EQ(doc->principals.at("group:").connectors, NameSet{"c"});
  const PrincipalPolicy& star = doc->principals.at("*");
  EXPECT_EQ(star.connectors, NameSet{"d"});
  EXPECT_EQ(star.deny_patterns, std::vector<std::string>{"p"});
  EXPECT_EQ(star.vault_mode, "observe");
  EXPECT_FALSE(star.vault_bypass_reason.has_value());
}

TEST(PolicyDoc, EmptyTextsHaveNoEntries) {
  for (std::string_view text : {"", "\n# nothing\n", "[principals]\n"}) {
    auto doc = parse_policy_doc(text);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_TRUE(doc->principals.empty());
  }
}

TEST(PolicyDoc, RefusesWhatDoesNotFit) {
  struct Case {
    std::string_view text;
    std::string_view error;
    std::string_view why;
  };
  const Case cases[] = {
      {"version = 1\n", "unknown field `version`, expected `principals` at line 1 column 1",
       "only `principals` at the top"},
      {"[principals.a]\nconnector = []\n",
       "unknown field `connector`, expected one of `connectors`, `deny_patterns`, `vault_mode`, "
       "`vault_bypass_reason` at line 2 column 1",
       "an entry key outside the four"},
      {"[principals.a]\nconnectors = \"x\"\n", "invalid type: string \"x\", expected a sequence at line 2 column 14",
       "a single string is not a set"},
      {"[principals.a]\nvault_mode = 3\n", "invalid type: integer `3`, expected a string at line 2 column 14",
       "a number is not a mode word"},
      {"[principals.a]\ndeny_patterns = [1]\n",
       "invalid type: integer `1`, expected a string at line 2 column 18", "patterns are strings"},
      {"principals = 5\n", "invalid type: integer `5`, expected a map at line 1 column 14",
       "principals is a table"},
      {"[principals]\na = 5\n", "invalid type: integer `5`, expected struct PrincipalPolicy at line 2 column 5",
       "an entry is a table or an array"},
      {"[principals]\na = [[], [], \"off\", \"r\", \"extra\"]\n",
       "invalid length 5, expected struct PrincipalPolicy with 4 elements at line 2 column 5",
       "an array entry has at most four elements"},
  };
  for (const Case& c : cases) {
    auto doc = parse_policy_doc(c.text);
    ASSERT_FALSE(doc.has_value()) << c.why;
    EXPECT_EQ(doc.error(), c.error) << c.why;
  }
  auto syntax = parse_policy_doc("[principals\n");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_NE(syntax.error().find("at line 1"), std::string::npos) << syntax.error();
}

TEST(PolicyDoc, ModeWordsAndRanks) {
  EXPECT_EQ(parse_vault_mode("off"), config::VaultMode::Off);
  EXPECT_EQ(parse_vault_mode("observe"), config::VaultMode::Observe);
  EXPECT_EQ(parse_vault_mode("block"), config::VaultMode::Block);
  EXPECT_EQ(parse_vault_mode("mask"), config::VaultMode::Mask);
  EXPECT_EQ(parse_vault_mode("Mask"), std::nullopt);
  EXPECT_EQ(parse_vault_mode("strict"), std::nullopt);
  EXPECT_EQ(parse_vault_mode(std::nullopt), std::nullopt);
  EXPECT_EQ(vault_mode_rank("mask"), 3);
  EXPECT_EQ(vault_mode_rank("block"), 2);
  EXPECT_EQ(vault_mode_rank("observe"), 1);
  EXPECT_EQ(vault_mode_rank("off"), 0);
  EXPECT_EQ(vault_mode_rank("BLOCK"), 0);
}

}  // namespace
}  // namespace zelm::guards
