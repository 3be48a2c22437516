#include "hub/process/heartbeat.h"

#include <gtest/gtest.h>

#include "base/build_info/build_info.h"
#include "base/metrics/hub_metrics.h"
#include "hub/store/mem_kv.h"

namespace zelm::process {
namespace {

using namespace std::chrono_literals;

TEST(Heartbeat, BeatCarriesTheGaugesClocksAndBuild) {
  metrics::HubMetrics metrics;
  metrics.inflight_requests.set(3);
  metrics.process_rss_bytes.set(1 << 20);
  metrics.process_cpu_seconds.set(2.25);
  time::ManualClock clock(time::WallTime{std::chrono::seconds(1'800'000'000)});
  const auto started = clock.monotonic_now();
  clock.advance(61s);
  hostreg::HostBeat beat = current_beat(nullptr, metrics, started, clock);
  EXPECT_EQ(beat.hub_id, "unknown-host");
  EXPECT_EQ(beat.build_sha, build_info::git_sha());
  EXPECT_EQ(beat.uptime_secs, 61u);
  EXPECT_EQ(beat.last_seen_unix, 1'800'000'061u);
  EXPECT_EQ(beat.inflight, 3);
  EXPECT_EQ(beat.rss_bytes, 1 << 20);
  EXPECT_EQ(beat.cpu_seconds, 2.25);
  EXPECT_EQ(beat.audit_events, 0u);
  EXPECT_FALSE(beat.chain_mirrored);

  // A start instant after now and a clock before 1970 both read 0.
  clock.set_wall(time::WallTime{std::chrono::seconds(-5)});
  hostreg::HostBeat early = current_beat(nullptr, metrics, clock.monotonic_now() + 10s, clock);
  EXPECT_EQ(early.uptime_secs, 0u);
  EXPECT_EQ(early.last_seen_unix, 0u);
}

TEST(Heartbeat, ListViewReadsTheRegistry) {
  auto kv = std::make_shared<store::MemKv>();
  hostreg::HostBeat beat;
  beat.hub_id = "hub-a";
  beat.build_sha = "b";
  beat.last_seen_unix = static_cast<std::uint64_t>(time::system_clock().wall_ms() / 1000);
  beat.chain_epoch = 4;
  ASSERT_TRUE(kv->put("hosts", "hub-a", hostreg::encode_beat(beat)).has_value());
  auto view = host_list_view(kv);
  auto rows = view();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].hub_id, "hub-a");
  EXPECT_EQ((*rows)[0].chain_epoch, 4u);
  kv->fail_all(true);
  EXPECT_FALSE(view().has_value());
}

}  // namespace
}  // namespace zelm::process
