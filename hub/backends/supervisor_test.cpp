/*
 * Checks the supervision of local model servers from the small rules up to whole running loops.
 * The first tests call pure functions on tables of input. The fixture tests then run the real
 * loops on a small runtime against children of the fake model server, and watch them through the
 * registry's status rows, the captured log and the files the child writes. The loops work on other
 * threads, so a test polls for a state instead of assuming it has been reached. The last part lets
 * the stale-port reaper loose on real processes, then checks its socket-table and path helpers on
 * fixed text.
 */
#include "hub/backends/supervisor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/captured_log.h"
#include "hub/backends/child_process.h"
#include "hub/backends/reaper.h"
#include "hub/backends/restart.h"
#include "hub/backends/supervisor_loop.h"
#include "hub/backends/testing/free_port.h"
#include "net/runtime/test_support.h"

namespace zelm::backend_supervisor {
namespace {

using testing::free_port;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- pure rules ------------------------------------------------------------------

TEST(HealthPort, TakesTheTextAfterTheLastColonOfTheAuthority) {
  struct Case {
    std::string_view url;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:11434/api/version", 11434},
      {"http://[::1]:8080/health", 8080},
      {"http://localhost/health", std::nullopt},
      {"127.0.0.1:+99", 99},
      {"http://h:65535/", 65535},
      {"http://h:65536/", std::nullopt},
      {"http://h:/", std::nullopt},
      {"http://h:8x/", std::nullopt},
      {"http://h:-1/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(port_of_health_url(c.url), c.port) << c.url;
}

TEST(LsofOutput, KeepsTheNumbersInOrder) {
  // Tokens split at any white space, and one that is not wholly a 32-bit number is dropped without
  // ending the scan: 99999999999 is too large and "4x" has a tail. A negative number still parses,
  // so -3 is in the list and a caller cannot take the entries to be positive.
  EXPECT_EQ(listed_pids("12\n 7\tabc\n99999999999\n-3\n4x\n"), (std::vector<std::int32_t>{12, 7, -3}));
  EXPECT_TRUE(listed_pids("").empty());
}

ExitStatus exited(int code) {
  ExitStatus s;
  s.code = code;
  return s;
}
// With `signalled` set, `code` holds the signal number instead of an exit code, so a reader has to
// look at the flag first.
ExitStatus killed(int number, bool core = false) {
  ExitStatus s;
  s.signalled = true;
  s.code = number;
  s.core_dumped = core;
  return s;
}
// Here `code` means nothing: the wait itself failed, and `error` carries the system's text that
// exit_text puts after "wait failed: ".
ExitStatus wait_failed(std::string error) {
  ExitStatus s;
  s.wait_failed = true;
  s.error = std::move(error);
  return s;
}

TEST(ExitText, NamesCodesSignalsAndFailures) {
  struct Case {
    ExitStatus status;
    std::string text;
  };
  const Case cases[] = {
      {exited(0), "exit status: 0"},
      {exited(3), "exit status: 3"},
      {killed(9), "signal: 9 (SIGKILL)"},
      {killed(11, true), "signal: 11 (SIGSEGV) (core dumped)"},
      {wait_failed("No child processes (os error 10)"), "wait failed: No child processes (os error 10)"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_text(c.status), c.text);
}

TEST(Backoff, DoublesToThirtySeconds) {
  std::vector<long> seen;
  Clock::duration d = 1s;
  // Each value is recorded before it is doubled. 16 s would become 32 s and is cut to 30 s, and
  // the seventh value shows that the cap holds from then on.
  for (int i = 0; i < 7; ++i) {
    seen.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    d = next_backoff(d, 30s);
  }
  EXPECT_EQ(seen, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
}

TEST(OllamaOverlay, SizesTheContextByTotalMemory) {
  struct Case {
    std::uint64_t memory;
    std::optional<std::uint64_t> length;
  };
  // Each step is tested at its exact lower edge, and some also one byte below it. Above the first
  // step the edges double along with the length: 7,650,279,424 bytes give 16384, twice that 32768,
  // four times 65536 and eight times 131072. Under 2 GiB no length is set, so the variable is
  // absent rather than zero.
  const Case cases[] = {
      {(1ULL << 31) - 1, std::nullopt},  {1ULL << 31, 8192},
      {7'650'279'423ULL, 8192},          {7'650'279'424ULL, 16384},
      {15'300'558'848ULL, 32768},        {30'601'117'696ULL, 65536},
      {61'202'235'391ULL, 65536},        {61'202'235'392ULL, 131072},
  };
  config::ContextWindowCfg cfg;
  for (const auto& c : cases) {
    OllamaOverlay o = ollama_overlay(cfg, c.memory);
    EXPECT_EQ(o.context_length, c.length) << c.memory;
    EXPECT_EQ(o.env.contains("OLLAMA_CONTEXT_LENGTH"), c.length.has_value());
    EXPECT_EQ(o.env.at("OLLAMA_KEEP_ALIVE"), "30m");
    EXPECT_EQ(o.env.at("GODEBUG"), "http2client=0");
  }
  // With sizing off the memory no longer matters: 64 GiB is 68,719,476,736 bytes, past the last
  // edge, and would otherwise give 131072.
  cfg.size_supervised = false;
  cfg.keep_alive = "";
  EXPECT_EQ(ollama_overlay(cfg, 64ULL << 30).env, (EnvMap{{"GODEBUG", "http2client=0"}}));
}

TEST(ChildEnvironment, LeavesTheHubSecretsBehind) {
  // The block has the shape of `environ`, an array of NAME=value strings ended by a null pointer.
  // UPSTREAM_TOKEN is the one name the caller passes in; the other dropped names go without being
  // listed. The survivors keep their order.
  const char* block[] = {"PATH=/usr/bin",       "ZELM_ADMIN_KEY=x", "AWS_SECRET_ACCESS_KEY=y", "AZURE_CLIENT_SECRET=z",
                         "IDENTITY_HEADER=h",   "MSI_SECRET=m",     "COGNITO_ISSUER=c",        "INSTALLS_FEED_SECRET=s",
                         "UPSTREAM_TOKEN=t",    "HOME=/home/u",     nullptr};
  EXPECT_EQ(inheritable_environment(block, {"UPSTREAM_TOKEN"}),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u"}));
}

// A row for tests in which no server has to answer. The registry tests start no loop, so the
// program is not run there; the spawn failure test puts its own path in `exec`.
config::LocalBackendCfg row(std::string id, std::string exec = "/bin/true") {
  config::LocalBackendCfg c;
  c.id = std::move(id);
  c.exec = std::move(exec);
  c.health = "http://127.0.0.1:1/health";
  return c;
}

TEST(Registry, SnapshotSortsByteOrderAndUnknownIdsReadAsNone) {
  SupervisorRegistry registry({row("whisper"), row("Ollama"), row("kokoro")}, {});
  std::vector<std::string> ids;
  for (const auto& s : registry.status_snapshot()) {
    ids.push_back(s.id);
    EXPECT_EQ(s.state, BackendState::Gated);
    EXPECT_EQ(s.restarts, 0u);
    EXPECT_EQ(s.crashes, 0u);
  }
  // Byte order puts capitals before small letters, so "Ollama" comes before "kokoro" although it
  // was given after "whisper".
  EXPECT_EQ(ids, (std::vector<std::string>{"Ollama", "kokoro", "whisper"}));
  EXPECT_EQ(registry.state_of("nobody"), std::nullopt);
  EXPECT_FALSE(registry.is_running("nobody"));
  EXPECT_EQ(registry.last_exit("nobody"), std::nullopt);
  EXPECT_TRUE(SupervisorRegistry({}, {}).status_snapshot().empty());
  // The gate's request sets the flag only while gated or idle.
  EXPECT_TRUE(registry.request_start("kokoro"));
  // Once the row is Ready a request has nothing to start, so request_start answers false, as it
  // does for an id without a row.
  registry.update("kokoro", [](BackendStatus& s) { s.state = BackendState::Ready; });
  EXPECT_FALSE(registry.request_start("kokoro"));
  EXPECT_FALSE(registry.request_start("nobody"));
}

TEST(Registry, HooksAreSetOnce) {
  SupervisorRegistry registry({row("a")}, {});
  std::string got;
  registry.set_on_ready([&](std::string_view url) { got = "first " + std::string(url); });
  // The second hook is dropped without an error, so whoever sets one first keeps it for the
  // registry's life.
  registry.set_on_ready([&](std::string_view url) { got = "second " + std::string(url); });
  (*registry.on_ready())("u");
  EXPECT_EQ(got, "first u");
}

TEST(WakeSignals, APendingSignalCountsOnceAndUnwatchedOnesWait) {
  auto runtime = runtime::testing::start_runtime(1);
  WakeSignals signals;
  // Both signals are raised before anything waits, so they must be remembered, and as one pending
  // bit rather than a count. The first wait watches another bit and returns 0 without using this
  // one up, the second takes it at once, and the third finds nothing left.
  signals.raise(WakeSignals::kStartWake);
  signals.raise(WakeSignals::kStartWake);
  // The coroutine reaches its captures through the lambda object, so the lambda is a named local
  // that lives until block_on returns.
  auto waits = [&]() -> boost::asio::awaitable<std::vector<unsigned>> {
    std::vector<unsigned> got;
    got.push_back(co_await signals.wait(WakeSignals::kRestartRequest, 1ms));  // not watched: times out
    got.push_back(co_await signals.wait(WakeSignals::kStartWake | WakeSignals::kRestartRequest, 10s));
    got.push_back(co_await signals.wait(WakeSignals::kStartWake, 1ms));  // counted once
    co_return got;
  };
  EXPECT_EQ(runtime->block_on(waits()), (std::vector<unsigned>{0, WakeSignals::kStartWake, 0}));
}

// ---- real children of the fake model server -------------------------------------

std::string fake_server() {
  // A null pointer must not reach the std::string constructor, so an unset variable becomes an
  // empty path, which SetUp turns into a failure.
  const char* path = std::getenv("ZELM_FAKE_MODEL_SERVER");
  return path == nullptr ? std::string() : std::string(path);
}


// A file that cannot be opened reads as empty text. A check that something is absent would then
// pass by itself, so pair it with one for text that must be there.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The back-off sleeps a loop began, in order.
struct Backoffs {
  // The loop's thread appends while the test's thread reads, so both take this lock, and first()
  // returns a copy instead of a reference into the vector.
  std::mutex mutex;
  std::vector<Clock::duration> seen;
  std::vector<Clock::duration> first(std::size_t n) {
    std::lock_guard lock(mutex);
    return {seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(std::min(n, seen.size()))};
  }
};

// Short enough for a test to see several rounds, with a cap far above the first three back-offs
// (20, 40 and 80 ms), so that doubling is seen without being cut.
SupervisorTimings fast_timings(std::shared_ptr<Backoffs> backoffs = nullptr) {
  SupervisorTimings t;
  t.backoff_first = 20ms;
  t.backoff_cap = 600ms;
  t.recheck = 50ms;
  t.health_fast_poll = 10ms;
  t.health_slow_poll = 10ms;
  t.health_timeout = 1s;
  if (backoffs) {
    // The hook holds its own reference to the recorder, so a back-off that begins while the test
    // is ending still has a place to write.
    t.on_backoff = [backoffs](std::string_view, Clock::duration d) {
      std::lock_guard lock(backoffs->mutex);
      backoffs->seen.push_back(d);
    };
  }
  return t;
}

class SupervisorLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fake_server().empty()) << "ZELM_FAKE_MODEL_SERVER is not set";
    // The process id keeps parallel test processes apart and the test name keeps tests apart. A
    // test that calls SetUp again gets the same path, so the old contents are removed first.
    dir_ = fs::path(::testing::TempDir()) / ("supervisor-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    runtime_ = runtime::testing::start_runtime(2);
  }
  void TearDown() override {
    // The order matters: children are stopped while the registry still exists, then the loops are
    // aborted and joined while the runtime can still run them, and only then are registry and
    // runtime dropped. The null checks are needed because TearDown also runs after SetUp has
    // failed or when a test never called start().
    if (registry_) registry_->stop_children();
    for (auto& task : tasks_) task.abort();
    auto join = [this]() -> boost::asio::awaitable<void> {
      for (auto& task : tasks_) (void)co_await task.join(10s);
    };
    if (runtime_) runtime_->block_on(join());
    tasks_.clear();
    registry_.reset();
    runtime_.reset();
    fs::remove_all(dir_);
  }

  // The port goes into both the child's arguments and the health URL; if they differed, the loop
  // would poll an address the child never binds and the row would stay Starting.
  config::LocalBackendCfg fake_row(std::string id, std::vector<std::string> args, std::uint16_t port) {
    config::LocalBackendCfg c;
    c.id = std::move(id);
    c.exec = fake_server();
    c.args = {"--port", std::to_string(port)};
    for (auto& a : args) c.args.push_back(std::move(a));
    c.health = "http://127.0.0.1:" + std::to_string(port) + "/health";
    return c;
  }

  // The hook is set before the loops are spawned, so that the first ready child is counted. A
  // second call within one test needs TearDown and SetUp in between, as the tables of cases do.
  void start(std::vector<config::LocalBackendCfg> rows, std::map<std::string, EnvMap> hub_env = {},
             SupervisorTimings timings = fast_timings(), ChildBase base = {}) {
    registry_ = std::make_shared<SupervisorRegistry>(rows, std::move(hub_env), std::move(base), std::move(timings));
    on_ready_calls_ = std::make_shared<std::atomic<int>>(0);
    registry_->set_on_ready([calls = on_ready_calls_](std::string_view) { calls->fetch_add(1); });
    tasks_ = spawn_supervisor(registry_, runtime_->io().get_executor(), runtime_->blocking());
  }

  // Polls the row until `done` holds; fails after a generous bound.
  BackendStatus wait_row(std::string_view id, const std::function<bool(const BackendStatus&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The row is a copy taken at one moment, so it may be out of date once returned, and a state
      // that lasts less than the 5 ms pause can be missed. Wait for lasting states or for counters
      // that only grow.
      auto row = registry_->status_of(id);
      if (row && done(*row)) return *row;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "row " << id << " never reached the expected state";
    // The failure does not stop the test, so the caller gets the last row, or a default one for an
    // unknown id, and goes on.
    return registry_->status_of(id).value_or(BackendStatus{});
  }

  // Polls until `holds` does; fails after a generous bound.
  static void eventually(const std::function<bool()>& holds, std::string_view what) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (holds()) return;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "never: " << what;
  }

  fs::path dir_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<SupervisorRegistry> registry_;
  std::vector<runtime::Task> tasks_;
  // Shared with the on-ready hook, which may run on a loop's thread while the test reads the
  // count.
  std::shared_ptr<std::atomic<int>> on_ready_calls_;
};

TEST_F(SupervisorLoop, StartsAChildWithACleanEnvironmentAndMarksItReady) {
  log::CapturedLog log;
  auto port = free_port();
  auto cfg = fake_row("ollama", {"--env-file", (dir_ / "env").string(), "--fd-file", (dir_ / "fds").string()}, port);
  cfg.env = {{"OLLAMA_KEEP_ALIVE", "5m"}, {"OWN", "1"}};
  // OWN comes in through the inherited base and again through the configuration, and
  // OLLAMA_KEEP_ALIVE through the hub and the configuration, so each overlap shows which layer
  // wins.
  ChildBase base{.environment = {"PATH=/usr/bin:/bin", "OWN=inherited"}};
  start({cfg}, {{"ollama", {{"OLLAMA_KEEP_ALIVE", "30m"}, {"OLLAMA_CONTEXT_LENGTH", "8192"}}}}, fast_timings(), base);
  // The fake writes its environment and descriptor files before it binds its port, so once the row
  // is Ready both files are complete.
  BackendStatus ready = wait_row("ollama", [](const auto& r) { return r.state == BackendState::Ready; });
  EXPECT_TRUE(ready.running);
  EXPECT_TRUE(ready.healthy);
  // `restarts` counts successful starts, the first one included, so a backend that has never
  // crashed shows 1.
  EXPECT_EQ(ready.restarts, 1u);
  EXPECT_TRUE(ready.pid.has_value());
  eventually([&] { return on_ready_calls_->load() == 1; }, "on_ready called");

  // The configuration wins over the hub's value; the hub's secrets and
  // every descriptor above 2 stay behind.
  std::string env = read_text(dir_ / "env");
  EXPECT_THAT(env, HasSubstr("OLLAMA_KEEP_ALIVE=5m\n"));
  EXPECT_THAT(env, Not(HasSubstr("OLLAMA_KEEP_ALIVE=30m")));
  EXPECT_THAT(env, HasSubstr("OLLAMA_CONTEXT_LENGTH=8192\n"));
  EXPECT_THAT(env, HasSubstr("OWN=1\n"));
  EXPECT_THAT(env, Not(HasSubstr("OWN=inherited")));
  EXPECT_THAT(env, HasSubstr("PATH=/usr/bin:/bin\n"));
  EXPECT_EQ(read_text(dir_ / "fds"), "0\n1\n2\n");
  // Only what really came from the hub is recorded: OLLAMA_KEEP_ALIVE is missing because the
  // configuration sets that name.
  EXPECT_EQ(registry_->applied_env("ollama"), (EnvMap{{"OLLAMA_CONTEXT_LENGTH", "8192"}}));
  EXPECT_EQ(log.count(R"("message":"hub-computed env merged onto child")"), 1);
  EXPECT_EQ(log.count(R"("applied":"{\"OLLAMA_CONTEXT_LENGTH\":\"8192\"}")"), 1);
  EXPECT_EQ(log.count(R"("message":"backend started")"), 1);

  // The orderly stop leaves no survivor.
  pid_t pid = static_cast<pid_t>(*ready.pid);
  registry_->stop_children();
  // Signal 0 sends nothing and only asks whether the process exists. A dead child that nobody has
  // waited for still exists, so this loop ends only once the child has been reaped as well.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(SupervisorLoop, CrashesBackOffByDoublingAndNameTheirEnd) {
  struct Case {
    std::vector<std::string> args;
    std::string last_exit;
  };
  const Case cases[] = {
      {{"--exit-after-ms", "0", "--exit-code", "3"}, "exit status: 3"},
      {{"--exit-after-ms", "0", "--raise", "9"}, "signal: 9 (SIGKILL)"},
      // Exit 0 is a crash for a backend that is not on demand.
      {{"--exit-after-ms", "0", "--exit-code", "0"}, "exit status: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_exit);
    auto backoffs = std::make_shared<Backoffs>();
    start({fake_row("b", c.args, free_port())}, {}, fast_timings(backoffs));
    // A fourth crash follows the third back-off.
    BackendStatus row = wait_row("b", [](const auto& r) { return r.crashes >= 4; });
    EXPECT_EQ(registry_->last_exit("b"), c.last_exit);
    EXPECT_GE(row.restarts, 4u);
    // The loop goes on crashing while the test reads, so only the first three back-offs are
    // compared: 20 ms, doubled to 40 and then 80.
    EXPECT_EQ(backoffs->first(3), (std::vector<Clock::duration>{20ms, 40ms, 80ms}));
    // Gives the next case a new registry, runtime and directory. The last SetUp leaves a fresh
    // fixture for the framework's own TearDown.
    TearDown();
    SetUp();
  }
}

TEST_F(SupervisorLoop, ASpawnFailureIsACrashWithTheSystemsText) {
  log::CapturedLog log;
  // The file exists, so the gate lets it through, but it has no execute bit, so the failure comes
  // from the exec itself with error 13.
  fs::path plain = dir_ / "not-executable";
  std::ofstream(plain) << "data";
  auto cfg = row("b", plain.string());
  start({cfg});
  wait_row("b", [](const auto& r) { return r.crashes >= 1; });
  EXPECT_EQ(registry_->last_exit("b"), "spawn failed: Permission denied (os error 13)");
  // No child ever ran, so the start counter stays at 0 while crashes grows.
  EXPECT_EQ(registry_->status_of("b")->restarts, 0u);
  EXPECT_GE(log.count(R"("message":"spawn failed")"), 1);
}

TEST_F(SupervisorLoop, StaysGatedUntilItsFilesExist) {
  log::CapturedLog log;
  auto cfg = fake_row("whisper", {}, free_port());
  fs::path model = dir_ / "model.bin";
  cfg.needs = {model.string()};
  start({cfg});
  BackendStatus gated = wait_row("whisper", [](const auto& r) { return r.waiting_for.has_value(); });
  EXPECT_EQ(gated.state, BackendState::Gated);
  EXPECT_EQ(gated.waiting_for, model.string());
  std::ofstream(model) << "weights";
  // The model is created before the wake, so the check that the wake sets off finds it.
  registry_->find("whisper")->wake_start();
  BackendStatus ready = wait_row("whisper", [](const auto& r) { return r.state == BackendState::Ready; });
  EXPECT_FALSE(ready.waiting_for.has_value());
  // One line for the whole wait, however many times the gate was checked meanwhile.
  EXPECT_EQ(log.count(R"("message":"waiting for gate before start")"), 1);
}

TEST_F(SupervisorLoop, OnDemandStartsWhenAskedAndParksAfterACleanExit) {
  log::CapturedLog log;
  auto port = free_port();
  // The same exit code 0 counts as a crash for an ordinary backend; on_demand, set below, is what
  // turns it into a park.
  auto cfg = fake_row("kokoro", {"--exit-after-ms", "300", "--exit-code", "0"}, port);
  cfg.on_demand = true;
  start({cfg});
  BackendStatus idle = wait_row("kokoro", [](const auto& r) { return r.state == BackendState::Idle; });
  EXPECT_FALSE(idle.running);
  EXPECT_EQ(idle.restarts, 0u);
  EXPECT_TRUE(registry_->request_start("kokoro"));
  // Without this wait the next one could match the idle row from before the start. The counter
  // does not fall back, so it is seen even if the child has already ended.
  wait_row("kokoro", [](const auto& r) { return r.restarts == 1; });
  EXPECT_EQ(log.count(R"("message":"starting on demand")"), 1);
  BackendStatus parked = wait_row("kokoro", [](const auto& r) { return r.state == BackendState::Idle && !r.running; });
  EXPECT_EQ(parked.crashes, 0u);
  EXPECT_EQ(registry_->last_exit("kokoro"), "exit status: 0");
  eventually([&] { return log.count(R"("message":"idle exit — parked until the next request")") == 1; },
             "the idle exit logged");
}

TEST_F(SupervisorLoop, ARestartRequestCyclesTheChildWithoutACrash) {
  auto cfg = fake_row("whisper", {}, free_port());
  start({cfg});
  BackendStatus first = wait_row("whisper", [](const auto& r) { return r.state == BackendState::Ready; });
  registry_->find("whisper")->request_restart();
  // Right after the request the row may still show the old child as Ready, so the start count has
  // to reach 2 as well.
  BackendStatus second =
      wait_row("whisper", [](const auto& r) { return r.restarts == 2 && r.state == BackendState::Ready; });
  EXPECT_NE(first.pid, second.pid);
  EXPECT_EQ(second.crashes, 0u);
  // The text names the request and not the signal that ended the child, which keeps a wanted
  // restart apart from a crash in the status.
  EXPECT_EQ(registry_->last_exit("whisper"), "killed by restart request (model swap)");
}

// An operator's restart of a running on-demand backend brings it straight
// back; a bare restart request (self-heal's) cycles it into the idle park.
TEST_F(SupervisorLoop, AnOnDemandBackendRestartedByTheOperatorComesBack) {
  struct Case {
    const char* name;
    bool through_the_endpoint;
  };
  for (const Case& c : {Case{"the operator's restart", true}, Case{"a bare restart request", false}}) {
    SCOPED_TRACE(c.name);
    auto cfg = fake_row("kokoro", {}, free_port());
    cfg.on_demand = true;
    start({cfg});
    wait_row("kokoro", [](const auto& r) { return r.state == BackendState::Idle; });
    ASSERT_TRUE(registry_->request_start("kokoro"));
    BackendStatus first = wait_row("kokoro", [](const auto& r) { return r.state == BackendState::Ready; });
    if (c.through_the_endpoint) {
      backend_restart::RestartTimings timings;
      timings.wait = 20s;
      timings.poll = 10ms;
      auto outcome = runtime_->block_on(backend_restart::restart_backend(*registry_, "kokoro", timings));
      ASSERT_TRUE(outcome.has_value());
      EXPECT_TRUE(outcome->restarted);
      EXPECT_TRUE(outcome->healthy_after) << backend_restart::outcome_json(*outcome);
      ASSERT_TRUE(outcome->pid_after.has_value());
      EXPECT_NE(outcome->pid_after, first.pid);
      BackendStatus back = wait_row("kokoro", [](const auto& r) { return r.state == BackendState::Ready; });
      EXPECT_EQ(back.pid, outcome->pid_after);
      EXPECT_EQ(back.restarts, 2u);
    } else {
      registry_->find("kokoro")->request_restart();
      // The row was Ready just before, so an Idle state here can only come after the restart
      // request was carried out.
      BackendStatus parked = wait_row("kokoro", [](const auto& r) { return r.state == BackendState::Idle; });
      EXPECT_FALSE(parked.pid.has_value());
      // Still 1: the old child was ended and no new one started.
      EXPECT_EQ(parked.restarts, 1u);
    }
    EXPECT_EQ(registry_->status_of("kokoro")->crashes, 0u);
    TearDown();
    SetUp();
  }
}

TEST_F(SupervisorLoop, AChildThatNeverAnswersStaysStarting) {
  auto cfg = fake_row("b", {"--never-bind"}, free_port());
  start({cfg});
  BackendStatus running = wait_row("b", [](const auto& r) { return r.running; });
  // A live process is not enough for Ready; that takes an answer at the health URL, and this child
  // never opens its port.
  EXPECT_EQ(running.state, BackendState::Starting);
  EXPECT_TRUE(running.started_at.has_value());
  EXPECT_FALSE(running.healthy);
}

// ---- the stale-port reaper --------------------------------------------------------

class Reaper : public SupervisorLoop {};

TEST_F(Reaper, KillsOnlyTheSameProgramOnThePort) {
  auto port = free_port();
  fs::path copy = dir_ / "fake-copy";
  fs::copy_file(fake_server(), copy);
  // The copy must be executable, or its spawn would fail and nothing would hold the port.
  fs::permissions(copy, fs::perms::owner_all);
  fs::path link = dir_ / "fake-link";
  fs::create_symlink(fake_server(), link);

  auto spawn = [&](const std::string& program) {
    auto child = ChildProcess::spawn({.program = program, .args = {"--port", std::to_string(port)}, .environment = {}});
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  };
  // Tries for at least 10 s (2000 rounds with a 5 ms pause). The reaper must not run before the
  // child listens: it would find no listener, and the check that a foreign program is left alone
  // would pass without testing anything.
  auto wait_listening = [&] {
    for (int i = 0; i < 2000; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the fake never listened";
  };

  // A same-named copy at another path is another program: left alone.
  auto foreign = spawn(copy.string());
  wait_listening();
  reap_stale_port(port, fake_server());
  EXPECT_FALSE(foreign->try_wait().has_value());
  // The next child binds the same port, so the copy has to be gone first.
  foreign.reset();

  // The program itself, named through a symbolic link, is killed.
  log::CapturedLog log;
  auto stale = spawn(fake_server());
  wait_listening();
  reap_stale_port(port, link.string());
  // Asked once, without polling: by the time reap_stale_port returns, the killed process must have
  // ended.
  auto ended = stale->try_wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(exit_text(*ended), "signal: 9 (SIGKILL)");
  EXPECT_EQ(log.count(R"("message":"reaping stale backend holding its port before (re)spawn")"), 1);
  EXPECT_EQ(log.count("\"pid\":" + std::to_string(stale->pid())), 1);
}

// A client of the port runs the same program as the stale server and sits
// beside it: only the listener is a stale copy.
TEST_F(Reaper, LeavesAProcessMerelyConnectedToThePortAlone) {
  auto port = free_port();
  auto spawn_listener = [&] {
    auto child = ChildProcess::spawn({.program = fake_server(), .args = {"--port", std::to_string(port)}, .environment = {}});
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  };
  auto stale = spawn_listener();
  int client = -1;
  for (int i = 0; i < 2000 && client < 0; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // The first socket that connects is kept open, because the forked victim has to inherit a
      // live connection.
      client = fd;
    } else {
      ::close(fd);
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_GE(client, 0) << "the fake never listened";
  // The victim: a child of this test, holding the connected socket, whose
  // executable is the program the reaper is told about.
  pid_t victim = ::fork();
  ASSERT_GE(victim, 0);
  if (victim == 0) {
    // The forked copy must never return into the test runner, where it would carry on with the
    // remaining tests as a second process.
    for (;;) ::pause();
  }
  ::close(client);
  // The victim was forked without an exec, so its executable is this test's own. Naming that
  // program makes the victim match by path but not as a listener, while the server listens but is
  // another program; neither may be killed.
  std::string self_exe = fs::read_symlink("/proc/self/exe").string();
  reap_stale_port(port, self_exe);
  // With WNOHANG, waitpid returns 0 while the child is still running; a killed victim would give
  // its process id instead.
  EXPECT_EQ(::waitpid(victim, nullptr, WNOHANG), 0) << "a connected process was killed";
  EXPECT_FALSE(stale->try_wait().has_value()) << "another program was killed";

  reap_stale_port(port, fake_server());
  auto ended = stale->try_wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(exit_text(*ended), "signal: 9 (SIGKILL)");
  EXPECT_EQ(::waitpid(victim, nullptr, WNOHANG), 0) << "the connected process went with the server";
  ::kill(victim, SIGKILL);
  ::waitpid(victim, nullptr, 0);
}

TEST(ListeningSockets, OnlyListenRowsOfThePort) {
  // Ports are in hexadecimal: 1F90 is 8080, 1F91 is 8081 and D431 is 54321. State 0A is listening
  // and 01 an established connection. For 8080 that leaves rows 0 and 4, the second with a long
  // IPv6 address; row 1 is a connection, row 5 is cut short and row 6 has inode 0, which names no
  // socket.
  const std::string_view table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1 0 100 0 0 10 0\n"
      "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 222 1 0 20 4 30 10 -1\n"
      "   2: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        0 333 1 0 20 4 30 10 -1\n"
      "   3: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 444 1 0 100 0 0 10 0\n"
      "   4: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 555 1 0 100 0 0 10 0\n"
      "   5: 0100007F:1F90 00000000:0000 0A garbage\n"
      "   6: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 0 1\n";
  EXPECT_EQ(listening_inodes(table, 8080), (std::vector<std::uint64_t>{111, 555}));
  EXPECT_EQ(listening_inodes(table, 8081), (std::vector<std::uint64_t>{444}));
  EXPECT_TRUE(listening_inodes(table, 54321).empty()) << "a client's local port is not a listener";
  EXPECT_TRUE(listening_inodes("", 8080).empty());
}

TEST(CanonicalPath, ResolvesLinksOrKeepsTheText) {
  // A path that cannot be resolved comes back exactly as given, with even its "./" kept.
  EXPECT_EQ(canonical_path_text("/nonexistent/./x"), "/nonexistent/./x");
  // Compared with the library's own answer and not with "/usr/bin", since that directory may
  // itself be a link on some systems.
  EXPECT_EQ(canonical_path_text("/usr/../usr/bin"), fs::canonical("/usr/bin").string());
}

}  // namespace
}  // namespace zelm::backend_supervisor
