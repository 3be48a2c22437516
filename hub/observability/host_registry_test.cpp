#include "hub/observability/host_registry.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log/captured_log.h"
#include "hub/store/mem_kv.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::hostreg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint64_t kNow = 1'800'000'000;

time::ManualClock clock_at(std::int64_t unix_secs) {
  return time::ManualClock(time::WallTime{std::chrono::seconds(unix_secs)});
}

std::string row(std::string_view hub, std::uint64_t last_seen) {
  return "{\"hub_id\":\"" + std::string(hub) + "\",\"build_sha\":\"b\",\"uptime_secs\":1,\"last_seen_unix\":" +
         std::to_string(last_seen) + "}";
}

TEST(HostBeat, EncodesCompactMembersInOrder) {
  HostBeat beat{.hub_id = "hub-\"a\"",
                .build_sha = "0123",
                .uptime_secs = 7,
                .last_seen_unix = kNow,
                .inflight = -2,
                .rss_bytes = 4096,
                .cpu_seconds = 1.5,
                .audit_events = 3,
                .chain_epoch = 9,
                .chain_mirrored = true};
  EXPECT_EQ(encode_beat(beat),
            "{\"hub_id\":\"hub-\\\"a\\\"\",\"build_sha\":\"0123\",\"uptime_secs\":7,\"last_seen_unix\":1800000000,"
            "\"inflight\":-2,\"rss_bytes\":4096,\"cpu_seconds\":1.5,\"audit_events\":3,\"chain_epoch\":9,"
            "\"chain_mirrored\":true}");
  EXPECT_EQ(parse_beat(encode_beat(beat)).value(), beat);
  EXPECT_NE(encode_beat(HostBeat{}).find("\"cpu_seconds\":0.0,"), std::string::npos);
}

TEST(HostBeat, ReadsRowsTable) {
  struct Case {
    std::string_view text;
    bool parses;
  };
  const Case cases[] = {
      {R"({"hub_id":"a","build_sha":"b","uptime_secs":1,"last_seen_unix":2})", true},
      {R"({"last_seen_unix":2,"uptime_secs":1,"build_sha":"b","hub_id":"a","newer":[1]})", true},
      {R"({"hub_id":"a","build_sha":"b","uptime_secs":1})", false},
      {R"({"hub_id":"a","build_sha":"b","uptime_secs":-1,"last_seen_unix":2})", false},
      {R"({"hub_id":"a","build_sha":"b","uptime_secs":1.5,"last_seen_unix":2})", false},
      {R"({"hub_id":"a","build_sha":"b","uptime_secs":1,"last_seen_unix":2,"inflight":1.5})", false},
      {R"({"hub_id":"a","build_sha":"b","uptime_secs":1,"last_seen_unix":2,"rss_bytes":"1"})", false},
      {R"({"hub_id":"a","hub_id":"a","build_sha":"b","uptime_secs":1,"last_seen_unix":2})", false},
      {R"({"hub_id":"a","build_sha":"b","uptime_secs":1,"last_seen_unix":2} x)", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_beat(c.text).has_value(), c.parses) << c.text;
  HostBeat minimal = parse_beat(cases[0].text).value();
  EXPECT_EQ(minimal, (HostBeat{.hub_id = "a", .build_sha = "b", .uptime_secs = 1, .last_seen_unix = 2}));
  EXPECT_EQ(parse_beat(R"({"hub_id":"a","build_sha":"b","uptime_secs":1,"last_seen_unix":2,"cpu_seconds":3})")
                ->cpu_seconds,
            3.0);
}

TEST(ListHosts, EmptyNamespaceIsAnEmptyList) {
  store::MemKv kv;
  auto clock = clock_at(kNow);
  auto listed = list_hosts(kv, clock);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

TEST(ListHosts, ReapsOnlyPastTheAgeKeepsUnparseableAndSorts) {
  store::MemKv kv;
  ASSERT_TRUE(kv.put("hosts", "k1", row("b", kNow - 900)).has_value());
  ASSERT_TRUE(kv.put("hosts", "k2", row("old", kNow - 901)).has_value());
  ASSERT_TRUE(kv.put("hosts", "k3", row("ab", kNow + 60)).has_value());
  ASSERT_TRUE(kv.put("hosts", "k4", "{\"hub_id\":\"x\"}").has_value());
  ASSERT_TRUE(kv.put("hosts", "k5", row("a", kNow)).has_value());
  log::CapturedLog log;
  auto clock = clock_at(kNow);
  auto listed = list_hosts(kv, clock);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> ids;
  for (const auto& beat : *listed) ids.push_back(beat.hub_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_FALSE(kv.get("hosts", "k2")->has_value());
  EXPECT_TRUE(kv.get("hosts", "k4")->has_value());
  EXPECT_EQ(log.count("unparseable host row; skipping (not reaping)"), 1);
  EXPECT_EQ(log.count("\"key\":\"k4\""), 1);
}

TEST(ListHosts, ClockBeforeTheEpochReapsNothing) {
  store::MemKv kv;
  ASSERT_TRUE(kv.put("hosts", "h", row("h", 5)).has_value());
  auto clock = clock_at(-100);
  EXPECT_EQ(list_hosts(kv, clock)->size(), 1u);
  EXPECT_TRUE(kv.get("hosts", "h")->has_value());
}

TEST(ListHosts, FailedScanIsTheErrorAndDeletesNothing) {
  store::MemKv kv;
  ASSERT_TRUE(kv.put("hosts", "h", row("h", 5)).has_value());
  kv.fail_nth(1);
  auto clock = clock_at(kNow);
  EXPECT_FALSE(list_hosts(kv, clock).has_value());
  EXPECT_TRUE(kv.get("hosts", "h")->has_value());
}

// Runs the loop until the sleep has been asked `beats - 1` times.
void run_loop(std::shared_ptr<store::MemKv> kv, int beats, int& built) {
  asio::io_context io;
  runtime::BlockingPool pool(2);
  int slept = 0;
  BeatSource source = [&built] {
    ++built;
    return HostBeat{.hub_id = "me", .build_sha = "s", .uptime_secs = static_cast<std::uint64_t>(built)};
  };
  BeatSleep sleep = [&slept, beats]() -> asio::awaitable<bool> { co_return ++slept < beats; };
  asio::co_spawn(io, heartbeat_loop("me", std::move(source), kv, pool, std::move(sleep)), asio::detached);
  io.run();
}

TEST(HeartbeatLoop, WritesAtOnceAndAfterEachSleepUntilCancelled) {
  auto kv = std::make_shared<store::MemKv>();
  log::CapturedLog log;
  int built = 0;
  run_loop(kv, 3, built);
  EXPECT_EQ(built, 3);
  auto stored = kv->get("hosts", "me");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(parse_beat(**stored)->uptime_secs, 3u);
  EXPECT_EQ(log.count("host heartbeat loop started"), 1);
  EXPECT_EQ(log.count("\"hub_id\":\"me\""), 1);
}

TEST(HeartbeatLoop, FailingStoreIsLoggedAtDebugAndTheLoopGoesOn) {
  auto kv = std::make_shared<store::MemKv>();
  kv->fail_all(true);
  log::CapturedLog log;
  int built = 0;
  run_loop(kv, 4, built);
  EXPECT_EQ(built, 4);
  EXPECT_EQ(log.count("host heartbeat write failed"), 4);
  EXPECT_EQ(log.count("\"level\":\"DEBUG\""), 4);
}

}  // namespace
}  // namespace zelm::hostreg
