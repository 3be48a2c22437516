/*
 * Checks the gate's answers, the heal throttle and the model list against registries whose status
 * rows the tests write themselves through update. Gate coroutines run to their end on a runtime
 * while the test thread blocks, so a state change in the middle of a wait has to come from another
 * thread. Response bodies are compared as whole strings, which fixes key order and the final
 * newline as well as the values. One test starts a real server process and needs
 * ZELM_FAKE_MODEL_SERVER to hold its path.
 */
#include "hub/backends/gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/log/captured_log.h"
#include "hub/backends/child_process.h"
#include "hub/backends/testing/free_port.h"
#include "net/runtime/test_support.h"

namespace zelm::backend_gate {
namespace {

using backend_supervisor::testing::free_port;

using namespace std::chrono_literals;
using backend_supervisor::BackendState;
using backend_supervisor::BackendStatus;
using backend_supervisor::WakeSignals;


// Port 0 stands for a fresh free port, where a health probe should find nobody listening. The
// default program exists on an ordinary Linux system, so the row counts as installed unless a test
// names a missing path.
config::LocalBackendCfg row(std::string id, std::string exec = "/bin/true", std::uint16_t port = 0) {
  config::LocalBackendCfg c;
  c.id = std::move(id);
  c.exec = std::move(exec);
  c.health = "http://127.0.0.1:" + std::to_string(port == 0 ? free_port() : port) + "/health";
  return c;
}

// Leaves probe_timeout at its default of 1 s.
GateTimings timings(Clock::duration budget, Clock::duration poll = std::chrono::milliseconds(50)) {
  GateTimings t;
  t.budget = budget;
  t.poll = poll;
  return t;
}

class Gate : public ::testing::Test {
 protected:
  Gate() : runtime_(runtime::testing::start_runtime(2)) {}

  // Blocks the calling thread until the verdict is there, including the whole budget when the
  // backend never becomes ready.
  std::optional<net::Response> gate(SupervisorRegistry& registry, std::string name, GateTimings t = {}) {
    return runtime_->block_on(gate_request(registry, std::move(name), t));
  }

  std::unique_ptr<runtime::Runtime> runtime_;
};

TEST_F(Gate, ForwardsANameNoSupervisorHasAndAReadyBackend) {
  SupervisorRegistry registry({row("kokoro")}, {});
  EXPECT_FALSE(gate(registry, "other").has_value());
  // Nothing listens on the row's port, so the forward shows that the gate takes a Ready row at its
  // word and does not probe.
  registry.update("kokoro", [](BackendStatus& s) { s.state = BackendState::Ready; });
  EXPECT_FALSE(gate(registry, "kokoro").has_value());
}

TEST_F(Gate, AMissingFileIsNotInstalledUnlessSomethingElseAnswers) {
  // Set up before the first gate call so that the lines counted below are captured.
  log::CapturedLog log;
  auto cfg = row("whisper");
  cfg.needs = {"/nonexistent/model.bin"};
  SupervisorRegistry registry({cfg}, {});
  auto answer = gate(registry, "whisper");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 404u);
  EXPECT_EQ(answer->headers.get("content-type"), "application/json");
  // A missing install does not mend itself within seconds, so the 404 carries no retry hint,
  // unlike the 503 answers.
  EXPECT_FALSE(answer->headers.get("retry-after").has_value());
  EXPECT_EQ(answer->body,
            R"({"backend":"whisper","error":"not_installed","install":"install a model from the catalog: POST )"
            R"(/admin/models/install {\"backend\":\"asr\",\"model\":\"whisper-medium\"}","message":"Speech )"
            R"(recognition (whisper) is not installed on this Zelm."})"
            "\n");
  // Counted before the cases below, whose own not-installed refusals would raise the number.
  EXPECT_EQ(log.count(R"("message":"proxy gate: backend not installed")"), 1);
  EXPECT_EQ(log.count(R"("missing":"/nonexistent/model.bin")"), 1);

  // Another name gets an empty install hint.
  SupervisorRegistry other({row("llm", "/nonexistent/llm")}, {});
  // Here the program itself is missing rather than an entry of `needs`, and the name is outside
  // the table, so the message falls back to "The llm backend".
  EXPECT_EQ(gate(other, "llm")->body,
            R"({"backend":"llm","error":"not_installed","install":"","message":"The llm backend is not installed )"
            R"(on this Zelm."})"
            "\n");

  // A server this hub does not run answers 2xx at the health URL.
  const char* fake = std::getenv("ZELM_FAKE_MODEL_SERVER");
  // Stops the test here when the variable is unset; a null pointer must not reach the std::string
  // in the spawn spec.
  ASSERT_NE(fake, nullptr);
  auto port = free_port();
  // The handle stays in scope to the end of the test, since dropping it kills the server that the
  // loop below is waiting for.
  auto external = backend_supervisor::ChildProcess::spawn(
      {.program = fake, .args = {"--port", std::to_string(port)}, .environment = {}});
  ASSERT_TRUE(external.has_value());
  auto served = row("whisper", "/bin/true", port);
  // The file is still missing, so only the answer at the health URL can turn the refusal into a
  // forward.
  served.needs = {"/nonexistent/model.bin"};
  SupervisorRegistry probed({served}, {});
  std::optional<net::Response> verdict;
  // Up to 400 tries with 10 ms between them give the server at least 4 s to come up. Tries made
  // before it listens get the 404.
  for (int i = 0; i < 400; ++i) {  // until the server listens
    verdict = gate(probed, "whisper");
    if (!verdict) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(verdict.has_value());
  // Exactly one, because the loop ends at the first forward.
  EXPECT_EQ(log.count(R"("message":"proxy gate: forwarding to an instance this hub does not run")"), 1);
}

TEST_F(Gate, BackoffNamesTheCrashesAndTheLastExit) {
  struct Case {
    std::uint64_t crashes;
    std::optional<std::string> last_exit;
    std::string body;
  };
  // One crash checks the singular "time", while zero and three check "times"; the middle case also
  // checks that a missing exit text becomes null. The last body needs the delimiter j because
  // "(SIGKILL)" is followed by a quote, which would end a plain raw string.
  const Case cases[] = {
      {1, "exit status: 3",
       R"({"backend":"kokoro","crashes":1,"error":"backend_unavailable","last_exit":"exit status: 3","message":)"
       R"("Kokoro text-to-speech has exited abnormally 1 time since the hub started; the hub restarts it with a )"
       R"(backoff.","retry_after_s":5})"},
      {0, std::nullopt,
       R"({"backend":"kokoro","crashes":0,"error":"backend_unavailable","last_exit":null,"message":"Kokoro )"
       R"(text-to-speech has exited abnormally 0 times since the hub started; the hub restarts it with a backoff.",)"
       R"("retry_after_s":5})"},
      {3, "signal: 9 (SIGKILL)",
       R"j({"backend":"kokoro","crashes":3,"error":"backend_unavailable","last_exit":"signal: 9 (SIGKILL)","message":)j"
       R"("Kokoro text-to-speech has exited abnormally 3 times since the hub started; the hub restarts it with a )"
       R"(backoff.","retry_after_s":5})"},
  };
  for (const auto& c : cases) {
    // A new registry for each case keeps the exit text of the first from showing up in the second,
    // which expects null.
    SupervisorRegistry registry({row("kokoro")}, {});
    registry.update("kokoro", [&](BackendStatus& s) {
      s.state = BackendState::Backoff;
      s.crashes = c.crashes;
    });
    if (c.last_exit) registry.set_last_exit("kokoro", *c.last_exit);
    // The hub runs no child here, so the gate probes the free port first; the refusal stands
    // because nobody answers.
    auto answer = gate(registry, "kokoro");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 503u);
    EXPECT_EQ(answer->headers.get("retry-after"), "5");
    EXPECT_EQ(answer->body, c.body + "\n");
  }
}

TEST_F(Gate, StartingPastTheGraceIsUnhealthyAtOnceAndWithinItWaitsOutTheBudget) {
  SupervisorRegistry registry({row("kokoro")}, {});
  registry.update("kokoro", [](BackendStatus& s) {
    s.state = BackendState::Starting;
    s.started_at = backend_supervisor::Clock::now() - 61s;
  });
  // With a budget of an hour, the test can only finish if the gate gives its verdict without
  // waiting the budget out.
  auto unhealthy = gate(registry, "kokoro", timings(1h));
  ASSERT_TRUE(unhealthy.has_value());
  EXPECT_EQ(unhealthy->headers.get("retry-after"), "5");
  // The age is cut to whole seconds, so the short delay between writing the row and reading it
  // still gives 61.
  EXPECT_EQ(unhealthy->body,
            R"({"backend":"kokoro","error":"backend_unavailable","last_exit":null,"message":"Kokoro text-to-speech )"
            R"(was started 61 seconds ago and is not answering its health check.","retry_after_s":5})"
            "\n");

  // Moves only the start time; the state stays Starting. Ten seconds is within the grace, so the
  // gate now polls instead of refusing at once.
  registry.update("kokoro", [](BackendStatus& s) { s.started_at = backend_supervisor::Clock::now() - 10s; });
  // A 30 ms budget with 10 ms polls allows about three sleeps before the Starting verdict.
  auto starting = gate(registry, "kokoro", timings(30ms, 10ms));
  ASSERT_TRUE(starting.has_value());
  EXPECT_EQ(starting->status, 503u);
  EXPECT_EQ(starting->headers.get("retry-after"), "2");
  EXPECT_EQ(starting->body,
            R"({"backend":"kokoro","error":"starting","message":"Kokoro text-to-speech is starting; retry in 2 )"
            R"(seconds.","retry_after_s":2})"
            "\n");
}

TEST_F(Gate, AnIdleBackendIsAskedOnceAndServedWhenItBecomesReady) {
  SupervisorRegistry registry({row("kokoro")}, {});
  registry.update("kokoro", [](BackendStatus& s) { s.state = BackendState::Idle; });
  // Plays the supervisor: the start request is answered by a ready row.
  std::thread supervisor([&] {
    while (!registry.status_of("kokoro")->start_wanted) std::this_thread::sleep_for(1ms);
    // Both fields change in one update, so the request is cleared together with the state that
    // answers it.
    registry.update("kokoro", [](BackendStatus& s) {
      s.start_wanted = false;
      s.state = BackendState::Ready;
    });
  });
  // The hour-long budget rules out a timeout: the forward has to come from a poll that sees the
  // Ready row.
  EXPECT_FALSE(gate(registry, "kokoro", timings(1h, 5ms)).has_value());
  // Joined before the row goes back to idle, so the helper is done with the registry and cannot
  // overwrite the new state. Destroying a thread that is still joinable would end the program.
  supervisor.join();

  // A call that never sees the start asks once, however often it polls.
  registry.update("kokoro", [](BackendStatus& s) { s.state = BackendState::Idle; });
  // The row stays idle throughout, so after 50 ms the answer is the 503 for a starting backend.
  auto answer = gate(registry, "kokoro", timings(50ms, 5ms));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 503u);
  auto& signals = registry.find("kokoro")->signals;
  // The coroutine reaches `signals` through the lambda object and does not copy the capture, so
  // the lambda has a name and outlives the block_on call.
  auto taken = [&]() -> boost::asio::awaitable<std::vector<unsigned>> {
    std::vector<unsigned> got;
    got.push_back(co_await signals.wait(WakeSignals::kStartWake, 1ms));
    got.push_back(co_await signals.wait(WakeSignals::kStartWake, 1ms));
    co_return got;
  };
  // The first wait takes the pending start wake; the second finds nothing within its 1 ms and
  // gives 0.
  EXPECT_EQ(runtime_->block_on(taken()), (std::vector<unsigned>{WakeSignals::kStartWake, 0}));
}

// The ledger outlives each test in the process, so the backend has a name of its own that no other
// test here heals. Passing the instants in by hand checks the one-minute limit without sleeping.
TEST(SelfHeal, OneRestartPerMinuteAndOnlyForARunningChild) {
  SupervisorRegistry registry({row("whisper-heal")}, {});
  const auto t0 = backend_supervisor::Clock::now();
  EXPECT_EQ(maybe_self_heal(false, registry, "whisper-heal", t0), std::nullopt);
  EXPECT_EQ(maybe_self_heal(true, registry, "whisper-heal", t0), HealOutcome::NotManaged);
  // The running flag is what maybe_self_heal goes by; no real child is needed.
  registry.update("whisper-heal", [](BackendStatus& s) { s.running = true; });
  // The refused heal above left the ledger alone.
  EXPECT_EQ(maybe_self_heal(true, registry, "whisper-heal", t0), HealOutcome::Restarting);
  EXPECT_EQ(maybe_self_heal(true, registry, "whisper-heal", t0 + 59s), HealOutcome::RateLimited);
  EXPECT_EQ(maybe_self_heal(true, registry, "whisper-heal", t0 - 1s), HealOutcome::RateLimited);
  // Measured from the heal at t0, because the refusals at 59 s and at -1 s left the entry alone.
  // Had the one at 59 s been recorded, only 1 s would have passed and this call would be refused.
  EXPECT_EQ(maybe_self_heal(true, registry, "whisper-heal", t0 + 60s), HealOutcome::Restarting);
  EXPECT_EQ(heal_word(HealOutcome::RateLimited), "rate_limited");
  EXPECT_EQ(heal_text(HealOutcome::Restarting), "the hub is restarting it");
}

TEST(LocalModelEntries, ListKokoroOnlyWhenItsFilesExist) {
  SupervisorRegistry installed({row("kokoro"), row("whisper")}, {});
  auto entries = local_model_entries(installed);
  // Both backends are configured and installed, but whisper has no model descriptor, so kokoro is
  // the only entry.
  ASSERT_EQ(entries.size(), 1u);
  // No test code has touched the row, so its first state, "gated", appears together with healthy
  // false: a backend is listed by its files, whether or not it is up.
  EXPECT_EQ(json::to_string(entries[0]),
            R"({"aliases":[],"capabilities":{"input":"text","modalities":["text-to-speech"],"output":"audio",)"
            R"("streaming_response":false},"display_name":"Kokoro text-to-speech","formats":["pcm","wav"],)"
            R"("healthy":false,"id":"kokoro","kind":"tts","mode":"proxy","model":"kokoro-82m-v1.0","object":"model",)"
            R"("owned_by":"zelm-local","provider":"zelm-local","sample_rate":24000,"state":"gated"})");
  SupervisorRegistry missing({row("kokoro", "/nonexistent/kokoro")}, {});
  EXPECT_TRUE(local_model_entries(missing).empty());
  EXPECT_EQ(backend_display_name("x"), "The x backend");
}

}  // namespace
}  // namespace zelm::backend_gate
