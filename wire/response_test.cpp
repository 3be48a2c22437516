/*
 * Pins the behaviour of the whole-response translation with tables of inputs and expected results.
 * The translation table compares complete output strings, so key order, spacing and defaults are
 * held as well as values. Separate tests cover the bodies that are refused, down to the error
 * text, and the finish-reason mapping called directly. There is no shared state, so rows and tests
 * can be added or moved freely.
 */
#include "wire/response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelm::wire {
namespace {

// One translation: `body` goes in, and the output must equal `expected` byte for byte.
struct Case {
  std::string body;
  // The model given through the options. It shows in the output when the body has no string
  // "model": the first row passes "unknown" and still expects "gpt-4o".
  std::string model;
  // Must be compact and have its keys in ascending order at each level, since it is compared as
  // text and not as JSON.
  std::string expected;
  // Printed when the row fails, and the quickest way to tell which rule the row is there for.
  const char* why;
};

TEST(ResponseTest, Translations) {
  // The rows go from ordinary answers to damaged ones. In the row with five tool calls, the first
  // has empty arguments, the second has text after the value, the third has none, the fourth has a
  // number and the fifth is a plain string; they still give five blocks, in order, with {} as
  // input. In the row with two choices, the first has empty text and "length", so content is empty
  // and the stop reason is max_tokens, while "second" appears nowhere.
  const std::vector<Case> cases = {
      {R"({"id":"chatcmpl-9","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":"Hello!"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})",
       "unknown",
       R"({"content":[{"text":"Hello!","type":"text"}],"id":"msg_chatcmpl-9","model":"gpt-4o","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":9,"output_tokens":3}})",
       "a plain text answer"},
      {R"({"choices":[]})", "unknown",
       R"({"content":[],"id":"msg_translated","model":"unknown","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})",
       "no id, no model, empty choices, no usage"},
      {R"({"id":7,"model":["x"]})", "fallback",
       R"({"content":[],"id":"msg_translated","model":"fallback","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})",
       "a numeric id and a non-string model fall back"},
      {R"({"id":"c","choices":[{"message":{"content":null,"tool_calls":[{"id":"call_a","type":"function","function":{"name":"get","arguments":"{\"b\":1,\"a\":[2]}"}},{"id":"call_b","function":{"name":"put","arguments":" \n{\"k\":true}\t"}}]},"finish_reason":"tool_calls"}]})",
       "m",
       R"({"content":[{"id":"call_a","input":{"a":[2],"b":1},"name":"get","type":"tool_use"},{"id":"call_b","input":{"k":true},"name":"put","type":"tool_use"}],"id":"msg_c","model":"m","role":"assistant","stop_reason":"tool_use","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})",
       "two tool calls in upstream order; arguments with white space around read normally"},
      {R"({"choices":[{"message":{"content":"Let me look.","tool_calls":[{"function":{"name":"f","arguments":""}},{"function":{"name":"g","arguments":"{} x"}},{"function":{"name":"h"}},{"function":{"arguments":7}},"odd"]},"finish_reason":null}]})",
       "m",
       R"({"content":[{"text":"Let me look.","type":"text"},{"id":"","input":{},"name":"f","type":"tool_use"},{"id":"","input":{},"name":"g","type":"tool_use"},{"id":"","input":{},"name":"h","type":"tool_use"},{"id":"","input":{},"name":"","type":"tool_use"},{"id":"","input":{},"name":"","type":"tool_use"}],"id":"msg_translated","model":"m","role":"assistant","stop_reason":"tool_use","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})",
       "text first; unreadable or missing arguments give an empty object; odd elements still give blocks; null finish with tools gives tool_use"},
      {R"({"choices":[{"message":{"content":"x","tool_calls":[{"function":{"name":"f","arguments":"{}"}}]},"finish_reason":"stop"}]})",
       "m",
       R"({"content":[{"text":"x","type":"text"},{"id":"","input":{},"name":"f","type":"tool_use"}],"id":"msg_translated","model":"m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})",
       "a listed finish reason wins over the tool-call flag"},
      {R"({"choices":[{"message":{"content":""},"finish_reason":"length"},{"message":{"content":"second"}}],"usage":{"prompt_tokens":-1,"completion_tokens":12.0}})",
       "m",
       R"({"content":[],"id":"msg_translated","model":"m","role":"assistant","stop_reason":"max_tokens","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})",
       "empty text gives no block; later choices unread; negative or decimal counts give 0"},
      {R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}],"tool_calls":[]},"finish_reason":"content_filter"}],"usage":{"prompt_tokens":"3","completion_tokens":4}})",
       "m",
       R"({"content":[],"id":"msg_translated","model":"m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":4}})",
       "list content gives no block; an empty tool_calls list is no tool call"},
      {R"({"choices":[7,{"message":{"content":"x"}}],"usage":[1]})", "m",
       R"({"content":[],"id":"msg_translated","model":"m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})",
       "a first choice that is not an object gives no content"},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":"[1,2]"}}]},"finish_reason":"unheard_of"}]})",
       "m",
       R"({"content":[{"id":"","input":[1,2],"name":"","type":"tool_use"}],"id":"msg_translated","model":"m","role":"assistant","stop_reason":"tool_use","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})",
       "an unlisted finish reason with tool calls gives tool_use; arguments are any JSON value"},
  };
  for (const auto& c : cases) {
    auto out = response::chat_to_messages(c.body, TranslateOptions::for_model(c.model));
    // Stops at the first row that gives an error, because reading *out below needs a value. The
    // streamed error text is evaluated only when the assertion fails, so error() is not called on
    // a success.
    ASSERT_TRUE(out.has_value()) << c.why << ": " << out.error().message();
    // A mismatch is reported and the loop goes on, so one run shows all rows that differ.
    EXPECT_EQ(*out, c.expected) << c.why;
  }
}

TEST(ResponseTest, RefusedBodies) {
  // A JSON string is well-formed, so parsing succeeds and the refusal comes from the check for an
  // object.
  auto not_object = response::chat_to_messages(R"("just text")", TranslateOptions::defaults());
  // Must stop the test on failure, since error() may be called only when there is no value.
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error().kind(), WireErrorKind::SchemaMismatch);
  EXPECT_EQ(not_object.error().message(), "schema mismatch: response must be a JSON object");

  // Here the text itself ends too early. It is 12 characters long, one for the brace, nine for the
  // quoted key, one for the colon and one for the bracket, which is where column 12 in the message
  // comes from.
  auto broken = response::chat_to_messages("{\"choices\":[", TranslateOptions::defaults());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), WireErrorKind::InvalidJson);
  EXPECT_EQ(broken.error().message(), "invalid JSON: EOF while parsing a list at line 1 column 12");
}

// One direct call of the mapping. The views point at string literals, so they stay valid for the
// whole run.
struct FinishCase {
  // No value means that no reason was given, which is a different input from the empty string in
  // the last row.
  std::optional<std::string_view> reason;
  bool tools;
  std::string_view expected;
};

TEST(ResponseTest, MapFinishReason) {
  // Pairs with both flag values show when the flag matters: "stop" gives end_turn either way,
  // while "STOP" is not in the table and follows the flag. "length" with tools shows that a listed
  // reason is not overridden.
  const std::vector<FinishCase> cases = {
      {"stop", false, "end_turn"},          {"stop", true, "end_turn"},
      {"length", true, "max_tokens"},       {"tool_calls", false, "tool_use"},
      {"function_call", false, "tool_use"}, {"content_filter", true, "end_turn"},
      {"STOP", false, "end_turn"},          {"STOP", true, "tool_use"},
      {std::nullopt, true, "tool_use"},     {std::nullopt, false, "end_turn"},
      {"", true, "tool_use"},
  };
  for (const auto& c : cases) {
    // An absent reason is printed as "(none)" to tell it from the empty string and to avoid
    // reading an empty optional.
    EXPECT_EQ(map_finish_reason(c.reason, c.tools), c.expected)
        << (c.reason ? *c.reason : "(none)") << " tools=" << c.tools;
  }
}

}  // namespace
}  // namespace zelm::wire
