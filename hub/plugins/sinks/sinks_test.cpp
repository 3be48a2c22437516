#include "hub/plugins/sinks/sinks.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log/captured_log.h"
#include "hub/plugins/component_run.h"
#include "hub/plugins/test_support.h"
#include "wasm/wasi/http_testing.h"

namespace zelm::plugins::sinks {
namespace {

namespace fsys = std::filesystem;
using wasm::wasi::http::testing::LoopbackServer;

using testing::fixture;

// A directory that exists as long as the object and is removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    // The process id separates test processes running side by side, and the counter separates
    // directories within one process.
    static int counter = 0;
    path_ = fsys::path(tmp ? tmp : "/tmp") /
            ("zelm-sinks-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fsys::create_directories(path_);
  }
  ~ScratchDir() { fsys::remove_all(path_); }
  [[nodiscard]] fsys::path path() const { return path_; }
  [[nodiscard]] std::string str() const { return path_.string(); }

 private:
  fsys::path path_;
};

// Waits until `done` holds (the deliveries run on the pool).
template <class F>
bool eventually(F done) {
  // Up to 3000 checks 10 ms apart give about 30 seconds, with a last check after the final sleep.
  // A timeout returns false, leaving the assertion to the caller.
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

audit::SinkRecord record(std::string user_agent) {
  audit::SinkRecord r;
  r.seq = 7;
  r.timestamp_ms = 1700000000123;
  r.request_id = "000000000000000000000000000000ff";
  r.principal = "key:alice";
  r.kind = "Response";
  r.message = "response ok";
  r.connector_id = "conn";
  r.http_status = 200;
  r.latency_ms = 12;
  // Set but empty, unlike session_id, which stays unset: the collector must see "vault-verdict="
  // for the first and no line at all for the second.
  r.vault_verdict = "";
  r.user_agent = std::move(user_agent);
  return r;
}

class SinkTest : public testing::ComponentHostTest {
 protected:
  void SetUp() override {
    // A skip in SetUp() also keeps the test body from running, so the tests below may assume the
    // fixture exists.
    if (!fixtures_built("sink")) GTEST_SKIP() << "fixtures not built";
    options_.blocking = &pool_;
    options_.client = client();
    options_.egress = std::make_shared<const pipeline::egress::EgressState>(
        pipeline::egress::build_state({"127.0.0.1"}));
  }
  std::shared_ptr<const wasm::component::Component> component(std::string_view name) {
    return testing::load_fixture(name);
  }
  Result<void> emit(std::string_view fixture_name, const audit::SinkRecord& r,
                    std::shared_ptr<const EgressAuthTable> credentials = nullptr) {
    // "siem" is the name that the egress log and the credentials table below refer to.
    return call_sink_emit(*component(fixture_name), "siem", r, options_, std::move(credentials));
  }

  SinkHostOptions options_;
};

TEST_F(SinkTest, LoadingTakesEveryWasmFileOfTheDirectory) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // copies of the sink; "/x" a sub-directory, "!x" garbage
    std::vector<std::string> loaded;
    std::string error;  // the chain on one line, after the directory's path
  };
  // The extension match is case-sensitive and looks at the last suffix only: "d.tar.wasm" loads as
  // "d.tar", while "b.WASM" and a file called just ".wasm" are ignored.
  const std::vector<Case> cases = {
      {"empty", {}, {}, ""},
      {"only exact extensions", {"a.wasm", "b.WASM", "c.txt", ".wasm", "c.wasm.txt", "d.tar.wasm"}, {"a", "d.tar"}, ""},
      {"garbage", {"!bad.wasm"}, {}, "build multi-sink: load sink {dir}/bad.wasm"},
      {"core module", {"%core.wasm"}, {}, "build multi-sink: load sink {dir}/core.wasm"},
      {"directory", {"/x.wasm"}, {}, "build multi-sink: load sink {dir}/x.wasm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    for (const auto& f : c.files) {
      if (f[0] == '/') fsys::create_directory(dir.path() / f.substr(1));
      else if (f[0] == '!') std::ofstream(dir.path() / f.substr(1)) << "\0asm garbage";
      else if (f[0] == '%') fsys::copy_file(fixture("sink").substr(0, fixture("sink").size() - 5) + ".core.wasm",
                                            dir.path() / f.substr(1));
      else fsys::copy_file(fixture("sink"), dir.path() / f);
    }
    log::CapturedLog captured;
    auto built = build_multi_sink(dir.str(), nullptr, options_);
    if (!c.error.empty()) {
      ASSERT_FALSE(built);
      std::string want = c.error;
      want.replace(want.find("{dir}"), 5, dir.str());
      // Only the start is compared, because the loader's or file system's own cause follows it.
      EXPECT_EQ(built.error().one_line().substr(0, want.size()), want);
      continue;
    }
    ASSERT_TRUE(built) << built.error().one_line();
    std::vector<std::string> names;
    for (const auto& s : (*built)->sinks) names.push_back(s.name);
    // Directory listing order is not fixed, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.loaded);
    EXPECT_EQ(captured.count("sink plugin loaded"), static_cast<int>(c.loaded.size()));
    EXPECT_EQ(captured.count("external audit sinks loaded"), c.loaded.empty() ? 0 : 1);
  }
}

TEST_F(SinkTest, MissingOrUnlistableDirectories) {
  ScratchDir dir;
  log::CapturedLog captured;
  auto none = build_multi_sink(std::nullopt, nullptr, options_);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->sinks.empty());
  auto missing = build_multi_sink(dir.str() + "/absent", nullptr, options_);
  ASSERT_TRUE(missing);
  EXPECT_TRUE((*missing)->sinks.empty());
  // Neither an unset nor an absent directory logs anything.
  EXPECT_EQ(captured.all(), "");
  // A regular file exists but cannot be listed, so it must give an error where the absent path
  // gave an empty set.
  std::ofstream(dir.path() / "file") << "x";
  auto file = build_multi_sink(dir.str() + "/file", nullptr, options_);
  ASSERT_FALSE(file);
  // message() is the context added last, and causes() continues inwards from there.
  EXPECT_EQ(file.error().message(), "build multi-sink");
  EXPECT_EQ(file.error().causes().at(0), "read sinks dir");
}

TEST_F(SinkTest, TheRecordReachesTheCollectorWithItsMembers) {
  LoopbackServer collector([](const LoopbackServer::Received&) { return LoopbackServer::Reply{}; });
  auto delivered = emit("sink", record("collector=" + collector.authority()));
  ASSERT_TRUE(delivered) << delivered.error().one_line();
  auto got = collector.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/events");
  EXPECT_EQ(got[0].body,
            "seq=7\ntimestamp-ms=1700000000123\nrequest-id=000000000000000000000000000000ff\n"
            "principal=key:alice\nkind=Response\nmessage=response ok\nconnector-id=conn\nhttp-status=200\n"
            "latency-ms=12\nvault-verdict=\nuser-agent=collector=" + collector.authority() + "\n");
}

TEST_F(SinkTest, FailuresNameTheirStage) {
  // Shortened from the default 30 seconds so that the "spin" and "sleep" cases end quickly.
  options_.deadline = std::chrono::milliseconds(300);
  struct Case {
    std::string fixture, user_agent, message, cause;
  };
  // An empty cause is not checked. The "connector" fixture lacks the sink export, so it fails
  // before its record matters.
  const std::vector<Case> cases = {
      {"sink", "fail:down", "sink returned error: down", ""},
      {"sink", "trap", "call emit", ""},
      {"sink", "spin", "call emit", "epoch deadline reached"},
      {"sink", "sleep:600000", "call emit", "epoch deadline reached"},
      {"connector", "", "instantiate sink", "no exported instance named `zelm:sink/audit-sink@0.1.0`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_agent);
    auto delivered = emit(c.fixture, record(c.user_agent));
    ASSERT_FALSE(delivered);
    EXPECT_EQ(delivered.error().message(), c.message);
    if (!c.cause.empty()) {
      ASSERT_FALSE(delivered.error().causes().empty());
      EXPECT_NE(delivered.error().causes()[0].find(c.cause), std::string::npos) << delivered.error().one_line();
    }
  }
}

TEST_F(SinkTest, OutgoingRequestsNeedTheAllowListAndCarryOnlyTheirOwnCredentials) {
  LoopbackServer collector([](const LoopbackServer::Received&) { return LoopbackServer::Reply{}; });
  {
    log::CapturedLog captured;
    // The list names a different host, so the post to the loopback address is refused. The guest
    // sees this as a failed request and returns its own error, hence "sink returned error" and not
    // "call emit".
    options_.egress = std::make_shared<const pipeline::egress::EgressState>(
        pipeline::egress::build_state({"collector.example"}));
    auto denied = emit("sink", record("collector=" + collector.authority()));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "sink returned error: post failed: code 2");  // destination-not-found
    EXPECT_EQ(captured.count("egress denied: host not in allow-list"), 1);
    EXPECT_EQ(captured.count("\"connector\":\"siem\""), 1);
    EXPECT_TRUE(collector.received().empty());
  }
  options_.egress = std::make_shared<const pipeline::egress::EgressState>(pipeline::egress::build_state({"127.0.0.1"}));
  EgressAuthTable table;
  table.emplace("siem", BearerAuth{"own-token"});
  table.emplace("conn", BearerAuth{"connector-token"});
  log::CapturedLog captured;
  auto is_connector = [](std::string_view id) { return id == "conn"; };
  auto own = own_credentials("siem", table, is_connector);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->size(), 1u);
  // "conn" has a table entry but is a connector id, so it gets nothing and logs a warning; "other"
  // merely has no entry and logs nothing, which is why the count below is 1.
  EXPECT_EQ(own_credentials("conn", table, is_connector), nullptr);
  EXPECT_EQ(own_credentials("other", table, is_connector), nullptr);
  EXPECT_EQ(captured.count("component name is a connector id; no credentials applied"), 1);
  // emit() returns after the delivery has ended, so got[0] is the request with credentials and
  // got[1] the one without.
  ASSERT_TRUE(emit("sink", record("collector=" + collector.authority()), own));
  ASSERT_TRUE(emit("sink", record("collector=" + collector.authority()), nullptr));
  auto got = collector.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(wasm::wasi::http::testing::field(got[0].fields, "authorization").value_or(""), "Bearer own-token");
  EXPECT_FALSE(wasm::wasi::http::testing::field(got[1].fields, "authorization"));
}

TEST_F(SinkTest, DeliveriesGoThroughABoundedQueue) {
  LoopbackServer collector([](const LoopbackServer::Received&) { return LoopbackServer::Reply{}; });
  // Has to be owned by a shared_ptr, since start_emit() calls shared_from_this().
  auto sink = std::make_shared<WasmSink>("siem", component("sink"), options_);
  for (int i = 0; i < 20; ++i) sink->start_emit("siem", record("collector=" + collector.authority()));
  ASSERT_TRUE(eventually([&] { return collector.received().size() == 20; }));
  // The collector sees a request before the worker's call returns, so twenty arrivals do not yet
  // mean that the workers are gone.
  EXPECT_TRUE(eventually([&] { return sink->running() == 0; }));

  // A sink that never answers: at most kSinkInFlight run, kSinkQueue wait,
  // the rest is dropped with one warning.
  log::CapturedLog captured;
  constexpr int kBurst = 50'000;
  for (int i = 0; i < kBurst; ++i) sink->start_emit("siem", record("sleep:600000"));
  // Which records a worker took before the queue filled depends on the
  // pool's threads; the bounds do not.
  EXPECT_LE(sink->running(), kSinkInFlight);
  EXPECT_LE(sink->queued(), kSinkQueue);
  // At most 1024 waiting plus 8 running records are accepted, so at least 50,000 - 1,032 = 48,968
  // are dropped. Nothing is dropped before the queue is full, so at least 1,024 are accepted and
  // at most 48,976 dropped.
  EXPECT_GE(sink->dropped(), static_cast<std::uint64_t>(kBurst) - kSinkQueue - kSinkInFlight);
  EXPECT_LE(sink->dropped(), static_cast<std::uint64_t>(kBurst) - kSinkQueue);
  // One warning is expected as long as the burst fits in one kDropWarnPeriod. It is written at the
  // first drop and so carries the count 1.
  EXPECT_EQ(captured.count("external sink queue full; events dropped"), 1);
  EXPECT_EQ(captured.count("\"dropped\":1"), 1);

  sink->close();
  EXPECT_EQ(sink->queued(), 0u);
  // close() empties the queue at once but only signals the running deliveries, so their end has to
  // be polled for.
  EXPECT_TRUE(eventually([&] { return sink->running() == 0; }));
  // A closed sink returns before queueing, so this record starts no worker.
  sink->start_emit("siem", record("collector=" + collector.authority()));
  EXPECT_EQ(sink->queued(), 0u);
}

}  // namespace
}  // namespace zelm::plugins::sinks
