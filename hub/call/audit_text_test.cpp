#include "hub/call/audit_text.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/text/utf8.h"

namespace zelm::pipeline {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CutUtf8, KeepsWholeCharacters) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 0, ""},
      {"a\xE2\x82\xAC", 1, "a"},                 // € straddles 1..4
      {"a\xE2\x82\xAC", 2, "a"},
      {"a\xE2\x82\xAC", 3, "a"},
      {"a\xE2\x82\xAC", 4, "a\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80z", 3, ""},              // a 4-byte character first
  };
  for (const Case& c : cases) EXPECT_EQ(cut_utf8(c.text, c.limit), c.expected) << c.text << " " << c.limit;
}

TEST(TextHead, MovesTheCutBackAndReplacesInvalidBytes) {
  EXPECT_EQ(text_head("abc", 0), "");
  EXPECT_EQ(text_head("abc", 10), "abc");
  EXPECT_EQ(text_head("ab\xC3\xA9", 3), "ab");       // é would be split
  EXPECT_EQ(text_head("ab\xC3\xA9", 4), "ab\xC3\xA9");
  EXPECT_EQ(text_head("a\xFF" "bc", 3), "a\xEF\xBF\xBD" "b");
  // A stray continuation byte at the cut is not a character to keep whole.
  EXPECT_EQ(text_head("ab\x80\x80x", 3), "ab\xEF\xBF\xBD");
}

TEST(TruncateUtf8, MarksCutTexts) {
  EXPECT_EQ(truncate_utf8("0123456789", 10, 4), "0123...(truncated)");
  EXPECT_EQ(truncate_utf8("0123456789", 10, 20), "0123456789");
  // A raw stream head shorter than the stream is marked even when whole.
  EXPECT_EQ(truncate_utf8("abc", 50, 10), "abc...(truncated)");
  EXPECT_EQ(truncate_utf8("a\xE2\x82\xAC", 4, 2), "a...(truncated)");
  // Invalid bytes turn into U+FFFD before the cut.
  // Two invalid bytes become six bytes of text: a cut at 4 keeps one
  // replacement character, three text bytes for two input bytes, and is
  // still marked as cut.
  EXPECT_EQ(truncate_utf8("\xFF\xFF", 2, 4), "\xEF\xBF\xBD...(truncated)");
  EXPECT_EQ(truncate_utf8("\xFF\xFF", 2, 6), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(OmittedNote, Forms) {
  EXPECT_EQ(omitted_note(48, true), "...(48 earlier turns + system omitted)");
  EXPECT_EQ(omitted_note(3, false), "...(3 earlier turns omitted)");
  EXPECT_EQ(omitted_note(0, true), "...(system omitted)");
}

TEST(AuditRequestText, BodyWithinTheLimitIsKeptWhole) {
  std::string body = repeat("x", 100);
  EXPECT_EQ(audit_request_text(body, 100), body);
  EXPECT_EQ(audit_request_text("a\xFF", 10), "a\xEF\xBF\xBD");
  // One byte over: summarised (here: not JSON, so the head form).
  EXPECT_EQ(audit_request_text(body, 99), "[large request 100 bytes] " + body + "...(truncated)");
}

TEST(AuditRequestText, LargeUnparsableJsonIsLoggedByItsHead) {
  // 600 KiB: the first 512 KiB are not one complete JSON value.
  std::string open = "{\"messages\":[{\"role\":\"user\",\"content\":\"";
  std::string body = open + std::string(614400 - open.size() - 4, 'a') + "\"}]}";
  ASSERT_EQ(body.size(), 614400u);
  EXPECT_EQ(audit_request_text(body, 10000),
            "[large request 614400 bytes] " + body.substr(0, 1024) + "...(truncated)");
}

TEST(AuditRequestText, MessageSummaryKeepsSystemLatestUserAndRecentTurns) {
  json::Value doc = json::Value::object();
  doc["system"] = "be brief";
  json::Value messages = json::Value::array();
  for (int i = 0; i < 49; ++i) {
    json::Value m = json::Value::object();
    m["role"] = i % 2 == 0 ? "user" : "assistant";
    m["content"] = "turn " + std::to_string(i);
    messages.push_back(std::move(m));
  }
  json::Value last = json::Value::object();
  last["role"] = "user";
  last["content"] = std::string(5000, 'q');
  messages.push_back(std::move(last));
  doc["messages"] = std::move(messages);
  std::string body = json::to_string(doc);

  std::string out = audit_request_text(body, 1000);
  std::string prefix = "[large request " + std::to_string(body.size()) + " bytes; prompt only] ";
  ASSERT_EQ(out.substr(0, prefix.size()), prefix);
  std::string summary = out.substr(prefix.size());
  // The latest user turn takes all the room there is: the system prompt and
  // every older turn are left out and named by the note.
  std::string note = "...(49 earlier turns + system omitted)";
  std::size_t room = 1023 - omitted_note(50, true).size();
  EXPECT_EQ(summary, note + "\nuser: " + std::string(room - 6, 'q'));
  EXPECT_LE(summary.size(), 1024u);
}

TEST(AuditRequestText, MessageSummaryOrdersTakenTurnsByPosition) {
  json::Value doc = json::Value::object();
  doc["system"] = "sys";
  json::Value messages = json::Value::array();
  auto add = [&](std::string role, json::Value content) {
    json::Value m = json::Value::object();
    m["role"] = std::move(role);
    m["content"] = std::move(content);
    messages.push_back(std::move(m));
  };
  add("user", std::string(600, 'a'));         // 0: too big once others took room
  add("assistant", "short answer");            // 1
  add("user", "");                            // 2: empty content, skipped
  json::Value parts = json::Value::array();
  json::Value p1 = json::Value::object();
  p1["type"] = "text";
  p1["text"] = "part one";
  json::Value p2 = json::Value::object();
  p2["text"] = "part two";
  parts.push_back(p1);
  parts.push_back(7);
  parts.push_back(p2);
  add("user", parts);                          // 3: the latest user turn
  messages.push_back("not an object");        // 4
  doc["messages"] = std::move(messages);
  doc["pad"] = std::string(2000, ' ');
  std::string body = json::to_string(doc);

  std::string summary = audit_request_text(body, 100);
  std::string prefix = "[large request " + std::to_string(body.size()) + " bytes; prompt only] ";
  ASSERT_EQ(summary.substr(0, prefix.size()), prefix);
  EXPECT_EQ(summary.substr(prefix.size()),
            "system: sys\nuser: " + std::string(600, 'a') + "\nassistant: short answer\nuser: part one part two");
}

TEST(AuditRequestText, PromptAndInputSummaries) {
  std::string pad(3000, ' ');
  std::string with_prompt = "{\"system\":\"s\",\"prompt\":\"tell me\"" + pad + "}";
  EXPECT_EQ(audit_request_text(with_prompt, 100),
            "[large request " + std::to_string(with_prompt.size()) + " bytes; prompt only] system: s\nprompt: tell me");
  std::string with_input = "{\"input\":\"hi there\"" + pad + "}";
  EXPECT_EQ(audit_request_text(with_input, 100),
            "[large request " + std::to_string(with_input.size()) + " bytes; prompt only] prompt: hi there");
  // `prompt` present but not a text: `input` is not consulted.
  std::string odd = "{\"prompt\":5,\"input\":\"x\"" + pad + "}";
  EXPECT_EQ(audit_request_text(odd, 100),
            "[large request " + std::to_string(odd.size()) + " bytes] " + odd.substr(0, 1024) + "...(truncated)");
  // A long prompt is cut to the summary's 1024 bytes and marked.
  std::string long_prompt = "{\"prompt\":\"" + std::string(3000, 'p') + "\"}";
  EXPECT_EQ(audit_request_text(long_prompt, 100),
            "[large request " + std::to_string(long_prompt.size()) + " bytes; prompt only] prompt: " +
                std::string(1016, 'p'));
}

TEST(AuditRequestText, BinaryAndTextHeads) {
  std::string binary(5000, '\0');
  binary[10] = static_cast<char>(0xFF);
  EXPECT_EQ(audit_request_text(binary, 100), "[binary request body, 5000 bytes, not logged]");
  // The 64th byte falls inside a 2-byte character: still text.
  std::string text = std::string(63, 'a') + "\xC3\xA9" + std::string(4000, 'b');
  std::string out = audit_request_text(text, 100);
  EXPECT_EQ(out.substr(0, 29), "[large request 4065 bytes] aa");
  EXPECT_TRUE(out.ends_with("...(truncated)"));
  EXPECT_TRUE(text::is_valid_utf8(out));
  // The same with a broken second byte is binary.
  std::string broken = std::string(62, 'a') + "\xC3" + "A" + std::string(4001, 'b');
  EXPECT_EQ(audit_request_text(broken, 100), "[binary request body, 4065 bytes, not logged]");
}

}  // namespace
}  // namespace zelm::pipeline
