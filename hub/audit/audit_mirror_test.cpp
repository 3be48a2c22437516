/*
 * Runs the audit mirror against an in-memory store that can be told to refuse a registration or to
 * fail, stall or hold writes, and compares what reaches it with the mirror's counters, metrics and
 * log lines. The usual path is to append to a real local log, register the chain, append more and
 * drain, which ends the writer so that store and counters stand still for the checks. Tests that
 * need a state in the middle of that path wait on the store until the writer has reached it. The
 * retry delays and the item keys are checked without the fixture.
 */
#include "hub/audit/audit_mirror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "hub/audit/memory_trace_store.h"
#include "hub/audit/test_support.h"
#include "hub/store/testing/log_capture.h"

namespace zelm::audit {
namespace {

using testing::event;
using testing::MemoryTraceStore;
using testing::ScratchDir;

// Holds one log on a scratch database and one in-memory store, shared by every handle a test
// makes. Members are destroyed in reverse order, so `dir_` outlives the fixture's hold on the log
// whose database lies in it.
class MirrorTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
  // `log_`.
  void SetUp() override {
    auto opened = AuditStore::open(dir_.file("audit.redb"));
    ASSERT_TRUE(opened);
    log_ = AuditLog::start(std::move(*opened), ChainState{}, {});
    // Hub id and epoch have to agree with what handle() passes, because the tests look the chain
    // up as {"hub-a", 3}.
    log_->set_hub_id("hub-a");
    log_->set_chain_epoch(3);
  }

  // Fields left out keep their defaults, so each call brings a new ChainRegistration with its
  // counters at zero. A test that follows the status over several attempts must keep one handle.
  MirrorHandle handle(std::size_t capacity = kDefaultMirrorCapacity,
                      std::size_t in_flight = kMirrorStoreCallsInFlight) {
    return MirrorHandle{.hub_id = "hub-a", .handle_text = "3", .store = store_, .log = log_,
                        .capacity = capacity, .metrics = metrics_, .store_calls_in_flight = in_flight};
  }
  // An ASSERT in a helper returns from the helper only: after a failed append the loop stops and
  // the test is marked failed, but its body goes on.
  void append(int n, std::string message = "e") {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(log_->append_wait(event(message)));
  }
  MirrorStatsSnapshot stats() const { return stats_snapshot(*log_->mirror()->stats); }

  ScratchDir dir_;
  std::shared_ptr<AuditLog> log_;
  std::shared_ptr<MemoryTraceStore> store_ = std::make_shared<MemoryTraceStore>();
  std::shared_ptr<metrics::HubMetrics> metrics_ = std::make_shared<metrics::HubMetrics>();
  store::testing::LogCapture logs_;
};

TEST_F(MirrorTest, HistoryThenLiveEventsReachTheStoreAndTheDrainEndsTheChain) {
  append(5);
  auto writer = register_chain_epoch(handle());
  ASSERT_TRUE(writer) << writer.error().one_line();
  EXPECT_FALSE(log_->local_only());
  EXPECT_EQ(logs_.count("audit chain epoch registered"), 1u);
  EXPECT_EQ(logs_.count("replayed=5"), 1u);
  // Five replayed events plus these three live ones make the 8 rows, and the 8 sent, expected
  // below.
  append(3);
  EXPECT_TRUE(drain_on_shutdown(writer->get(), time::system_clock()));
  EXPECT_EQ(logs_.count("audit mirror drained on shutdown"), 1u);

  EXPECT_EQ(store_->row_count(), 8u);
  std::lock_guard lock(store_->mutex_);
  const MirrorItem& first = store_->rows.begin()->second;
  EXPECT_EQ(first.hub_id, "hub-a");
  EXPECT_EQ(first.chain_epoch, 3u);
  EXPECT_TRUE(first.stored_json.starts_with("{\"seq\":1,")) << "the stored bytes, unchanged";
  const ChainRow& chain = store_->chains.at({"hub-a", 3});
  EXPECT_TRUE(chain.ended_ms.has_value());
  EXPECT_EQ(chain.progress.sent, 8u);
  EXPECT_EQ(chain.progress.mirrored_last_seq, 8u);
  // The drain has to record the final progress before it ends the chain, so these two calls come
  // last and in this order.
  ASSERT_GE(store_->calls.size(), 2u);
  EXPECT_EQ(store_->calls.back(), "chain_end");
  EXPECT_EQ(store_->calls[store_->calls.size() - 2], "progress");
  EXPECT_EQ(metrics_->audit_mirror_sent.value(), 8u);
}

TEST_F(MirrorTest, AFailedRegistrationLeavesTheChainLocalOnly) {
  store_->register_failures = 1;
  // One handle serves both attempts, so that its status shows attempts going from 1 to 2 and the
  // error of the first being cleared by the second.
  MirrorHandle h = handle();
  auto first = register_chain_epoch(h);
  ASSERT_FALSE(first);
  EXPECT_TRUE(log_->local_only());
  EXPECT_EQ(h.registration->error(), "store unreachable");
  append(1);  // no sender: the append does not touch the mirror
  auto second = register_chain_epoch(h);
  ASSERT_TRUE(second);
  EXPECT_EQ(h.registration->attempts.load(), 2u);
  EXPECT_EQ(h.registration->epoch.load(), 3u);
  // The event appended while the chain was local-only was not offered to the mirror; it reaches
  // the store through the replay of the successful retry.
  EXPECT_EQ(h.registration->replayed.load(), 1u);
  EXPECT_FALSE(h.registration->error().has_value());
}

TEST(MirrorRetry, DelaysDoubleUpToAMinute) {
  std::vector<long> seen;
  std::chrono::seconds delay = kRetryFirstDelay;
  for (int i = 0; i < 7; ++i) {
    seen.push_back(delay.count());
    delay = next_retry_delay(delay);
  }
  // Doubling 40 gives 80, which is cut to 60, and from there the delay stays at 60.
  EXPECT_EQ(seen, (std::vector<long>{5, 10, 20, 40, 60, 60, 60}));
}

TEST_F(MirrorTest, ItemsOverTheStoreLimitAreDroppedAtTheExactBoundary) {
  // Measure one event's item size, then size two more to land on the
  // limit and one byte past it.
  append(1, std::string(1000, 'a'));
  auto bytes = read_range(*log_, 1, 1, 1);
  ASSERT_TRUE(bytes && bytes->size() == 1);
  std::uint64_t base = mirror_item_size(mirror_item(*decode_stored_event(bytes->at(0)), bytes->at(0)));
  // Each further ASCII 'a' adds one byte to the stored event, and the sequence numbers 1 to 3 are
  // all one digit long, so adding the room left under the limit (limit - base) to the 1000
  // characters lands exactly on it.
  std::size_t at_limit = 1000 + (kMirrorItemLimit - base);
  append(1, std::string(at_limit, 'a'));
  append(1, std::string(at_limit + 1, 'a'));

  auto writer = register_chain_epoch(handle());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(drain_on_shutdown(writer->get(), time::system_clock()));
  EXPECT_EQ(store_->row_count(), 2u) << "seq 1 and the one exactly at the limit";
  MirrorStatsSnapshot s = stats();
  EXPECT_EQ(s.oversize, 1u);
  EXPECT_EQ(s.dropped, 1u);
  EXPECT_EQ(s.last_error, "event seq 3 is 389121 bytes, over the store's 389120-byte item limit");
  EXPECT_EQ(metrics_->audit_mirror_dropped.value(), 1u);
  EXPECT_EQ(logs_.count("audit mirror: event exceeds the durable store's item limit"), 1u);
}

TEST_F(MirrorTest, AFullQueueDropsWithOneWarningAndTheMetricMoves) {
  store_->set_stalled(true);
  // One batch at a time: the writer takes nothing more from the queue while
  // its one write is held.
  auto writer = register_chain_epoch(handle(2, 1));
  ASSERT_TRUE(writer);
  append(1);
  // Without this wait the first event could still be in the queue of two when the next five
  // arrive, and four would be dropped instead of three.
  ASSERT_TRUE(store_->wait_for([&] { return !store_->calls.empty(); })) << "the writer is held in its first write";
  append(5);  // two fit the queue, three are dropped
  MirrorStatsSnapshot s = stats();
  EXPECT_EQ(s.dropped, 3u);
  EXPECT_EQ(s.last_error, "mirror channel full");
  EXPECT_EQ(metrics_->audit_mirror_dropped.value(), 3u);
  EXPECT_EQ(logs_.count("mirror channel full; audit event not mirrored to the durable trace store (the local chain "
                        "and stdout mirror still hold it)"),
            1u);
  store_->set_stalled(false);
  ASSERT_TRUE(drain_on_shutdown(writer->get(), time::system_clock()));
  // The event held in the write and the two queued behind it are stored once the stall ends: 1 + 2
  // = 3.
  EXPECT_EQ(store_->row_count(), 3u);

  append(1);  // the writer has ended
  EXPECT_EQ(stats().last_error, "mirror writer gone");
  EXPECT_EQ(stats().dropped, 4u);
}

TEST_F(MirrorTest, FailedBatchesAndUnprocessedLeftoversCountAsDropped) {
  // Set without the store's lock because no writer thread exists yet; the later change to the same
  // field takes it.
  store_->fail_writes = true;
  append(2);
  auto writer = register_chain_epoch(handle());
  ASSERT_TRUE(writer);
  // The progress snapshot is taken after a batch is accounted for, so once its record shows up the
  // counters for the failed batch are settled.
  ASSERT_TRUE(store_->wait_for([&] { return !store_->calls.empty() && store_->calls.back() == "progress"; }));
  MirrorStatsSnapshot s = stats();
  EXPECT_EQ(s.batches_failed, 1u);
  EXPECT_EQ(s.dropped, 2u);
  EXPECT_EQ(s.last_error, "connection lost mid-batch");
  EXPECT_EQ(logs_.count("audit mirror: batch write failed"), 1u);

  {
    std::lock_guard lock(store_->mutex_);
    store_->fail_writes = false;
    store_->unprocessed = 100;  // more than the batch holds
  }
  append(1);
  ASSERT_TRUE(drain_on_shutdown(writer->get(), time::system_clock()));
  s = stats();
  // The batch holds one event while the store reports 100 left over. The sent count must stop at 0
  // and not go below it, which would wrap in an unsigned counter, and dropped grows by the
  // reported number: 2 + 100 = 102.
  EXPECT_EQ(s.sent, 0u);
  EXPECT_EQ(s.max_seq_sent, 0u);
  EXPECT_EQ(s.dropped, 102u);
  EXPECT_EQ(metrics_->audit_mirror_dropped.value(), 102u);
  EXPECT_EQ(logs_.count("audit mirror: store left items unprocessed after retries"), 1u);
}

// Batches written at once are accounted for in the order they were made:
// while the oldest is held, the later ones are stored but neither counted
// nor covered by a progress record; when the oldest then fails, it is
// counted as dropped and the later ones as sent.
TEST_F(MirrorTest, BatchesInFlightAreAccountedInTheirOrder) {
  // Holds back the store call whose batch contains seq 1. The in-flight limit of 3 chosen below
  // leaves room for the two batches after it.
  store_->hold_seq = 1;
  // Released however the test ends, so the writer can be joined.
  std::shared_ptr<void> release(nullptr, [&](void*) { store_->release_held(true); });
  auto writer = register_chain_epoch(handle(kDefaultMirrorCapacity, 3));
  ASSERT_TRUE(writer);
  append(75);  // three batches of 25, one appender: seq 1-25, 26-50, 51-75
  ASSERT_TRUE(store_->wait_for([&] { return store_->batch_sizes.size() == 3 && store_->rows.size() == 50; }))
      << "the second and third batch are written while the first is held";
  EXPECT_EQ(stats().sent, 0u);
  {
    std::lock_guard lock(store_->mutex_);
    EXPECT_TRUE(store_->progress_history.empty());
  }
  store_->release_held(true);
  // Sent reaches 50 only when all three batches are accounted for: 25 dropped from the first, then
  // 25 + 25 sent. Waiting for that record makes the counter checks below independent of timing.
  ASSERT_TRUE(store_->wait_for([&] {
    return !store_->progress_history.empty() && store_->progress_history.back().sent == 50;
  }));
  MirrorStatsSnapshot s = stats();
  EXPECT_EQ(s.batches_failed, 1u);
  EXPECT_EQ(s.dropped, 25u);
  EXPECT_EQ(s.max_seq_sent, 75u);
  EXPECT_EQ(metrics_->audit_mirror_dropped.value(), 25u);
  EXPECT_EQ(metrics_->audit_mirror_sent.value(), 50u);
  EXPECT_EQ(logs_.count("audit mirror: batch write failed"), 1u);
  // Declared after the writer, so this lock is released before the writer's destructor joins
  // threads that may still call the store.
  std::lock_guard lock(store_->mutex_);
  for (const MirrorProgress& p : store_->progress_history) {
    EXPECT_EQ(p.dropped, 25u) << "no record counts a later batch before the failed first one";
  }
  EXPECT_EQ(store_->progress_history.back().mirrored_last_seq, 75u);
}

TEST_F(MirrorTest, ADrainThatGetsNoAnswerReportsFalse) {
  store_->set_stalled(true);
  auto writer = register_chain_epoch(handle());
  ASSERT_TRUE(writer);
  append(1);
  ASSERT_TRUE(store_->wait_for([&] { return !store_->calls.empty(); }));
  // Non-fatal on purpose of order: whatever the answer, the stall below is lifted before the
  // writer's destructor waits for its thread.
  EXPECT_FALSE(drain_on_shutdown(writer->get(), time::system_clock(), std::chrono::milliseconds(50)));
  EXPECT_EQ(logs_.count("drained=false"), 1u);
  store_->set_stalled(false);
}

// Appends racing the shutdown drain: every committed event is either stored
// or counted as dropped, never left in the queue unstored and uncounted.
TEST_F(MirrorTest, ADrainRacingAppendsAccountsForEveryEvent) {
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  // A queue of 16 is small against 600 events, so events can be dropped for a full queue as well
  // as for a writer that has ended; the sums below have to hold for both.
  auto writer = register_chain_epoch(handle(16));
  ASSERT_TRUE(writer);
  std::atomic<int> appended{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (log_->append_wait(event("race"))) appended.fetch_add(1);
      }
    });
  }
  while (appended.load() < kThreads * kEach / 3) std::this_thread::yield();
  ASSERT_TRUE(drain_on_shutdown(writer->get(), time::system_clock()));
  // The counters are final only after the appenders are joined, since an append after the drain
  // still adds to dropped.
  for (auto& thread : threads) thread.join();
  MirrorStatsSnapshot s = stats();
  EXPECT_EQ(appended.load(), kThreads * kEach);
  EXPECT_EQ(store_->row_count() + s.dropped, static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(s.sent, store_->row_count());
  EXPECT_EQ(s.queued, s.sent) << "every placed event was stored";
}

TEST(MirrorKeys, SortKeyDayAndSize) {
  MirrorItem item;
  item.hub_id = "h1";
  item.seq = 42;
  item.timestamp_ms = 1700000000123;
  // Time is padded to 13 digits and seq to 10, so that text order equals numeric order; an
  // unpadded 5 would sort after 1700000000123.
  EXPECT_EQ(mirror_sort_key(item), "1700000000123#h1#0000000042");
  item.timestamp_ms = 5;
  EXPECT_EQ(mirror_sort_key(item), "0000000000005#h1#0000000042");
  // This instant is 22:13:20 UTC, so a day taken from a local time zone a few hours to the east
  // would come out as the 15th.
  EXPECT_EQ(utc_day(1700000000123), "2023-11-14");
  EXPECT_EQ(utc_day(0), "1970-01-01");
  item.request_id = "r";
  item.principal = "pp";
  item.kind = "Ingress";
  item.source_ip = "1.2.3.4";
  item.stored_json = "{}";
  // The 27 equals the length of the sort key: 13 digits, "#", "h1", "#" and 10 digits. With the
  // field lengths and the fixed 157 the sum is 203.
  EXPECT_EQ(mirror_item_size(item), 27u + 1 + 2 + 7 + 7 + 2 + 157);
}

}  // namespace
}  // namespace zelm::audit
