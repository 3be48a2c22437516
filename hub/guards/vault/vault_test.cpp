/*
 * Runs vaults built from short rule lists through building, matching, token making and masking,
 * and pins the exact results. Building either refuses a rule list with a fixed message plus causes
 * or yields an immutable shared vault. Matching reports byte spans rule by rule, overlaps
 * included, while masking joins overlapping spans and swaps each union for a token derived from
 * the vault key, a prefix and the value. Expected masked texts are mostly put together with
 * token_for, so one test recomputes that hash by hand to anchor the others.
 */
#include "hub/guards/vault/vault.h"

#include <regex>
#include <set>
#include <unordered_map>

#include <gtest/gtest.h>

#include "base/crypto/blake3.h"
#include "base/crypto/hex.h"
#include "hub/guards/vault/test_support.h"

namespace zelm::vault {
namespace {

using config::RuleValidator;
using testing::example_rules;
using testing::make_vault;
using testing::rule;

// Eight hex digits are four digest bytes. The middle class is the set of characters a rule id may
// use, which is why the build tests refuse ids outside it. It is used with regex_match, so the
// whole string has to be one token.
const std::regex kTokenShape("<VAULT:[a-zA-Z0-9_-]+:[a-f0-9]{8}>");

// Returns the Result itself, so tests can inspect a refused build. The random source is a local
// that ends with this call, so only the build itself can draw from it.
Result<std::shared_ptr<const Vault>> build(std::vector<config::RawRule> rules, VaultMode mode = VaultMode::Block) {
  config::VaultCfg cfg;
  cfg.mode = mode;
  cfg.rules = std::move(rules);
  testing::FixedRandom random;
  return Vault::build(cfg, random);
}

// ---- building ------------------------------------------------------------------

TEST(VaultBuildTest, BadPatternStopsWithTheFixedTextAndTheEngineMessage) {
  // The valid rule comes first so that the reported index, 1, proves to be zero-based and to name
  // the failing rule. The second pattern lacks its closing parenthesis.
  auto built = build({rule("ok", "a+"), rule("card", "(\\d{4}")});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "compile vault rules (INV-VAULT-004: fail-closed on bad regex)");
  ASSERT_EQ(built.error().causes().size(), 1u);
  // The cause joins the rule's position, its id and the engine's own message, which quotes the
  // pattern.
  EXPECT_EQ(built.error().causes()[0], "vault.rules[1] (id \"card\"): missing ): (\\d{4}");
}

TEST(VaultBuildTest, PatternsTheLinearEngineRefuses) {
  // Back-references and look-around are not of the linear-time kind.
  for (const char* pattern : {"(a)\\1", "a(?=b)", "(?<!x)y", "[z-a]", "*"}) {
    // The last two patterns are malformed in any dialect: [z-a] is a range that runs backwards and
    // * has nothing to repeat. They end in the same top-level message as the unsupported
    // constructs.
    auto built = build({rule("r", pattern)});
    ASSERT_FALSE(built) << pattern;
    EXPECT_EQ(built.error().message(), kCompileRulesFailed) << pattern;
  }
}

// The id is written into each token as it stands, so one with a colon or closing bracket would
// make the token ambiguous to whoever has to find it again in a text.
TEST(VaultBuildTest, RuleIdsTokensCannotCarryAreRefused) {
  struct Row {
    const char* id;
    const char* cause;
    const char* why;
  };
  // The expected causes hold escapes as visible text: the two bytes of the accented letter appear
  // as backslash, x and hex digits, and a newline as \x0a. Raw bytes from the configuration
  // therefore do not reach the message.
  const Row rows[] = {
      {"", "vault.rules[0] has id \"\"", "an empty id gives no restorable token"},
      {"credit card", "vault.rules[0] has id \"credit card\"", "a space"},
      {"a:b", "vault.rules[0] has id \"a:b\"", "the token's own separator"},
      {"x>y", "vault.rules[0] has id \"x>y\"", "the token's closing bracket"},
      {"na\xc3\xafve", "vault.rules[0] has id \"na\\xc3\\xafve\"", "non-ASCII letters"},
      {"q\"", "vault.rules[0] has id \"q\\\"\"", "a quote, which JSON would escape"},
      {"nl\n", "vault.rules[0] has id \"nl\\x0a\"", "a control character is shown escaped"},
  };
  for (const Row& row : rows) {
    // The pattern is valid in each row, so only the id can cause the refusal.
    auto built = build({rule(row.id, "x")});
    ASSERT_FALSE(built) << row.why;
    EXPECT_EQ(built.error().message(), kBadRuleId) << row.why;
    ASSERT_EQ(built.error().causes().size(), 1u);
    EXPECT_EQ(built.error().causes()[0], row.cause) << row.why;
  }
  EXPECT_TRUE(build({rule("Card_no-2", "x")})) << "letters, digits, '_' and '-' are fine";
}

TEST(VaultBuildTest, TheFirstBadRuleInOrderIsReported) {
  // The first rule has a good id and a bad pattern, the second a bad id and a good pattern.
  // Checking all ids before compiling any pattern would report kBadRuleId here and break the
  // order.
  auto built = build({rule("a", "("), rule("b c", "x")});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), kCompileRulesFailed);
}

TEST(VaultBuildTest, RandomFailureStopsTheBuild) {
  config::VaultCfg cfg;
  // The second argument makes the source fail. The configuration has no rules, so the error can
  // only come from drawing the key, which happens even for an empty rule list.
  testing::FixedRandom failing(0, true);
  auto built = Vault::build(cfg, failing);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "draw vault token key");
  EXPECT_EQ(built.error().causes(), std::vector<std::string>{"no entropy"});
}

TEST(VaultBuildTest, KeepsModeAndRulesInOrder) {
  auto vault = make_vault(VaultMode::Observe, example_rules());
  ASSERT_TRUE(vault);
  EXPECT_EQ(vault->mode(), VaultMode::Observe);
  ASSERT_EQ(vault->rules().size(), 2u);
  EXPECT_EQ(vault->rules()[0].id, "card");
  EXPECT_EQ(vault->rules()[0].validator, RuleValidator::Luhn);
  EXPECT_EQ(vault->rules()[1].id, "ssn");
}

// Modes compare by enumerator order, so moving one or inserting another in the wrong place changes
// the result of such comparisons.
TEST(VaultModeTest, ModesAreOrdered) {
  EXPECT_LT(VaultMode::Off, VaultMode::Observe);
  EXPECT_LT(VaultMode::Observe, VaultMode::Block);
  EXPECT_LT(VaultMode::Block, VaultMode::Mask);
}

// ---- matching ------------------------------------------------------------------

TEST(MatchedRulesTest, RuleByRuleThenByPosition) {
  // The card stands at bytes 22 to 41, between numbers at 4 and 47, yet comes first because its
  // rule is first in the list. Position only orders the matches within one rule.
  auto vault = make_vault(VaultMode::Observe, example_rules());
  std::string text = "ssn 123-45-6789, card 4111 1111 1111 1111, ssn 234-56-7890";
  std::vector<Match> m = vault->matched_rules(text);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].rule, "card");
  EXPECT_EQ(text.substr(m[0].start, m[0].end - m[0].start), "4111 1111 1111 1111");
  EXPECT_EQ(m[1].rule, "ssn");
  EXPECT_EQ(text.substr(m[1].start, m[1].end - m[1].start), "123-45-6789");
  EXPECT_EQ(m[2].rule, "ssn");
  EXPECT_EQ(text.substr(m[2].start, m[2].end - m[2].start), "234-56-7890");
}

TEST(MatchedRulesTest, ValidatorsDropMatches) {
  auto vault = make_vault(VaultMode::Block, example_rules());
  // With a final 1 the Luhn sum of this number is 30 and passes. The final 2 makes it 31, which is
  // not a multiple of ten.
  EXPECT_TRUE(vault->matched_rules("4111 1111 1111 1112").empty()) << "Luhn fails";
  EXPECT_TRUE(vault->matched_rules("666-45-6789 000-12-3456 900-12-3456").empty()) << "invalid areas";
  EXPECT_TRUE(vault->matched_rules("123-00-6789 123-45-0000").empty()) << "zero group or serial";
  // The same shape with a valid area, group and serial is kept, so the empty results above come
  // from the validator and not from the pattern.
  EXPECT_EQ(vault->matched_rules("123-45-6789").size(), 1u);
}

TEST(MatchedRulesTest, NothingWhenOffWithoutRulesOrForInvalidUtf8) {
  std::string text = "123-45-6789";
  EXPECT_TRUE(make_vault(VaultMode::Off, example_rules())->matched_rules(text).empty());
  EXPECT_TRUE(make_vault(VaultMode::Block, {})->matched_rules(text).empty());
  // A valid number stands before the bad byte and is still not reported: one invalid byte rules
  // out the whole text, not just the part after it.
  EXPECT_TRUE(make_vault(VaultMode::Block, example_rules())->matched_rules(text + "\xff").empty());
  // Here the fault comes first: \xc3 opens a two-byte character, but the parenthesis after it is
  // no continuation byte.
  EXPECT_TRUE(make_vault(VaultMode::Block, example_rules())->matched_rules("\xc3(123-45-6789").empty());
}

TEST(MatchedRulesTest, DuplicateIdsAndOverlapsAreAllReported) {
  auto vault = make_vault(VaultMode::Observe, {rule("num", "\\d{4}"), rule("num", "\\d{2}-\\d{2}")});
  std::vector<Match> m = vault->matched_rules("1234-5678");
  ASSERT_EQ(m.size(), 3u);
  // Ends are exclusive. In "1234-5678" the first rule takes 0 to 4 and 5 to 9, and the second
  // takes "34-56" at 2 to 7, which overlaps both. Nothing is merged at this stage, and the shared
  // id does not fold the two rules into one.
  EXPECT_EQ(m[0], (Match{"num", 0, 4}));
  EXPECT_EQ(m[1], (Match{"num", 5, 9}));
  EXPECT_EQ(m[2], (Match{"num", 2, 7}));
}

TEST(MatchedRulesTest, SuccessiveMatchesDoNotOverlapAndEmptyMatchesAreSkipped) {
  auto vault = make_vault(VaultMode::Observe, {rule("aa", "aa"), rule("star", "b*")});
  // The search for "aa" resumes at the end of each match, so five letters give 0 to 2 and 2 to 4
  // and leave the fifth over. The pattern b* also matches the empty string at many places, but
  // only the real run at 7 to 9 counts.
  std::vector<Match> m = vault->matched_rules("aaaaa xbbx");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], (Match{"aa", 0, 2}));
  EXPECT_EQ(m[1], (Match{"aa", 2, 4}));
  EXPECT_EQ(m[2], (Match{"star", 7, 9}));
}

TEST(MatchedRulesTest, OffsetsAreBytesAndEmptyMatchesStepOverWholeCharacters) {
  auto vault = make_vault(VaultMode::Observe, {rule("x", "x?")});
  std::string text = "\xc3\xa9\xe2\x82\xac x";  // "é€ x"
  // The two leading characters take 2 and 3 bytes and the space is byte 5, so the x lies at 6 to
  // 7. The pattern matches empty before it, and stepping on by a single byte would restart the
  // search inside a character.
  std::vector<Match> m = vault->matched_rules(text);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], (Match{"x", 6, 7}));
}

TEST(MatchedRulesTest, AnchorsAndFlagsFollowTheEngineDefaults) {
  auto vault = make_vault(VaultMode::Observe, {rule("start", "^id"), rule("ci", "(?i)secret"), rule("dot", "a.b")});
  // The second "id" follows a line break and is not matched, and "a.b" finds nothing across the
  // first break. Only the inline flag makes "secret" match capitals.
  std::vector<Match> m = vault->matched_rules("id SECRET a\nb\nid");
  ASSERT_EQ(m.size(), 2u) << "'^' anchors the text, '.' does not match a line break";
  EXPECT_EQ(m[0], (Match{"start", 0, 2}));
  EXPECT_EQ(m[1], (Match{"ci", 3, 9}));
}

TEST(MatchedRulesTest, ASetOverItsBudgetStillFindsEverything) {
  config::VaultCfg cfg;
  cfg.mode = VaultMode::Observe;
  cfg.rules = example_rules();
  cfg.rules.push_back(rule("mail", "[a-z]+@[a-z]+\\.[a-z]{2,}"));
  cfg.rules.push_back(rule("wide", "(?:[a-z][0-9]){3,}[a-z]{5}"));
  testing::FixedRandom random;
  auto normal = Vault::build(cfg, random);
  auto starved = internal::build_vault(cfg, random, 1);  // far too small for any automaton
  ASSERT_TRUE(normal && starved);
  // The long text makes two rules overlap at its end: "wide" matches a1b2c3defgh and "mail" starts
  // at the d inside it. Both vaults have to report the same spans in the same order, so a small
  // budget may cost speed but not matches.
  for (std::string text : {std::string("none here"), std::string("a@b.io, 123-45-6789 and 4111111111111111"),
                           std::string(5000, 'a') + "a1b2c3defgh" + "x@y.zz"}) {
    EXPECT_EQ((*starved)->matched_rules(text), (*normal)->matched_rules(text)) << text.substr(0, 40);
  }
}

// ---- tokens --------------------------------------------------------------------

TEST(TokenTest, KeyedHashOfPrefixAndValue) {
  auto vault = make_vault(VaultMode::Mask, example_rules(), 7);
  crypto::Blake3Key key;
  key.fill(7);
  // The prefix and the value are joined by a colon. The rule id is not hashed and appears only in
  // the token's readable part.
  std::string input = "key:alice:123-45-6789";
  auto digest = crypto::blake3_keyed(key, std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  std::string expected = "<VAULT:ssn:" + crypto::hex_encode(std::span(digest).first(4)) + ">";
  EXPECT_EQ(vault->token_for("ssn", "key:alice", "123-45-6789"), expected);
  EXPECT_TRUE(std::regex_match(expected, kTokenShape));
}

TEST(TokenTest, DifferentPrefixesAndKeysGiveDifferentTokens) {
  auto a = make_vault(VaultMode::Mask, example_rules(), 1);
  auto b = make_vault(VaultMode::Mask, example_rules(), 2);
  // Token equality is tested along each input in turn: another prefix, another key, then the same
  // call repeated, which has to be deterministic.
  EXPECT_NE(a->token_for("ssn", "key:alice", "v"), a->token_for("ssn", "key:bob", "v"));
  EXPECT_NE(a->token_for("ssn", "key:alice", "v"), b->token_for("ssn", "key:alice", "v"));
  EXPECT_EQ(a->token_for("ssn", "key:alice", "v"), a->token_for("ssn", "key:alice", "v"));
}

// ---- masking -------------------------------------------------------------------

std::string masked_text(const Vault& vault, std::string_view text, std::string_view prefix = "p") {
  // Forces masking, so the vault's configured mode plays no part in tests that use this helper.
  return vault.scan_and_mask(text, prefix, true).text;
}

TEST(ScanAndMaskTest, MasksOnlyWhenForcedOrInMaskMode) {
  auto block = make_vault(VaultMode::Block, example_rules());
  // Without force, a mode other than Mask skips the scan's results altogether: the number would
  // match, yet no match is reported. An empty match list here does not mean that the text holds
  // nothing.
  ScanOutcome unforced = block->scan_and_mask("ssn 123-45-6789", "p", false);
  EXPECT_EQ(unforced.text, "ssn 123-45-6789");
  EXPECT_TRUE(unforced.matches.empty());
  EXPECT_TRUE(unforced.replacements.empty());
  EXPECT_EQ(masked_text(*block, "ssn 123-45-6789"), "ssn " + block->token_for("ssn", "p", "123-45-6789"));

  auto mask = make_vault(VaultMode::Mask, example_rules());
  EXPECT_EQ(mask->scan_and_mask("ssn 123-45-6789", "p", false).text,
            "ssn " + mask->token_for("ssn", "p", "123-45-6789"));
}

TEST(ScanAndMaskTest, ForcedMaskingWorksWithTheHubWideModeOff) {
  auto off = make_vault(VaultMode::Off, example_rules());
  // matched_rules returns nothing in this mode, but a forced scan still needs the rules. A build
  // that dropped them for Off would break this.
  EXPECT_EQ(masked_text(*off, "123-45-6789"), off->token_for("ssn", "p", "123-45-6789"));
}

TEST(ScanAndMaskTest, UnchangedCopyForInvalidUtf8NoRulesOrNoMatch) {
  auto vault = make_vault(VaultMode::Mask, example_rules());
  std::string bad = "123-45-6789 \xff";
  // The number before the invalid byte stays readable in the output, since such text is copied
  // through whole.
  EXPECT_EQ(masked_text(*vault, bad), bad);
  EXPECT_EQ(masked_text(*make_vault(VaultMode::Mask, {}), "123-45-6789"), "123-45-6789");
  ScanOutcome clean = vault->scan_and_mask("nothing to see", "p", true);
  EXPECT_EQ(clean.text, "nothing to see");
  EXPECT_TRUE(clean.matches.empty());
}

TEST(ScanAndMaskTest, OrderedByStartHighestFirstWithPairedReplacements) {
  auto vault = make_vault(VaultMode::Mask, example_rules());
  std::string text = "a 4111 1111 1111 1111, b 123-45-6789 c";
  ScanOutcome out = vault->scan_and_mask(text, "key:alice", true);
  ASSERT_EQ(out.matches.size(), 2u);
  EXPECT_EQ(out.matches[0].rule, "ssn");
  EXPECT_EQ(out.matches[1].rule, "card");
  // Highest start first lets spans be replaced in list order without shifting the offsets still to
  // come. Here the ssn at byte 25 precedes the card at byte 2. Offsets refer to the input text,
  // not to the masked one.
  EXPECT_GT(out.matches[0].start, out.matches[1].start);
  ASSERT_EQ(out.replacements.size(), 2u);
  EXPECT_EQ(out.replacements[0],
            (Replacement{vault->token_for("ssn", "key:alice", "123-45-6789"), "123-45-6789", "ssn"}));
  EXPECT_EQ(out.replacements[1], (Replacement{vault->token_for("card", "key:alice", "4111 1111 1111 1111"),
                                              "4111 1111 1111 1111", "card"}));
  // Replacement i belongs to match i, so the indices run backwards when the output is read from
  // left to right.
  EXPECT_EQ(out.text, "a " + out.replacements[1].token + ", b " + out.replacements[0].token + " c");
}

TEST(ScanAndMaskTest, OverlapsAreMaskedAsTheirUnion) {
  struct Row {
    std::vector<config::RawRule> rules;
    std::string text;
    std::string rule;      // the union's rule
    std::string original;  // the union's text
    std::string left;      // what stays before and after the token
    std::string right;
    const char* why;
  };
  // In the first two rows the matches are 2 to 13 and 6 to 13, so the start decides the name
  // whatever the rule order. In "abcd" both start at 0: the earlier rule gives the name, though
  // the later one sets the end at 3. In "aabcc" the spans 0 to 3 and 2 to 5 share the b and become
  // 0 to 5.
  const Row rows[] = {
      {{rule("long", "\\d{3}-\\d{2}-\\d{4}"), rule("short", "\\d{2}-\\d{4}")},
       "x 123-45-6789 y", "long", "123-45-6789", "x ", " y",
       "a shorter match inside a longer one: the whole longer one goes"},
      {{rule("short", "\\d{2}-\\d{4}"), rule("long", "\\d{3}-\\d{2}-\\d{4}")},
       "x 123-45-6789 y", "long", "123-45-6789", "x ", " y", "the leftmost match names the union"},
      {{rule("first", "ab"), rule("second", "abc")}, "abcd", "first", "abc", "", "d",
       "equal starts: the earlier rule names the union"},
      {{rule("left", "aab"), rule("right", "bcc")}, "aabcc", "left", "aabcc", "", "",
       "partly overlapping spans join"},
  };
  for (const Row& row : rows) {
    auto vault = make_vault(VaultMode::Mask, row.rules);
    ScanOutcome out = vault->scan_and_mask(row.text, "p", true);
    ASSERT_EQ(out.matches.size(), 1u) << row.why;
    EXPECT_EQ(out.matches[0].rule, row.rule) << row.why;
    ASSERT_EQ(out.replacements.size(), 1u) << row.why;
    EXPECT_EQ(out.replacements[0].original, row.original) << row.why;
    // The token is computed over the union's full text, not over the part that the naming rule
    // matched.
    EXPECT_EQ(out.text, row.left + vault->token_for(row.rule, "p", row.original) + row.right) << row.why;
  }
}

TEST(ScanAndMaskTest, TouchingSpansStayApart) {
  auto vault = make_vault(VaultMode::Mask, {rule("a", "aa"), rule("b", "bb")});
  ScanOutcome out = vault->scan_and_mask("aabb", "p", true);
  // The first span ends at 2, where the second begins. Ends being exclusive, they share no byte,
  // so each keeps its own rule and token.
  ASSERT_EQ(out.matches.size(), 2u);
  EXPECT_EQ(out.text, vault->token_for("a", "p", "aa") + vault->token_for("b", "p", "bb"));
}

TEST(ScanAndMaskTest, SameValueSameTokenOtherPrincipalOtherToken) {
  auto vault = make_vault(VaultMode::Mask, example_rules());
  ScanOutcome alice = vault->scan_and_mask("123-45-6789 and 123-45-6789", "key:alice", true);
  // Repeated values are not folded: each occurrence has its own replacement entry, and the entries
  // carry equal tokens.
  ASSERT_EQ(alice.replacements.size(), 2u);
  EXPECT_EQ(alice.replacements[0].token, alice.replacements[1].token);
  ScanOutcome bob = vault->scan_and_mask("123-45-6789", "key:bob", true);
  EXPECT_NE(bob.replacements[0].token, alice.replacements[0].token);
}

TEST(ScanAndMaskTest, UnicodeAroundMatchesSurvives) {
  auto vault = make_vault(VaultMode::Mask, example_rules());
  std::string text = "\xe2\x82\xac 123-45-6789 \xf0\x9f\x98\x80";
  // The match covers bytes 4 to 15, after a three-byte character and a space. Cutting by character
  // count instead of bytes would damage the text around it.
  EXPECT_EQ(masked_text(*vault, text),
            "\xe2\x82\xac " + vault->token_for("ssn", "p", "123-45-6789") + " \xf0\x9f\x98\x80");
}

TEST(ScanAndMaskTest, TwoValuesNeverShareATokenInOneText) {
  // Find two numbers whose first tokens collide under this key and prefix.
  auto vault = make_vault(VaultMode::Mask, {rule("n", "\\d+")});
  std::unordered_map<std::string, std::string> seen;
  std::string a, b;
  for (unsigned i = 0; a.empty(); ++i) {
    std::string value = std::to_string(i);
    // Tokens carry 32 bits of digest, so a collision is to be expected after roughly 80,000
    // values. try_emplace keeps the earlier value, which gives the pair.
    auto [at, inserted] = seen.try_emplace(vault->token_for("n", "p", value), value);
    if (!inserted) {
      a = at->second;
      b = value;
    }
  }
  ScanOutcome out = vault->scan_and_mask(a + " " + b + " " + a, "p", true);
  // The order a, b, a reads the same from either end, so the indices below hold although
  // replacements are listed from the end of the text.
  ASSERT_EQ(out.replacements.size(), 3u);
  std::set<std::string> tokens;
  for (const auto& r : out.replacements) tokens.insert(r.token);
  // token_for gives both values the same token, so the scan has to give at least one of them a
  // different one. In a masked text the replacements are therefore the authority, not a fresh
  // token_for call.
  EXPECT_EQ(tokens.size(), 2u);
  EXPECT_EQ(out.replacements[0].token, out.replacements[2].token) << "the same value keeps its token";
  EXPECT_NE(out.replacements[1].token, out.replacements[0].token);
  // The token that avoids the collision must keep the same shape, or it could not be recognised
  // for restoring.
  for (const auto& r : out.replacements) EXPECT_TRUE(std::regex_match(r.token, kTokenShape));
}

TEST(ScanAndMaskTest, EveryTokenHasTheRestorableShape) {
  // The id uses capitals, small letters, digits, '_' and '-' at once, and the match is the whole
  // input, so the output has to be exactly one token.
  auto vault = make_vault(VaultMode::Mask, {rule("A-z_09", "\\d{4}")});
  ScanOutcome out = vault->scan_and_mask("1234", "p", true);
  ASSERT_EQ(out.replacements.size(), 1u);
  EXPECT_TRUE(std::regex_match(out.text, kTokenShape)) << out.text;
}

}  // namespace
}  // namespace zelm::vault
