/*
 * Checks the issue texts and their order for ids, manifests and knowledge bases, then the reading
 * and writing of knowledge-base records. Whole lists are compared, so an added, missing or
 * reordered issue fails the test.
 */
#include "hub/agents/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelm::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The smallest manifest without issues when no connector is loaded: the model is unset, no tools
// are named and the limits keep their defaults.
AgentManifest valid() {
  return AgentManifest{.id = "a", .display_name = "A", .llm = {"c", std::nullopt}, .prompt = {"s"}};
}

// The row of 69 letters and a space breaks both the character and the length rule and must report
// the character. 64 and 65 letters mark the two sides of the length limit.
TEST(IdIssue, OneIssueAtMost) {
  struct Case {
    std::string id;
    std::optional<std::string> issue;
  } cases[] = {
      {"", "id is required"},
      {"a b", "id must be ascii alphanumeric / dash / underscore"},
      {std::string(69, 'a') + " ", "id must be ascii alphanumeric / dash / underscore"},
      {"\xc3\xa9", "id must be ascii alphanumeric / dash / underscore"},
      {"a/b", "id must be ascii alphanumeric / dash / underscore"},
      {std::string(65, 'a'), "id must be <= 64 chars"},
      {std::string(64, 'a'), std::nullopt},
      {"A-z_09", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(id_issue(c.id), c.issue) << c.id;
}

TEST(ManifestIssues, EveryIssueInOrder) {
  AgentManifest m;
  m.id = "ok";
  // U+3000 is the ideographic space, so this passes only if trimming knows Unicode white space,
  // not just ASCII.
  m.llm.model = " \t\u3000";
  // "nope" stands twice to show that duplicates are not merged, and "known" must raise nothing.
  m.tools.allowed = {"agents:write", "nope", "known", "nope"};
  m.limits = {0, 0, 0};
  EXPECT_THAT(manifest_issues(m, {"known"}),
              ElementsAre("display_name is required", "llm.connector is required",
                          "llm.model must not be empty when supplied", "prompt.system is required",
                          "tools.allowed entry 'agents:write' is a control-plane gate, not a connector",
                          "tools.allowed references unknown connector 'nope'",
                          "tools.allowed references unknown connector 'nope'",
                          "limits.max_iterations must be in 1..=100", "limits.timeout_seconds must be in 1..=3600",
                          "limits.max_tool_calls_per_step must be in 1..=20"));
  // An unset model and the default limits raise no issue, so only the four required fields are
  // listed.
  EXPECT_THAT(manifest_issues(AgentManifest{}, {}),
              ElementsAre("id is required", "display_name is required", "llm.connector is required",
                          "prompt.system is required"));
}

TEST(ManifestIssues, LimitBounds) {
  AgentManifest m = valid();
  // The upper bounds themselves are allowed; one more in each limit, below, gives three issues.
  m.limits = {100, 3600, 20};
  EXPECT_THAT(manifest_issues(m, {}), IsEmpty());
  m.limits = {101, 3601, 21};
  EXPECT_EQ(manifest_issues(m, {}).size(), 3u);
  m.limits = {1, 1, 1};
  m.llm.model = "m";
  EXPECT_THAT(manifest_issues(m, {}), IsEmpty());
}

TEST(KbIssues, EveryIssueInOrder) {
  EXPECT_THAT(kb_issues(KnowledgeBase{}, {}),
              ElementsAre("id is required", "display_name is required", "backend is required (e.g. \"bedrock-kb\")",
                          "backend_id is required (for bedrock-kb: the Bedrock KB id, e.g. \"kb-xxx\")"));
  // A display name of one space counts as filled in, and the upper-case backend does not match the
  // reserved "pgvector", so the backend is the one issue.
  KnowledgeBase kb{.id = "docs", .display_name = " ", .backend = "PGVECTOR", .backend_id = "x"};
  EXPECT_THAT(kb_issues(kb, {"c1", "c2"}),
              ElementsAre("backend 'PGVECTOR' is neither a loaded connector nor a reserved name (loaded: c1, c2; "
                          "reserved: bedrock-kb, pgvector, sqlite-vec)"));
  EXPECT_THAT(kb_issues(kb, {}),
              ElementsAre("backend 'PGVECTOR' is neither a loaded connector nor a reserved name (loaded: ; "
                          "reserved: bedrock-kb, pgvector, sqlite-vec)"));
  // The same spelling is accepted once a connector with exactly that id is loaded.
  EXPECT_THAT(kb_issues(kb, {"PGVECTOR"}), IsEmpty());
  for (std::string_view reserved : kReservedKbBackends) {
    kb.backend = reserved;
    EXPECT_THAT(kb_issues(kb, {}), IsEmpty());
  }
}

TEST(KbCodec, ObjectArrayAndRefusals) {
  // Six values fill the six fields by position.
  auto array = decode_kb(R"(["docs","Docs","","sqlite-vec","docs",""])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (KnowledgeBase{"docs", "Docs", "", "sqlite-vec", "docs", ""}));
  auto object = decode_kb(R"({"id":"d","extra":1,"region":"eu"})");
  ASSERT_TRUE(object);
  // The unknown member is dropped, and fields missing from the input are written as empty strings,
  // in declaration order.
  EXPECT_EQ(encode_kb(*object),
            R"({"id":"d","display_name":"","description":"","backend":"","backend_id":"","region":"eu"})");
  // In turn: seven values for six fields, a null and a number where a string belongs, a repeated
  // key, text after the object, empty input, and an array in place of the id.
  for (std::string_view bad : {R"(["a","b","c","d","e","f","g"])", R"({"id":null})", R"({"id":1})", R"({"id":"a","id":"a"})",
                               R"({} x)", "", R"([[]])"}) {
    EXPECT_FALSE(decode_kb(bad)) << bad;
  }
  // Column 7 is the position of the 5 itself, counted from 1: the brace is 1, "id" with its quotes
  // 2 to 5, the colon 6.
  EXPECT_EQ(decode_kb(R"({"id":5})").error(), "invalid type: integer `5`, expected a string at line 1 column 7");
}

}  // namespace
}  // namespace zelm::agents
