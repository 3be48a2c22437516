// Benchmarks of the wire-format translations.
//
//   BM_ChatStream/<piece>        a realistic token stream (one short text
//                                delta per upstream event, then a tool call
//                                streamed in small argument pieces), fed in
//                                reads of <piece> bytes (0: one event per
//                                read). Reports MB/s of upstream bytes and
//                                the cost per upstream event.
//   BM_ChatStreamLongEvent       one 1 MiB event arriving in 512-byte reads:
//                                linear only if the search for the event end
//                                resumes where it stopped.
//   BM_RequestToChat             a 100 KB conversation with tools.
//   BM_ResponseToMessages        a whole answer with text and a tool call.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "wire/request.h"
#include "wire/response.h"
#include "wire/stream.h"

namespace {

using zelm::wire::TranslateOptions;

// The text stops right after "delta":, so it is an open fragment and not valid JSON by itself.
// chunk_event supplies the delta object and then closes the choice, the choices array and the
// chunk.
constexpr std::string_view kChunkHead =
    R"({"id":"chatcmpl-9x3kQe7TzW4u2","object":"chat.completion.chunk","created":1765800000,)"
    R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0ba0d124f1","choices":[{"index":0,"delta":)";

// Both arguments are pasted in as raw JSON without escaping. The caller therefore passes a whole
// object as the delta, and a finish reason with its own quotes; the default null is the bare JSON
// literal. The closing blank line is what ends a server-sent event.
std::string chunk_event(std::string_view delta_json, std::string_view finish = "null") {
  std::string out = "data: ";
  out.append(kChunkHead).append(delta_json).append(R"(,"logprobs":null,"finish_reason":)");
  out.append(finish).append("}]}\n\n");
  return out;
}

// Holds one stream in two forms. The bytes must stay the exact concatenation of the events,
// because BM_ChatStream reports throughput from the bytes even when it feeds event by event.
struct TokenStream {
  std::vector<std::string> events;  // one upstream event each
  std::string bytes;                // all of them
};

// Built on the first call and shared by every later run, so the cost of building it stays outside
// the timed loops. It holds 2205 events: the role, 2000 words, the opening of the tool call, 200
// argument pieces, the finish reason, the usage and the end marker.
const TokenStream& token_stream() {
  static const TokenStream stream = [] {
    TokenStream s;
    // These go unescaped into a JSON string, so the newline is written as a backslash and an n. A
    // real newline here would break both the JSON and the event's single data line.
    const std::vector<std::string_view> words = {" The", " quick", " brown", " fox", " jumps", " over",
                                                 " the", " lazy", " dog", ".", "\\n", " It", "'s"};
    s.events.push_back(chunk_event(R"({"role":"assistant","content":"","refusal":null})"));
    for (int i = 0; i < 2000; ++i) {
      s.events.push_back(chunk_event(std::string(R"({"content":")") + std::string(words[i % words.size()]) + "\"}"));
    }
    s.events.push_back(chunk_event(
        R"({"tool_calls":[{"index":0,"id":"call_Jx8d3","type":"function","function":{"name":"search","arguments":""}}]})"));
    // Later pieces carry neither id nor name; index 0 alone ties them to the call opened above.
    // Each one adds the five characters {"q": to the arguments.
    for (int i = 0; i < 200; ++i) {
      s.events.push_back(chunk_event(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":"}}]})"));
    }
    s.events.push_back(chunk_event("{}", R"("tool_calls")"));
    // Written out by hand because its choices array is empty, while chunk_event always produces
    // one choice.
    s.events.push_back(
        R"(data: {"id":"chatcmpl-9x3kQe7TzW4u2","choices":[],"usage":{"prompt_tokens":812,"completion_tokens":2201,"total_tokens":3013}})"
        "\n\n");
    s.events.push_back("data: [DONE]\n\n");
    for (const auto& e : s.events) s.bytes += e;
    return s;
  }();
  return stream;
}

void BM_ChatStream(benchmark::State& state) {
  const TokenStream& stream = token_stream();
  const auto piece = static_cast<std::size_t>(state.range(0));
  std::string out;
  for (auto _ : state) {
    // A translator carries state from one read to the next, so each iteration needs a new one. Its
    // construction is part of the measured time.
    zelm::wire::ChatStreamTranslator t = zelm::wire::stream::new_translator(TranslateOptions::defaults());
    // Clearing normally keeps the string's capacity, so after the first iteration the growth of
    // the output hardly shows in the timing.
    out.clear();
    if (piece == 0) {
      for (const std::string& event : stream.events) zelm::wire::stream::feed_chunk(t, event, out);
    } else {
      // Cuts fall anywhere, also inside an event. A piece of 0 must not reach this loop, since i
      // would never advance.
      std::string_view bytes = stream.bytes;
      for (std::size_t i = 0; i < bytes.size(); i += piece) {
        zelm::wire::stream::feed_chunk(t, bytes.substr(i, piece), out);
      }
    }
    zelm::wire::stream::finish(t, out);
    benchmark::DoNotOptimize(out.data());
  }
  const auto events = static_cast<double>(stream.events.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.bytes.size()));
  // The rate flag multiplies the value by the iterations and divides by the time, and the invert
  // flag takes the reciprocal, which leaves nanoseconds per event. If one iteration over 2205
  // events takes 2.205 ms, the rate is 2205e-9 / 2.205e-3 = 0.001, reported as 1000.
  state.counters["ns_per_event"] = benchmark::Counter(
      events * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["out_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_ChatStream)->Arg(0)->Arg(1460)->Arg(16384);

void BM_ChatStreamLongEvent(benchmark::State& state) {
  // With its 46 bytes of framing the event is 1048622 bytes long, so it takes 2049 reads and the
  // blank line arrives only in the last, 46-byte one. A search that began again at the front on
  // each read would scan about a gigabyte in total.
  std::string text(1 << 20, 'a');
  std::string event = R"(data: {"choices":[{"delta":{"content":")" + text + "\"}}]}\n\n";
  std::string out;
  for (auto _ : state) {
    zelm::wire::ChatStreamTranslator t = zelm::wire::stream::new_translator(TranslateOptions::defaults());
    out.clear();
    std::string_view bytes = event;
    for (std::size_t i = 0; i < bytes.size(); i += 512) zelm::wire::stream::feed_chunk(t, bytes.substr(i, 512), out);
    zelm::wire::stream::finish(t, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * event.size()));
}
BENCHMARK(BM_ChatStreamLongEvent);

// A conversation of about 100 KB: a system prompt, tools, and alternating
// user text, assistant text with tool calls, and tool results.
std::string conversation() {
  using zelm::json::Value;
  Value body = Value::object();
  body["model"] = Value("gpt-4o");
  body["max_tokens"] = Value(4096);
  body["temperature"] = Value(0.7);
  body["stream"] = Value(true);
  body["system"] = Value(std::string(2000, 's'));
  for (int i = 0; i < 8; ++i) {
    Value tool = Value::object();
    tool["name"] = Value("tool_" + std::to_string(i));
    tool["description"] = Value("Looks something up in source " + std::to_string(i) + ".");
    // Relies on indexing to create missing members, and on push_back to turn a new member into an
    // array.
    tool["input_schema"]["type"] = Value("object");
    tool["input_schema"]["properties"]["query"]["type"] = Value("string");
    tool["input_schema"]["required"].push_back(Value("query"));
    body["tools"].push_back(std::move(tool));
  }
  const std::string sentence = "Tell me more about the report, and quote the relevant section in full. ";
  // The reference is used throughout the loop, so the other members of body are set before it is
  // taken and none is added afterwards.
  Value& messages = body["messages"];
  // The whole body is serialized before every turn to measure it, which is slow but happens
  // outside the timed loop. A turn adds three messages with three copies of a 568-byte text, so
  // the result passes 102400 bytes by at most one turn.
  for (int turn = 0; zelm::json::to_string(body).size() < 100 * 1024; ++turn) {
    Value user = Value::object();
    user["role"] = Value("user");
    std::string text;
    for (int k = 0; k < 8; ++k) text += sentence;
    user["content"] = Value(text);
    messages.push_back(std::move(user));

    Value assistant = Value::object();
    assistant["role"] = Value("assistant");
    Value text_block = Value::object();
    text_block["type"] = Value("text");
    text_block["text"] = Value(text);
    assistant["content"].push_back(std::move(text_block));
    Value call = Value::object();
    call["type"] = Value("tool_use");
    call["id"] = Value("toolu_" + std::to_string(turn));
    call["name"] = Value("tool_1");
    call["input"]["query"] = Value("section " + std::to_string(turn));
    assistant["content"].push_back(std::move(call));
    messages.push_back(std::move(assistant));

    Value result = Value::object();
    result["type"] = Value("tool_result");
    // Must equal the id of the tool_use block above, which pairs the result with its call; the
    // turn number keeps the ids distinct.
    result["tool_use_id"] = Value("toolu_" + std::to_string(turn));
    result["content"] = Value(text);
    Value tool_turn = Value::object();
    tool_turn["role"] = Value("user");
    tool_turn["content"].push_back(std::move(result));
    messages.push_back(std::move(tool_turn));
  }
  return zelm::json::to_string(body);
}

void BM_RequestToChat(benchmark::State& state) {
  const std::string body = conversation();
  const TranslateOptions options = TranslateOptions::defaults();
  for (auto _ : state) {
    auto out = zelm::wire::request::messages_to_chat(body, options);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  // Reports the real size, since the conversation ends somewhat above its target.
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_RequestToChat);

void BM_ResponseToMessages(benchmark::State& state) {
  // The arguments are a JSON object carried as text inside a JSON string, so their quotes are
  // escaped and have to be decoded before the inner object can be read.
  const std::string body =
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1765800000,"model":"gpt-4o","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":")" + std::string(4000, 'x') +
      R"(","tool_calls":[{"id":"call_1","type":"function","function":{"name":"search","arguments":"{\"q\":\"weather in Paris\",\"limit\":5}"}}]},)"
      R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":812,"completion_tokens":220,"total_tokens":1032}})";
  const TranslateOptions options = TranslateOptions::defaults();
  for (auto _ : state) {
    auto out = zelm::wire::response::chat_to_messages(body, options);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ResponseToMessages);

}  // namespace

BENCHMARK_MAIN();
