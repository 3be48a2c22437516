/*
 * Runs the vault stage to completion on a private event loop and checks everything a call leaves
 * behind: outcome, log lines, counters, stage marks and stored tokens. The fixture builds a new
 * stage for each mode around one token store, one policy and one metrics object, so effects of
 * earlier calls in a test stay visible to later ones. Fakes answer for the policy and the
 * component tier, which lets a test choose a mode override or a scanner verdict directly. The last
 * tests replace the fake policy by a parsed document and go through the real policy source.
 */
#include "hub/guards/vault/vault_stage.h"

#include <map>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "hub/guards/testing/policy_fixture.h"
#include "hub/guards/vault/test_support.h"
#include "hub/guards/vault/unmask.h"

namespace zelm::vault {
namespace {

namespace asio = boost::asio;
using metrics::PipelineStage;
using testing::example_rules;
using testing::LogCapture;
using testing::make_vault;
using testing::text_field;
using testing::uint_field;

// Drives one awaitable on its own io_context; run() returns when no work is left, so the task must
// finish by itself. An exception from the task is rethrown in the completion handler and leaves
// through io.run() into the test.
template <class T>
T run_to_end(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    result = std::move(value);
  });
  io.run();
  return std::move(*result);
}

// Looks up the principal first, then the groups in the given order, and the first entry found
// wins. Without one both fields stay empty, which means the hub-wide mode.
class FakePolicy final : public VaultPolicySource {
 public:
  // The transparent comparator lets find() take the string_view principal without building a
  // string.
  std::map<std::string, PrincipalVaultPolicy, std::less<>> entries;
  PrincipalVaultPolicy vault_policy_for(std::string_view principal, std::span<const std::string> groups) const override {
    if (auto it = entries.find(principal); it != entries.end()) return it->second;
    for (const auto& g : groups) {
      if (auto it = entries.find("group:" + g); it != entries.end()) return it->second;
    }
    return {};
  }
};

// Gives prepared answers and keeps each input, so a test can tell both whether a tier-2 pass ran
// and which text it was given.
class FakeComponents final : public ComponentTier {
 public:
  MaskRun mask_answer;
  bool mask_echoes = true;  // answer the text it was given
  ScanRun scan_answer;
  std::vector<std::string> masked_inputs;
  std::vector<std::string> scanned_inputs;

  asio::awaitable<MaskRun> run_maskers(std::string body) override {
    // The copy is taken before the echo below moves the body away.
    masked_inputs.push_back(body);
    MaskRun run = mask_answer;
    // With echoing on, the fake acts like maskers that change nothing; a test that wants its own
    // mask_answer.body has to switch it off.
    if (mask_echoes) run.body = std::move(body);
    co_return run;
  }
  asio::awaitable<ScanRun> run_scanners(std::string body) override {
    scanned_inputs.push_back(std::move(body));
    co_return scan_answer;
  }
};

// GoogleTest builds a new fixture object for each test, so counters and the store start empty
// every time.
class VaultStageTest : public ::testing::Test {
 protected:
  // Each call makes a new vault, but the store, policy and metrics are shared. Changing the policy
  // between two runs therefore needs no new fixture.
  VaultStage stage(VaultMode global, std::shared_ptr<ComponentTier> components = nullptr) {
    return VaultStage({.vault = make_vault(global, example_rules()),
                       .tokens = store_,
                       .policy = policy_,
                       .components = std::move(components),
                       .metrics = metrics_});
  }
  VaultOutcome run(const VaultStage& s, std::string_view body, std::string_view principal = "key:alice") {
    // Marks describe the latest run only, while the counters and the token store go on
    // accumulating.
    marks_.clear();
    // The awaitable is driven to its end inside this statement, so a temporary stage or body
    // passed by the test lives long enough.
    return run_to_end(s.run(VaultCall{.principal = principal,
                                      .groups = groups_,
                                      .body = body,
                                      .texts = {},
                                      .mark = [this](PipelineStage st) { marks_.push_back(st); }}));
  }
  void set_policy(std::string principal, std::optional<std::string> mode, std::optional<std::string> reason = {}) {
    // The whole entry is replaced: leaving out the reason also removes one set earlier.
    policy_->entries[principal] = PrincipalVaultPolicy{std::move(mode), std::move(reason)};
  }
  std::uint64_t matches_counted(std::string_view mode, std::string_view rule) {
    return metrics_->vault_matches.get({.mode = mode, .rule = rule}).value();
  }

  std::shared_ptr<VaultTokenStore> store_ = VaultTokenStore::make();
  std::shared_ptr<FakePolicy> policy_ = std::make_shared<FakePolicy>();
  std::shared_ptr<metrics::HubMetrics> metrics_ = std::make_shared<metrics::HubMetrics>();
  std::vector<std::string> groups_;
  std::vector<PipelineStage> marks_;
};

const std::vector<PipelineStage> kBothMarks{PipelineStage::VaultTier1, PipelineStage::VaultTier2};

TEST_F(VaultStageTest, OffLooksAtNothingAndMarksEachTierOnce) {
  auto components = std::make_shared<FakeComponents>();
  // The body holds a value the rules would match, so the empty results show that off skipped the
  // work and not that there was nothing to find.
  VaultOutcome out = run(stage(VaultMode::Off, components), "ssn 123-45-6789");
  EXPECT_FALSE(out.blocked);
  EXPECT_FALSE(out.body);
  EXPECT_EQ(out.facts.effective, VaultMode::Off);
  EXPECT_EQ(marks_, kBothMarks);
  EXPECT_TRUE(components->scanned_inputs.empty());
  EXPECT_TRUE(components->masked_inputs.empty());
  EXPECT_EQ(verdict_label(out.facts, false), "off");
}

TEST_F(VaultStageTest, ObserveLogsAndCountsAndPasses) {
  LogCapture logs;
  VaultOutcome out = run(stage(VaultMode::Observe), "a 123-45-6789 b 234-56-7890");
  EXPECT_FALSE(out.blocked);
  EXPECT_FALSE(out.body);
  EXPECT_EQ(marks_, kBothMarks);
  auto lines = logs.events(kVaultMatch);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(text_field(lines[0], "principal"), "key:alice");
  EXPECT_EQ(text_field(lines[0], "rule"), "ssn");
  EXPECT_EQ(text_field(lines[0], "mode"), "observe");
  // The offsets count from the start of the body and the end is exclusive: "a " takes 2 bytes and
  // the number 11, which gives 2 and 13.
  EXPECT_EQ(uint_field(lines[0], "start"), 2u);
  EXPECT_EQ(uint_field(lines[0], "end"), 13u);
  EXPECT_EQ(matches_counted("observe", "ssn"), 2u);
  EXPECT_EQ(verdict_label(out.facts, false), "observe");
}

TEST_F(VaultStageTest, BlockRefusesWithRulesCountAndMaskedCopy) {
  auto vault_stage = stage(VaultMode::Block);
  std::string body = "123-45-6789 and 234-56-7890";
  VaultOutcome out = run(vault_stage, body);
  ASSERT_TRUE(out.blocked);
  // The same rule appears once per match; the list is not reduced to distinct names.
  EXPECT_EQ(out.blocked->rules, (std::vector<std::string>{"ssn", "ssn"}));
  EXPECT_EQ(out.blocked->matches, 2u);
  auto vault = make_vault(VaultMode::Block, example_rules());  // same key byte: same tokens
  // The expected tokens are derived with the refusal's prefix instead of "key:alice", which pins
  // down that the copy is independent of the principal.
  EXPECT_EQ(out.blocked->masked_body, vault->token_for("ssn", "blocked-request", "123-45-6789") + " and " +
                                          vault->token_for("ssn", "blocked-request", "234-56-7890"));
  EXPECT_TRUE(marks_.empty()) << "a refusal takes no stage mark";
  EXPECT_EQ(store_->calls(), 0u) << "no token of the copy is kept";
  EXPECT_EQ(matches_counted("block", "ssn"), 2u);
  EXPECT_EQ(verdict_label(out.facts, true), "block:denied");
}

TEST_F(VaultStageTest, BlockWithoutMatchRunsTheScannersAndPasses) {
  auto components = std::make_shared<FakeComponents>();
  // The fake's default scan answer does not block, so the call passes after both tiers.
  VaultOutcome out = run(stage(VaultMode::Block, components), "clean text");
  EXPECT_FALSE(out.blocked);
  EXPECT_EQ(components->scanned_inputs, std::vector<std::string>{"clean text"});
  EXPECT_EQ(marks_, kBothMarks);
  EXPECT_EQ(verdict_label(out.facts, false), "block:allowed");
}

TEST_F(VaultStageTest, AGlobalBlockWeakenedToObserveIsABypass) {
  LogCapture logs;
  set_policy("key:alice", "observe", "incident 42");
  VaultOutcome out = run(stage(VaultMode::Block), "123-45-6789");
  EXPECT_FALSE(out.blocked);
  EXPECT_TRUE(out.facts.bypass);
  auto bypass = logs.events(kVaultBypass);
  ASSERT_EQ(bypass.size(), 1u);
  EXPECT_EQ(text_field(bypass[0], "global_mode"), "block");
  EXPECT_EQ(text_field(bypass[0], "effective_mode"), "observe");
  EXPECT_EQ(text_field(bypass[0], "reason"), "incident 42");
  // Weakening block to observe drops the refusal but not the matching: the hub-wide mode is still
  // on, so the rule reports its match.
  EXPECT_EQ(logs.events(kVaultMatch).size(), 1u);
  EXPECT_EQ(verdict_label(out.facts, false), "observe:bypass:reason=incident 42");

  // This overwrites the entry without a reason, so the label below has to fall back to the fixed
  // placeholder.
  set_policy("key:alice", "off");
  out = run(stage(VaultMode::Mask), "123-45-6789");
  EXPECT_TRUE(out.facts.bypass);
  EXPECT_EQ(verdict_label(out.facts, false), "off:bypass:reason=(no reason given)");
}

TEST_F(VaultStageTest, StrengtheningIsNoBypass) {
  // A bypass needs a hub-wide mode of at least block. Here it is observe, so the override only
  // makes the vault stricter.
  set_policy("key:alice", "block");
  VaultOutcome out = run(stage(VaultMode::Observe), "123-45-6789");
  EXPECT_FALSE(out.facts.bypass);
  ASSERT_TRUE(out.blocked) << "a policy block refuses under a global observe";

  // Mask under a hub-wide off differs from the next case of a policy block under off: masking does
  // its own scan whatever the hub-wide mode is.
  set_policy("key:alice", "mask");
  out = run(stage(VaultMode::Off), "123-45-6789");
  EXPECT_FALSE(out.facts.bypass);
  EXPECT_TRUE(out.facts.masked) << "tier 1 masks for a mask principal whatever the global mode";
}

TEST_F(VaultStageTest, GroupPolicyAndUnknownModeTexts) {
  // The principal has no entry of its own, so the lookup falls through to "group:ops".
  groups_ = {"ops"};
  set_policy("group:ops", "block");
  EXPECT_TRUE(run(stage(VaultMode::Observe), "123-45-6789").blocked);
  set_policy("group:ops", "Block");  // not one of the spellings: no override
  VaultOutcome out = run(stage(VaultMode::Observe), "123-45-6789");
  EXPECT_FALSE(out.blocked);
  EXPECT_EQ(out.facts.effective, VaultMode::Observe);
}

// The effective mode says block, yet tier-1 matching follows the hub-wide off and reports nothing,
// so there is no match to refuse.
TEST_F(VaultStageTest, GlobalOffIgnoresAPolicyBlockInTierOne) {
  set_policy("key:alice", "block");
  VaultOutcome out = run(stage(VaultMode::Off), "123-45-6789");
  EXPECT_FALSE(out.blocked);
  EXPECT_EQ(out.facts.effective, VaultMode::Block);
}

TEST_F(VaultStageTest, MaskReplacesStoresAndRestores) {
  LogCapture logs;
  auto vault_stage = stage(VaultMode::Mask);
  VaultOutcome out = run(vault_stage, "{\"p\":\"ssn 123-45-6789 card 4111111111111111\"}");
  ASSERT_FALSE(out.blocked);
  ASSERT_TRUE(out.body);
  EXPECT_EQ(out.body->find("123-45-6789"), std::string::npos);
  EXPECT_EQ(out.body->find("4111111111111111"), std::string::npos);
  EXPECT_TRUE(out.facts.masked);
  EXPECT_EQ(marks_, kBothMarks);
  EXPECT_EQ(matches_counted("mask", "ssn"), 1u);
  EXPECT_EQ(matches_counted("mask", "card"), 1u);
  EXPECT_EQ(logs.events(kVaultMatch).size(), 2u);
  // One ssn and one card were replaced, and each distinct value has its own token in the store.
  EXPECT_EQ(store_->tokens(), 2u);

  // The model echoes the masked prompt; the answer gets the values back.
  Unmasked answer = unmask(out.tokens, *out.body);
  EXPECT_EQ(answer.body, "{\"p\":\"ssn 123-45-6789 card 4111111111111111\"}");
  // The first count is the tokens restored, the second those the call's entry did not know.
  EXPECT_EQ(answer.counts, (UnmaskCounts{2, 0}));
  EXPECT_EQ(verdict_label(out.facts, false), "mask:applied");

  // Assigning an empty outcome destroys the old token handle, and with it the call's entry in the
  // store.
  out = VaultOutcome{};  // the call ends
  EXPECT_EQ(store_->calls(), 0u);
}

// Personal data written with JSON escapes is what the upstream decodes:
// block refuses it, mask replaces the decoded value and writes the string
// back as JSON.
TEST_F(VaultStageTest, EscapedValuesAreMatchedAsTheUpstreamDecodesThem) {
  std::vector<config::RawRule> rules = example_rules();
  // The example rules are extended by an email pattern, because the escaped "@" and the newline
  // case below need one.
  rules.push_back(testing::rule("email", R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[a-z]{2,})"));
  struct Case {
    std::string_view body;
    std::string_view value;  // the decoded personal data; empty: none
  };
  const Case cases[] = {
      {R"({"prompt":"pii: \u0034111 1111 1111 1111"})", "4111 1111 1111 1111"},
      {R"({"prompt":"pii: 4111 1111 1111 1111"})", "4111 1111 1111 1111"},
      {R"({"prompt":"mail alice\u0040example.com now"})", "alice@example.com"},
      {R"({"prompt":"ssn 536\u002d22-1234"})", "536-22-1234"},
      {R"({"prompt":"line\nalice@example.com"})", "alice@example.com"},
      {R"([{"content":"say \"x\""},{"content":"\u0035\u00336-22-1234"}])", "536-22-1234"},
      {R"({"prompt":"clean \u00e9\n text"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Null policy, components and metrics are all allowed: the hub-wide mode applies, no tier 2
    // runs and nothing is counted.
    VaultStage block(VaultStage::Parts{
        .vault = make_vault(VaultMode::Block, rules), .tokens = store_, .policy = nullptr, .components = nullptr, .metrics = nullptr});
    VaultOutcome refused = run(block, c.body);
    EXPECT_EQ(refused.blocked.has_value(), !c.value.empty());
    if (refused.blocked) {
      ASSERT_TRUE(refused.blocked->masked_body);
      auto copy = json::parse(*refused.blocked->masked_body);
      ASSERT_TRUE(copy.has_value()) << *refused.blocked->masked_body;
      // The copy is parsed and written out again before the search, since a value left behind in
      // escaped form would not be found in the raw text.
      EXPECT_EQ(json::to_string(*copy).find(c.value), std::string::npos);
    }

    VaultStage mask(VaultStage::Parts{
        .vault = make_vault(VaultMode::Mask, rules), .tokens = store_, .policy = nullptr, .components = nullptr, .metrics = nullptr});
    VaultOutcome masked = run(mask, c.body);
    EXPECT_EQ(masked.facts.masked, !c.value.empty());
    if (c.value.empty()) {
      // A body without a match stays absent instead of being written back, so its escapes reach
      // the upstream as they were sent.
      EXPECT_FALSE(masked.body);
      continue;
    }
    ASSERT_TRUE(masked.body);
    auto sent = json::parse(*masked.body);
    ASSERT_TRUE(sent.has_value()) << *masked.body;
    const std::string decoded = json::to_string(*sent);
    EXPECT_EQ(decoded.find(c.value), std::string::npos) << decoded;
    // The answer that echoes the token gets the decoded value back.
    Unmasked answer = unmask(masked.tokens, *masked.body);
    // Only the decoded value is looked for, because the original spelling with escapes is not what
    // the token stands for.
    EXPECT_NE(answer.body.find(c.value), std::string::npos) << answer.body;
  }
}

TEST_F(VaultStageTest, TheRequestsOtherTextsAreScannedBesideTheBody) {
  // The body in both calls is "{}", so each match must come from these texts. Block mode does not
  // change them, which is why the mask run below can use the same vector.
  std::vector<std::string> texts{"v1", "4111 1111 1111 1111", "ssn 536-22-1234"};
  auto blocking = stage(VaultMode::Block);
  VaultOutcome refused = run_to_end(blocking.run(VaultCall{.principal = "key:alice", .groups = groups_, .body = "{}",
                                                           .texts = texts, .mark = {}}));
  ASSERT_TRUE(refused.blocked);
  // The rules follow the order of the texts; "v1" adds nothing.
  EXPECT_EQ(refused.blocked->rules, (std::vector<std::string>{"card", "ssn"}));

  auto masking = stage(VaultMode::Mask);
  VaultOutcome masked = run_to_end(masking.run(VaultCall{.principal = "key:alice", .groups = groups_, .body = "{}",
                                                         .texts = texts, .mark = {}}));
  ASSERT_FALSE(masked.blocked);
  EXPECT_TRUE(masked.facts.masked);
  EXPECT_FALSE(masked.body);  // the body had nothing to mask
  // A text without replacements is skipped before the assignment and keeps its content.
  EXPECT_EQ(texts[0], "v1");
  EXPECT_TRUE(texts[1].starts_with("<VAULT:card:")) << texts[1];
  EXPECT_TRUE(texts[2].starts_with("ssn <VAULT:ssn:")) << texts[2];
  // Tokens of both texts are in the one handle of the call, so a single unmask restores them
  // together.
  EXPECT_EQ(unmask(masked.tokens, texts[1] + " " + texts[2]).body, "4111 1111 1111 1111 ssn 536-22-1234");
}

TEST_F(VaultStageTest, OverlappingMaskedCallsOfOnePrincipalKeepTheirTokens) {
  auto vault_stage = stage(VaultMode::Mask);
  VaultOutcome first = run(vault_stage, "123-45-6789");
  {
    // Same principal and same value as the first call; the inner scope ends this call, and its
    // entry goes, while the first is still open.
    VaultOutcome second = run(vault_stage, "123-45-6789");
  }
  // If both calls shared an entry, the end of the second would have taken the token away from the
  // first.
  EXPECT_EQ(unmask(first.tokens, *first.body).body, "123-45-6789");
}

TEST_F(VaultStageTest, ATokenCopiedIntoAPromptIsNotRestoredFromAnotherCall) {
  auto vault_stage = stage(VaultMode::Mask);
  // This outcome stays alive to the end of the test, so its token is still in the store when the
  // later answer is unmasked. What keeps it out is that lookup goes through the later call's own
  // handle.
  VaultOutcome earlier = run(vault_stage, "123-45-6789");
  // The prompt was the bare number, so the masked body is exactly the token.
  std::string copied_token = *earlier.body;
  VaultOutcome later = run(vault_stage, "what is " + copied_token + "?");
  EXPECT_FALSE(later.facts.masked);
  Unmasked answer = unmask(later.tokens, "it is " + copied_token);
  EXPECT_EQ(answer.body, "it is " + copied_token);
  // Nothing restored and one token unknown: it stays in the answer as text.
  EXPECT_EQ(answer.counts, (UnmaskCounts{0, 1}));
  EXPECT_EQ(verdict_label(later.facts, false), "mask:clean");
}

TEST_F(VaultStageTest, MaskersRunOnTheTierOneTextAndTheirTokensAreKept) {
  LogCapture logs;
  auto components = std::make_shared<FakeComponents>();
  components->mask_echoes = false;
  // The answer is deliberately not derived from the input, so the body check below proves that the
  // maskers' text is the one passed on.
  components->mask_answer.body = "<VAULT:PERSON:0000abcd> has ssn X";
  components->mask_answer.tokens = {{"PERSON", "<VAULT:PERSON:0000abcd>", "Alice"}};
  VaultOutcome out = run(stage(VaultMode::Mask, components), "Alice has ssn 123-45-6789");
  ASSERT_EQ(components->masked_inputs.size(), 1u);
  EXPECT_EQ(components->masked_inputs[0].find("123-45-6789"), std::string::npos) << "tier 1 ran first";
  EXPECT_EQ(out.body, "<VAULT:PERSON:0000abcd> has ssn X");
  EXPECT_EQ(out.tokens.lookup("<VAULT:PERSON:0000abcd>"), "Alice");
  EXPECT_EQ(matches_counted("mask", "PERSON"), 1u);
  auto lines = logs.events(kVaultMatch);
  // The first line is the tier-1 ssn match and the second comes from the masker; both went through
  // the same recorder.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(text_field(lines[1], "tier"), "wasm");
  EXPECT_EQ(text_field(lines[1], "rule"), "PERSON");
  EXPECT_TRUE(components->scanned_inputs.empty()) << "no scanner runs in mask mode";
}

TEST_F(VaultStageTest, AMaskerWithNoTokensLeavesMaskedAsTierOneSetIt) {
  auto components = std::make_shared<FakeComponents>();
  VaultOutcome clean = run(stage(VaultMode::Mask, components), "nothing here");
  EXPECT_FALSE(clean.facts.masked);
  EXPECT_EQ(verdict_label(clean.facts, false), "mask:clean");
  // Here tier 1 has already replaced a value, and the empty masker result leaves that flag as it
  // is.
  VaultOutcome masked = run(stage(VaultMode::Mask, components), "123-45-6789");
  EXPECT_TRUE(masked.facts.masked);
}

TEST_F(VaultStageTest, AScannerBlockRefusesInObserveMode) {
  LogCapture logs;
  auto components = std::make_shared<FakeComponents>();
  components->scan_answer.blocked = true;
  components->scan_answer.entities = {"PERSON", "EMAIL"};
  // The fields are scanner, entities, duration in milliseconds, error and blocked. The second
  // scanner did not block, so only two of the three get a log line; the third blocks because of
  // its error.
  components->scan_answer.results = {{"presidio", 2, 31, std::nullopt, true}, {"other", 0, 2, std::nullopt, false},
                                     {"flaky", 0, 0, std::string("circuit_open"), true}};
  VaultOutcome out = run(stage(VaultMode::Observe, components), "Alice at 123-45-6789");
  ASSERT_TRUE(out.blocked);
  EXPECT_EQ(out.blocked->rules, (std::vector<std::string>{"PERSON", "EMAIL"}));
  EXPECT_EQ(out.blocked->matches, 2u);
  // In observe mode the ssn alone would pass, but once a scanner refuses, the copy is masked by
  // the tier-1 rules all the same.
  EXPECT_EQ(out.blocked->masked_body->find("123-45-6789"), std::string::npos);
  // Tier 1 had ended when the scanners refused, so its mark is there and the second is not.
  EXPECT_EQ(marks_, std::vector<PipelineStage>{PipelineStage::VaultTier1});
  auto lines = logs.events(kScannerBlocked);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(text_field(lines[0], "scanner"), "presidio");
  EXPECT_EQ(uint_field(lines[0], "entities"), 2u);
  EXPECT_EQ(uint_field(lines[0], "duration_ms"), 31u);
  EXPECT_EQ(text_field(lines[0], "error"), "");
  EXPECT_EQ(text_field(lines[1], "error"), "circuit_open");
}

TEST_F(VaultStageTest, AScannerBlockWithoutEntitiesCountsOneMatch) {
  auto components = std::make_shared<FakeComponents>();
  components->scan_answer.blocked = true;
  VaultOutcome out = run(stage(VaultMode::Block, components), "clean");
  ASSERT_TRUE(out.blocked);
  EXPECT_TRUE(out.blocked->rules.empty());
  // The entity list is empty, and the count is raised from 0 to 1 so that a refusal never reports
  // zero matches.
  EXPECT_EQ(out.blocked->matches, 1u);
  // Tier 1 finds nothing to replace, so the copy equals the body.
  EXPECT_EQ(out.blocked->masked_body, "clean");
}

TEST_F(VaultStageTest, InvalidUtf8PassesUnscanned) {
  // The byte 0xff cannot occur in UTF-8. The number before it would match by itself, so the pass
  // shows that the whole body goes unscanned.
  VaultOutcome out = run(stage(VaultMode::Block), "123-45-6789 \xff");
  EXPECT_FALSE(out.blocked);
  out = run(stage(VaultMode::Mask), "123-45-6789 \xff");
  EXPECT_FALSE(out.body);
  EXPECT_FALSE(out.facts.masked);
}

TEST_F(VaultStageTest, AHugePromptFullOfValuesMasksAndRestoresWhole) {
  // The phrase is 43 bytes long, so it takes 24386 repeats to reach 1 MiB (1048576 bytes), which
  // makes 48772 matches of only two distinct values.
  std::string body;
  while (body.size() < (1u << 20)) body += "card 4111 1111 1111 1111, ssn 123-45-6789; ";
  VaultOutcome out = run(stage(VaultMode::Mask), body);
  ASSERT_TRUE(out.body);
  EXPECT_EQ(out.body->find("4111"), std::string::npos);
  EXPECT_EQ(store_->tokens(), 2u) << "one token per distinct value";
  Unmasked answer = unmask(out.tokens, *out.body);
  EXPECT_EQ(answer.body, body);
  EXPECT_EQ(answer.counts.missing, 0u);
  // Restored tokens are counted per occurrence, so their number equals the matches counted while
  // masking, although the store holds two tokens.
  EXPECT_EQ(answer.counts.restored, matches_counted("mask", "card") + matches_counted("mask", "ssn"));
}

TEST_F(VaultStageTest, MatchLinesAreBoundedButEveryMatchCounts) {
  LogCapture logs;
  std::string body;
  // Of these 100 matches, 64 are logged and 36 are only counted.
  for (int i = 0; i < 100; ++i) body += "123-45-6789 ";
  run(stage(VaultMode::Observe), body);
  EXPECT_EQ(logs.events(kVaultMatch).size(), 64u);
  EXPECT_EQ(matches_counted("observe", "ssn"), 100u);
}

// Builds facts by hand, without run(). A reason switches the bypass on and sets the hub-wide mode
// to mask, so it fits an effective mode of off or observe.
VaultFacts facts(VaultMode effective, bool masked = false, std::optional<std::string> bypass_reason = {}) {
  VaultFacts f;
  f.global = effective;
  f.effective = effective;
  f.masked = masked;
  if (bypass_reason) {
    f.global = VaultMode::Mask;
    f.bypass = true;
    f.bypass_reason = std::move(bypass_reason);
  }
  return f;
}

TEST(VerdictLabelTest, Table) {
  struct Row {
    VaultFacts facts;
    bool blocked;
    const char* label;
  };
  const Row rows[] = {
      {facts(VaultMode::Off), false, "off"},
      {facts(VaultMode::Observe), false, "observe"},
      {facts(VaultMode::Block), false, "block:allowed"},
      {facts(VaultMode::Block), true, "block:denied"},
      {facts(VaultMode::Mask, true), false, "mask:applied"},
      {facts(VaultMode::Mask), false, "mask:clean"},
      {facts(VaultMode::Observe, false, "r"), false, "observe:bypass:reason=r"},
  };
  for (const Row& row : rows) EXPECT_EQ(verdict_label(row.facts, row.blocked), row.label);
}

// Covers each kind of entry: the four modes, one of them on a group with a reason, a mode text
// with a wrong capital (key:d) and an entry without a mode (key:e).
constexpr std::string_view kPolicy = R"(
[principals."key:a"]
vault_mode = "block"
[principals."key:b"]
vault_mode = "mask"
[principals."group:g"]
vault_mode = "observe"
vault_bypass_reason = "team exemption"
[principals."key:c"]
vault_mode = "off"
[principals."key:d"]
vault_mode = "Block"
[principals."key:e"]
connectors = ["x"]
)";

TEST(IgnoredPolicyModesTest, NamesObserveAndBlockEntriesUnderAGlobalOff) {
  auto state = guards::testing::policy_state_from(kPolicy);
  // The reference borrows from the document the state has in force, so no other document may be
  // installed while it is used.
  const guards::PolicyDoc& doc = state->enforced.load()->doc;
  // Only block (key:a) and observe (group:g) are named. The result is sorted by bytes, which puts
  // "group:g" before "key:a" although the document lists it later.
  EXPECT_EQ(ignored_policy_modes(VaultMode::Off, doc), (std::vector<std::string>{"group:g", "key:a"}));
  EXPECT_TRUE(ignored_policy_modes(VaultMode::Observe, doc).empty());
  LogCapture logs;
  warn_ignored_policy_modes(VaultMode::Off, doc);
  auto lines = logs.events(kIgnoredPolicyModes);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(text_field(lines[0], "principals"), "group:g, key:a");
  warn_ignored_policy_modes(VaultMode::Block, doc);
  // The count is still the one from the first call: with a hub-wide block the list is empty and
  // nothing is logged.
  EXPECT_EQ(logs.events(kIgnoredPolicyModes).size(), 1u);
}

TEST(PolicyVaultSourceTest, TheStageReadsModesAndReasonsFromThePolicyState) {
  auto state = guards::testing::policy_state_from(kPolicy);
  VaultStage stage({.vault = make_vault(VaultMode::Block, example_rules()),
                    .tokens = VaultTokenStore::make(),
                    .policy = policy_vault_source(state, VaultMode::Block),
                    .components = nullptr,
                    .metrics = nullptr});
  std::vector<std::string> groups{"g"};
  auto call = [&](std::string_view principal, std::span<const std::string> g) {
    return run_to_end(stage.run(VaultCall{.principal = principal, .groups = g, .body = "123-45-6789", .texts = {}, .mark = {}}));
  };
  // key:z has no entry in the document, so the mode and the reason both come from group g.
  VaultOutcome member = call("key:z", groups);
  EXPECT_EQ(member.facts.effective, VaultMode::Observe);
  EXPECT_EQ(verdict_label(member.facts, false), "observe:bypass:reason=team exemption");
  EXPECT_TRUE(call("key:a", {}).blocked);
  EXPECT_TRUE(call("key:b", {}).facts.masked);
  EXPECT_EQ(call("key:d", {}).facts.effective, VaultMode::Block) << "an unknown word keeps the hub-wide mode";
  // A local policy that turns key:e's vault off, where the global one names
  // no mode, leaves it at the hub-wide mode.
  auto local = guards::parse_policy_doc("[principals.\"key:e\"]\nvault_mode = \"off\"\n");
  ASSERT_TRUE(local.has_value());
  // The stage was built before this document arrives. That the next call takes it into account
  // depends on the source reading the state anew each time.
  ASSERT_TRUE(guards::install_local_doc(*state, std::move(*local)).has_value());
  VaultOutcome local_off = call("key:e", {});
  EXPECT_EQ(local_off.facts.effective, VaultMode::Block);
  EXPECT_TRUE(local_off.blocked);
  // The floor lifts the local off to block, which equals the hub-wide mode, so there is no
  // weakening to report.
  EXPECT_FALSE(local_off.facts.bypass);
}

}  // namespace
}  // namespace zelm::vault
