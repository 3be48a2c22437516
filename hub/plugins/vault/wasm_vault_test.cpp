/*
 * Exercises the vault's component tier through its public interface. The breaker and the failure
 * classifier run as plain tables; the other tests load real component fixtures and drive whole
 * scan or mask calls, then compare the run's results with the metrics and the captured log.
 * WasmVaultTest holds what the calls share: the host options, a hand-moved clock and the metrics.
 * load() passes these on as they stand, so a test that wants another allow-list or fresh counters
 * must replace them before loading.
 */
#include "hub/plugins/vault/wasm_vault.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log/captured_log.h"
#include "hub/plugins/test_support.h"
#include "wasm/wasi/http_testing.h"

namespace zelm::plugins::wasm_vault {
namespace {

namespace fsys = std::filesystem;
using wasm::wasi::http::testing::LoopbackServer;
using namespace std::chrono_literals;

using testing::fixture;

// A valid entry with a five second limit. `fail_closed` and `circuit_breaker` keep the
// configuration's defaults, and tests rely on them: a failure blocks, and one failure is too few
// to open the breaker.
config::WasmVaultCfg entry(std::string name, std::string_view file = "scanner", config::StringMap env = {}) {
  config::WasmVaultCfg c;
  c.name = std::move(name);
  c.path = fixture(file);
  c.env = std::move(env);
  c.timeout_ms = 5000;
  return c;
}

// Every case gets its own breaker and clock, so no failure carries over and time moves only where
// a step says so.
TEST(CircuitBreakerTest, Transitions) {
  // Steps: 'f' failure, 's' success, 'a' allow check (its answer must be
  // the state that follows), a number: seconds passing.
  struct Case {
    std::string name;
    config::CircuitBreakerCfg cfg;
    std::vector<std::string> steps;
    BreakerState end;
  };
  // Five failures within 60 seconds open the breaker, and 30 seconds later it lets a trial call
  // through.
  const config::CircuitBreakerCfg standard{5, 60, 30};
  // The window includes its edge. In "old failures age out" the failures fall at 0, 10, 20, 30 and
  // 61 seconds; by the last, the first is 61 seconds old and gone, which leaves four. With four at
  // 0 and one at 60, all five still count. A threshold of zero acts like one. After a failed trial
  // the cooldown starts anew: reopened at 30, the breaker is still open at 59 and half-open at 60.
  const std::vector<Case> cases = {
      {"five failures open", standard, {"f", "f", "f", "f", "f", "a:Open"}, BreakerState::Open},
      {"four stay closed", standard, {"f", "f", "f", "f", "a:Closed"}, BreakerState::Closed},
      {"cooldown half-opens", standard, {"f", "f", "f", "f", "f", "29", "a:Open", "1", "a:HalfOpen"},
       BreakerState::HalfOpen},
      {"success closes", standard, {"f", "f", "f", "f", "f", "30", "a:HalfOpen", "s", "a:Closed"},
       BreakerState::Closed},
      {"failure reopens at once", standard, {"f", "f", "f", "f", "f", "30", "a:HalfOpen", "f", "a:Open"},
       BreakerState::Open},
      {"old failures age out", standard, {"f", "10", "f", "10", "f", "10", "f", "31", "f", "a:Closed"},
       BreakerState::Closed},
      {"a failure exactly window old stays", standard, {"f", "f", "f", "f", "60", "f", "a:Open"}, BreakerState::Open},
      {"closed success keeps failures", standard, {"f", "f", "f", "f", "s", "f", "a:Open"}, BreakerState::Open},
      {"threshold one", {1, 60, 30}, {"f", "a:Open"}, BreakerState::Open},
      {"threshold zero", {0, 60, 30}, {"f", "a:Open"}, BreakerState::Open},
      {"reopened keeps counting from the reopening", standard,
       {"f", "f", "f", "f", "f", "30", "a:HalfOpen", "f", "29", "a:Open", "1", "a:HalfOpen"}, BreakerState::HalfOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    time::ManualClock clock;
    CircuitBreaker b(c.cfg, &clock);
    for (const auto& step : c.steps) {
      // Whatever is none of the three letters goes to std::stoi, which throws on text without a
      // leading number, so a mistyped step fails the test instead of being passed over.
      if (step == "f") b.failure();
      else if (step == "s") b.success();
      else if (step.starts_with("a:")) EXPECT_EQ(breaker_text(b.allows()), step.substr(2));
      else clock.advance(std::chrono::seconds(std::stoi(step)));
    }
    // Read with state(), which is const, so the check itself cannot move the breaker on.
    EXPECT_EQ(b.state(), c.end);
  }
}

TEST(ClassifyTest, FirstMatchOfTheLowerCasedText) {
  // Upper-case "TIMEOUT" and "HTTP" must match too. "call scan" and "instantiate vault scanner"
  // hold no keyword and fall to Panic, which is how traps are counted: the trap itself is the
  // cause below that text and is not looked at.
  const std::vector<std::pair<std::string, FailureKind>> cases = {
      {"scanner 's' timed out after 500ms", FailureKind::Timeout},
      {"scanner returned error: upstream TIMEOUT", FailureKind::Timeout},
      {"scanner returned error: upstream HTTP 503", FailureKind::HttpError},
      {"scanner returned error: invalid JSON", FailureKind::ParseError},
      {"scanner returned error: cannot parse", FailureKind::ParseError},
      {"call scan", FailureKind::Panic},
      {"instantiate vault scanner", FailureKind::Panic},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(classify_failure(text), kind) << text;
}

class WasmVaultTest : public testing::ComponentHostTest {
 protected:
  // Fills in the options before any load. Without the built fixtures the test is skipped, not
  // failed.
  void SetUp() override {
    if (!fixtures_built("scanner")) GTEST_SKIP() << "fixtures not built";
    options_.blocking = &pool_;
    options_.client = client();
    // Loopback is the one allowed host, so a guest can reach a LoopbackServer and nothing else.
    options_.egress = std::make_shared<const pipeline::egress::EgressState>(
        pipeline::egress::build_state({"127.0.0.1"}));
    options_.clock = &clock_;
    // Well under the default of 256, so the guest that keeps growing its memory meets the cap
    // early.
    options_.memory_mib = 16;
  }
  // Returns null after a recorded failure; callers have to ASSERT on the pointer before using it.
  std::shared_ptr<WasmVault> load(const std::vector<config::WasmVaultCfg>& entries) {
    auto v = load_wasm_vault(entries, options_);
    // The streamed error is evaluated only when the expectation fails, so a good result is never
    // asked for its error.
    EXPECT_TRUE(v) << v.error().one_line();
    if (!v) return nullptr;
    (*v)->set_metrics(metrics_);
    return *v;
  }
  zelm::vault::ScanRun scan(WasmVault& v, std::string text) {
    return run(v.run_scanners(std::move(text)));
  }
  zelm::vault::MaskRun mask(WasmVault& v, std::string text) {
    return run(v.run_maskers(std::move(text)));
  }
  // Reads whatever metrics_ points to now. After a swap of metrics_, a vault loaded earlier still
  // counts into the old object and its numbers no longer show here.
  std::uint64_t requests(std::string_view scanner, metrics::ScannerVerdict v) {
    return metrics_->vault_scanner_requests.get({scanner, v}).value();
  }
  std::uint64_t errors(std::string_view scanner, metrics::ScannerErrorKind k) {
    return metrics_->vault_scanner_errors.get({scanner, k}).value();
  }

  // Moves the breakers' cooldown only. The guests' time limits run in real time: the spinning
  // cases time out although nothing advances this clock.
  time::ManualClock clock_;
  VaultHostOptions options_;
  std::shared_ptr<metrics::HubMetrics> metrics_ = std::make_shared<metrics::HubMetrics>();
};

TEST_F(WasmVaultTest, LoadingChecksEveryEntry) {
  {
    // Capturing begins before load(), as the lines under test are written during loading.
    log::CapturedLog captured;
    auto v = load({entry("plain", "scanner", {{"BLOCK", "1"}, {"WORD", "hush"}}), entry("masking", "masker")});
    ASSERT_TRUE(v);
    ASSERT_EQ(v->components().size(), 2u);
    EXPECT_FALSE(v->components()[0].mask_capable);
    EXPECT_TRUE(v->components()[1].mask_capable);
    EXPECT_EQ(captured.count("\"message\":\"vault scanner loaded\""), 2);
    // The log names the environment keys, joined by a comma, but must not show their values, which
    // may be secrets; "hush" is the value looked for next.
    EXPECT_EQ(captured.count("\"env_keys\":\"BLOCK,WORD\""), 1);
    EXPECT_EQ(captured.count("hush"), 0);
    // Neither entry sets a breaker, so this 5 is the configuration's default threshold.
    EXPECT_EQ(captured.count("\"cb_threshold\":5"), 2);
    EXPECT_EQ(captured.count("\"message\":\"wasm vault scanners loaded\""), 1);
  }
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fsys::path tmp = fsys::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
                         ("zelm-vault-" + std::to_string(::getpid()));
  // A directory with a component's name does exist, so it must get past the "not found" check and
  // fail as a load error, like the file with the wrong content.
  fsys::create_directories(tmp / "dir.wasm");
  std::ofstream(tmp / "bad.wasm") << "not a component";
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {(tmp / "absent.wasm").string(), "load wasm vault scanners: vault scanner not found: " + (tmp / "absent.wasm").string()},
      {(tmp / "bad.wasm").string(), "load wasm vault scanners: load vault scanner " + (tmp / "bad.wasm").string()},
      {(tmp / "dir.wasm").string(), "load wasm vault scanners: load vault scanner " + (tmp / "dir.wasm").string()},
  };
  for (const auto& c : cases) {
    auto e = entry("x");
    e.path = c.path;
    // Calls the loader directly, because load() would record the expected failure as a test
    // failure.
    auto v = load_wasm_vault({e}, options_);
    ASSERT_FALSE(v);
    // Compares the beginning only; the text after it is the underlying cause, which differs by
    // case.
    EXPECT_EQ(v.error().one_line().substr(0, c.want.size()), c.want);
  }
  fsys::remove_all(tmp);
  log::CapturedLog captured;
  // No entries is a valid setup: the load succeeds with an empty vault and leaves out the summary
  // line.
  auto none = load_wasm_vault({}, options_);
  ASSERT_TRUE(none);
  EXPECT_EQ(captured.count("wasm vault scanners loaded"), 0);
}

// The scanned text tells the fixture how to behave, so one component covers answers, errors, traps
// and time-outs. Each row then checks the verdict, the counters and the log together.
TEST_F(WasmVaultTest, ScannerOutcomes) {
  struct Case {
    std::string name;
    std::string text;
    config::StringMap env;
    bool fail_closed;
    std::uint32_t timeout_ms;
    bool blocked;
    std::vector<std::string> entities;  // the first few
    std::size_t entity_count;
    std::string error;  // "" for an answer
    metrics::ScannerVerdict verdict;
    std::optional<metrics::ScannerErrorKind> kind;
  };
  using V = metrics::ScannerVerdict;
  using K = metrics::ScannerErrorKind;
  // BLOCK alone does not block: "hello" passes because nothing was found. On a failure
  // `fail_closed` decides, so "invalid json" with false lets the text through. "spin" burns time
  // in guest code while "sleep" waits on the host, and both must end at 200 ms. Of the 100000
  // entities asked for, 1024 are kept, and an overlong rule id becomes "invalid" rather than
  // reaching the results.
  const std::vector<Case> cases = {
      {"entities without block", "hi Alice, Alice", {}, true, 5000, false, {"PERSON", "PERSON"}, 2, "", V::Allow, {}},
      {"block", "hi Alice", {{"BLOCK", "1"}}, true, 5000, true, {"PERSON"}, 1, "", V::Block, {}},
      {"nothing found", "hello", {{"BLOCK", "1"}}, true, 5000, false, {}, 0, "", V::Allow, {}},
      {"own error", "fail:upstream HTTP 502", {}, true, 5000, true, {}, 0,
       "scanner returned error: upstream HTTP 502", V::Error, K::HttpError},
      {"own parse error", "fail:invalid json", {}, false, 5000, false, {}, 0,
       "scanner returned error: invalid json", V::Error, K::ParseError},
      {"trap", "trap", {}, true, 5000, true, {}, 0, "call scan", V::Error, K::Panic},
      {"memory cap", "grow", {}, true, 5000, true, {}, 0, "call scan", V::Error, K::Panic},
      {"spins past its time", "spin", {}, true, 200, true, {}, 0, "scanner 's' timed out after 200ms", V::Timeout,
       K::Timeout},
      {"waits past its time", "sleep:600000", {}, false, 200, false, {}, 0, "scanner 's' timed out after 200ms",
       V::Timeout, K::Timeout},
      {"answer bounded", "many:100000", {}, true, 5000, false, {"PERSON"}, kMaxEntities, "", V::Allow, {}},
      {"huge rule id", "longrule:1000000", {}, true, 5000, false, {"invalid"}, 1, "", V::Allow, {}},
      {"odd offsets pass", "odd", {}, true, 5000, false, {"PERSON", "PERSON"}, 2, "", V::Allow, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row names its scanner "s", so with shared counters the expected 1 would grow from row
    // to row. The swap must come before load(), which hands the object to the vault.
    metrics_ = std::make_shared<metrics::HubMetrics>();
    auto e = entry("s", "scanner", c.env);
    e.fail_closed = c.fail_closed;
    e.timeout_ms = c.timeout_ms;
    auto v = load({e});
    ASSERT_TRUE(v);
    log::CapturedLog captured;
    auto run = scan(*v, c.text);
    EXPECT_EQ(run.blocked, c.blocked);
    ASSERT_EQ(run.results.size(), 1u);
    EXPECT_EQ(run.results[0].error.value_or(""), c.error);
    EXPECT_EQ(run.results[0].entities, c.entity_count);
    EXPECT_EQ(run.entities.size(), c.entity_count);
    // Bounded by both sizes, since the size check above is not fatal and a short answer would
    // otherwise be read past its end.
    for (std::size_t i = 0; i < c.entities.size() && i < run.entities.size(); ++i) EXPECT_EQ(run.entities[i], c.entities[i]);
    EXPECT_EQ(requests("s", c.verdict), 1u);
    if (c.kind) {
      EXPECT_EQ(errors("s", *c.kind), 1u);
      EXPECT_EQ(captured.count("vault scanner failed"), 1);
      // A single failure stays below the default threshold of five.
      EXPECT_EQ(v->breaker_state()[0].state, BreakerState::Closed);
    }
  }
}

// Two scanners with the same breaker settings but opposite `fail_closed` show that an open breaker
// skips both, while only the strict one blocks.
TEST_F(WasmVaultTest, ABreakerSkipsAScannerThatKeepsFailing) {
  auto strict = entry("strict");
  strict.circuit_breaker = {2, 60, 30};
  auto lenient = entry("lenient");
  lenient.fail_closed = false;
  lenient.circuit_breaker = {2, 60, 30};
  auto v = load({strict, lenient});
  ASSERT_TRUE(v);
  // Two traps reach the threshold of 2 in both breakers. The block comes from "strict" alone.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(scan(*v, "trap").blocked);
  log::CapturedLog captured;
  // The text is harmless now, so a block can only come from the skip.
  auto skipped = scan(*v, "hi Alice");
  EXPECT_TRUE(skipped.blocked);
  EXPECT_EQ(skipped.results[0].error.value_or(""), "circuit_open");
  EXPECT_TRUE(skipped.results[0].blocked);
  EXPECT_EQ(skipped.results[1].error.value_or(""), "circuit_open");
  EXPECT_FALSE(skipped.results[1].blocked);
  EXPECT_EQ(captured.count("vault scanner skipped: circuit breaker open"), 2);
  // The gauge has one series per state: the present one holds 1 and the others 0.
  EXPECT_EQ(metrics_->vault_scanner_circuit_state.get({"strict", metrics::CircuitState::Open}).value(), 1);
  EXPECT_EQ(metrics_->vault_scanner_circuit_state.get({"strict", metrics::CircuitState::Closed}).value(), 0);
  EXPECT_EQ(requests("strict", metrics::ScannerVerdict::Error), 2u);  // a skip counts nothing

  // Exactly the cooldown, so the next scan is admitted as a trial. Both trials succeed and find
  // one name each, hence two entities.
  clock_.advance(30s);
  auto again = scan(*v, "hi Alice");
  EXPECT_FALSE(again.blocked);
  EXPECT_EQ(again.entities.size(), 2u);
  // The gauge keeps the state found when the call was admitted. The success that followed closed
  // the breaker, which breaker_state() reports below.
  EXPECT_EQ(metrics_->vault_scanner_circuit_state.get({"strict", metrics::CircuitState::HalfOpen}).value(), 1);
  auto rows = v->breaker_state();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "strict");
  EXPECT_EQ(rows[0].state, BreakerState::Closed);
  EXPECT_TRUE(rows[0].fail_closed);
  EXPECT_FALSE(rows[1].fail_closed);
}

// Results come back in configuration order, whichever component finishes first, so the indexes
// below are fixed.
TEST_F(WasmVaultTest, ScannersRunTogetherAndEachKeepsItsOwnTime) {
  auto spinning = entry("spinning");
  spinning.timeout_ms = 300;
  spinning.fail_closed = false;
  auto a = entry("a");
  a.timeout_ms = 600;
  auto b = entry("b", "masker");
  b.timeout_ms = 600;
  auto v = load({spinning, a, b});
  ASSERT_TRUE(v);
  // "spin" spins in every component; the others' answers still arrive.
  auto run = scan(*v, "spin");
  ASSERT_EQ(run.results.size(), 3u);
  EXPECT_EQ(run.results[0].error.value_or(""), "scanner 'spinning' timed out after 300ms");
  EXPECT_EQ(run.results[1].error.value_or(""), "scanner 'a' timed out after 600ms");
  // One time-out each leaves the breakers closed, so all three answer, with one entity apiece.
  auto ok = scan(*v, "Alice");
  EXPECT_EQ(ok.entities.size(), 3u);
  EXPECT_FALSE(ok.blocked);
}

TEST_F(WasmVaultTest, OutgoingRequestsNeedTheAllowList) {
  // Only a body with "hang" is left without an answer; other requests get the default reply.
  LoopbackServer analyzer([](const LoopbackServer::Received& r) {
    LoopbackServer::Reply reply;
    if (r.body.find("hang") != std::string::npos) reply.hang_before_head = true;
    return reply;
  });
  // The calls that must answer get a time a loaded sanitizer build cannot miss; only the hanging call runs
  // into a short one.
  auto e = entry("s", "scanner", {{"ANALYZER", analyzer.authority()}});
  auto v = load({e});
  ASSERT_TRUE(v);
  auto ok = scan(*v, "call Alice");
  EXPECT_TRUE(ok.results[0].error == std::nullopt) << *ok.results[0].error;
  EXPECT_EQ(ok.entities.size(), 1u);
  ASSERT_EQ(analyzer.received().size(), 1u);
  EXPECT_EQ(analyzer.received()[0].body, "call Alice");
  auto short_time = e;
  short_time.timeout_ms = 300;
  auto impatient = load({short_time});
  ASSERT_TRUE(impatient);
  auto hung = scan(*impatient, "call hang");
  EXPECT_EQ(hung.results[0].error.value_or(""), "scanner 's' timed out after 300ms");

  // An empty list refuses every host. Vaults loaded before keep their own options, so only the
  // next one is affected.
  options_.egress = std::make_shared<const pipeline::egress::EgressState>(pipeline::egress::build_state({}));
  auto denied_vault = load({e});
  ASSERT_TRUE(denied_vault);
  log::CapturedLog captured;
  auto denied = scan(*denied_vault, "call Alice");
  EXPECT_EQ(denied.results[0].error.value_or(""), "scanner returned error: http request failed: code 2");
  // The three vaults share metrics_, yet the count is 1: the hanging call was counted as a
  // time-out, so this one is the refusal.
  EXPECT_EQ(errors("s", metrics::ScannerErrorKind::HttpError), 1u);
  EXPECT_EQ(captured.count("egress denied: host not in allow-list"), 1);
  // "call Alice" and "call hang" arrived; the refused request never reached the server.
  EXPECT_EQ(analyzer.received().size(), 2u);
}

TEST_F(WasmVaultTest, MaskersRunOneAfterTheOther) {
  struct Case {
    std::string name;
    std::vector<config::WasmVaultCfg> entries;
    std::string text;
    std::string body;
    std::vector<std::string> tokens;  // token=original
    std::string logged;
  };
  // Works on a copy and shortens its limit, for use inside the table.
  auto timed = [](config::WasmVaultCfg e) {
    e.timeout_ms = 200;
    return e;
  };
  // In "chained" the second masker sees the first one's token in place of Alice and replaces only
  // Bob; tokens are kept in calling order. A rejected token does not undo the masking: "badtoken"
  // keeps the changed body but reports no token, so that text cannot be put back. A time-out or an
  // error drops the whole answer and the body stays as sent.
  const std::vector<Case> cases = {
      {"one masker", {entry("m", "masker")}, "hi Alice", "hi <VAULT:PERSON:0000abcd>",
       {"<VAULT:PERSON:0000abcd>=Alice"}, ""},
      {"scanner-only passed over", {entry("s"), entry("m", "masker")}, "hi Alice", "hi <VAULT:PERSON:0000abcd>",
       {"<VAULT:PERSON:0000abcd>=Alice"}, ""},
      {"chained",
       {entry("m1", "masker"), entry("m2", "masker", {{"WORD", "Bob"}, {"RULE", "NAME"}})},
       "Alice and Bob",
       "<VAULT:PERSON:0000abcd> and <VAULT:NAME:0000abcd>",
       {"<VAULT:PERSON:0000abcd>=Alice", "<VAULT:NAME:0000abcd>=Bob"},
       ""},
      {"tokens of another form dropped", {entry("m", "masker")}, "badtoken Alice", "badtoken [[PERSON]]", {}, ""},
      {"tokens not in the body dropped", {entry("m", "masker")}, "ghost Alice", "ghost <VAULT:PERSON:0000abcd>",
       {"<VAULT:PERSON:0000abcd>=Alice"}, ""},
      {"time-out leaves the body", {timed(entry("m", "masker"))}, "spin Alice", "spin Alice", {},
       "wasm vault mask timed out"},
      {"failure leaves the body", {entry("m", "masker")}, "fail:no", "fail:no", {}, "wasm vault mask failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = load(c.entries);
    ASSERT_TRUE(v);
    log::CapturedLog captured;
    auto run = mask(*v, c.text);
    EXPECT_EQ(run.body, c.body);
    std::vector<std::string> tokens;
    // Joining token and original lets one comparison check the pairs, their number and their
    // order.
    for (const auto& t : run.tokens) tokens.push_back(t.token + "=" + t.original);
    EXPECT_EQ(tokens, c.tokens);
    if (!c.logged.empty()) {
      EXPECT_EQ(captured.count(c.logged), 1);
      EXPECT_EQ(v->breaker_state().back().state, BreakerState::Closed);
    }
  }
}

}  // namespace
}  // namespace zelm::plugins::wasm_vault
