// Round trips between the translations: a messages-dialect assistant turn
// sent to a chat backend (request direction) and the same turn coming back
// from it (response direction) must give the original content blocks; and a
// chat answer streamed in small deltas must add up to the same content as
// the whole-response translation of that answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "wire/request.h"
#include "wire/response.h"
#include "wire/stream.h"
#include "wire/testing/parse_or_die.h"
#include "wire/testing/event_sequence.h"

namespace zelm::wire {
namespace {

using testing::parse_or_die;

// Assistant contents whose translation to the chat dialect and back is
// lossless: at most one text block, before the tool calls, with object
// inputs.
const std::vector<std::string> kAssistantContents = {
    R"([{"type":"text","text":"Plain answer."}])",
    R"([{"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Paris","days":3}}])",
    R"([{"type":"text","text":"Checking both."},{"type":"tool_use","id":"t1","name":"a","input":{}},{"type":"tool_use","id":"t2","name":"b","input":{"nested":{"list":[1,2.5,-3,null,true],"s":"\u00e9\"\\"}}}])",
};

// The chat response a backend would give for the chat assistant message.
std::string chat_response_for(const json::Value& chat_message, std::string_view finish_reason) {
  // Sets the keys the test needs and leaves out usage, so the translated counts are 0. The fixed
  // id and model are not compared.
  json::Value choice = json::Value::object();
  choice["message"] = chat_message;
  choice["finish_reason"] = json::Value(finish_reason);
  json::Value body = json::Value::object();
  body["id"] = json::Value("rt");
  body["model"] = json::Value("m");
  body["choices"].push_back(std::move(choice));
  return json::to_string(body);
}

TEST(RoundTripTest, AssistantTurnThroughTheChatDialectAndBack) {
  for (const std::string& content : kAssistantContents) {
    std::string request =
        R"({"model":"m","messages":[{"role":"assistant","content":)" + content + "}]}";
    auto chat_request = request::messages_to_chat(request, TranslateOptions::defaults());
    ASSERT_TRUE(chat_request.has_value());
    // The request holds a single message, so the first one is taken as the assistant turn. It is
    // kept by value because the parsed document is a temporary that ends with this statement.
    json::Value chat_message = parse_or_die(*chat_request)["messages"].at(0);

    json::Value original = parse_or_die(content);
    // The finish reason has to suit the message, as it would from a backend: the first content has
    // no tool call and takes "stop", the other two take "tool_calls".
    bool has_tools = chat_message.find("tool_calls") != nullptr;
    auto back = response::chat_to_messages(chat_response_for(chat_message, has_tools ? "tool_calls" : "stop"),
                                           TranslateOptions::defaults());
    ASSERT_TRUE(back.has_value());
    json::Value translated = parse_or_die(*back);
    // Compared as parsed values, not as text: the originals put "type" first, while the
    // translation writes sorted keys.
    EXPECT_EQ(translated["content"], original) << content;
    EXPECT_EQ(translated["stop_reason"].as_string(), has_tools ? "tool_use" : "end_turn");
  }
}

// Streams `response` (a chat-completions answer) as chunks of at most
// `piece` bytes of text or arguments each, then usage and "[DONE]".
std::string stream_of(const json::Value& response, std::size_t piece) {
  std::string out;
  // Wraps one delta in a chunk of its own. Id and model are repeated in each such chunk, and
  // `finish` is null except in the last call.
  auto emit = [&](json::Value delta, const json::Value& finish) {
    json::Value choice = json::Value::object();
    choice["delta"] = std::move(delta);
    choice["finish_reason"] = finish;
    json::Value chunk = json::Value::object();
    chunk["id"] = response["id"];
    chunk["model"] = response["model"];
    chunk["choices"].push_back(std::move(choice));
    out += "data: " + json::to_string(chunk) + "\n\n";
  };
  const json::Value& message = response["choices"].at(0)["message"];
  if (const std::string* text = message["content"].if_string()) {
    for (std::size_t i = 0; i < text->size();) {
      // A cut must not fall inside a UTF-8 character, so the loop below lengthens the piece while
      // the next byte has the form 10xxxxxx. With `piece` 1 the two bytes of "ç" therefore travel
      // in one delta.
      std::size_t n = std::min(piece, text->size() - i);
      while (i + n < text->size() && (static_cast<unsigned char>((*text)[i + n]) & 0xC0) == 0x80) ++n;
      json::Value delta = json::Value::object();
      delta["content"] = json::Value(text->substr(i, n));
      emit(std::move(delta), json::Value());
      i += n;
    }
  }
  if (const json::Array* calls = message["tool_calls"].if_array()) {
    for (std::size_t k = 0; k < calls->size(); ++k) {
      const json::Value& call = calls->at(k);
      const std::string& arguments = call["function"]["arguments"].as_string();
      // The test for i == 0 gives one pass even for empty arguments, so that id and name are still
      // sent. With "{}" and `piece` 1 there are two passes. The cuts are at plain byte offsets,
      // which suits the ASCII arguments used below.
      for (std::size_t i = 0; i == 0 || i < arguments.size(); i += piece) {
        json::Value element = json::Value::object();
        // Later pieces carry neither id nor name, so this index is what ties them to their call.
        element["index"] = json::Value(k);
        if (i == 0) {
          element["id"] = call["id"];
          element["function"]["name"] = call["function"]["name"];
        }
        element["function"]["arguments"] = json::Value(arguments.substr(i, piece));
        json::Value delta = json::Value::object();
        delta["tool_calls"].push_back(std::move(element));
        emit(std::move(delta), json::Value());
      }
    }
  }
  // The finish reason comes after all the content, in a chunk with an empty delta.
  emit(json::Value::object(), response["choices"].at(0)["finish_reason"]);
  // Usage travels with an empty "choices" list, so the translator has to read it before it gives
  // up on a chunk without a choice.
  out += "data: {\"choices\":[],\"usage\":" + json::to_string(response["usage"]) + "}\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

// The whole message a client assembles from translated events.
json::Value assemble(std::string_view events_text) {
  std::vector<testing::Event> events;
  std::string why;
  // A gtest ASSERT cannot be used in a function that returns a value, so a bad split is recorded
  // and assembly goes on.
  EXPECT_TRUE(testing::split_events(events_text, events, why)) << why;
  json::Value message;
  json::Array content;
  // Argument pieces of the block being read. A single piece is seldom valid JSON, so they are
  // joined first and parsed when the block stops.
  std::string partial_json;
  for (const auto& e : events) {
    json::Value data = parse_or_die(e.data);
    if (e.name == "message_start") {
      message = data["message"];
    } else if (e.name == "content_block_start") {
      // Blocks do not overlap, so the last element is the one that the following deltas and the
      // stop belong to.
      content.push_back(data["content_block"]);
      partial_json.clear();
    } else if (e.name == "content_block_delta") {
      const json::Value& delta = data["delta"];
      if (delta["type"].as_string() == "text_delta") {
        // The start event carries an empty "text", which the deltas extend in place.
        content.back()["text"].as_string() += delta["text"].as_string();
      } else {
        partial_json += delta["partial_json"].as_string();
      }
    } else if (e.name == "content_block_stop") {
      if (content.back()["type"].as_string() == "tool_use") {
        // Replaces the empty input of the start event. A call that had no argument pieces keeps an
        // empty object, because an empty text would not parse.
        content.back()["input"] = partial_json.empty() ? json::Value::object() : parse_or_die(partial_json);
      }
    } else if (e.name == "message_delta") {
      // The start event has a null stop reason and 0 output tokens; the final values arrive here.
      message["stop_reason"] = data["delta"]["stop_reason"];
      message["usage"]["output_tokens"] = data["usage"]["output_tokens"];
    }
  }
  message["content"] = json::Value(std::move(content));
  return message;
}

TEST(RoundTripTest, StreamedAnswerAddsUpToTheWholeResponse) {
  // The three answers cover multi-byte text, text followed by two calls, and a call cut off by
  // "length", which must give max_tokens in both translations.
  const std::vector<std::string> responses = {
      R"({"id":"a","model":"m","choices":[{"message":{"content":"Bonjour, ça va? Très bien."},"finish_reason":"stop"}],"usage":{"prompt_tokens":4,"completion_tokens":9}})",
      R"({"id":"b","model":"m","choices":[{"message":{"content":"Two calls:","tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{\"q\":\"x y z\",\"n\":[1,2,3]}"}},{"id":"c2","function":{"name":"g","arguments":"{}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
      R"({"id":"c","model":"m","choices":[{"message":{"content":null,"tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{\"long\":\"aaaaaaaaaaaaaaaaaaaa\"}"}}]},"finish_reason":"length"}],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
  };
  for (const std::string& text : responses) {
    auto whole = response::chat_to_messages(text, TranslateOptions::defaults());
    ASSERT_TRUE(whole.has_value());
    json::Value expected = parse_or_die(*whole);
    // Size 1 breaks the content at each possible place, 3 gives uneven last pieces, and 64 is
    // longer than any text or arguments here, so each goes out whole.
    for (std::size_t piece : {1, 3, 64}) {
      ChatStreamTranslator t = stream::new_translator(TranslateOptions::defaults());
      // The stream is fed in one go: `piece` varies the size of the deltas, not the way the bytes
      // arrive.
      std::string events = stream::feed_chunk(t, stream_of(parse_or_die(text), piece));
      // "[DONE]" has already closed the message, so this call must add nothing; a second
      // message_stop would show up in the check below.
      stream::finish(t, events);
      EXPECT_EQ(testing::check_event_stream(events), "") << text;
      json::Value streamed = assemble(events);
      EXPECT_EQ(streamed["content"], expected["content"]) << text << " piece " << piece;
      EXPECT_EQ(streamed["id"], expected["id"]);
      EXPECT_EQ(streamed["model"], expected["model"]);
      EXPECT_EQ(streamed["stop_reason"], expected["stop_reason"]);
      // Input tokens are left out of the comparison because message_start is written before the
      // usage chunk arrives.
      EXPECT_EQ(streamed["usage"]["output_tokens"], expected["usage"]["output_tokens"]);
    }
  }
}

}  // namespace
}  // namespace zelm::wire
