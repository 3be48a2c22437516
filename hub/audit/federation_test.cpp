/*
 * Drives a federated ingest from body text to stored rows: the body is parsed as JSON, read into a
 * request and handed to ingest_federated, and whichever stage stops it supplies the text compared
 * here. The plain tests cover only the reading of the body, while the fixture tests build a signed
 * chain, alter it, send it, and compare the outcome and the rows left in both federated tables. A
 * case that alters the sealed segment has to sign it again to get past the signature check.
 */
#include "hub/audit/federation.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/bytes.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hex.h"
#include "hub/audit/reads.h"
#include "hub/audit/test_support.h"

namespace zelm::audit {
namespace {

using testing::chain;
using testing::other_key;
using testing::ScratchDir;
using testing::Sent;
using testing::sign;
using testing::stored_text;

// The ingest's outcome: "ok", the 422 decoder's text, or the rejection on
// one line.
std::string ingest(AuditStore& store, const std::string& body) {
  auto value = json::parse(body);
  // The prefix tells which stage refused: "parse: " for text that is not JSON, "422: " for a wrong
  // record shape, and no prefix for a rejection by ingest_federated.
  if (!value) return "parse: " + value.error().message();
  // The request's events are views into body, so body has to stay alive and unchanged until
  // ingest_federated has returned.
  auto request = read_federated_ingest(*value, body);
  if (!request) return "422: " + request.error().message();
  auto stored = ingest_federated(store, *request);
  return stored ? "ok" : stored.error().one_line();
}

class FederationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = AuditStore::open(dir_.file("audit.redb"));
    ASSERT_TRUE(opened);
    // A failed assertion above leaves SetUp early and GoogleTest then skips the test body, so no
    // test runs with a null store_.
    store_ = std::move(*opened);
  }
  // Every row of a federated table as (key, value).
  std::vector<std::pair<std::string, std::string>> rows(TextTable table) {
    std::vector<std::string> keys;
    auto reader = store_->begin_read("read");
    EXPECT_TRUE(reader);
    // The walk yields keys only, so they are collected here and the values fetched afterwards. The
    // comma expression appends the key and then returns true whatever emplace_back gives back.
    EXPECT_TRUE(reader->for_each_key(
        table, [&](std::string_view k) { return keys.emplace_back(k), true; }, "start", "entry"));
    std::vector<std::pair<std::string, std::string>> out;
    // Used for reading only and never committed. It is the store's one write transaction, so it
    // has to end with this function before the next ingest can take its own.
    auto txn = store_->begin_write("probe");
    for (const auto& k : keys) out.emplace_back(k, txn->get_text(table, k, "get")->value_or("?"));
    return out;
  }
  // Declared before store_ and so destroyed after it: the fixture drops its hold on the store
  // before the directory object goes away.
  ScratchDir dir_;
  std::shared_ptr<AuditStore> store_;
};

TEST(FederatedBody, EventTextsAreTheExactElementTexts) {
  struct Case {
    std::string body;
    std::vector<std::string_view> texts;
  };
  // The inputs hold what would mislead a plain text search: brackets and an escaped quote inside
  // strings, an "events" member nested in the segment, and "events" as a value instead of a key.
  // In the array form the third element counts, so the [1] inside the second is passed over.
  const std::vector<Case> cases = {
      {R"({"events":[{"a":1},{"b":[1,2,{"c":"]}"}]}]})", {R"({"a":1})", R"({"b":[1,2,{"c":"]}"}]})"}},
      // Spacing inside an element is kept; around it, dropped.
      {" { \"segment\" : {\"events\":[9]} ,\n \"events\" : [ { \"a\" : 1 } ,\t{\"q\":\"\\\"}\"} ] } ",
       {R"({ "a" : 1 })", R"({"q":"\"}"})"}},
      // A key written with an escape is the same key.
      {R"({"x":"events","ev\u0065nts":[{}]})", {"{}"}},
      {R"({"events":[]})", {}},
      {R"(["edge-1", {"events":[1]}, [ {"s":1} , [2,3] , 4 ]])", {R"({"s":1})", "[2,3]", "4"}},
  };
  for (const auto& c : cases) {
    // raw_event_texts requires valid JSON, so a mistyped case has to stop here before it is
    // called.
    ASSERT_TRUE(json::parse(c.body)) << c.body;
    auto texts = raw_event_texts(c.body);
    ASSERT_TRUE(texts) << c.body;
    EXPECT_EQ(*texts, c.texts) << c.body;
  }
  // No array at all gives no result, which differs from the empty list that {"events":[]} gives
  // above.
  EXPECT_FALSE(raw_event_texts(R"({"segment":1})"));
  EXPECT_FALSE(raw_event_texts(R"({"events":{"a":1}})"));
}

TEST(FederatedBody, RecordShapeRefusals) {
  // A genuine sealed segment, so that each refusal below comes from the one part of the record
  // that is wrong.
  Sent sent = chain(1, 2);
  std::string segment = encode_sealed_segment(sent.segment);
  struct Case {
    std::string body;
    std::string reason;  // the decoder's text without its position
  };
  const std::vector<Case> cases = {
      {R"({"segment":)" + segment + R"(,"events":[]})", "missing field `source_hub_id`"},
      {R"({"source_hub_id":"a","events":[]})", "missing field `segment`"},
      {R"({"source_hub_id":"a","segment":)" + segment + "}", "missing field `events`"},
      {R"({"source_hub_id":7,"segment":)" + segment + R"(,"events":[]})", "invalid type: integer `7`, expected a string"},
      {R"({"source_hub_id":"a","segment":)" + segment + R"(,"events":{}})", "invalid type: map, expected a sequence"},
      {R"({"source_hub_id":"a","segment":{"segment_id":1},"events":[]})", "missing field `first_seq`"},
      {R"(["a",)" + segment + "]", "invalid length 2, expected struct FederatedIngestRequest with 3 elements"},
      {"5", "invalid type: integer `5`, expected struct FederatedIngestRequest"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.body);
    ASSERT_TRUE(value) << c.body;
    auto request = read_federated_ingest(*value, c.body);
    ASSERT_FALSE(request) << c.body;
    // reason() leaves out the position, so the expected texts do not depend on the length of the
    // encoded segment.
    EXPECT_EQ(request.error().reason(), c.reason) << c.body;
  }
  // Both forms read the same request; other keys are ignored.
  std::string object = R"({"extra":[1],"source_hub_id":"edge-1","segment":)" + segment + R"(,"events":[)" +
                       sent.events[0] + "," + sent.events[1] + "]}";
  std::string array = R"(["edge-1",)" + segment + ",[" + sent.events[0] + "," + sent.events[1] + "]]";
  for (const std::string& body : {object, array}) {
    // The parsed value is a temporary that is gone after this line. The events stay usable because
    // they point into body, which lives in the loop's list.
    auto request = read_federated_ingest(*json::parse(body), body);
    ASSERT_TRUE(request) << request.error().message();
    EXPECT_EQ(request->source_hub_id, "edge-1");
    EXPECT_EQ(request->segment, sent.segment);
    EXPECT_EQ(request->events, (std::vector<std::string_view>{sent.events[0], sent.events[1]}));
  }
}

TEST_F(FederationTest, RefusalsCarryTheirExactTexts) {
  const SigningKey key = testing::test_key();
  struct Case {
    std::string name;
    std::function<void(Sent&)> change;
    std::string text;
  };
  // Replaces the signature after a sealed field was changed. Without it the case would end at
  // "does not verify" and never reach the check it is meant for.
  auto resign = [&](Sent& s) { sign(s.segment, key); };
  auto hash_of = [](const std::string& text) { return hex32(chain_hash(text)); };
  Sent base = chain(1, 3);
  const std::vector<Case> cases = {
      {"empty hub id", [](Sent& s) { s.hub = ""; }, "source_hub_id must be non-empty"},
      {"NUL in hub id", [](Sent& s) { s.hub = std::string("edge\0x", 6); },
       "source_hub_id must not contain NUL bytes"},
      {"pubkey not hex", [](Sent& s) { s.segment.pubkey_hex = "zz"; },
       "segment signature: decode pubkey hex: hex text has a non-hex character at offset 0"},
      {"pubkey odd", [](Sent& s) { s.segment.pubkey_hex = "abc"; },
       "segment signature: decode pubkey hex: hex text has odd length"},
      {"pubkey short", [](Sent& s) { s.segment.pubkey_hex.resize(62); }, "segment signature: pubkey must be 32 bytes"},
      {"pubkey small order", [](Sent& s) { s.segment.pubkey_hex = "01" + std::string(62, '0'); },
       "segment signature: parse pubkey: Ed25519 public key has small order"},
      {"signature not hex", [](Sent& s) { s.segment.signature_hex[0] = 'g'; },
       "segment signature: decode signature hex: hex text has a non-hex character at offset 0"},
      {"signature short", [](Sent& s) { s.segment.signature_hex.resize(126); },
       "segment signature: signature must be 64 bytes"},
      {"signature of another range", [](Sent& s) { s.segment.first_seq = 2; },
       "segment signature: seal signature: Ed25519 signature does not verify"},
      {"signed by another key", [](Sent& s) { s.segment.pubkey_hex = other_key().pubkey_hex; },
       "segment signature: seal signature: Ed25519 signature does not verify"},
      {"last below first", [&](Sent& s) { s.segment.first_seq = 4; resign(s); }, "segment seq range overflow"},
      {"whole u64 range",
       [&](Sent& s) {
         // Both range cases defeat a plain count of last - first + 1 in 64 bits: 0 to the maximum
         // is 2^64 seqs, which wraps to 0, and first 4 with last 3 gives 0 as well.
         s.segment.first_seq = 0;
         s.segment.last_seq = std::numeric_limits<std::uint64_t>::max();
         resign(s);
       },
       "segment seq range overflow"},
      {"one event short", [](Sent& s) { s.events.pop_back(); }, "events.len()=2 but segment covers 3 seqs"},
      {"one event too many", [](Sent& s) { s.events.push_back(s.events.back()); },
       "events.len()=4 but segment covers 3 seqs"},
      {"event not a record", [](Sent& s) { s.events[1] = R"({"seq":2})"; },
       "parse event[1]: missing field `timestamp_ms` at line 1 column 8"},
      {"seq off by one",
       [&](Sent& s) {
         // Events 2 to 4 are correctly linked and still three in number, so under a segment
         // relabelled 1 to 3 the count agrees and the first event's seq is what fails.
         Sent shifted = chain(2, 4);
         s.events = shifted.events;
         s.segment = shifted.segment;
         s.segment.first_seq = 1;
         s.segment.last_seq = 3;
         resign(s);
       },
       "event[0] seq=2 but expected 1"},
      {"broken link",
       [&](Sent& s) { s.events[2] = stored_text(3, std::string(64, 'b'), "edge-1", "m3"); },
       "event[2] prev_hash_hex=" + std::string(64, 'b') + " but expected " + hash_of(base.events[1])},
      // The first event's link is not checked: a segment starts mid-chain.
      {"event re-spaced by the sender",
       [&](Sent& s) { s.events[0].insert(1, " "); },
       "event[1] prev_hash_hex=" + hash_of(base.events[0]) + " but expected " +
           hash_of(std::string(base.events[0]).insert(1, " "))},
      {"wrong sealed hash",
       [&](Sent& s) {
         // Signed again, so the seal itself is valid and only the comparison with the hash
         // computed from the last event fails.
         s.segment.last_hash_hex = std::string(64, 'c');
         resign(s);
       },
       "segment.last_hash_hex=" + std::string(64, 'c') + " but computed " + base.segment.last_hash_hex},
      {"upper-case sealed hash",
       [&](Sent& s) {
         // The sealed hash is compared as text, so the right hash in upper case is refused, unlike
         // the sender's public key, whose letter case does not matter. The cast to unsigned char
         // is there because toupper is undefined for negative values.
         for (char& c : s.segment.last_hash_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         resign(s);
       },
       "segment.last_hash_hex=" + [&] {
         std::string upper = base.segment.last_hash_hex;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }() + " but computed " + base.segment.last_hash_hex},
      {"event of another hub",
       [&](Sent& s) {
         // Another hub id changes this event's text and so its hash. Both later events and the
         // sealed last hash are rebuilt from it in order, and the signature comes last, leaving
         // the hub id as the only thing wrong.
         s.events[0] = stored_text(1, zero_hash_hex(), "edge-2", "m1");
         std::string prev = hash_of(s.events[0]);
         s.events[1] = stored_text(2, prev, "edge-1", "m2");
         s.events[2] = stored_text(3, hash_of(s.events[1]), "edge-1", "m3");
         s.segment.last_hash_hex = hash_of(s.events[2]);
         resign(s);
       },
       "event[0] hub_id=edge-2 but source_hub_id is edge-1"},
  };
  for (const auto& c : cases) {
    // Each case alters its own copy of base, but all share one store. That works because a refused
    // ingest leaves nothing behind for the next case to meet.
    Sent sent = base;
    c.change(sent);
    EXPECT_EQ(ingest(*store_, sent.body()), c.text) << c.name;
  }
  // Empty tables after every refusal also mean that no key was pinned for a sender whose segment
  // was rejected.
  EXPECT_TRUE(rows(TextTable::FederatedEvents).empty());
  EXPECT_TRUE(rows(TextTable::FederatedSegments).empty());
}

TEST_F(FederationTest, AcceptedSegmentIsStoredUnderTheSenderAndPinsItsKey) {
  Sent one = chain(7, 7);
  ASSERT_EQ(ingest(*store_, one.body()), "ok");
  auto events = rows(TextTable::FederatedEvents);
  ASSERT_EQ(events.size(), 1u);
  // The length 27 is 6 for the hub id, 1 for the NUL and 20 digits; without it the string would
  // end at the NUL. The literal is split because "\0" directly followed by zeros would be read as
  // one longer octal escape, swallowing two digits.
  EXPECT_EQ(events[0].first, std::string("edge-1\0" "00000000000000000007", 27));
  EXPECT_EQ(events[0].second, one.events[0]);
  auto segments = rows(TextTable::FederatedSegments);
  // One ingest leaves two rows here, the pin and the segment. The pin comes first because its key
  // starts with NUL, which sorts before any hub id.
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].first, federated_pin_key("edge-1"));
  EXPECT_EQ(segments[0].first, std::string("\0pin\0edge-1", 11));
  EXPECT_EQ(segments[0].second, testing::test_key().pubkey_hex);
  EXPECT_EQ(segments[1].first, std::string("edge-1\0" "00000000000000000001", 27));
  EXPECT_EQ(segments[1].second, encode_sealed_segment(one.segment));

  // The pin is not a hub of its own.
  auto hubs = enumerate_federated_hubs(*store_);
  ASSERT_TRUE(hubs);
  EXPECT_EQ(*hubs, (std::vector<FederatedHub>{{"edge-1", 1, 1}}));

  // Another key for the same hub is refused; for another hub it is fine.
  Sent forged = chain(8, 9, other_key(), 2);
  EXPECT_EQ(ingest(*store_, forged.body()), "source_hub_id edge-1 is bound to another key");
  // Seqs and segment id may repeat those of edge-1, since the keys of both tables begin with the
  // hub id.
  forged = chain(1, 2, other_key(), 1, "x", "edge-2");
  EXPECT_EQ(ingest(*store_, forged.body()), "ok");
  // The pinned key, sent in upper-case hex, is the same key.
  Sent next = chain(8, 9, testing::test_key(), 2);
  // Changed after signing and not signed again: the seal must still verify, and the pin, kept in
  // lower case, must still match.
  for (char& c : next.segment.pubkey_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ingest(*store_, next.body()), "ok");
  hubs = enumerate_federated_hubs(*store_);
  ASSERT_TRUE(hubs);
  // edge-1 now has events 7, 8 and 9 in two segments; the refused segment adds to neither number.
  EXPECT_EQ(*hubs, (std::vector<FederatedHub>{{"edge-1", 3, 2}, {"edge-2", 2, 1}}));
}

TEST_F(FederationTest, NothingStoredIsReplaced) {
  Sent first = chain(1, 3);
  ASSERT_EQ(ingest(*store_, first.body()), "ok");
  auto before_events = rows(TextTable::FederatedEvents);
  auto before_segments = rows(TextTable::FederatedSegments);

  // A byte-identical resend is accepted and changes nothing.
  EXPECT_EQ(ingest(*store_, first.body()), "ok");
  EXPECT_EQ(rows(TextTable::FederatedEvents), before_events);
  EXPECT_EQ(rows(TextTable::FederatedSegments), before_segments);

  const std::string refused = "segment 1 already stored with another range";
  // The same segment id over another range.
  Sent reranged = chain(1, 4);
  EXPECT_EQ(ingest(*store_, reranged.body()), refused);
  // The same range signed again (another signing time).
  Sent resigned = first;
  // Range and events stay the same, but the stored segment would differ in its bytes, which is
  // enough to refuse it with the same text.
  resigned.segment.signed_at_ms += 1;
  sign(resigned.segment, testing::test_key());
  EXPECT_EQ(ingest(*store_, resigned.body()), refused);
  // Another segment id whose events overlap stored ones with other bytes.
  Sent overlap = chain(1, 2, testing::test_key(), 2, "other");
  EXPECT_EQ(ingest(*store_, overlap.body()), "segment 2 already stored with another range");
  // ... and with the same bytes: accepted (a segment re-cut by the sender).
  Sent same = chain(1, 2, testing::test_key(), 3);
  EXPECT_EQ(ingest(*store_, same.body()), "ok");

  auto after = rows(TextTable::FederatedEvents);
  EXPECT_EQ(after, before_events);
  // Only segment 3 was added; the resend and the three refusals left no row.
  EXPECT_EQ(rows(TextTable::FederatedSegments).size(), before_segments.size() + 1);
}

}  // namespace
}  // namespace zelm::audit
