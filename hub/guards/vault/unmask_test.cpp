/*
 * Checks that recorded values come back in place of their vault tokens, both for a whole text
 * through unmask and for a text arriving in pieces through StreamUnmasker. The fixture opens a
 * call on a token store and records two replacements, against which a token in the text is
 * restored or counted as missing. The stream tests join what feed returns, in order, then append
 * what finish returns, and compare that with the expected text or the whole-text result. Log tests
 * capture events and read their fields back.
 */
#include "hub/guards/vault/unmask.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hub/guards/vault/test_support.h"

namespace zelm::vault {
namespace {

using testing::LogCapture;

constexpr std::string_view kSsn = "<VAULT:ssn:0123abcd>";
// The id mixes a letter run, an underscore, a dash and a digit, so the matcher has to accept the
// full id alphabet. At 26 bytes against 20 for kSsn, this is also the longest recorded token,
// which bounds what a stream may hold.
constexpr std::string_view kCard = "<VAULT:card_no-1:ffff0000>";

class UnmaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each entry gives the token, the original text and the rule id, in that order.
    std::vector<Replacement> r{{std::string(kSsn), "123-45-6789", "ssn"},
                               {std::string(kCard), "4111 1111 1111 1111", "card_no-1"}};
    call_.put(r);
  }
  std::shared_ptr<VaultTokenStore> store_ = VaultTokenStore::make();
  // Must stay below store_: members are initialised in declaration order, and this one calls into
  // the store.
  CallTokens call_ = store_->open_call("key:alice");
};

TEST_F(UnmaskTest, Table) {
  struct Row {
    std::string body;
    std::string expected;
    // Restored first, then missing. Text that does not have the exact token shape adds to neither,
    // while a well-formed token the call does not know adds to missing.
    UnmaskCounts counts;
    const char* why;
  };
  const std::string ssn(kSsn), card(kCard);
  // The nested rows fix where the search resumes. In "<VAULT:<VAULT:ssn:0123abcd>" the second '<'
  // cannot be part of an id, so the first opening is plain text, yet the token starting at that
  // '<' must still be found.
  const Row rows[] = {
      {"no tokens", "no tokens", {0, 0}, "nothing to do"},
      {"", "", {0, 0}, "empty"},
      {"id " + ssn + ".", "id 123-45-6789.", {1, 0}, "one token"},
      {ssn + ssn + " " + ssn, "123-45-6789123-45-6789 123-45-6789", {3, 0}, "three repeats, all restored"},
      {"{\"text\":\"" + card + " and " + ssn + "\"}", "{\"text\":\"4111 1111 1111 1111 and 123-45-6789\"}",
       {2, 0}, "inside a JSON string"},
      {"<VAULT:ssn:deadbeef>", "<VAULT:ssn:deadbeef>", {0, 1}, "a forged token stays and counts missing"},
      {"<VAULT:ssn:0123ABCD>", "<VAULT:ssn:0123ABCD>", {0, 0}, "upper-case digits are no token"},
      {"<VAULT:ssn:0123abc>", "<VAULT:ssn:0123abc>", {0, 0}, "seven digits"},
      {"<VAULT:ssn:0123abcd", "<VAULT:ssn:0123abcd", {0, 0}, "no closing bracket"},
      {"<VAULT::0123abcd>", "<VAULT::0123abcd>", {0, 0}, "empty rule id"},
      {"<VAULT:s s:0123abcd>", "<VAULT:s s:0123abcd>", {0, 0}, "a space in the id"},
      {"<VAULT:ssn:0123abcd0>", "<VAULT:ssn:0123abcd0>", {0, 0}, "nine digits"},
      {"<<VAULT:ssn:0123abcd>>", "<123-45-6789>", {1, 0}, "brackets around a token"},
      {"<VAULT:<VAULT:ssn:0123abcd>", "<VAULT:123-45-6789", {1, 0}, "a broken token before a whole one"},
      {"<vault:ssn:0123abcd>", "<vault:ssn:0123abcd>", {0, 0}, "the prefix is case-sensitive"},
      {"<VAULT:ssn:0123abcd", "<VAULT:ssn:0123abcd", {0, 0}, "cut off at the end"},
  };
  for (const Row& row : rows) {
    Unmasked out = unmask(call_, row.body);
    EXPECT_EQ(out.body, row.expected) << row.why;
    EXPECT_EQ(out.counts, row.counts) << row.why;
  }
}

TEST_F(UnmaskTest, InvalidUtf8ComesBackUnchanged) {
  // The token in front is a recorded one, so the zero counts show that a single bad byte turns off
  // unmasking for the whole text, not just for the part after it.
  std::string body = std::string(kSsn) + "\xff";
  Unmasked out = unmask(call_, body);
  EXPECT_EQ(out.body, body);
  EXPECT_EQ(out.counts, (UnmaskCounts{0, 0}));
}

TEST_F(UnmaskTest, TokensOfAnotherCallAreNotRestored) {
  // Same store and same principal as call_, but a separate call: tokens belong to the call that
  // recorded them, so this one finds nothing and counts one missing.
  CallTokens other = store_->open_call("key:alice");
  Unmasked out = unmask(other, std::string(kSsn));
  EXPECT_EQ(out.body, kSsn);
  EXPECT_EQ(out.counts, (UnmaskCounts{0, 1}));
}

TEST_F(UnmaskTest, RestoredValuesAreNotSearchedAgain) {
  CallTokens call = store_->open_call("p");
  // The first original is itself a recorded token. A second pass over the output would turn it
  // into "leak", so restored text must be copied out without being searched.
  std::vector<Replacement> r{{"<VAULT:a:00000001>", "<VAULT:b:00000002>", "a"}, {"<VAULT:b:00000002>", "leak", "b"}};
  call.put(r);
  Unmasked out = unmask(call, "<VAULT:a:00000001>");
  EXPECT_EQ(out.body, "<VAULT:b:00000002>");
  EXPECT_EQ(out.counts, (UnmaskCounts{1, 0}));
}

TEST_F(UnmaskTest, MissingTokensAreLoggedUpToTheLimitAndSummed) {
  LogCapture logs;
  std::string body;
  // Forty distinct well-formed tokens, 00000000 to 00000027 in hex, none of them recorded. The
  // count must reach 40 although the log entries stop at kMissingLogLimit.
  for (int i = 0; i < 40; ++i) body += fmt::format("<VAULT:x:{:08x}>", i);
  body += std::string(kSsn);
  Unmasked out = unmask(call_, body);
  EXPECT_EQ(out.counts, (UnmaskCounts{1, 40}));
  auto missing = logs.events(kUnmaskMissing);
  ASSERT_EQ(missing.size(), kMissingLogLimit);
  EXPECT_EQ(testing::text_field(missing[0], "principal"), "key:alice");
  EXPECT_EQ(testing::text_field(missing[0], "token"), "<VAULT:x:00000000>");
  // The summary is a separate step taken after unmask; finding exactly one partial event
  // afterwards shows that unmask did not write one itself.
  log_unmask_counts(call_.principal(), out.counts);
  auto partial = logs.events(kUnmaskPartial);
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(testing::text_field(partial[0], "principal"), "key:alice");
  EXPECT_EQ(testing::uint_field(partial[0], "restored"), 1u);
  EXPECT_EQ(testing::uint_field(partial[0], "missing"), 40u);
}

TEST_F(UnmaskTest, NothingIsLoggedWhenNothingIsMissing) {
  LogCapture logs;
  log_unmask_counts("p", UnmaskCounts{3, 0});
  EXPECT_TRUE(logs.events(kUnmaskPartial).empty());
}

// ---- streams -------------------------------------------------------------------

std::string stream_in_pieces(const CallTokens& call, std::string_view body, std::size_t piece,
                             std::size_t* most_held = nullptr) {
  // The piece size must be at least 1, or the loop below would not advance.
  StreamUnmasker unmasker(call);
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    out += unmasker.feed(body.substr(at, piece));
    // Sampled after each feed, when the bytes that may still begin a token are waiting inside the
    // unmasker.
    if (most_held != nullptr) *most_held = std::max(*most_held, unmasker.held());
  }
  // Without this the held tail would be missing from the result.
  out += unmasker.finish();
  return out;
}

TEST_F(UnmaskTest, AStreamSplitAnywhereGivesTheWholeAnswer) {
  // Puts the hard cases in one text: a token inside JSON, an unknown token, a false start "<VAU ",
  // two tokens back to back, and an unfinished token at the end that only finish can release.
  std::string body = "data: {\"t\":\"" + std::string(kSsn) + "\"}\n\n<VAULT:ssn:deadbeef> <VAU " +
                     std::string(kCard) + std::string(kSsn) + "<VAULT:ssn:0123ab";
  std::string whole = unmask(call_, body).body;
  for (std::size_t piece = 1; piece <= body.size(); ++piece) {
    std::size_t most_held = 0;
    EXPECT_EQ(stream_in_pieces(call_, body, piece, &most_held), whole) << "pieces of " << piece;
    // Strictly less, because a candidate as long as the longest token is already decided: here at
    // most 25 bytes may wait.
    EXPECT_LT(most_held, call_.longest_token()) << "pieces of " << piece;
  }
}

TEST_F(UnmaskTest, ATokenSplitAtEveryPointIsRestored) {
  std::string body = "x" + std::string(kCard) + "y";
  // The first and last cuts make one of the two feeds empty, so an empty piece must be harmless
  // too.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    StreamUnmasker unmasker(call_);
    std::string out = unmasker.feed(body.substr(0, cut));
    out += unmasker.feed(body.substr(cut));
    out += unmasker.finish();
    EXPECT_EQ(out, "x4111 1111 1111 1111y") << "cut at " << cut;
    EXPECT_EQ(unmasker.counts(), (UnmaskCounts{1, 0}));
  }
}

TEST_F(UnmaskTest, HeldBytesAreReleasedAsSoonAsTheyCannotBeAToken) {
  StreamUnmasker unmasker(call_);
  EXPECT_EQ(unmasker.feed("abc <VAULT:ss"), "abc ");
  // "<VAULT:ss" is 9 bytes; the text before it has already gone out.
  EXPECT_EQ(unmasker.held(), 9u);
  EXPECT_EQ(unmasker.feed("X"), "") << "still an id";
  // '!' cannot occur in an id, so all 10 held bytes leave at once together with it.
  EXPECT_EQ(unmasker.feed("!"), "<VAULT:ssX!");
  EXPECT_EQ(unmasker.held(), 0u);
  EXPECT_EQ(unmasker.feed("<VAULT:ssn:0123abcd"), "");
  EXPECT_EQ(unmasker.finish(), "<VAULT:ssn:0123abcd") << "a stream that ends mid-token keeps the text";
}

TEST_F(UnmaskTest, ATokenLongerThanAnyRecordedOneIsNotHeld) {
  StreamUnmasker unmasker(call_);
  // These 71 bytes could still grow into a well-formed token, but not into one of this call's,
  // whose longest is 26 bytes, so holding them would only delay the stream.
  std::string long_id = "<VAULT:" + std::string(64, 'a');
  EXPECT_EQ(unmasker.feed(long_id), long_id);
  EXPECT_EQ(unmasker.held(), 0u);
}

TEST(StreamUnmaskTest, ACallWithoutTokensPassesBytesAtOnce) {
  auto store = VaultTokenStore::make();
  CallTokens call = store->open_call("p");
  StreamUnmasker unmasker(call);
  // With nothing recorded there is nothing to wait for. The two pieces together form a whole
  // token, yet each leaves unchanged, as does the invalid byte that follows.
  EXPECT_EQ(unmasker.feed("<VAULT:ssn:01"), "<VAULT:ssn:01");
  EXPECT_EQ(unmasker.feed("23abcd>\xff"), "23abcd>\xff");
  EXPECT_EQ(unmasker.finish(), "");
}

}  // namespace
}  // namespace zelm::vault
