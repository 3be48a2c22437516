/*
 * Checks messages_to_chat from the outside, comparing its whole output text with an expected
 * string. Most tests are tables of Case rows that run_cases translates one by one, grouped by the
 * part of the request they touch; refused bodies have a table of their own that compares error
 * kind and message. Because the output is compact with sorted keys, one string comparison shows
 * what was added, what was dropped and where each value went. Expected strings therefore need
 * their keys in sorted order at every level.
 */
#include "wire/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelm::wire::request {
namespace {

// Starts from the defaults, so the prefix list stays in force and only the model settings differ.
// Without `pin` the name is just a fallback for bodies that hold no string model.
TranslateOptions with_model(std::string model, bool pin = false) {
  TranslateOptions options = TranslateOptions::defaults();
  options.model = std::move(model);
  options.pin_model = pin;
  return options;
}

// One body that must translate, with its exact output.
struct Case {
  std::string body;
  // Held by value, so each row has its own options and no row can affect the next.
  TranslateOptions options;
  std::string expected;
  // Printed when the row fails; the tables have no other row names.
  const char* why;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto out = messages_to_chat(c.body, c.options);
    // Has to come before `*out` is read. A failure returns from run_cases, so the remaining rows
    // of that table are skipped, while a mere difference in the text below lets the loop go on.
    ASSERT_TRUE(out.has_value()) << c.why << ": " << out.error().message();
    EXPECT_EQ(*out, c.expected) << c.why;
  }
}

// The prefixes come from TranslateOptions::defaults(), so the rows lean on that list: o3-mini,
// gpt-5.1, o1 and o4-mini must match one of its entries, while gpt-4o and O3-mini must not. A
// change to the default list or the default model name can fail rows here without any change to
// the translation.
TEST(RequestTest, ModelAndMaxCompletionRule) {
  // In the first row 100 moves to "max_completion_tokens", and 0.5 and 1.0 appear nowhere in the
  // output. The llama-3 row has the same shape although its own name matches no prefix, because
  // the options' model is tested as well.
  run_cases({
      {R"({"model":"o3-mini","max_tokens":100,"temperature":0.5,"top_p":1.0,"messages":[]})",
       TranslateOptions::defaults(), R"({"max_completion_tokens":100,"messages":[],"model":"o3-mini"})",
       "a body model with a listed prefix moves max_tokens and drops sampling settings"},
      {R"({"model":"llama-3","max_tokens":10,"temperature":0.2,"top_p":0.9})", with_model("gpt-5.1"),
       R"({"max_completion_tokens":10,"messages":[],"model":"llama-3"})",
       "the options' model alone triggers the rule, the body model is still named"},
      {R"({"model":"gpt-4o","max_tokens":5,"temperature":0.7})", TranslateOptions::defaults(),
       R"({"max_tokens":5,"messages":[],"model":"gpt-4o","temperature":0.7})",
       "a prefix only in the middle of the name does not count"},
      {R"({"model":"O3-mini","max_tokens":5,"top_p":0.5})", TranslateOptions::defaults(),
       R"({"max_tokens":5,"messages":[],"model":"O3-mini","top_p":0.5})",
       "the prefix test is case-sensitive"},
      {R"({"model":"o1","max_tokens":null})", TranslateOptions::defaults(),
       R"({"max_completion_tokens":null,"messages":[],"model":"o1"})",
       "a name equal to a prefix matches; a present null is copied"},
      {R"({"model":"other","max_tokens":7})", with_model("pinned", true),
       R"({"max_tokens":7,"messages":[],"model":"pinned"})", "pin_model forces the options' model"},
      {R"({"max_tokens":7})", with_model("o4-mini", true),
       R"({"max_completion_tokens":7,"messages":[],"model":"o4-mini"})",
       "a pinned model is tested against the prefixes"},
      {R"({})", TranslateOptions::defaults(), R"({"messages":[],"model":"unknown"})",
       "no model and default options name \"unknown\"; no max_tokens default is added"},
      {R"({"model":42})", with_model("fallback"), R"({"messages":[],"model":"fallback"})",
       "a model that is not a string is replaced"},
      {R"({"model":"m","temperature":"hot","top_p":[1]})", TranslateOptions::defaults(),
       R"({"messages":[],"model":"m","temperature":"hot","top_p":[1]})",
       "copied values are not validated"},
  });
}

// Covers the keys that are renamed, added or dropped, and each accepted form of tool_choice. No
// row has messages, yet every output holds an empty "messages" list, since that key is written
// unconditionally.
TEST(RequestTest, OtherTopLevelKeys) {
  // In these raw strings "\n" is a backslash and an n, which the JSON parser turns into a line
  // feed and the writer escapes again; that is why the stop text looks the same on both sides.
  run_cases({
      {R"({"model":"m","stop_sequences":["\n\nHuman:"],"metadata":{"user_id":"u"},"top_k":3})",
       TranslateOptions::defaults(), R"({"messages":[],"model":"m","stop":["\n\nHuman:"]})",
       "stop_sequences become stop; unknown keys are dropped"},
      {R"({"model":"m","stream":true})", TranslateOptions::defaults(),
       R"({"messages":[],"model":"m","stream":true,"stream_options":{"include_usage":true}})",
       "a streamed request asks for usage"},
      {R"({"model":"m","stream":"true"})", TranslateOptions::defaults(), R"({"messages":[],"model":"m"})",
       "a string \"true\" is not a stream request"},
      {R"({"model":"m","stream":false})", TranslateOptions::defaults(), R"({"messages":[],"model":"m"})",
       "false writes neither key"},
      {R"({"model":"m","tool_choice":{"type":"any"}})", TranslateOptions::defaults(),
       R"({"messages":[],"model":"m","tool_choice":"required"})", "any becomes required"},
      {R"({"model":"m","tool_choice":{"type":"auto","disable_parallel_tool_use":true}})",
       TranslateOptions::defaults(), R"({"messages":[],"model":"m","tool_choice":"auto"})", "auto"},
      {R"({"model":"m","tool_choice":{"type":"tool","name":"get_weather"}})", TranslateOptions::defaults(),
       R"({"messages":[],"model":"m","tool_choice":{"function":{"name":"get_weather"},"type":"function"}})",
       "a named tool"},
      {R"({"model":"m","tool_choice":{"type":"tool"}})", TranslateOptions::defaults(),
       R"({"messages":[],"model":"m","tool_choice":{"function":{"name":""},"type":"function"}})",
       "a named tool without a name"},
      {R"({"model":"m","tool_choice":{"type":"none"}})", TranslateOptions::defaults(),
       R"({"messages":[],"model":"m"})", "an unknown type writes nothing"},
      {R"({"model":"m","tool_choice":{"name":"x"}})", TranslateOptions::defaults(),
       R"({"messages":[],"model":"m"})", "an object without type writes nothing"},
      {R"({"model":"m","tool_choice":"none"})", TranslateOptions::defaults(),
       R"({"messages":[],"model":"m","tool_choice":"none"})", "a string is copied"},
      {R"({"model":"m","tool_choice":3})", TranslateOptions::defaults(), R"({"messages":[],"model":"m"})",
       "another type writes nothing"},
  });
}

// Keys of a tool other than name, description and input_schema vanish, as "cache_control" does
// here. Inside a schema nothing is dropped; its keys are only reordered.
TEST(RequestTest, Tools) {
  // The last row sends three entries and gets three tools. "noop" lacks a schema and gets the
  // default one; 7 has no members at all, so its name is empty too; the third has a schema that is
  // null, and being present is enough to keep the default away.
  run_cases({
      {R"({"model":"m","tools":[]})", TranslateOptions::defaults(), R"({"messages":[],"model":"m"})",
       "an empty list writes no tools"},
      {R"({"model":"m","tools":{"name":"x"}})", TranslateOptions::defaults(),
       R"({"messages":[],"model":"m"})", "tools that are not a list are dropped"},
      {R"({"model":"m","tools":[{"name":"get","description":"Gets.","input_schema":{"type":"object","required":["city"],"properties":{"city":{"type":"string"}}},"cache_control":{}}]})",
       TranslateOptions::defaults(),
       R"({"messages":[],"model":"m","tools":[{"function":{"description":"Gets.","name":"get","parameters":{"properties":{"city":{"type":"string"}},"required":["city"],"type":"object"}},"type":"function"}]})",
       "a full tool; the schema's keys come out sorted"},
      {R"({"model":"m","tools":[{"name":"noop"},7,{"description":null,"input_schema":null}]})",
       TranslateOptions::defaults(),
       R"({"messages":[],"model":"m","tools":[{"function":{"name":"noop","parameters":{"properties":{},"type":"object"}},"type":"function"},{"function":{"name":"","parameters":{"properties":{},"type":"object"}},"type":"function"},{"function":{"description":null,"name":"","parameters":null},"type":"function"}]})",
       "default parameters; a non-object entry; present nulls are copied"},
  });
}

// System text becomes at most one message, in first place, and only when some text remains after
// joining.
TEST(RequestTest, SystemPrompt) {
  // In the joined row the number 3 is skipped, and the space in "One. Two." comes from the first
  // text itself. The bare string in the next row adds nothing, because only the "text" member of
  // an entry is read.
  run_cases({
      {R"({"model":"m","system":"Be brief."})", TranslateOptions::defaults(),
       R"({"messages":[{"content":"Be brief.","role":"system"}],"model":"m"})", "a string"},
      {R"({"model":"m","system":""})", TranslateOptions::defaults(), R"({"messages":[],"model":"m"})",
       "an empty string gives no system message"},
      {R"({"model":"m","system":[{"type":"text","text":"One. "},{"type":"text","text":3},{"text":"Two."}]})",
       TranslateOptions::defaults(), R"({"messages":[{"content":"One. Two.","role":"system"}],"model":"m"})",
       "string texts joined without separator; the type is not looked at"},
      {R"({"model":"m","system":[{"text":""},"bare"]})", TranslateOptions::defaults(),
       R"({"messages":[],"model":"m"})", "an array that yields no text"},
      {R"({"model":"m","system":{"text":"x"}})", TranslateOptions::defaults(),
       R"({"messages":[],"model":"m"})", "another type"},
  });
}

// User messages are the one kind that can split or disappear, so the rows check order and count as
// well as text.
TEST(RequestTest, UserMessages) {
  // In the result row "22 C" and ", sunny" are joined and 5 is skipped. In the row after it the
  // text "a" comes first in the input but last in the output, behind three tool messages. Content
  // that is an object or a number gives an empty result text, not a missing message. The last row
  // leaves no usable part, so not even an empty user message is written.
  run_cases({
      {R"({"model":"m","messages":[{"role":"user","content":"Hi"},{"content":"no role"},{"role":7,"content":"numeric role"}]})",
       TranslateOptions::defaults(),
       R"({"messages":[{"content":"Hi","role":"user"},{"content":"no role","role":"user"},{"content":"numeric role","role":"user"}],"model":"m"})",
       "string contents; a missing or non-string role counts as user"},
      {R"({"model":"m","messages":[{"role":"user","content":""},{"role":"user","content":null},"bare",{"role":"user"},{"role":"user","content":[]}]})",
       TranslateOptions::defaults(), R"({"messages":[{"content":"","role":"user"}],"model":"m"})",
       "an empty string is kept; null, a bare string, no content and no blocks are dropped"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":"22 C"},", sunny",5]},{"type":"text","text":"Thanks"}]}]})",
       TranslateOptions::defaults(),
       R"({"messages":[{"content":"22 C, sunny","role":"tool","tool_call_id":"toolu_1"},{"content":[{"text":"Thanks","type":"text"}],"role":"user"}],"model":"m"})",
       "tool results come first, then the user parts"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_result","content":"r1"},{"type":"tool_result","tool_use_id":3,"content":{"text":"x"}},{"type":"tool_result","tool_use_id":"t","content":7}]}]})",
       TranslateOptions::defaults(),
       R"({"messages":[{"content":"r1","role":"tool","tool_call_id":""},{"content":"","role":"tool","tool_call_id":""},{"content":"","role":"tool","tool_call_id":"t"},{"content":[{"text":"a","type":"text"}],"role":"user"}],"model":"m"})",
       "result text defaults; tool messages precede parts whatever the block order"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","data":"iVBOR"}},{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/"}},{"type":"image","source":{"type":"url","url":"https://example.com/a.png"}}]}]})",
       TranslateOptions::defaults(),
       R"({"messages":[{"content":[{"image_url":{"url":"data:image/png;base64,iVBOR"},"type":"image_url"},{"image_url":{"url":"data:image/jpeg;base64,/9j/"},"type":"image_url"},{"image_url":{"url":"https://example.com/a.png"},"type":"image_url"}],"role":"user"}],"model":"m"})",
       "images: default media type, given media type, remote URL"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64"}},{"type":"image","source":{"type":"url","url":5}},{"type":"image","source":{"type":"file","file_id":"f"}},{"type":"image"},{"type":"text","text":5},{"type":"tool_use","id":"x"},{"text":"untyped"},"bare",{"type":"document"}]}]})",
       TranslateOptions::defaults(), R"({"messages":[],"model":"m"})",
       "unusable blocks are skipped and leave nothing"},
  });
}

// An assistant message stays one message whatever its blocks are; unlike the user rows, none of
// these inputs disappears.
TEST(RequestTest, AssistantMessages) {
  // Arguments are sorted before they become a string, so {"z":1,"a":{"y":2,"b":3}} turns into
  // {"a":{"b":3,"y":2},"z":1}, and the outer writer then escapes the quotes. In the last row the
  // "developer" message has no content and gets none, since other roles are not rebuilt.
  run_cases({
      {R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"get","input":{"z":1,"a":{"y":2,"b":3}}}]}]})",
       TranslateOptions::defaults(),
       R"({"messages":[{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":{\"b\":3,\"y\":2},\"z\":1}","name":"get"},"id":"toolu_1","type":"function"}]}],"model":"m"})",
       "a lone tool call: content null, arguments with sorted keys"},
      {R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"text","text":"Let me "},{"type":"thinking","thinking":"..."},{"type":"text","text":"check."},{"type":"tool_use","name":"get"},{"type":"tool_use","id":"t2","input":null}]}]})",
       TranslateOptions::defaults(),
       R"({"messages":[{"content":"Let me check.","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"get"},"id":"","type":"function"},{"function":{"arguments":"null","name":""},"id":"t2","type":"function"}]}],"model":"m"})",
       "texts joined; missing input gives {}; null input gives null"},
      {R"({"model":"m","messages":[{"role":"assistant"},{"role":"assistant","content":7},{"role":"assistant","content":"Sure."},{"role":"assistant","content":[]}]})",
       TranslateOptions::defaults(),
       R"({"messages":[{"content":"","role":"assistant"},{"content":"","role":"assistant"},{"content":"Sure.","role":"assistant"},{"content":"","role":"assistant"}],"model":"m"})",
       "missing, odd or empty content gives an empty string; a string is kept"},
      {R"({"model":"m","messages":[{"role":"tool","tool_call_id":"c1","content":"ok","extra":{"b":1,"a":2}},{"role":"system","content":"s"},{"role":"developer","x":[]}]})",
       TranslateOptions::defaults(),
       R"({"messages":[{"content":"ok","extra":{"a":2,"b":1},"role":"tool","tool_call_id":"c1"},{"content":"s","role":"system"},{"role":"developer","x":[]}],"model":"m"})",
       "other roles are copied unchanged, all keys kept"},
  });
}

// One body with every translated top-level key except "system", to check that the keys do not
// disturb each other.
TEST(RequestTest, FullRequestKeyOrder) {
  // The keys stand in reverse sorted order, so an output that merely followed the input would
  // fail.
  const std::string body =
      R"({"top_p":0.9,"tools":[{"name":"t"}],"tool_choice":{"type":"auto"},"temperature":1,"stream_options":{"x":1},)"
      R"("stream":true,"stop_sequences":["END"],"model":"llama","messages":[{"role":"user","content":"q"}],"max_tokens":64})";
  auto out = messages_to_chat(body, TranslateOptions::defaults());
  ASSERT_TRUE(out.has_value());
  // "tool_choice" precedes "tools" because "_" sorts before "s". The client's {"x":1} is gone:
  // stream_options is built anew.
  EXPECT_EQ(*out,
            R"({"max_tokens":64,"messages":[{"content":"q","role":"user"}],"model":"llama","stop":["END"],)"
            R"("stream":true,"stream_options":{"include_usage":true},"temperature":1,"tool_choice":"auto",)"
            R"("tools":[{"function":{"name":"t","parameters":{"properties":{},"type":"object"}},"type":"function"}],"top_p":0.9})");
}

// Copied numbers must come out as they went in, which holds only if parser and writer keep
// integers and floating-point values apart.
TEST(RequestTest, NumbersKeepTheirKind) {
  // The first number is 2^64 - 1, the largest unsigned 64-bit value; a pass through double would
  // round it up to 2^64. The others check the sign and fraction of -0.0 and a plain negative
  // integer.
  auto out = messages_to_chat(R"({"model":"m","max_tokens":18446744073709551615,"temperature":-0.0,"top_p":-3})",
                              TranslateOptions::defaults());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"max_tokens":18446744073709551615,"messages":[],"model":"m","temperature":-0.0,"top_p":-3})");
}

// Callers may use one options object for many requests, so a call must leave it as it was.
TEST(RequestTest, OptionsAreOnlyRead) {
  // Pinning makes the options' model the one that is written, which is the path where moving the
  // name out by mistake would show.
  TranslateOptions options = with_model("gpt-5", true);
  auto out = messages_to_chat(R"({"model":"x"})", options);
  ASSERT_TRUE(out.has_value());
  // The output name is moved from a local copy, so this string has to survive the call.
  EXPECT_EQ(options.model, "gpt-5");
  EXPECT_TRUE(options.pin_model);
  EXPECT_EQ(options.max_completion_tokens_prefixes, TranslateOptions::defaults().max_completion_tokens_prefixes);
}

// One body that must be refused, with the error it gives.
struct BadCase {
  std::string body;
  WireErrorKind kind;
  // The full text, including the words that message() puts before the detail, such as "schema
  // mismatch: ".
  std::string message;
  const char* why;
};

// Two kinds of refusal are kept apart: valid JSON of the wrong type, and text that is not exactly
// one JSON value.
TEST(RequestTest, RefusedBodies) {
  const std::vector<BadCase> cases = {
      {"[1,2]", WireErrorKind::SchemaMismatch, "schema mismatch: request must be a JSON object",
       "an array is not a request"},
      {R"("text")", WireErrorKind::SchemaMismatch, "schema mismatch: request must be a JSON object",
       "nor is a string"},
      {"{", WireErrorKind::InvalidJson, "invalid JSON: EOF while parsing an object at line 1 column 1",
       "a lone opening brace"},
      {"", WireErrorKind::InvalidJson, "invalid JSON: EOF while parsing a value at line 1 column 0",
       "an empty body"},
      {"{\"model\":\"m\"}\n{}", WireErrorKind::InvalidJson,
       "invalid JSON: trailing characters at line 2 column 1", "two values"},
  };
  for (const auto& c : cases) {
    auto out = messages_to_chat(c.body, TranslateOptions::defaults());
    // Ends the test at the first body that is accepted, because error() may only be called on a
    // failed result.
    ASSERT_FALSE(out.has_value()) << c.why;
    EXPECT_EQ(out.error().kind(), c.kind) << c.why;
    EXPECT_EQ(out.error().message(), c.message) << c.why;
  }
}

}  // namespace
}  // namespace zelm::wire::request
