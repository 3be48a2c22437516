/*
 * Compares the translator's output, byte for byte, with event text that small builders spell out
 * by hand instead of taking it from the writer under test. A shared table pairs upstream bytes
 * with everything that should be sent. Some tests run the whole table: in one piece, cut in two at
 * each position, byte by byte, and re-serialized event by event. The others drive one translator
 * by hand and look at its state between calls. A table run takes a fresh translator, feeds it,
 * then calls finish once, with the output of both gathered in one string.
 */
#include "wire/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/testing/event_sequence.h"

namespace zelm::wire {
namespace {

// One translated event as it goes to the client.
std::string ev(std::string_view name, std::string_view data) {
  // `data` is copied as it stands, so callers must spell the JSON compact and with sorted keys;
  // the comparisons are on bytes, not on parsed values.
  std::string out = "event: ";
  out.append(name).append("\ndata: ").append(data).append("\n\n");
  return out;
}

// One upstream event.
std::string up(std::string_view payload) {
  // The payload becomes a single data line, so it must hold no raw line break. The first "\n" ends
  // that line and the second is the blank line that completes the event; cases with other framing
  // write their bytes out instead.
  std::string out = "data: ";
  out.append(payload).append("\n\n");
  return out;
}

// `id` is the identity as sent, prefix included: upstream "chatcmpl-1" is expected as
// "msg_chatcmpl-1". The table leaves input_tokens at 0 even where the first chunk reports
// prompt_tokens 5.
std::string message_start(std::string_view id, std::string_view model, int input_tokens = 0) {
  return ev("message_start",
            std::string(R"({"message":{"content":[],"id":")") + std::string(id) + R"(","model":")" +
                std::string(model) +
                R"(","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":)" +
                std::to_string(input_tokens) + R"(,"output_tokens":0}},"type":"message_start"})");
}

// A text block starts empty and its text follows in deltas. `index` counts content blocks of both
// kinds, so text after two tool calls starts at 2.
std::string text_start(int index) {
  return ev("content_block_start", R"({"content_block":{"text":"","type":"text"},"index":)" +
                                       std::to_string(index) + R"(,"type":"content_block_start"})");
}

// `input` is an empty object here because the arguments come later as deltas. Id and name go in
// unescaped, and both may be empty.
std::string tool_start(int index, std::string_view id, std::string_view name) {
  return ev("content_block_start", std::string(R"({"content_block":{"id":")") + std::string(id) +
                                       R"(","input":{},"name":")" + std::string(name) +
                                       R"(","type":"tool_use"},"index":)" + std::to_string(index) +
                                       R"(,"type":"content_block_start"})");
}

// `text` is written into the JSON as given, so it must be JSON-escaped.
std::string text_delta(int index, std::string_view text) {
  return ev("content_block_delta", std::string(R"({"delta":{"text":")") + std::string(text) +
                                       R"(","type":"text_delta"},"index":)" + std::to_string(index) +
                                       R"(,"type":"content_block_delta"})");
}

// partial_json is a JSON string that carries a piece of other JSON, so quotes in it are escaped
// once: the piece {"x" is passed as {\"x\". A piece need not be valid JSON by itself.
std::string tool_delta(int index, std::string_view escaped_json) {
  return ev("content_block_delta", std::string(R"({"delta":{"partial_json":")") +
                                       std::string(escaped_json) +
                                       R"(","type":"input_json_delta"},"index":)" +
                                       std::to_string(index) + R"(,"type":"content_block_delta"})");
}

std::string block_stop(int index) {
  return ev("content_block_stop", R"({"index":)" + std::to_string(index) + R"(,"type":"content_block_stop"})");
}

// Joins the two closing events, which the expected streams send back to back. The reason is the
// translated one: stop gives end_turn, length gives max_tokens, tool_calls and function_call give
// tool_use. An unknown reason, or none at all, gives end_turn, so the field is never null here.
std::string message_end(std::string_view stop_reason, int output_tokens) {
  return ev("message_delta", std::string(R"({"delta":{"stop_reason":")") + std::string(stop_reason) +
                                 R"(","stop_sequence":null},"type":"message_delta","usage":{"output_tokens":)" +
                                 std::to_string(output_tokens) + "}}") +
         ev("message_stop", R"({"type":"message_stop"})");
}

std::string concat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

struct StreamCase {
  const char* name;
  // Raw bytes, framing included. Cases without "[DONE]" rely on finish for their closing events.
  std::string upstream;
  std::string expected;  // everything sent, finish included
  // The model message_start names when the first readable chunk gives none. It stands last with a
  // default so that cases can leave it out.
  std::string model = "unknown";
};

// The case that re-opens a call runs like this: call 0 opens block 0, call 1 stops it and opens
// block 1, then ":1}" for call 0 stops block 1 and opens block 2. Block 2 carries id "a" and name
// "f", because the id "ignored" comes after the first one was kept. The empty arguments and the
// bare {"index":1} that follow write nothing and re-open nothing.
const std::vector<StreamCase>& cases() {
  // In the odd tool-call case the string "x", index -1 and index 2.0 all fall back to key 0, so
  // one block with empty id and name opens and receives "1". In the UTF-8 case \xFF and the
  // cut-off \xC3 become one replacement character each, and the quote after \xC3 still ends the
  // string. In the last case the null finish_reason does not undo the tool_use set before it.
  static const std::vector<StreamCase> all = {
      {"text deltas then done",
       concat({up(R"({"id":"chatcmpl-1","model":"gpt-4o","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})"),
               up(R"({"id":"chatcmpl-1","model":"gpt-4o","choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})"),
               up(R"({"id":"chatcmpl-1","model":"gpt-4o","choices":[{"index":0,"delta":{"content":"lo \"w\"\n"},"finish_reason":null}]})"),
               up(R"({"id":"chatcmpl-1","model":"gpt-4o","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
               up(R"({"id":"chatcmpl-1","model":"gpt-4o","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":2,"total_tokens":14}})"),
               up("[DONE]")}),
       concat({message_start("msg_chatcmpl-1", "gpt-4o"), text_start(0), text_delta(0, "Hel"),
               text_delta(0, R"(lo \"w\"\n)"), block_stop(0), message_end("end_turn", 2)})},
      {"text then a tool call",
       concat({up(R"({"choices":[{"delta":{"content":"Checking."}}]})"),
               up(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":""}}]}}]})"),
               up(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]}}]})"),
               up(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"Paris\"}"}}]}}]})"),
               up(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"), up("[DONE]")}),
       concat({message_start("msg_stream", "fallback-model"), text_start(0), text_delta(0, "Checking."),
               block_stop(0), tool_start(1, "call_1", "get_weather"), tool_delta(1, R"({\"city\":)"),
               tool_delta(1, R"(\"Paris\"})"), block_stop(1), message_end("tool_use", 0)}),
       "fallback-model"},
      {"arguments resumed after another block re-open the call",
       concat({up(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{\"x\""}}]}}]})"),
               up(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"g","arguments":"{}"}}]}}]})"),
               up(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"ignored","function":{"arguments":":1}"}}]}}]})"),
               up(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":""}},{"index":1}]}}]})"),
               up(R"({"choices":[{"finish_reason":"weird"}]})")}),
       concat({message_start("msg_stream", "unknown"), tool_start(0, "a", "f"), tool_delta(0, R"({\"x\")"),
               block_stop(0), tool_start(1, "b", "g"), tool_delta(1, "{}"), block_stop(1),
               tool_start(2, "a", "f"), tool_delta(2, ":1}"), block_stop(2), message_end("end_turn", 0)})},
      {"two calls in one chunk, then text, then more text",
       concat({up(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}},{"index":1,"id":"b","function":{"name":"g"}}]}}]})"),
               up(R"({"choices":[{"delta":{"content":"done"}}]})"),
               up(R"({"choices":[{"delta":{"content":"!"},"finish_reason":"length"}]})"), up("[DONE]")}),
       concat({message_start("msg_stream", "unknown"), tool_start(0, "a", "f"), tool_delta(0, "{}"),
               block_stop(0), tool_start(1, "b", "g"), block_stop(1), text_start(2), text_delta(2, "done"),
               text_delta(2, "!"), block_stop(2), message_end("max_tokens", 0)})},
      {"odd tool-call elements use key 0 and empty texts",
       concat({up(R"({"choices":[{"delta":{"tool_calls":["x",{"index":-1,"function":{"arguments":"1"}},{"index":2.0,"function":"f"}]}}]})"),
               up(R"({"choices":[{"delta":{"tool_calls":[]}}]})")}),
       concat({message_start("msg_stream", "unknown"), tool_start(0, "", ""), tool_delta(0, "1"), block_stop(0),
               message_end("end_turn", 0)})},
      {"usage at the end; later choices never read",
       concat({up(R"({"id":"c","usage":{"prompt_tokens":5,"completion_tokens":1}})"),
               up(R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})"),
               up(R"({"choices":[7,{"delta":{"content":"c"}}]})"),
               up(R"({"usage":{"prompt_tokens":-1,"completion_tokens":9.0}})"),
               up(R"({"usage":{"prompt_tokens":30,"completion_tokens":20}})"), up("[DONE]")}),
       concat({message_start("msg_c", "unknown"), text_start(0), text_delta(0, "a"), block_stop(0),
               message_end("end_turn", 20)})},
      {"carriage-return framing",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"b\"},\"finish_reason\":\"stop\"}]}\r\n\r\ndata: [DONE]\r\n\r\n",
       concat({message_start("msg_stream", "unknown"), text_start(0), text_delta(0, "a"), text_delta(0, "b"),
               block_stop(0), message_end("end_turn", 0)})},
      {"done without a space, then ignored input",
       concat({up(R"({"choices":[{"delta":{"content":"a"}}]})"), "data:[DONE]\n\n",
               up(R"({"choices":[{"delta":{"content":"late"}}]})")}),
       concat({message_start("msg_stream", "unknown"), text_start(0), text_delta(0, "a"), block_stop(0),
               message_end("end_turn", 0)})},
      {"done surrounded by spaces",
       concat({"data:   [DONE] \t\n\n"}),
       concat({message_start("msg_stream", "unknown"), message_end("end_turn", 0)})},
      {"only done", up("[DONE]"), concat({message_start("msg_stream", "m"), message_end("end_turn", 0)}), "m"},
      {"nothing at all", "", concat({message_start("msg_stream", "unknown"), message_end("end_turn", 0)})},
      {"first readable chunk is not an object",
       concat({up("[1,2]"), up(R"({"id":"late","model":"late","choices":[{"delta":{"content":"x"}}]})"),
               up("[DONE]")}),
       concat({message_start("msg_stream", "opt"), text_start(0), text_delta(0, "x"), block_stop(0),
               message_end("end_turn", 0)}),
       "opt"},
      {"payloads that do not read are skipped",
       concat({up("{oops"), up(R"({"a":1,"a":2})"), up(R"({"id":"ok","choices":[{"delta":{"content":"x"}}]})"),
               up("[DONE]")}),
       concat({message_start("msg_ok", "unknown"), text_start(0), text_delta(0, "x"), block_stop(0),
               message_end("end_turn", 0)})},
      {"other fields, comments and blank events are ignored",
       concat({": keepalive\n\n", "event: chunk\nid: 7\nretry: 10\ndata: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n",
               "\n\n\n", "event: ping\n\n", "data: [DONE]\n\n"}),
       concat({message_start("msg_stream", "unknown"), text_start(0), text_delta(0, "x"), block_stop(0),
               message_end("end_turn", 0)})},
      {"two data lines form one payload",
       "data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"hi\"}}]}\n\ndata: [DONE]\n\n",
       concat({message_start("msg_stream", "unknown"), text_start(0), text_delta(0, "hi"), block_stop(0),
               message_end("end_turn", 0)})},
      {"a final event without a blank line is still translated",
       concat({up(R"({"choices":[{"delta":{"content":"a"}}]})"),
               "data: {\"choices\":[{\"delta\":{\"content\":\"b\"},\"finish_reason\":\"stop\"}],\"usage\":{\"completion_tokens\":2}}\n"}),
       concat({message_start("msg_stream", "unknown"), text_start(0), text_delta(0, "a"), text_delta(0, "b"),
               block_stop(0), message_end("end_turn", 2)})},
      {"an unterminated done closes as usual", concat({up(R"({"choices":[{"delta":{"content":"a"}}]})"), "data: [DONE]"}),
       concat({message_start("msg_stream", "unknown"), text_start(0), text_delta(0, "a"), block_stop(0),
               message_end("end_turn", 0)})},
      {"an unterminated broken event is skipped", concat({up(R"({"choices":[{"delta":{"content":"a"}}]})"), "data: {\"cho"}),
       concat({message_start("msg_stream", "unknown"), text_start(0), text_delta(0, "a"), block_stop(0),
               message_end("end_turn", 0)})},
      {"invalid UTF-8 is replaced, valid multi-byte text kept",
       "data: {\"choices\":[{\"delta\":{\"content\":\"\xC3\xA9\xF0\x9F\x98\x80 \xFF\xC3\"}}]}\n\ndata: [DONE]\n\n",
       concat({message_start("msg_stream", "unknown"), text_start(0),
               text_delta(0, "\xC3\xA9\xF0\x9F\x98\x80 \xEF\xBF\xBD\xEF\xBF\xBD"), block_stop(0),
               message_end("end_turn", 0)})},
      {"control characters in text are escaped",
       concat({up(R"({"choices":[{"delta":{"content":"\u0001\t\\"}}]})"), up("[DONE]")}),
       concat({message_start("msg_stream", "unknown"), text_start(0), text_delta(0, R"(\u0001\t\\)"), block_stop(0),
               message_end("end_turn", 0)})},
      {"finish reason table",
       concat({up(R"({"choices":[{"finish_reason":"function_call"}]})"), up(R"({"choices":[{"finish_reason":null}]})")}),
       concat({message_start("msg_stream", "unknown"), message_end("tool_use", 0)})},
  };
  return all;
}

std::string translate_whole(const StreamCase& c) {
  TranslateOptions options = TranslateOptions::for_model(c.model);
  ChatStreamTranslator t = stream::new_translator(options);
  std::string out = stream::feed_chunk(t, c.upstream);
  // Called for every case: after "[DONE]" it adds nothing, otherwise it translates what is left
  // and closes the message.
  stream::finish(t, out);
  return out;
}

TEST(StreamTest, SampleStreams) {
  for (const auto& c : cases()) {
    // EXPECT rather than ASSERT, so one failing case does not hide the ones after it.
    EXPECT_EQ(translate_whole(c), c.expected) << c.name;
  }
}

TEST(StreamTest, SampleStreamsAreValidEventSequences) {
  for (const auto& c : cases()) {
    // Checks the table's expected text, not the translator's output, so a case that wrongly
    // expects a malformed sequence fails even when the translator agrees with it.
    EXPECT_EQ(testing::check_event_stream(c.expected), "") << c.name;
  }
}

TEST(StreamTest, SplitAtEveryBytePositionGivesTheSameOutput) {
  for (const auto& c : cases()) {
    // The end is included, so the first and last rounds feed an empty piece. The 14 bytes of
    // "data: [DONE]\n\n" give 15 rounds. The cuts also fall inside "\r\n" pairs, multi-byte
    // characters and the "data:" prefix.
    for (std::size_t cut = 0; cut <= c.upstream.size(); ++cut) {
      ChatStreamTranslator t = stream::new_translator(TranslateOptions::for_model(c.model));
      std::string out = stream::feed_chunk(t, std::string_view(c.upstream).substr(0, cut));
      out += stream::feed_chunk(t, std::string_view(c.upstream).substr(cut));
      stream::finish(t, out);
      // ASSERT stops at the first bad cut, since one defect could otherwise be reported at many
      // positions.
      ASSERT_EQ(out, c.expected) << c.name << " cut at " << cut;
    }
  }
}

TEST(StreamTest, ByteByByteGivesTheSameOutput) {
  for (const auto& c : cases()) {
    ChatStreamTranslator t = stream::new_translator(TranslateOptions::for_model(c.model));
    std::string out;
    // Puts a boundary after each byte, so partial state has to survive many calls and not just
    // one. The view points at the loop variable and is good only during the call.
    for (char byte : c.upstream) stream::feed_chunk(t, std::string_view(&byte, 1), out);
    stream::finish(t, out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// Parses each event that was sent and writes it again with write_event. Equal bytes show that the
// translator's JSON has the same key order, spacing and escapes as the general writer, however it
// was built.
TEST(StreamTest, EventsEqualTheGenericWriter) {
  for (const auto& c : cases()) {
    std::vector<testing::Event> events;
    std::string why;
    ASSERT_TRUE(testing::split_events(translate_whole(c), events, why)) << why;
    for (const auto& e : events) {
      auto value = json::parse(e.data);
      // Must stop the test here, because *value below may not be read when parsing failed.
      ASSERT_TRUE(value.has_value()) << e.data;
      std::string rewritten;
      stream::write_event(rewritten, e.name, *value);
      EXPECT_EQ(rewritten, ev(e.name, e.data)) << c.name;
    }
  }
}

TEST(StreamTest, AChunkEndingMidLineProducesNothingUntilCompleted) {
  ChatStreamTranslator t = stream::new_translator(TranslateOptions::defaults());
  const std::string_view head = R"(data: {"id":"x","choices":[{"delta":{"con)";
  EXPECT_EQ(stream::feed_chunk(t, head), "");
  // No blank line has been seen, so the whole head is held, down to the key cut in the middle of
  // "content".
  EXPECT_EQ(t.pending_bytes(), head.size());
  EXPECT_FALSE(t.started());
  // This line break ends the data line but not the event, so nothing is sent yet. The next one
  // makes the blank line and releases three events at once.
  EXPECT_EQ(stream::feed_chunk(t, "tent\":\"a\"}}]}\n"), "");
  EXPECT_EQ(stream::feed_chunk(t, "\n"), concat({message_start("msg_x", "unknown"), text_start(0), text_delta(0, "a")}));
  EXPECT_EQ(t.pending_bytes(), 0u);
  EXPECT_TRUE(t.started());
  ASSERT_TRUE(t.open_block().has_value());
  EXPECT_EQ(t.open_block()->kind, ChatStreamTranslator::BlockKind::Text);
}

TEST(StreamTest, NothingAfterMessageStop) {
  ChatStreamTranslator t = stream::new_translator(TranslateOptions::defaults());
  EXPECT_EQ(stream::feed_chunk(t, up("[DONE]")), concat({message_start("msg_stream", "unknown"), message_end("end_turn", 0)}));
  EXPECT_TRUE(t.finished());
  EXPECT_EQ(stream::feed_chunk(t, up(R"({"choices":[{"delta":{"content":"x"}}]})")), "");
  EXPECT_EQ(stream::feed_chunk(t, "data: [DONE]\n\n"), "");
  // Input after the close is dropped, not stored, so a long tail costs no memory.
  EXPECT_EQ(t.pending_bytes(), 0u);
  std::string out;
  stream::finish(t, out);
  EXPECT_EQ(out, "");
  // A second finish is harmless too, so a caller need not track whether the message was already
  // closed.
  stream::finish(t, out);
  EXPECT_EQ(out, "");
}

TEST(StreamTest, EventsAfterDoneInTheSameChunkAreDiscarded) {
  ChatStreamTranslator t = stream::new_translator(TranslateOptions::defaults());
  // Here the surplus arrives in the same call as "[DONE]", so the rest of the chunk must go too,
  // both the complete event and the unfinished line.
  std::string out = stream::feed_chunk(
      t, up("[DONE]") + up(R"({"choices":[{"delta":{"content":"x"}}]})") + "data: {\"partial");
  EXPECT_EQ(out, concat({message_start("msg_stream", "unknown"), message_end("end_turn", 0)}));
  EXPECT_EQ(t.pending_bytes(), 0u);
}

// An endless event and one giant event each fail the stream at the bound:
// what the translator holds never passes it (plus one chunk), and nothing
// is written after, not even the closing events.
TEST(StreamTest, AnEventOverTheBoundFailsTheStream) {
  const std::string piece(16384, 'x');
  for (bool giant : {false, true}) {
    ChatStreamTranslator t = stream::new_translator(TranslateOptions::defaults());
    EXPECT_EQ(t.max_event_bytes(), std::size_t{1} << 20);
    // The complete event is translated as usual; the trailing "data: " leaves 6 bytes held, the
    // start of an event that the pieces below extend.
    std::string out = stream::feed_chunk(t, up(R"({"choices":[{"delta":{"content":"a"}}]})") + "data: ");
    EXPECT_EQ(out, concat({message_start("msg_stream", "unknown"), text_start(0), text_delta(0, "a")}));
    std::size_t most = 0;
    std::size_t fed = 0;
    // 8 MiB of one event's bytes; the giant one ends with a blank line.
    for (; fed < (std::size_t{8} << 20) && !t.overflowed(); fed += piece.size()) {
      std::string chunk = piece;
      if (giant && fed + piece.size() >= (std::size_t{8} << 20)) chunk += "\n\n";
      EXPECT_EQ(stream::feed_chunk(t, chunk), "");
      // Sampled after each call, so this is the most that was held between calls.
      most = std::max(most, t.pending_bytes());
    }
    EXPECT_TRUE(t.overflowed()) << giant;
    EXPECT_LE(most, (std::size_t{1} << 20) + piece.size()) << giant;
    // The 6 held bytes and 64 pieces of 16384 make 1048582, just over the bound of 1048576. `fed`
    // also counts the piece that caused the overflow; the second extra piece is slack.
    EXPECT_LE(fed, (std::size_t{1} << 20) + 2 * piece.size()) << giant << ": the overflow comes at the bound";
    EXPECT_EQ(t.pending_bytes(), 0u);
    // finished() is true although no message_stop was written, so a caller must ask overflowed()
    // to tell a failed stream from a complete one.
    EXPECT_TRUE(t.finished());
    EXPECT_EQ(stream::feed_chunk(t, up(R"({"choices":[{"delta":{"content":"b"}}]})")), "");
    out.clear();
    stream::finish(t, out);
    EXPECT_EQ(out, "") << "a failed stream is not closed as if it had ended";
  }
  // The bound is the options'; an event of exactly the bound is taken.
  TranslateOptions options = TranslateOptions::defaults();
  const std::string event = up(R"({"choices":[{"delta":{"content":"abc"}}]})");
  // The bound does not count the two line breaks that end the event. The event is 49 bytes long,
  // so a bound of 47 takes it and the 46 used below refuses it.
  options.max_stream_event_bytes = event.size() - 2;
  ChatStreamTranslator exact = stream::new_translator(options);
  EXPECT_NE(stream::feed_chunk(exact, event), "");
  EXPECT_FALSE(exact.overflowed());
  options.max_stream_event_bytes = event.size() - 3;
  ChatStreamTranslator over = stream::new_translator(options);
  // Nothing at all is written, not even message_start, although the event arrived complete in one
  // chunk.
  EXPECT_EQ(stream::feed_chunk(over, event), "");
  EXPECT_TRUE(over.overflowed());
}

TEST(StreamTest, InitialStateAndHelpers) {
  TranslateOptions options = TranslateOptions::for_model("gpt-x");
  // The translator keeps only the model and the event bound, so this flag changes nothing below.
  options.pin_model = true;
  ChatStreamTranslator t = stream::new_translator(std::move(options));
  EXPECT_EQ(t.model(), "gpt-x");
  EXPECT_EQ(t.message_id(), "msg_stream");
  EXPECT_FALSE(t.open_block().has_value());
  EXPECT_EQ(t.next_index(), 0u);
  EXPECT_FALSE(t.stop_reason().has_value());
  EXPECT_EQ(t.input_tokens(), 0u);
  EXPECT_EQ(t.output_tokens(), 0u);
  EXPECT_FALSE(t.started());
  EXPECT_FALSE(t.finished());

  std::string out;
  stream::content_block_stop_event(t, out);
  EXPECT_EQ(out, "") << "no block open, nothing written";
  stream::message_start_event(t, out);
  EXPECT_EQ(out, message_start("msg_stream", "gpt-x"));
  EXPECT_FALSE(t.started()) << "writing the event alone does not mark the message started";

  // The finish reason is only recorded; the block stays open until "[DONE]" or finish, which lets
  // the checks below see it.
  out = stream::feed_chunk(t, up(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"));
  ASSERT_TRUE(t.open_block().has_value());
  EXPECT_EQ(t.stop_reason(), "end_turn");
  // The index is used up when a block opens, not when it stops, so it is already 1 while block 0
  // is open.
  EXPECT_EQ(t.next_index(), 1u);
  out.clear();
  stream::content_block_stop_event(t, out);
  EXPECT_EQ(out, block_stop(0));
  EXPECT_FALSE(t.open_block().has_value());
}

TEST(StreamTest, WriteEventSortsKeys) {
  std::string out;
  auto value = json::parse(R"({"type":"ping","b":{"z":1,"a":[true,null]}})");
  ASSERT_TRUE(value.has_value());
  stream::write_event(out, "ping", *value);
  // Keys are sorted at each depth, while array elements keep their order and null is written out.
  EXPECT_EQ(out, "event: ping\ndata: {\"b\":{\"a\":[true,null],\"z\":1},\"type\":\"ping\"}\n\n");
}

}  // namespace
}  // namespace zelm::wire
