/*
 * Checks the exact status and JSON text of the scan answer for each vault mode, and the counters
 * it leaves behind. The fixture builds a vault for the requested mode, scans as one fixed
 * principal and keeps the vault, so a test can ask it afterwards which tokens to expect. Bodies
 * are compared as whole strings, so key order and escaping are tested too.
 */
#include "hub/guards/vault/scan_api.h"

#include <gtest/gtest.h>

#include "hub/guards/vault/test_support.h"

namespace zelm::vault {
namespace {

using testing::example_rules;
using testing::make_vault;
using testing::rule;

class ScanApiTest : public ::testing::Test {
 protected:
  // Replaces vault_ on each call, so token_for() must be asked after the scan it is compared with.
  // The counters in metrics_ carry on across the scans of one test.
  ScanAnswer scan(VaultMode mode, std::string_view text, std::vector<config::RawRule> rules = example_rules()) {
    vault_ = make_vault(mode, std::move(rules));
    return scan_answer(*vault_, metrics_.get(), "key:alice", text);
  }
  std::uint64_t counted(std::string_view mode, std::string_view rule) {
    return metrics_->vault_matches.get({.mode = mode, .rule = rule}).value();
  }
  std::shared_ptr<const Vault> vault_;
  std::shared_ptr<metrics::HubMetrics> metrics_ = std::make_shared<metrics::HubMetrics>();
};

const ScanAnswer kAllow{200, R"({"verdict":"allow"})"};

// The text would match the ssn rule, so the allow comes from the mode.
TEST_F(ScanApiTest, OffAllowsEverything) { EXPECT_EQ(scan(VaultMode::Off, "123-45-6789"), kAllow); }

TEST_F(ScanApiTest, ObserveListsEveryMatchWithRepeats) {
  EXPECT_EQ(scan(VaultMode::Observe, "clean"), kAllow);
  EXPECT_EQ(scan(VaultMode::Observe, "123-45-6789 and 234-56-7890"),
            (ScanAnswer{200, R"({"observed_matches":2,"rules":["ssn","ssn"],"verdict":"allow"})"}));
  EXPECT_EQ(counted("observe", "ssn"), 0u) << "observe counts nothing here";
}

TEST_F(ScanApiTest, BlockAnswers403AndCounts) {
  EXPECT_EQ(scan(VaultMode::Block, "no data"), kAllow);
  // The number passes the Luhn check: the doubled digits give 8 + 7 * 2 = 22, the others 8, and 30
  // is divisible by 10.
  EXPECT_EQ(scan(VaultMode::Block, "card 4111 1111 1111 1111"),
            (ScanAnswer{403, R"({"matches":1,"rules":["card"],"verdict":"block"})"}));
  EXPECT_EQ(counted("block", "card"), 1u);
}

TEST_F(ScanApiTest, MaskAnswersTheMaskedTextInReplacementOrder) {
  EXPECT_EQ(scan(VaultMode::Mask, "no data"), kAllow);
  ScanAnswer answer = scan(VaultMode::Mask, "4111111111111111 / 123-45-6789");
  std::string card = vault_->token_for("card", "key:alice", "4111111111111111");
  std::string ssn = vault_->token_for("ssn", "key:alice", "123-45-6789");
  // The card comes first in the text, yet ssn leads the rule list: the list does not follow text
  // order.
  EXPECT_EQ(answer, (ScanAnswer{200, R"({"body":")" + card + " / " + ssn +
                                         R"(","matches":2,"rules":["ssn","card"],"verdict":"mask"})"}));
  EXPECT_EQ(counted("mask", "ssn"), 1u);
  EXPECT_EQ(counted("mask", "card"), 1u);
}

// "tail" matches 45-6789, which lies inside the span of "long", so only the outer match is
// replaced and reported.
TEST_F(ScanApiTest, MaskOfOverlappingMatchesGivesOneToken) {
  ScanAnswer answer = scan(VaultMode::Mask, "123-45-6789",
                           {rule("long", "\\d{3}-\\d{2}-\\d{4}"), rule("tail", "\\d{2}-\\d{4}")});
  std::string token = vault_->token_for("long", "key:alice", "123-45-6789");
  EXPECT_EQ(answer, (ScanAnswer{200, R"({"body":")" + token + R"(","matches":1,"rules":["long"],"verdict":"mask"})"}));
}

TEST_F(ScanApiTest, TheSameTextGivesTheSameTokens) {
  ScanAnswer first = scan(VaultMode::Mask, "123-45-6789");
  // Uses the same vault again, and also covers a null metrics pointer in mask mode.
  ScanAnswer again = scan_answer(*vault_, nullptr, "key:alice", "123-45-6789");
  EXPECT_EQ(first, again);
}

TEST_F(ScanApiTest, TheMaskedBodyIsEscapedJson) {
  ScanAnswer answer = scan(VaultMode::Mask, "\"q\"\n123-45-6789");
  std::string token = vault_->token_for("ssn", "key:alice", "123-45-6789");
  // In the raw string, \" and \n are backslash sequences, the escaped form of the real quotes and
  // newline in the input.
  EXPECT_EQ(answer.body, R"({"body":"\"q\"\n)" + token + R"(","matches":1,"rules":["ssn"],"verdict":"mask"})");
}

// A JSON text is matched on its decoded strings, lone surrogate escapes
// included, as the model path matches a request body.
TEST_F(ScanApiTest, AJsonTextIsMatchedAsItDecodes) {
  struct Case {
    std::string_view text;
    ScanAnswer answer;
  };
  const ScanAnswer card{403, R"({"matches":1,"rules":["card"],"verdict":"block"})"};
  const Case cases[] = {
      {R"({"p":"\u0034111 1111 1111 1111"})", card},
      {R"({"p":"lone \ud800 then \u0034111 1111 1111 1111"})", card},
      {R"(["\udfff", "x\udfff \u0034111 1111 1111 1111"])", card},
      {R"(pii: \u0034111 1111 1111 1111)", kAllow},  // plain text is matched as written
  };
  for (const Case& c : cases) EXPECT_EQ(scan(VaultMode::Block, c.text), c.answer) << c.text;
}

}  // namespace
}  // namespace zelm::vault
