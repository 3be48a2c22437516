#include "hub/backends/restart.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "hub/backends/probe.h"
#include "net/runtime/test_support.h"

namespace zelm::backend_restart {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using backend_supervisor::BackendStatus;
using backend_supervisor::WakeSignals;

constexpr std::string_view kUrl = "http://127.0.0.1:9/health";

config::LocalBackendCfg row(std::string id) {
  config::LocalBackendCfg c;
  c.id = std::move(id);
  c.exec = "/bin/true";
  c.health = std::string(kUrl);
  return c;
}

// What the probe answers, and how often it was asked.
struct Probe {
  explicit Probe(bool a = false, int silent = 0) : answers(a), silent_calls(silent) {}
  bool answers;
  int silent_calls;  // the first calls that get no answer whatever `answers` says
  int calls = 0;
};

RestartTimings timings(Probe& probe, Clock::duration wait = 12s) {
  RestartTimings t;
  t.wait = wait;
  t.poll = 1ms;
  t.probe = [&probe](std::string url) -> boost::asio::awaitable<bool> {
    EXPECT_EQ(url, kUrl);
    ++probe.calls;
    co_return probe.answers && probe.calls > probe.silent_calls;
  };
  return t;
}

class Restart : public ::testing::Test {
 protected:
  Restart() : runtime_(runtime::testing::start_runtime(2)), registry_({row("kokoro")}, {}) {}

  void set(const std::function<void(BackendStatus&)>& change) { registry_.update("kokoro", change); }

  std::optional<RestartOutcome> run(RestartTimings t) {
    return runtime_->block_on(restart_backend(registry_, "kokoro", t));
  }

  // Plays the supervisor: on the restart request the child `pid` replaces
  // the old one.
  std::optional<RestartOutcome> run_with_new_child(RestartTimings t, std::uint32_t pid) {
    auto supervisor = [this, pid]() -> boost::asio::awaitable<void> {
      auto& signals = registry_.find("kokoro")->signals;
      if (co_await signals.wait(WakeSignals::kRestartRequest, 10s) == 0) co_return;
      set([](BackendStatus& s) { s.pid.reset(), s.running = false; });
      co_await backend_supervisor::pause(5ms);
      set([pid](BackendStatus& s) { s.pid = pid, s.running = true; });
    };
    auto both = [&]() -> boost::asio::awaitable<std::optional<RestartOutcome>> {
      co_return co_await (restart_backend(registry_, "kokoro", t) && supervisor());
    };
    return runtime_->block_on(both());
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  backend_supervisor::SupervisorRegistry registry_;
};

TEST_F(Restart, ALiveChildIsCycledAndItsSuccessorProbed) {
  set([](BackendStatus& s) { s.pid = 4242, s.running = true; });
  Probe probe(true);
  auto outcome = run_with_new_child(timings(probe), 4300);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome_json(*outcome), R"({"restarted":true,"healthy_after":true,"pid_before":4242,"pid_after":4300})");
  EXPECT_EQ(audit_detail("kokoro", *outcome),
            "backend=kokoro pid_before=Some(4242) pid_after=Some(4300) healthy_after=true");
  EXPECT_EQ(probe.calls, 1);  // after the restart only

  // A successor that listens only some time after its start is probed
  // again until it answers.
  set([](BackendStatus& s) { s.pid = 4242, s.running = true; });
  Probe late(true, 3);
  outcome = run_with_new_child(timings(late), 4301);
  EXPECT_EQ(outcome_json(*outcome), R"({"restarted":true,"healthy_after":true,"pid_before":4242,"pid_after":4301})");
  EXPECT_EQ(late.calls, 4);

  // One that never answers within the wait.
  set([](BackendStatus& s) { s.pid = 4242, s.running = true; });
  Probe slow(false);
  outcome = run_with_new_child(timings(slow, 1s), 4302);
  EXPECT_EQ(outcome_json(*outcome),
            R"({"restarted":true,"healthy_after":false,"pid_before":4242,"pid_after":4302,"reason":"restarted, but )"
            R"(http://127.0.0.1:9/health had not answered within 1s — a cold model load can exceed this, so )"
            R"(re-probe before escalating"})");
  EXPECT_GE(slow.calls, 1);
}

TEST_F(Restart, AChildThatDoesNotLeaveIsReported) {
  set([](BackendStatus& s) { s.pid = 4242, s.running = true; });
  Probe probe;
  auto outcome = run(timings(probe, 1s));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome_json(*outcome),
            R"({"restarted":false,"healthy_after":false,"pid_before":4242,"reason":"asked the supervisor to cycle )"
            R"(pid 4242 but it had not left within 1s — the child may be ignoring signals"})");
  EXPECT_EQ(audit_detail("kokoro", *outcome),
            "backend=kokoro pid_before=Some(4242) pid_after=None healthy_after=false");
  EXPECT_EQ(probe.calls, 0);
}

TEST_F(Restart, RefusalsWithoutALiveChild) {
  struct Case {
    bool answers;
    std::optional<std::string> waiting_for;
    std::optional<std::string> last_exit;
    std::string body;
    std::string detail;
  };
  const Case cases[] = {
      {true, "/models/k.onnx", std::nullopt,
       R"({"restarted":false,"healthy_after":false,"reason":"external daemon answering http://127.0.0.1:9/health )"
       R"(— zelm did not start this process and cannot restart it; stop it yourself, or reinstall so zelm )"
       R"(owns it","refusal":"external"})",
       "backend=kokoro ownership=External"},
      {false, "/models/k.onnx", std::nullopt,
       R"({"restarted":false,"healthy_after":false,"reason":"parked at /models/k.onnx — the start gate is )"
       R"(unmet, so there is no child to restart; it starts on its own the moment that path exists",)"
       R"("refusal":"parked"})",
       "backend=kokoro ownership=Parked"},
      {false, std::nullopt, std::nullopt,
       R"({"restarted":false,"healthy_after":false,"reason":"supervised but no live child right now (restarts=3, )"
       R"(last exit: not yet) — the supervisor is already respawning it; there is no pid to cycle",)"
       R"("refusal":"respawning"})",
       "backend=kokoro ownership=Supervised"},
      {false, std::nullopt, "exit status: 4",
       R"({"restarted":false,"healthy_after":false,"reason":"supervised but no live child right now (restarts=3, )"
       R"(last exit: exit status: 4) — the supervisor is already respawning it; there is no pid to cycle",)"
       R"("refusal":"respawning"})",
       "backend=kokoro ownership=Supervised"},
  };
  for (const auto& c : cases) {
    set([&](BackendStatus& s) { s.pid.reset(), s.running = false, s.restarts = 3, s.waiting_for = c.waiting_for; });
    if (c.last_exit) registry_.set_last_exit("kokoro", *c.last_exit);
    Probe probe(c.answers);
    auto outcome = run(timings(probe));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome_json(*outcome), c.body);
    EXPECT_EQ(audit_detail("kokoro", *outcome), c.detail);
    EXPECT_EQ(probe.calls, 1);
  }
}

TEST_F(Restart, AnUnknownBackendHasNoOutcome) {
  Probe probe;
  EXPECT_FALSE(runtime_->block_on(restart_backend(registry_, "other", timings(probe))).has_value());
}

}  // namespace
}  // namespace zelm::backend_restart
