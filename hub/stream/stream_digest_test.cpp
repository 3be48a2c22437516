/*
 * Feeds hand-built streams of three dialects, and some that fit none, to a StreamDigest and checks
 * the accessors and the exact rendered text. The two helpers carry much of the setup: one frames a
 * payload as a server-sent event, the other runs a whole stream through feed and render. Three
 * shared constant samples serve both the plain rendering tests and the test that cuts streams at
 * different places. The remaining tests build their own input, often with a budget of a few bytes,
 * so that capture stops or rendering has to shrink at a known point.
 */
#include "hub/stream/stream_digest.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace zelm::pipeline {
namespace {

// The closing blank line matters: it ends the event, and without it the digest would go on waiting
// for more. An empty `event` leaves that line out, as in the chat-completions samples. "[DONE]"
// becomes "data: [DONE]" plus two newlines, 6 + 6 + 2 = 14 bytes, the response_bytes that
// DoneFirstIsOpenai expects.
std::string sse(std::string_view data, std::string_view event = {}) {
  std::string out;
  if (!event.empty()) out += "event: " + std::string(event) + "\n";
  out += "data: " + std::string(data) + "\n\n";
  return out;
}

// Nine events, hence "frames":9 below. The arguments arrive as two partial_json pieces, `{"q":`
// and `"x"}`, neither of them valid JSON alone, so they must be joined as plain text. The
// non-ASCII characters are written as JSON escapes inside raw strings; the digest holds them
// decoded, as UTF-8.
const std::string kAnthropic =
    sse(R"({"type":"message_start","message":{"id":"m1"}})", "message_start") +
    sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})", "content_block_start") +
    sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})", "content_block_delta") +
    sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" w\u00f6rld \u2603"}})", "content_block_delta") +
    sse(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"lookup"}})", "content_block_start") +
    sse(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})", "content_block_delta") +
    sse(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"x\"}"}})", "content_block_delta") +
    sse(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})", "message_delta") +
    sse(R"({"type":"message_stop"})", "message_stop");

// The leading comment is no event: five JSON chunks and [DONE] make the six frames expected. The
// tool name is split as well as its arguments: "get_" and "time" for the same index must join to
// "get_time".
const std::string kOpenai =
    ": keepalive\n\n" +
    sse(R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"}}]})") +
    sse(R"({"choices":[{"delta":{"content":" th\u00e9re"},"finish_reason":null}]})") +
    sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"get_","arguments":"{\"a\""}}]}}]})") +
    sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"time","arguments":":1}"}}]}}]})") +
    sse(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") + sse("[DONE]");

// The blank second line must be skipped without being counted, which leaves three frames. Here the
// arguments are a JSON object, not a text, so the digest has to store them as compact JSON,
// `{"x":1}`.
const std::string kOllama =
    "{\"model\":\"llama\",\"message\":{\"role\":\"assistant\",\"content\":\"Bon\"},\"done\":false}\n"
    "\n"
    "{\"message\":{\"content\":\"jour \\u00e9\",\"tool_calls\":[{\"function\":{\"name\":\"f\",\"arguments\":{\"x\":1}}}]},"
    "\"done\":false}\n"
    "{\"message\":{\"content\":\"\"},\"done\":true,\"done_reason\":\"length\"}\n";

// Passes the stream as a single chunk and reports its true size. The default budget is far above
// what the samples need, so nothing is cut unless a test passes a smaller one.
std::string digest_of(const std::string& stream, std::uint64_t budget = 10000) {
  StreamDigest d(budget);
  d.feed(stream);
  return d.render(stream.size());
}

// Arguments are JSON text held inside a JSON string, so their quotes are escaped once for the
// rendered object and once more for the C++ literal.
TEST(StreamDigest, AnthropicSample) {
  EXPECT_EQ(digest_of(kAnthropic),
            "{\"frames\":9,\"response_bytes\":" + std::to_string(kAnthropic.size()) +
                ",\"stop_reason\":\"tool_use\",\"stream\":\"anthropic_sse\",\"text\":\"Hello w\xC3\xB6rld \xE2\x98\x83\","
                "\"tool_calls\":[{\"arguments\":\"{\\\"q\\\":\\\"x\\\"}\",\"name\":\"lookup\"}],\"truncated\":false}");
}

TEST(StreamDigest, OpenaiSample) {
  EXPECT_EQ(digest_of(kOpenai),
            "{\"frames\":6,\"response_bytes\":" + std::to_string(kOpenai.size()) +
                ",\"stop_reason\":\"tool_calls\",\"stream\":\"openai_sse\",\"text\":\"Hi th\xC3\xA9re\","
                "\"tool_calls\":[{\"arguments\":\"{\\\"a\\\":1}\",\"name\":\"get_time\"}],\"truncated\":false}");
}

TEST(StreamDigest, OllamaSample) {
  EXPECT_EQ(digest_of(kOllama),
            "{\"frames\":3,\"response_bytes\":" + std::to_string(kOllama.size()) +
                ",\"stop_reason\":\"length\",\"stream\":\"ollama_ndjson\",\"text\":\"Bonjour \xC3\xA9\","
                "\"tool_calls\":[{\"arguments\":\"{\\\"x\\\":1}\",\"name\":\"f\"}],\"truncated\":false}");
}

// The digest is the same however the stream is cut into chunks.
TEST(StreamDigest, EverySplitGivesTheSameDigest) {
  // Turns each "\n" into "\r\n", so some cuts below fall between the two characters of one line
  // ending.
  std::string crlf;
  for (char c : kAnthropic) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // The cast gives the address of the non-const `crlf` the same pointer type as the others; a
  // braced list in a range-for needs a single element type.
  for (const std::string* sample : {&kAnthropic, &kOpenai, &kOllama, static_cast<const std::string*>(&crlf)}) {
    for (std::uint64_t budget : {10000u, 40u, 12u}) {
      StreamDigest whole(budget);
      whole.feed(*sample);
      std::string expected = whole.render(sample->size());
      // The bound is inclusive, so the first and last cuts also feed an empty chunk, which must
      // change nothing.
      for (std::size_t cut = 0; cut <= sample->size(); ++cut) {
        StreamDigest d(budget);
        d.feed(std::string_view(*sample).substr(0, cut));
        d.feed(std::string_view(*sample).substr(cut));
        ASSERT_EQ(d.render(sample->size()), expected) << "cut at " << cut << " budget " << budget;
      }
      StreamDigest bytewise(budget);
      // The view points at the loop variable, which is gone after the pass, so feed has to copy
      // whatever it keeps.
      for (char c : *sample) bytewise.feed(std::string_view(&c, 1));
      ASSERT_EQ(bytewise.render(sample->size()), expected) << "byte by byte, budget " << budget;
    }
  }
  // Carriage returns are dropped on entry: the CRLF form digests like LF.
  std::string lf_render = digest_of(kAnthropic);
  std::string crlf_render = digest_of(crlf);
  // Compares from stop_reason onwards because response_bytes, which sorts before it, rightly
  // differs: the CRLF stream is longer.
  EXPECT_EQ(crlf_render.substr(crlf_render.find("\"stop_reason\"")), lf_render.substr(lf_render.find("\"stop_reason\"")));
}

// Neither the blank line nor the comment decides the dialect or counts as a frame. With no tool
// call the "tool_calls" key is left out, while a missing stop reason is still written as null.
TEST(StreamDigest, BlankLineAndCommentBeforeTheFirstEvent) {
  std::string s = "\n: hello there\n" + sse(R"({"type":"ping"})", "ping");
  StreamDigest d(10000);
  d.feed(s);
  EXPECT_EQ(d.format(), StreamFormat::AnthropicSse);
  EXPECT_EQ(d.render(s.size()), "{\"frames\":1,\"response_bytes\":" + std::to_string(s.size()) +
                                    ",\"stop_reason\":null,\"stream\":\"anthropic_sse\",\"text\":\"\",\"truncated\":false}");
}

// "[DONE]" is not JSON, yet it settles the dialect and counts as a frame instead of turning the
// stream opaque.
TEST(StreamDigest, DoneFirstIsOpenai) {
  std::string s = sse("[DONE]");
  EXPECT_EQ(digest_of(s), "{\"frames\":1,\"response_bytes\":14,\"stop_reason\":null,\"stream\":\"openai_sse\","
                          "\"text\":\"\",\"truncated\":false}");
}

TEST(StreamDigest, AfterTruncationOnlyEndsAndErrorsAreParsed) {
  StreamDigest d(4);
  d.feed(sse(R"({"choices":[{"delta":{"content":"abcdef"}}]})"));
  EXPECT_TRUE(d.truncated());
  EXPECT_EQ(d.text(), "abcd");
  // Has the finish_reason key but a null value, so it gives no reason; it is still counted among
  // the four frames.
  d.feed(sse(R"({"choices":[{"delta":{"content":"x"},"finish_reason": null}]})"));
  d.feed(sse(R"({"choices":[{"delta":{},"finish_reason":"length"}]})"));
  EXPECT_EQ(d.stop_reason(), "length");
  // The odd spacing around the colon must not hide the marker, and a later reason replaces an
  // earlier one.
  d.feed(sse(R"({"choices":[{"delta":{},"finish_reason" :  "stop"}]})"));
  EXPECT_EQ(d.stop_reason(), "stop");
  EXPECT_EQ(d.frames(), 4u);
}

TEST(StreamDigest, AfterTruncationEndMarkersStillParse) {
  StreamDigest a(2);
  a.feed(sse(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"abc"}})"));
  ASSERT_TRUE(a.truncated());
  // With the budget spent, a tool-use start carries no end or error marker, so its name is not
  // recorded.
  a.feed(sse(R"({"type":"content_block_start","content_block":{"type":"tool_use","name":"skipped"}})"));
  EXPECT_TRUE(a.tool_calls().empty());
  a.feed(sse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"));
  EXPECT_EQ(a.stop_reason(), "end_turn");
  a.feed(sse(R"({"type":"error","error":{"type":"e","message":"m"}})"));
  EXPECT_EQ(a.error(), "e: m");

  StreamDigest o(2);
  o.feed("{\"response\":\"abc\",\"done\":false}\n");
  ASSERT_TRUE(o.truncated());
  // No done_reason here, so a finished line counts as "stop"; the next line's explicit "length"
  // then replaces it.
  o.feed("{\"response\":\"x\",\"done\": true}\n");
  EXPECT_EQ(o.stop_reason(), "stop");
  o.feed("{\"done\":true,\"done_reason\":\"length\"}\n");
  EXPECT_EQ(o.stop_reason(), "length");
  EXPECT_EQ(o.frames(), 3u);
}

TEST(StreamDigest, FirstErrorWinsAndIsCut) {
  std::string long_message(299, 'e');
  std::string s = sse(R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})") +
                  sse(R"({"type":"error","error":{"message":"second"}})");
  StreamDigest d(10000);
  d.feed(s);
  EXPECT_EQ(d.error(), "overloaded_error: busy");
  StreamDigest cut(10000);
  cut.feed(sse(R"({"type":"error","error":{"type":"x","message":")" + std::string(251, 'a') + "\\u00e9" + R"("}})"));
  // "x: " + 251 bytes = 254; the 2-byte character would end at 256: kept.
  EXPECT_EQ(cut.error()->size(), 256u);
  StreamDigest cut2(10000);
  // One byte more than above: 3 + 252 = 255, and the 2-byte character would end at 257, past the
  // 256 limit.
  cut2.feed(sse(R"({"type":"error","error":{"type":"x","message":")" + std::string(252, 'a') + "\\u00e9" + R"("}})"));
  EXPECT_EQ(cut2.error()->size(), 255u);  // the character is left out whole
  StreamDigest no_type(10000);
  // Without an "error" member the result is what error_text gives for the event itself: type
  // "error" and no message, hence the trailing ": ".
  no_type.feed(sse(R"({"type":"error"})"));
  EXPECT_EQ(no_type.error(), "error: ");
}

TEST(StreamDigest, ErrorText) {
  struct Case {
    std::string json;
    std::string text;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"({"type":"t","message":"m"})", "t: m"},
      {R"({"message":"m"})", "m"},
      {R"({"type":"t"})", "t: "},
      {R"({"type":1,"message":2})", ""},
      {R"({})", ""},
      {R"(null)", "null"},
      {R"(true)", "true"},
      {R"(42)", "42"},
      {R"([1,"a"])", "[1,\"a\"]"},
  };
  // The parse result is dereferenced unchecked, so any case added to the table must be valid JSON.
  for (const Case& c : cases) EXPECT_EQ(StreamDigest::error_text(*json::parse(c.json)), c.text) << c.json;
  // An OpenAI error chunk and an Ollama error line.
  StreamDigest o(10000);
  o.feed(sse(R"({"error":{"message":"quota"}})"));
  EXPECT_EQ(o.error(), "quota");
  StreamDigest n(10000);
  // One line can carry both an error and the end of the stream, and both must be recorded.
  n.feed("{\"error\":\"model not found\",\"done\":true}\n");
  EXPECT_EQ(n.error(), "model not found");
  EXPECT_EQ(n.stop_reason(), "stop");
}

TEST(StreamDigest, OpenaiToolCallSlots) {
  StreamDigest d(10000);
  d.feed(sse(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"b","arguments":"1"}}]}}]})"));
  ASSERT_EQ(d.tool_calls().size(), 2u);  // slot 0 added empty
  // A fragment without an index continues the latest call, so "2" joins the "1" in slot 1, not the
  // empty slot 0.
  d.feed(sse(R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"2"}}]}}]})"));
  EXPECT_EQ(d.tool_calls()[1], (DigestToolCall{"b", "12"}));
  EXPECT_EQ(d.tool_calls()[0], (DigestToolCall{"", ""}));
  // Index 40 lies beyond the 32-call cap. The fragment is dropped whole: no slots are added to
  // reach it, and its "9" must not end up in the last existing call.
  d.feed(sse(R"({"choices":[{"delta":{"tool_calls":[{"index":40,"function":{"name":"z","arguments":"9"}}]}}]})"));
  EXPECT_TRUE(d.truncated());
  EXPECT_EQ(d.tool_calls().size(), 2u);
  EXPECT_EQ(d.tool_calls()[1], (DigestToolCall{"b", "12"}));
  // Names stop at 256 bytes without marking the digest.
  StreamDigest n(10000);
  std::string long_name(300, 'n');
  n.feed(sse(R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":")" + long_name + R"("}}]}}]})"));
  EXPECT_EQ(n.tool_calls()[0].name.size(), 256u);
  EXPECT_FALSE(n.truncated());
}

// Calls t0 to t32 each get one argument piece. The refused t32 is followed by "a32", which names
// no call, so the digest has to remember the refusal; otherwise t31 would end as "a31a32".
TEST(StreamDigest, ThirtyThirdToolUseIsRefused) {
  StreamDigest d(100000);
  for (int i = 0; i < 33; ++i) {
    d.feed(sse(R"({"type":"content_block_start","content_block":{"type":"tool_use","name":"t)" + std::to_string(i) +
               R"("}})"));
    d.feed(sse(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"a)" +
               std::to_string(i) + R"("}})"));
  }
  ASSERT_EQ(d.tool_calls().size(), 32u);
  EXPECT_TRUE(d.truncated());
  EXPECT_EQ(d.tool_calls()[31], (DigestToolCall{"t31", "a31"}));
}

TEST(StreamDigest, TextStopsAtTheBudgetOnACharacterBoundary) {
  StreamDigest d(5);
  d.feed(sse(R"({"choices":[{"delta":{"content":"abc\u2603"}}]})"));  // 3 + 3 bytes
  EXPECT_EQ(d.text(), "abc");
  EXPECT_EQ(d.used(), 3u);
  EXPECT_TRUE(d.truncated());
  // "de" would fit the 2 bytes left of the budget, but capture has ended for good. Appending it
  // would give "abcde" and hide the gap where the snowman was dropped.
  d.feed(sse(R"({"choices":[{"delta":{"content":"de"}}]})"));  // not parsed any more
  EXPECT_EQ(d.text(), "abc");
}

TEST(StreamDigest, OpaqueStreamsRenderTheirHead) {
  std::string plain(50, 'p');
  // The budget limits the head alone; the "...(truncated)" mark comes on top of the 20 bytes. This
  // input has no newline at all, so a stream without one complete line must still render.
  EXPECT_EQ(digest_of(plain, 20), std::string(20, 'p') + "...(truncated)");
  EXPECT_EQ(digest_of("short text\n", 100), "short text\n");
  // Not JSON data on an SSE stream.
  std::string odd = sse("hello");
  StreamDigest d(100);
  d.feed(odd);
  EXPECT_EQ(d.format(), StreamFormat::Opaque);
  EXPECT_EQ(d.pending_bytes(), 0u);
  // The head is the raw stream from its first byte, "data: " framing included, so it has to be
  // kept before the dialect is known.
  EXPECT_EQ(d.render(odd.size()), odd);
  // A JSON line that is no Ollama object.
  EXPECT_EQ(digest_of("{\"foo\":1}\n", 100), "{\"foo\":1}\n");
  // Invalid bytes in the head become U+FFFD.
  EXPECT_EQ(digest_of("\xFF" "abc\n", 100), "\xEF\xBF\xBD" "abc\n");
}

TEST(StreamDigest, LongLinesOverflowOrTurnOpaque) {
  std::string line = "{\"response\":\"" + std::string(40000, 'r') + "\",\"done\":false}\n";
  StreamDigest d(10000);
  // A short first line settles the dialect, so the long line that follows overflows a recognised
  // stream instead of making it opaque.
  d.feed("{\"response\":\"ok\",\"done\":false}\n");
  for (std::size_t i = 0; i < line.size(); i += 1000) {
    d.feed(std::string_view(line).substr(i, 1000));
    // The extra 1000 allows for one chunk, as the cap may only be noticed once a chunk has crossed
    // it. The check first applies at i = 33000, when 34000 bytes of the line have been fed.
    if (i + 1000 > 32768 + 1000) {
      EXPECT_TRUE(d.overflowed()) << i;
    }
    EXPECT_LE(d.pending_bytes(), 32768u + 1000u);
  }
  EXPECT_TRUE(d.overflowed());
  d.feed("{\"response\":\"late\",\"done\":true}\n");  // parsing has stopped
  EXPECT_EQ(d.text(), "ok");
  std::string rendered = d.render(1);
  EXPECT_NE(rendered.find("\"truncated\":true"), std::string::npos) << rendered;
  // Both searches must hit the same position, so a stop_reason key that is present has the value
  // null: the late "done" line was not read.
  EXPECT_EQ(rendered.find("\"stop_reason\":null"), rendered.find("\"stop_reason\""));

  // The same long line, now first in the stream: no dialect is known when the cap is passed, so
  // the digest turns opaque and keeps the head, cut to the budget of 10000.
  StreamDigest first(10000);
  for (std::size_t i = 0; i < line.size(); i += 1000) first.feed(std::string_view(line).substr(i, 1000));
  EXPECT_EQ(first.format(), StreamFormat::Opaque);
  EXPECT_EQ(first.raw_head().size(), 10000u);
}

TEST(StreamDigest, RenderReducesInOrder) {
  StreamDigest d(10000);
  d.feed(sse(R"({"choices":[{"delta":{"content":"hello world","tool_calls":[{"index":0,"function":{"name":"f","arguments":"AAAA"}},{"index":1,"function":{"name":"g","arguments":"BBBB"}}]},"finish_reason":"stop"}]})"));
  d.note_error("boom");
  const std::uint64_t total = 123;
  std::string full = d.render(total);
  ASSERT_EQ(full,
            "{\"error\":\"boom\",\"frames\":1,\"response_bytes\":123,\"stop_reason\":\"stop\",\"stream\":\"openai_sse\","
            "\"text\":\"hello world\",\"tool_calls\":[{\"arguments\":\"AAAA\",\"name\":\"f\"},{\"arguments\":\"BBBB\","
            "\"name\":\"g\"}],\"truncated\":false}");
  // Rendering with smaller budgets: the same digest fed into digests of
  // each budget gives the reduction order.
  auto with_budget = [&](std::uint64_t budget) {
    // The budget is fixed at construction, so each size needs a fresh digest. It also limits
    // capture, but the text and arguments take only 11 + 4 + 4 = 19 bytes; of the budgets below,
    // just 18, 16 and 0 cut them there.
    StreamDigest b(budget);
    b.feed(sse(R"({"choices":[{"delta":{"content":"hello world","tool_calls":[{"index":0,"function":{"name":"f","arguments":"AAAA"}},{"index":1,"function":{"name":"g","arguments":"BBBB"}}]},"finish_reason":"stop"}]})"));
    b.note_error("boom");
    return b.render(total);
  };
  // First the text goes (character-safe), marking the object truncated.
  std::string t = with_budget(full.size() - 3);
  // The full object is 3 bytes over, so the text loses its last 3 bytes: "hello world" becomes
  // "hello wo".
  EXPECT_NE(t.find("\"text\":\"hello wo\""), std::string::npos) << t;
  EXPECT_NE(t.find("\"truncated\":true"), std::string::npos);
  // Then the last call's arguments, then the earlier ones.
  std::size_t no_text = full.size() - 11;
  // The budget is full - 14. Emptying the text saves 11 bytes, and "true" is one shorter than
  // "false", so the object is at full - 12 and still 2 over. Those 2 come off the last call:
  // "BBBB" becomes "BB" and "AAAA" stays whole.
  std::string a = with_budget(no_text - 3);
  EXPECT_NE(a.find("\"text\":\"\""), std::string::npos) << a;
  EXPECT_NE(a.find("{\"arguments\":\"AAAA\",\"name\":\"f\"},{\"arguments\":\"BB\",\"name\":\"g\"}"), std::string::npos)
      << a;
  // Then tool_calls, then text/error/frames/response_bytes, then stream.
  std::string level1 = "{\"error\":\"boom\",\"frames\":1,\"response_bytes\":123,\"stop_reason\":\"stop\","
                       "\"stream\":\"openai_sse\",\"text\":\"\",\"truncated\":true}";
  // A budget equal to the object's size is enough; the limit is inclusive. The same holds for
  // level2 below, where one byte less costs the "stream" key.
  EXPECT_EQ(with_budget(level1.size()), level1);
  std::string level2 = "{\"stop_reason\":\"stop\",\"stream\":\"openai_sse\",\"truncated\":true}";
  EXPECT_EQ(with_budget(level2.size()), level2);
  EXPECT_EQ(with_budget(level2.size() - 1), "{\"stop_reason\":\"stop\",\"truncated\":true}");
  EXPECT_EQ(with_budget(20), "{\"truncated\":true}");
  EXPECT_EQ(with_budget(18), "{\"truncated\":true}");
  // {"truncated":true} takes 18 bytes, so below that the output is a plain prefix and no longer
  // valid JSON. A reader of small-budget records must expect this.
  EXPECT_EQ(with_budget(16), "{\"truncated\":tru");
  EXPECT_EQ(with_budget(0), "");
}

TEST(StreamDigest, OllamaToolCallsAndDone) {
  StreamDigest d(10000);
  // Three shapes of arguments: a text is stored without its quotes, an array as compact JSON, and
  // null as nothing. A missing name leaves the name empty but keeps the call in its place.
  d.feed("{\"message\":{\"tool_calls\":[{\"function\":{\"name\":\"a\",\"arguments\":\"raw\"}},"
         "{\"function\":{\"arguments\":[1,2]}},{\"function\":{\"name\":\"c\",\"arguments\":null}}]},\"done\":true}\n");
  ASSERT_EQ(d.tool_calls().size(), 3u);
  EXPECT_EQ(d.tool_calls()[0], (DigestToolCall{"a", "raw"}));
  EXPECT_EQ(d.tool_calls()[1], (DigestToolCall{"", "[1,2]"}));
  EXPECT_EQ(d.tool_calls()[2], (DigestToolCall{"c", ""}));
  EXPECT_EQ(d.stop_reason(), "stop");
  // `response` stands in when message.content is not a text.
  StreamDigest g(10000);
  // Two lines in one chunk, both digested by a single feed. In the second, content is a number, so
  // "!" is taken from response.
  g.feed("{\"response\":\"gen\",\"done\":false}\n{\"message\":{\"content\":5},\"response\":\"!\"}\n");
  EXPECT_EQ(g.text(), "gen!");
}

}  // namespace
}  // namespace zelm::pipeline
