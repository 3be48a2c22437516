/*
 * Tests the planning and running of fallback chains, first with scripted tries and then over HTTP
 * against fake upstreams. The scripted tests fill a table of results, run a plan on the fixture's
 * loop, and check the outcome, the recorded calls, the log lines and the failure set. The last
 * test uses the real dispatch with two proxy connectors, so it also covers time-outs and the error
 * metrics. CapturedLog has to exist before the run whose lines are counted.
 */
#include "hub/upstream/fallback_loop.h"

#include <map>

#include <gtest/gtest.h>

#include "base/log/captured_log.h"
#include "hub/upstream/testing/fake_upstream.h"
#include "hub/upstream/testing/loop.h"

namespace zelm::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::FakeUpstream;
using testing::Loop;
using testing::make_gate;
using testing::UpstreamConn;
namespace asio = boost::asio;

using log::CapturedLog;

// Gives three error kinds a distinct prefix so that the log assertions can match the exact text;
// the remaining kinds share "other".
std::string display(const PipelineError& e) {
  if (auto* u = std::get_if<Unavailable>(&e)) return "unavailable: " + u->message;
  if (auto* i = std::get_if<Internal>(&e)) return "internal: " + i->message;
  if (auto* b = std::get_if<BadRequest>(&e)) return "bad request: " + b->message;
  return "other";
}

UpstreamResult ok(std::string body) { return UpstreamAnswer{200, std::nullopt, std::move(body)}; }
UpstreamResult err(PipelineError e) { return std::unexpected(std::move(e)); }

// A try that answers from a table and records what it was asked.
struct ScriptedTries {
  // Keyed by connector id; an id without an entry answers Unavailable, like a connector that does
  // not exist.
  std::map<std::string, UpstreamResult> results;
  // Holds the id and model override of each try in call order, which lets a test prove that a
  // member was never reached.
  std::vector<std::pair<std::string, std::optional<std::string>>> calls;

  // The returned function captures this object by pointer, so the ScriptedTries must outlive the
  // run that uses it.
  TryConnector fn() {
    return [this](std::string id, std::optional<std::string> model) -> asio::awaitable<UpstreamResult> {
      calls.emplace_back(id, model);
      auto found = results.find(id);
      if (found == results.end()) co_return err(Unavailable{"connector not found"});
      // A new answer is built from the stored text, so the table entry stays usable for another
      // try. The status is always 200, and the stored body must hold its first alternative, as the
      // ok helper makes it.
      if (found->second) co_return ok(std::get<0>(found->second->body));
      co_return std::unexpected(found->second.error());
    };
  }
};

class FallbackLoopTest : public ::testing::Test {
 protected:
  // Blocks until the chain has finished. The temporaries made in this expression, such as the
  // ErrorDisplay built from the display function, live until then, which run_chain needs because
  // it keeps references.
  UpstreamResult run(const ChainPlan& plan, ScriptedTries& tries, std::optional<std::string> alias = std::nullopt) {
    return loop_.run(run_chain(plan, std::move(alias), tries.fn(), failures_, display));
  }
  Loop loop_;
  // Shared by all runs within one test, so a later run sees the failures noted by an earlier one.
  DispatchFailureSet failures_;
};

TEST(PlanChain, MessagesAndMembers) {
  FallbackChains chains{{"smart", {"a", "b", "c"}}, {"empty", {}}};
  auto chain = plan_chain(chains, "smart", "smart", false);
  EXPECT_EQ(chain.chain, "smart");
  EXPECT_EQ(chain.connectors, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(chain.dispatch_message, "fallback_chain=smart connectors=a,b,c");
  // An empty chain is still reported as a chain: joining no ids leaves nothing after
  // "connectors=".
  EXPECT_EQ(plan_chain(chains, "empty", "empty", false).dispatch_message, "fallback_chain=empty connectors=");
  // The chain is looked up under the resolved id.
  EXPECT_EQ(plan_chain(chains, "alias-of-smart", "smart", false).chain, "smart");
  auto single = plan_chain(chains, "claude", "claude", true);
  EXPECT_EQ(single.chain, std::nullopt);
  EXPECT_EQ(single.connectors, std::vector<std::string>{"claude"});
  EXPECT_EQ(single.dispatch_message, "connector=claude mode=proxy");
  // The requested name differs from the id, so the alias form is used, and the false flag picks
  // "wasm".
  EXPECT_EQ(plan_chain(chains, "fast", "claude", false).dispatch_message, "alias=fast connector=claude mode=wasm");
}

TEST_F(FallbackLoopTest, FirstFailureMovesOnAndTheNextAnswer) {
  CapturedLog logs;
  ScriptedTries tries;
  tries.results.emplace("a", err(Unavailable{"down"}));
  tries.results.emplace("b", ok("from b"));
  tries.results.emplace("c", ok("from c"));
  // The alias model is passed on purpose, to show that a chain drops it.
  auto got = run(plan_chain({{"ch", {"a", "b", "c"}}}, "ch", "ch", false), tries, "alias-ignored");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<0>(got->body), "from b");
  ASSERT_EQ(tries.calls.size(), 2u);  // c is never called
  EXPECT_EQ(tries.calls[0].second, std::nullopt);  // no model override along a chain
  EXPECT_EQ(logs.count(R"("message":"fallback: connector failed, trying next","connector":"a","error":"unavailable: down")"),
            1)
      << logs.all();
  // The chain ended in an answer, so the exhausted line must be absent although one member failed.
  EXPECT_EQ(logs.count("fallback chain exhausted"), 0);
  EXPECT_TRUE(failures_.contains("a"));
  // b succeeded, and a success only removes an id, so b was never added.
  EXPECT_FALSE(failures_.contains("b"));
}

TEST_F(FallbackLoopTest, BadRequestStopsTheChain) {
  CapturedLog logs;
  ScriptedTries tries;
  tries.results.emplace("a", err(BadRequest{"malformed"}));
  tries.results.emplace("b", ok("never"));
  auto got = run(plan_chain({{"ch", {"a", "b"}}}, "ch", "ch", false), tries);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<BadRequest>(got.error()));
  EXPECT_EQ(tries.calls.size(), 1u);
  // The stop comes before the warning is logged, so no line claims that another member is tried.
  EXPECT_EQ(logs.count("trying next"), 0);
  // The run still ends in an error, so the exhausted line appears even though b was not tried.
  EXPECT_EQ(logs.count(R"("message":"fallback chain exhausted","chain":"ch")"), 1) << logs.all();
  EXPECT_FALSE(failures_.contains("a"));  // a bad request says nothing about the connector
}

TEST_F(FallbackLoopTest, AllFailTheLastErrorIsTheOutcome) {
  CapturedLog logs;
  ScriptedTries tries;
  tries.results.emplace("a", err(Internal{"first"}));
  tries.results.emplace("b", err(Internal{"second"}));
  auto got = run(plan_chain({{"ch", {"a", "b"}}}, "ch", "ch", false), tries);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(std::get<Internal>(got.error()).message, "second");
  // The warning is logged for each failed member, the last one included, so two failures give two
  // lines.
  EXPECT_EQ(logs.count("trying next"), 2);
  EXPECT_EQ(logs.count("fallback chain exhausted"), 1);
  // The ids come back sorted by the set, not by the time of failure.
  EXPECT_EQ(failures_.ids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(FallbackLoopTest, EmptyChainIsUnavailableWithoutATry) {
  CapturedLog logs;
  ScriptedTries tries;
  auto got = run(plan_chain({{"ch", {}}}, "ch", "ch", false), tries);
  ASSERT_FALSE(got.has_value());
  // This is the starting outcome of run_chain, returned untouched because the loop body never
  // runs.
  EXPECT_EQ(std::get<Unavailable>(got.error()).message, "empty fallback chain");
  EXPECT_TRUE(tries.calls.empty());
  EXPECT_EQ(logs.count("fallback chain exhausted"), 1);
}

TEST_F(FallbackLoopTest, WithoutAChainOneTryWithTheAliasModel) {
  ScriptedTries tries;
  tries.results.emplace("claude", err(Throttled{RetryAfter{1, 0}}));
  // No chains are configured, so "claude" becomes the single connector and the requested alias
  // "fast" travels along as its model.
  auto got = run(plan_chain({}, "fast", "claude", true), tries, "fast");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<Throttled>(got.error()));
  ASSERT_EQ(tries.calls.size(), 1u);
  EXPECT_EQ(tries.calls[0].second, "fast");
  EXPECT_FALSE(failures_.contains("claude"));  // a throttle changes nothing
}

TEST_F(FallbackLoopTest, SuccessRemovesAnEarlierFailure) {
  ScriptedTries tries;
  tries.results.emplace("a", err(Internal{"x"}));
  (void)run(plan_chain({}, "a", "a", false), tries);
  EXPECT_TRUE(failures_.contains("a"));
  // The erase is needed because emplace does not overwrite an existing key: without it the second
  // run would get the old error again.
  tries.results.erase("a");
  tries.results.emplace("a", ok("fine"));
  (void)run(plan_chain({}, "a", "a", false), tries);
  EXPECT_FALSE(failures_.contains("a"));
}

// Two real upstreams behind proxy connectors: the first fails in each of
// the ways a chain moves on from, the second answers.
TEST_F(FallbackLoopTest, ChainOverTwoUpstreamsFallsOverOn5xx429AndTimeOuts) {
  // The gate holds the "/hang" request open without an answer, so the client's idle limit has to
  // end the try.
  auto gate = make_gate();
  FakeUpstream first([gate](UpstreamConn& c) -> asio::awaitable<void> {
    const std::string& t = c.request().target;
    if (t == "/500") (void)co_await c.write(answer(500, "boom"));
    if (t == "/429") (void)co_await c.write(answer(429, "slow"));
    if (t == "/hang") (void)co_await gate->wait(60s);
  });
  FakeUpstream second([](UpstreamConn& c) -> asio::awaitable<void> { (void)co_await c.write(answer(200, "second")); });
  // Declared outside the loop, so the counters add up over the three passes and are checked once
  // at the end.
  metrics::HubMetrics metrics;
  // Each path makes the first upstream fail in a different way, with a new registry and log
  // capture per pass.
  for (std::string path : {"/500", "/429", "/hang"}) {
    config::ProxyConnectorCfg p1;
    p1.id = "p1";
    p1.upstream_url = first.url(path);
    config::ProxyConnectorCfg p2;
    p2.id = "p2";
    p2.upstream_url = second.url("/v1");
    auto registry = proxy::build_client({p1, p2}, proxy::startup_resolver(config::fixed_env({})), loop_.executor(),
                                        {.idle_timeout = 1s});
    ASSERT_TRUE(registry.has_value());
    DispatchSettings settings;
    settings.registry = *registry;
    settings.metrics = &metrics;
    // Captures the settings by reference, which holds because the run below finishes within the
    // same pass.
    TryConnector try_one = [&settings](std::string id, std::optional<std::string> model) {
      return dispatch_one(settings, "0", "key:p", std::move(id), "{}", std::move(model), nullptr);
    };
    CapturedLog logs;
    auto got = loop_.run(run_chain(plan_chain({{"ch", {"p1", "p2"}}}, "ch", "ch", false), std::nullopt, try_one,
                                   failures_, display));
    ASSERT_TRUE(got.has_value()) << path;
    EXPECT_EQ(std::get<0>(got->body), "second") << path;
    // Dispatch start and the chain's warning; a time-out (no usable answer)
    // also logs its cause.
    EXPECT_EQ(logs.count(R"("connector":"p1")"), path == "/hang" ? 3 : 2) << path << logs.all();
  }
  // Releases the handler still waiting for "/hang", so it does not sit out its 60 seconds.
  gate->set();
  // Each pass adds one error under its own label: "/500" counts as "5xx", "/429" as "429", and the
  // time-out carries no status.
  EXPECT_EQ(metrics.upstream_errors.get({"p1", "5xx"}).value(), 1u);
  EXPECT_EQ(metrics.upstream_errors.get({"p1", "429"}).value(), 1u);
  EXPECT_EQ(metrics.upstream_errors.get({"p1", "unknown"}).value(), 1u);  // the time-out
  // p1 never succeeds in the three passes, so nothing takes it out of the set once it has been
  // added.
  EXPECT_TRUE(failures_.contains("p1"));
  EXPECT_FALSE(failures_.contains("p2"));
}

}  // namespace
}  // namespace zelm::pipeline
