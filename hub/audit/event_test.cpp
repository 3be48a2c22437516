/*
 * Pins the stored text of audit events and sealed segments byte for byte, together with the chain
 * hash, the seal message and the millisecond clock reading. Several event tests take the record
 * built by minimal(), set a few fields and compare the serialised text with a literal, so a change
 * in member order, escaping or omission fails here. The exact text matters because the chain hash
 * covers stored bytes, not decoded values. Decoding is tested with a full round trip and with
 * hand-written input whose refusal reason is known.
 */
#include "hub/audit/event.h"

#include <gtest/gtest.h>

#include "base/crypto/bytes.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hex.h"

namespace zelm::audit {
namespace {

// Fills just the seven required members, so an optional member seen in the output was set by the
// test itself.
StoredEvent minimal() {
  StoredEvent e;
  e.seq = 1;
  e.timestamp_ms = 1700000000123;
  e.request_id = request_id_hex(RequestId{0, 255});
  e.fields.principal = "key:alice";
  e.kind = "Ingress";
  e.fields.message = "hello";
  e.prev_hash_hex = zero_hash_hex();
  return e;
}

TEST(StoredEventTest, MinimalEventWritesExactlySevenKeys) {
  EXPECT_EQ(serialize_event(minimal()),
            "{\"seq\":1,\"timestamp_ms\":1700000000123,\"request_id\":\"000000000000000000000000000000ff\","
            "\"principal\":\"key:alice\",\"kind\":\"Ingress\",\"message\":\"hello\",\"prev_hash_hex\":\"" +
                std::string(64, '0') + "\"}");
}

TEST(StoredEventTest, OptionalFieldsInDeclarationOrder) {
  StoredEvent e = minimal();
  // The fields are set in another order than the one expected below, so the output order must come
  // from the serialiser: chain_epoch is set first and still written last.
  e.chain_epoch = 3;
  e.hub_id = "hub-1";
  e.fields.http_status = 404;
  // The 0 ms stage must still be written, because omission goes by an unset optional or an empty
  // list, not by a zero value.
  e.fields.stage_latency_ms = {{"auth", 3}, {"policy", 0}};
  e.fields.vault_rules_matched = {"r1"};
  e.fields.session_id = "s";
  std::string text = serialize_event(e);
  std::string tail = text.substr(text.find(",\"session_id\""));
  EXPECT_EQ(tail,
            ",\"session_id\":\"s\",\"http_status\":404,\"vault_rules_matched\":[\"r1\"],\"hub_id\":\"hub-1\","
            "\"stage_latency_ms\":[[\"auth\",3],[\"policy\",0]],\"chain_epoch\":3}");
}

TEST(StoredEventTest, EmptyListsAreLeftOut) {
  StoredEvent e = minimal();
  e.fields.vault_rules_matched = {};
  e.fields.stage_latency_ms = {};
  // Writing an empty array instead of dropping the key would change the stored bytes and with them
  // the hash.
  EXPECT_EQ(serialize_event(e).find("vault_rules_matched"), std::string::npos);
  EXPECT_EQ(serialize_event(e).find("stage_latency_ms"), std::string::npos);
}

TEST(StoredEventTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
    const char* why;
  };
  const Case cases[] = {
      {"a\tb\"c\xc3\xa9", "a\\tb\\\"c\xc3\xa9", "tab, quote, non-ASCII letter as is"},
      {"x/y\\z", "x/y\\\\z", "solidus as is, backslash escaped"},
      {std::string("\x01\b\f\n\r", 5), "\\u0001\\b\\f\\n\\r", "controls"},
      {"\x1f", "\\u001f", "lower-case hex"},
  };
  for (const Case& c : cases) {
    StoredEvent e = minimal();
    e.fields.message = c.in;
    std::string text = serialize_event(e);
    // The pattern includes both quotes around the value, so extra text before or after the
    // expected escapes fails too.
    EXPECT_NE(text.find("\"message\":\"" + c.out + "\""), std::string::npos) << c.why << ": " << text;
  }
}

TEST(StoredEventTest, RoundTripsEveryField) {
  StoredEvent e = minimal();
  EventFields& f = e.fields;
  f.session_id = "s";
  f.source_ip = "127.0.0.1";
  f.connector_id = "c";
  f.http_method = "POST";
  f.http_status = 200;
  f.latency_ms = 5;
  f.request_bytes = 6;
  f.response_bytes = 7;
  f.vault_verdict = "mask:applied";
  f.vault_rules_matched = {"a", "b"};
  f.policy_decision = "allow";
  f.user_agent = "ua";
  f.request_body = "{}";
  f.response_body = "[]";
  f.agent_id = "ag";
  e.hub_id = "h";
  f.input_tokens = 1;
  f.output_tokens = 2;
  f.stage_latency_ms = {{"auth", 1}};
  f.content_encoding = "gzip";
  f.request_wire_bytes = 9;
  f.cache = "hit";
  f.context_notice = "n";
  f.install_id = "i";
  f.app_version = "v";
  f.build_sha = "b";
  f.channel = "stable";
  e.chain_epoch = 4;
  auto back = decode_stored_event(serialize_event(e));
  ASSERT_TRUE(back) << back.error().message();
  // Equality covers all members, but a field left unset above compares equal as empty on both
  // sides, so a new field is tested only once it is also given a value here.
  EXPECT_EQ(*back, e);
}

TEST(StoredEventTest, DecodeRules) {
  const std::string seven =
      R"("seq":1,"timestamp_ms":2,"request_id":"r","principal":"p","kind":"NotAKind","message":"m","prev_hash_hex":"h")";
  struct Case {
    std::string in;
    std::string error;  // empty: decodes
    const char* why;
  };
  const Case cases[] = {
      {"{" + seven + "}", "", "seven members, unknown kind text"},
      {"  {" + seven + ",\"future\":[1,{}]}\n", "", "unknown member skipped, white space"},
      {"{" + seven + ",\"latency_ms\":null}", "", "null optional"},
      {R"({"seq":1,"timestamp_ms":2,"request_id":"r","principal":"p","kind":"k","message":"m"})",
       "missing field `prev_hash_hex`", "prev_hash_hex missing"},
      {R"({"message":"m"})", "missing field `seq`", "seq first of the missing"},
      {"{" + seven + ",\"seq\":1}", "duplicate field `seq`", "duplicate"},
      {"{" + seven + "} x", "trailing characters", "trailing"},
      {R"([1,2,"r","p","k","m","h"])", "", "array form"},
  };
  for (const Case& c : cases) {
    auto e = decode_stored_event(c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(e) << c.why << ": " << e.error().message();
    } else {
      ASSERT_FALSE(e) << c.why;
      EXPECT_EQ(e.error().reason(), c.error) << c.why;
    }
  }
  // A quoted 404 is not converted to a number; the decode fails on its type.
  auto typed = decode_stored_event("{" + seven + ",\"http_status\":\"404\"}");
  ASSERT_FALSE(typed);
  EXPECT_NE(typed.error().message().find("invalid type"), std::string::npos);
}

TEST(StoredEventTest, ChangingAnyByteChangesTheHash) {
  std::string bytes = serialize_event(minimal());
  ChainHash h = chain_hash(bytes);
  // Samples bytes 0, 7, 14 and so on. Flipping one bit always gives a different byte, and the
  // result need not be valid JSON because chain_hash takes plain bytes.
  for (std::size_t i = 0; i < bytes.size(); i += 7) {
    std::string changed = bytes;
    changed[i] = static_cast<char>(changed[i] ^ 0x20);
    EXPECT_NE(chain_hash(changed), h) << i;
  }
  EXPECT_EQ(hex32(h), crypto::blake3_hex(bytes));
}

TEST(SealedSegmentTest, EncodingAndDecoding) {
  SealedSegment s{1, 1, 3, std::string(64, 'a'), 9, std::string(128, 'b'), std::string(64, 'c')};
  std::string text = encode_sealed_segment(s);
  EXPECT_EQ(text, "{\"segment_id\":1,\"first_seq\":1,\"last_seq\":3,\"last_hash_hex\":\"" + std::string(64, 'a') +
                      "\",\"signed_at_ms\":9,\"signature_hex\":\"" + std::string(128, 'b') + "\",\"pubkey_hex\":\"" +
                      std::string(64, 'c') + "\"}");
  EXPECT_EQ(encode_segments({}), "[]");
  EXPECT_EQ(encode_segments({s, s}), "[" + text + "," + text + "]");
  // Members are found by name, so pubkey_hex may come first. The one-letter hex texts also show
  // that decoding does not check their length.
  auto reordered = decode_sealed_segment(
      R"({"pubkey_hex":"c","segment_id":2,"first_seq":1,"last_seq":3,"last_hash_hex":"a","signed_at_ms":9,"signature_hex":"b"})");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->segment_id, 2u);
  auto missing = decode_sealed_segment(
      R"({"segment_id":2,"first_seq":1,"last_seq":3,"last_hash_hex":"a","signed_at_ms":9,"signature_hex":"b"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().reason(), "missing field `pubkey_hex`");
}

TEST(SealMessageTest, ExactBytes) {
  std::string h(64, 'f');
  std::string m = seal_message(1, 10000, h);
  // Domain and NUL take 19 bytes, "1" and NUL 2, "10000" and NUL 6; these 27 plus 64 hex digits
  // make 91.
  EXPECT_EQ(m.size(), 91u);
  // The explicit length keeps the embedded NULs, at which a plain C string would end. The literal
  // is split after each NUL so that a following digit is not read as part of the octal escape.
  EXPECT_EQ(m, std::string("zelm-audit-seal-v1\0" "1\0" "10000\0", 27) + h);
  EXPECT_EQ(seal_message(0, 0, "x"), std::string("zelm-audit-seal-v1\0" "0\0" "0\0" "x", 24));
}

TEST(SealMessageTest, SignsAndVerifiesStrictly) {
  auto keys = crypto::ed25519_generate();
  ASSERT_TRUE(keys);
  std::string m = seal_message(1, 3, std::string(64, 'a'));
  auto sig = crypto::ed25519_sign(keys->seed, crypto::bytes_of(m));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::ed25519_verify(keys->public_key, crypto::bytes_of(m), *sig));
  // The same signature must fail once last_seq is 4 instead of 3, which shows that the range is
  // signed along with the hash.
  EXPECT_FALSE(crypto::ed25519_verify(keys->public_key, crypto::bytes_of(seal_message(1, 4, std::string(64, 'a'))),
                                      *sig));
}

TEST(NowMsTest, Rounding) {
  // This is 1,234,567.999 ms, and the fraction is dropped rather than rounded up.
  time::ManualClock clock(time::WallTime{std::chrono::microseconds(1'234'567'999)});
  EXPECT_EQ(now_ms(clock), 1'234'567u);
  clock.set_wall(time::WallTime{std::chrono::microseconds(-5)});
  EXPECT_EQ(now_ms(clock), 0u);
}

TEST(RequestIdTest, Hex) {
  EXPECT_EQ(request_id_hex(RequestId{0, 255}), "000000000000000000000000000000ff");
  // The top bit of high must show in the first digit and the 5 of low in the last, which fixes the
  // order of the halves.
  EXPECT_EQ(request_id_hex(RequestId{std::uint64_t{1} << 63, 5}), "80000000000000000000000000000005");
}

TEST(StdoutLineTest, SortedKeysWithEv) {
  StoredEvent e = minimal();
  e.fields.agent_id = "a";
  e.fields.vault_verdict = "v";
  e.fields.http_status = 200;
  std::string line = stdout_line(e);
  // The added "ev" member has to be sorted in between agent_id and http_status, not put at either
  // end.
  EXPECT_TRUE(line.starts_with("{\"agent_id\":\"a\",\"ev\":\"audit\",\"http_status\":200,")) << line;
  EXPECT_TRUE(line.ends_with("\"vault_verdict\":\"v\"}\n")) << line;
}

}  // namespace
}  // namespace zelm::audit
