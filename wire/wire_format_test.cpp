/*
 * Tests dialect selection, the static connector texts, the default options, error wording and both
 * dialects' translations. The chat tests run the same input through the dialect object and through
 * the direct translation functions and compare the results, so they pin the wiring rather than the
 * translation rules. The passthrough tests check that content comes out as it went in.
 */
#include "wire/wire_format.h"

#include <gtest/gtest.h>

#include "wire/request.h"
#include "wire/response.h"
#include "wire/stream.h"
#include "wire/testing/parse_or_die.h"

namespace zelm::wire {
namespace {

using testing::parse_or_die;

TEST(WireFormatTest, SelectionIsExact) {
  EXPECT_EQ(wire_format_for("openai-chat"), &openai_chat());
  EXPECT_EQ(wire_format_for("anthropic"), &anthropic_passthrough());
  // Near misses in case, separator, trailing space and length show that ids are neither normalised
  // nor matched by prefix.
  for (std::string_view other : {"OpenAI-Chat", "openai_chat", "openai-chat ", "Anthropic", "", "openai"}) {
    EXPECT_EQ(wire_format_for(other), nullptr) << other;
  }
}

TEST(WireFormatTest, NamesAndDefaults) {
  const WireFormat& chat = openai_chat();
  EXPECT_EQ(chat.debug_text(), "OpenAiChat");
  EXPECT_EQ(chat.id(), "openai-chat");
  auto chat_defaults = chat.connector_defaults();
  ASSERT_TRUE(chat_defaults.has_value());
  EXPECT_EQ(chat_defaults->wire, "openai-chat");
  EXPECT_EQ(chat_defaults->models_path, "/v1/models");
  EXPECT_EQ(chat_defaults->invoke_path, "/v1/chat/completions");
  EXPECT_TRUE(chat_defaults->headers.empty());

  const WireFormat& passthrough = anthropic_passthrough();
  EXPECT_EQ(passthrough.debug_text(), "AnthropicPassthrough");
  EXPECT_EQ(passthrough.id(), "anthropic");
  auto defaults = passthrough.connector_defaults();
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->wire, "anthropic");
  EXPECT_EQ(defaults->models_path, "/v1/models");
  EXPECT_EQ(defaults->invoke_path, "/v1/messages");
  // Asserting the size stops the test before the indexing below could read past an empty span.
  ASSERT_EQ(defaults->headers.size(), 1u);
  EXPECT_EQ(defaults->headers[0].first, "anthropic-version");
  EXPECT_EQ(defaults->headers[0].second, "2023-06-01");
}

TEST(WireFormatTest, DefaultOptions) {
  TranslateOptions options = TranslateOptions::defaults();
  EXPECT_EQ(options.model, "unknown");
  EXPECT_EQ(options.max_completion_tokens_prefixes, (std::vector<std::string>{"gpt-5", "o1", "o3", "o4"}));
  EXPECT_FALSE(options.pin_model);
}

TEST(WireFormatTest, PassthroughCopiesRequestsWhateverTheirShape) {
  // An array, an object, null and a bare string show that passthrough requests are not required to
  // be objects. Keys out of alphabetical order are included too.
  for (std::string_view text : {R"([1,"two",{"b":null,"a":3.5}])", R"({"model":"x","messages":[]})", "null", "\"s\""}) {
    json::Value body = parse_or_die(text);
    auto out = anthropic_passthrough().translate_request(body, "ignored");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(json::to_string(*out), json::to_string(body)) << text;
  }
}

TEST(WireFormatTest, PassthroughReadsResponses) {
  auto out = anthropic_passthrough().translate_response(R"({"type":"message","content":[]})", "m");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(json::to_string(*out), R"({"type":"message","content":[]})");

  // An empty body is a read error, not an empty value. The full text is compared below, so a
  // change in the JSON reader's wording or position count will fail here.
  auto empty = anthropic_passthrough().translate_response("", "m");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), WireErrorKind::InvalidJson);
  EXPECT_TRUE(empty.error().message().starts_with("invalid JSON: ")) << empty.error().message();
  EXPECT_EQ(empty.error().message(), "invalid JSON: EOF while parsing a value at line 1 column 0");
}

TEST(WireFormatTest, IdentityStreamPassesBytesUnchanged) {
  auto translator = anthropic_passthrough().stream_translator("m");
  // The bytes E2 82 are the first two of a three-byte character whose last byte, AC, opens the
  // next chunk. A translator that waited for whole lines or characters would return less than it
  // was fed.
  const std::string bytes = "event: message_start\r\ndata: {\"a\":\xE2\x82";  // cuts a line and a UTF-8 sequence
  EXPECT_EQ(translator->feed(bytes), bytes);
  // The explicit length 5 keeps the zero byte and the x after it; without it the literal would end
  // after three bytes.
  EXPECT_EQ(translator->feed(std::string("\xAC\n\n\0x", 5)), std::string("\xAC\n\n\0x", 5));
  EXPECT_EQ(translator->feed(""), "");
  EXPECT_EQ(translator->finish(), "");
}

TEST(WireFormatTest, ChatSlotsMatchTheDirectTranslations) {
  const std::string request = R"({"system":"s","messages":[{"role":"user","content":"q"}],"max_tokens":5})";
  // The name o1-mini begins with the default prefix o1, so this also shows that the slot passes
  // its model on to the options the translation tests against.
  auto via_slot = openai_chat().translate_request(parse_or_die(request), "o1-mini");
  ASSERT_TRUE(via_slot.has_value());
  auto direct = request::messages_to_chat(request, TranslateOptions::for_model("o1-mini"));
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(json::to_string(*via_slot), *direct) << "the slot's value keeps the sorted order";

  // The array is valid JSON, so the refusal is about shape and must pass through the slot with its
  // text unchanged.
  auto refused = openai_chat().translate_request(parse_or_die("[1]"), "m");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "schema mismatch: request must be a JSON object");

  // The response names no model, so the slot's own model has to appear in the result.
  const std::string response = R"({"choices":[{"message":{"content":"a"}}]})";
  auto response_slot = openai_chat().translate_response(response, "slot-model");
  ASSERT_TRUE(response_slot.has_value());
  EXPECT_EQ(json::to_string(*response_slot), *response::chat_to_messages(response, TranslateOptions::for_model("slot-model")));
  EXPECT_EQ((*response_slot)["model"].as_string(), "slot-model");

  auto broken = openai_chat().translate_response("nope", "m");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), WireErrorKind::InvalidJson);
}

TEST(WireFormatTest, ChatStreamSlotIsTheChatTranslator) {
  const std::string upstream = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\ndata: [DONE]\n\n";
  auto slot = openai_chat().stream_translator("slot-model");
  // Output from feed and finish is joined before comparing, so the test does not depend on which
  // of the two calls emits a given event.
  std::string via_slot = slot->feed(upstream);
  via_slot += slot->finish();

  ChatStreamTranslator direct = stream::new_translator(TranslateOptions::for_model("slot-model"));
  // This overload returns the output, and finish then appends to the same string, giving the order
  // the adapter produces.
  std::string expected = stream::feed_chunk(direct, upstream);
  stream::finish(direct, expected);
  EXPECT_EQ(via_slot, expected);
  // The upstream chunk carries no model, so finding slot-model proves that the name given to the
  // slot reached the translator.
  EXPECT_NE(via_slot.find("\"model\":\"slot-model\""), std::string::npos);
  EXPECT_EQ(slot->finish(), "") << "finishing twice adds nothing";
}

TEST(WireFormatTest, ErrorTexts) {
  EXPECT_EQ(WireError::invalid_json("x at line 1 column 2").message(), "invalid JSON: x at line 1 column 2");
  // The prefix belongs to message() alone; detail() gives back the bare text, as the next line
  // checks.
  EXPECT_EQ(WireError::schema_mismatch("y").message(), "schema mismatch: y");
  EXPECT_EQ(WireError::schema_mismatch("y").detail(), "y");
}

}  // namespace
}  // namespace zelm::wire
