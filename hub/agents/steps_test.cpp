/*
 * Pins the exact texts and call lists of the step helpers, comparing whole strings so that a
 * change in key order, escaping or spacing fails. The parser is tested with a table of replies and
 * a large nested input, the other helpers with small literals.
 */
#include "hub/agents/steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelm::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Rows cover both readings and the refusals. In the "search" row the brace inside the string is
// counted, so the candidate ends one brace early and fails as JSON; the text scan then strips one
// more brace and yields {"q":"a}".
TEST(ParseToolCall, Readings) {
  struct Case {
    std::string_view reply;
    std::vector<ToolCall> want;
  } cases[] = {
      {"no call here", {}},
      {R"({ "tool":"a","input":"x"})", {}},
      {R"({"tool":"t"})", {}},
      {R"(x {"tool":"a","input":"one"} y {"tool":"b","input":{"k":[1,2]}})", {{"a", "one"}, {"b", R"({"k":[1,2]})"}}},
      {R"({"tool":"a","input":{"tool":"b","input":"x"}})", {{"a", R"({"input":"x","tool":"b"})"}, {"b", "x"}}},
      {R"({"tool":"search","input":{"q":"a}"}})", {{"search", R"({"q":"a}")"}}},
      {R"({"tool":"n","input":42})", {{"n", "42"}}},
      {R"({"tool":"n","input":"42"})", {{"n", "42"}}},
      {R"({"tool":"n","input":null,"extra":1})", {{"n", "null"}}},
      {R"({"tool":"q","input":"say "hi" now"})", {{"q", "say \"hi\" now"}}},
      {R"({"tool": "q", "input": "  padded  " })", {{"q", "  padded  "}}},
      {R"({"tool":5,"input":"x"})", {}},
      {R"({"tool":"q", "input": " spaced "x" 
}}})", {{"q", R"( spaced "x")"}}},
      {R"({"tool":"","input":"x"} )", {{"", "x"}}},
      {R"({"tool"   {"tool":"inner","input":"v"})", {{"inner", "v"}}},
      {R"({"tool":"open","input":"never closed")", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_tool_call(c.reply), c.want) << c.reply;
}

TEST(ParseToolCall, StopsAtTheLimitAndStaysLinear) {
  std::string three = R"({"tool":"a","input":"1"}{"tool":"b","input":"2"}{"tool":"c","input":"3"})";
  EXPECT_EQ(parse_tool_call(three, 2).size(), 2u);
  EXPECT_THAT(parse_tool_call(three, 0), IsEmpty());

  // Deeply nested openings that never read as a call: bounded work.
  std::string nested;
  // The text is 1,600,000 bytes, so the budget is 12,800,000. The first candidate costs 3,200,000
  // and each later one 16 less; after four, 96 are left and the fifth ends the search.
  for (int i = 0; i < 200'000; ++i) nested += "{\"tool\"";
  nested += std::string(200'000, '}');
  // (A reading that rescans each candidate would take hours here.)
  EXPECT_THAT(parse_tool_call(nested), IsEmpty());
}

TEST(PinnedRequest, TranscriptOrPinnedBody) {
  EXPECT_EQ(pinned_request(AgentLlm{"c", std::nullopt}, "raw \"text\""), "raw \"text\"");
  // The quotes and the line break in the transcript must come out escaped inside the JSON body.
  EXPECT_EQ(pinned_request(AgentLlm{"c", "m"}, "say \"x\"\n"),
            R"({"max_tokens":4096,"messages":[{"content":"say \"x\"\n","role":"user"}],"model":"m","stream":false})");
}

TEST(ReplyText, MessageContentOrWholeBody) {
  std::string message =
      R"({"type":"message","content":[{"type":"text","text":"A"},{"type":"tool_use"},{"type":"text","text":"B"}]})";
  // The "tool_use" part between the texts is skipped and leaves no blank line.
  EXPECT_EQ(reply_text(true, message), "A\nB");
  EXPECT_EQ(reply_text(false, message), message);
  EXPECT_EQ(reply_text(true, R"({"type":"error","x":1})"), R"({"type":"error","x":1})");
  EXPECT_EQ(reply_text(true, R"({"type":"message","content":[]})"), "");
  // The body does not parse, so it is returned whole, with the invalid byte replaced by U+FFFD (EF
  // BF BD).
  EXPECT_EQ(reply_text(true, "bad \xff"), "bad \xef\xbf\xbd");
}

TEST(Encode, StepAndAnswer) {
  // Both steps belong to iteration 1, which is why iterations is 1 for two steps. The first has no
  // tool, so its key is left out.
  AgentAnswer answer{.answer = "ok", .steps = {{1, "llm", std::nullopt, "x"}, {1, "tool", "t", "r\n"}}, .iterations = 1};
  EXPECT_EQ(encode_answer(answer),
            R"({"answer":"ok","steps":[{"step":1,"action":"llm","content":"x"},)"
            R"({"step":1,"action":"tool","tool":"t","content":"r\n"}],"iterations":1})");
}

}  // namespace
}  // namespace zelm::agents
