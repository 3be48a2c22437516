/*
 * Drives the recorder against an in-memory store and checks which rows reach it, with what sums
 * and in what order. Calls enter through record_request(), are summed into pending rows, and
 * arrive at the fake's add() from a pool thread, a flush() or the closing recorder. The fake's
 * gate parks a round in mid-write, so that a test can pile up calls behind it in a known state.
 * Time has two sources: the fixture's manual clock picks the day of a row, while the wait between
 * rounds runs on the steady clock. Tests therefore set the interval to zero or to a day rather
 * than advance time to trigger a write.
 */
#include "hub/observability/usage_recorder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "base/log/captured_log.h"
#include "base/log/log.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::usage {
namespace {

using namespace std::chrono;

// Keeps every add; can hold adds at a gate, and fail them.
class FakeStore final : public UsageStore {
 public:
  // One add as the store received it. PrintTo lets a failed comparison show readable rows; it
  // prints the counters in the field order of UsageDelta, which is also the order of the braced
  // lists in the tests.
  struct Add {
    std::string day, principal, model;
    UsageDelta delta;
    friend bool operator==(const Add&, const Add&) = default;
    friend void PrintTo(const Add& a, std::ostream* out) {
      const UsageDelta& d = a.delta;
      *out << a.day << "|" << a.principal << "|" << a.model << "|" << d.requests << "," << d.errors << ","
           << d.throttles << "," << d.denials << "," << d.latency_ms << "," << d.input_tokens << "," << d.output_tokens
           << "," << d.bytes_in << "," << d.bytes_out;
    }
  };

  std::string debug_string() const override { return "FakeStore"; }
  // Counts the add as started before it waits at the gate, so wait_started() can see an add that
  // is still held. A failing add is kept in adds_ too, which lets a test wait for it in the same
  // way as for a good one.
  store::StoreResult<void> add(std::string_view day, std::string_view principal, std::string_view model,
                               const UsageDelta& delta) override {
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.notify_all();
    // The wait gives up mutex_, so several adds can be parked here at once and release() can still
    // get in.
    changed_.wait(lock, [&] { return open_; });
    adds_.push_back(Add{std::string(day), std::string(principal), std::string(model), delta});
    changed_.notify_all();
    if (fail_) return std::unexpected(store::StoreError(store::StoreErrorCode::Backend, "disk on fire"));
    return {};
  }
  store::StoreResult<std::vector<UsageRecord>> range(std::string_view, std::string_view) override { return {}; }
  bool is_noop() const override { return noop_; }

  // Stops only adds that have not yet passed the gate, so the tests close it before they record
  // their first call.
  void hold() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // The waits give up after a minute so that a fault fails the test
  // instead of hanging it.
  void wait_started(std::size_t n) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, minutes{1}, [&] { return started_ >= n; }));
  }
  // Returns a copy of everything added so far, which may be more than n. An add is visible here
  // before add() has returned to the recorder, so the round it belongs to may still be running.
  std::vector<Add> wait_adds(std::size_t n) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, minutes{1}, [&] { return adds_.size() >= n; }));
    return adds_;
  }
  // Does not wait: the result is settled only after a flush() or once the pool has stopped.
  std::vector<Add> adds() {
    std::lock_guard lock(mutex_);
    return adds_;
  }

  // Both flags are plain bools that the tests set without the mutex, so they must be set before
  // the first call is recorded.
  bool noop_ = false;
  bool fail_ = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  std::size_t started_ = 0;
  std::vector<Add> adds_;
};

// No round of a recorder with this interval ends its wait within a test:
// only the first call (written at once) and flush() reach the store.
constexpr milliseconds kNever = hours{24};

// Declared before the recorder in each test, so it is destroyed after it: the recorder closes
// first and wakes a writer that is waiting out its interval, and only then is the pool shut down.
// The recorder also keeps a pointer to `clock`, which has to outlive it.
struct Fixture {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  time::ManualClock clock{time_point_cast<microseconds>(sys_days{year{2026} / March / 7} + hours{12})};
  runtime::BlockingPool pool{2};
  ~Fixture() { pool.shutdown(seconds{10}); }
  // Interval zero: every row goes out as soon as the writer is free.
  UsageRecorder::Options options(std::size_t max_pending = kMaxPendingWrites, milliseconds interval = {}) {
    return {.writers = 1, .max_pending = max_pending, .flush_interval = interval, .clock = &clock};
  }
};

// The delta of one call with a status below 400: `tokens` fills both the input and the output
// count, and the byte counts stay 0.
UsageDelta ok(std::uint64_t latency, std::uint64_t tokens = 0) { return {1, 0, 0, 0, latency, tokens, tokens, 0, 0}; }

// Each call has its own key, so nothing is summed, and the single writer keeps the order of the
// calls however they split into rounds. The statuses show that 403, 429 and 502 each raise just
// one of denials, throttles and errors.
TEST(UsageRecorder, HandsEachCallToTheStore) {
  Fixture f;
  UsageRecorder recorder(f.store, f.pool, f.options());
  record_request(recorder, "alice", "gpt", 200, 12, 3, 4, 100, 200);
  record_request(recorder, "", "", 403, 1, 0, 0, 5, 0);
  record_request(recorder, "bob", "m", 429, 2, 0, 0, 6, 0);
  record_request(recorder, "bob", "n", 502, 3, 0, 0, 7, 8);
  auto adds = f.store->wait_adds(4);
  EXPECT_EQ(adds, (std::vector<FakeStore::Add>{
                      {"2026-03-07", "alice", "gpt", {1, 0, 0, 0, 12, 3, 4, 100, 200}},
                      {"2026-03-07", "", "(none)", {1, 0, 0, 1, 1, 0, 0, 5, 0}},
                      {"2026-03-07", "bob", "m", {1, 0, 1, 0, 2, 0, 0, 6, 0}},
                      {"2026-03-07", "bob", "n", {1, 1, 0, 0, 3, 0, 0, 7, 8}},
                  }));
  EXPECT_EQ(recorder.store(), f.store);
}

// A caller's texts are cut as the row key cuts them: a 1.9 MB model name
// makes a row of a few hundred bytes, and every long name sharing that
// prefix shares the row.
TEST(UsageRecorder, LongTextsAreCutToTheirKeyPart) {
  Fixture f;
  UsageRecorder recorder(f.store, f.pool, f.options(kMaxPendingWrites, kNever));
  const std::string huge(1'900'000, 'm');
  record_request(recorder, std::string(300, 'p'), huge, 403, 1, 0, 0, 5, 0);
  record_request(recorder, std::string(300, 'p'), huge + "other", 403, 1, 0, 0, 5, 0);
  // The 199 letters and the "#" make 200 characters, so the two-byte character after them is the
  // first to be cut. The "#" survives because rows keep the label form of a text, not the key form
  // that replaces it.
  record_request(recorder, "alice", std::string(199, 'a') + "#\xc3\xa9tail", 200, 1, 0, 0, 5, 0);
  recorder.flush();
  // The first call may go out alone or together with the second, so the number of adds can vary;
  // summing requests per row gives the same answer either way.
  std::map<std::pair<std::string, std::string>, std::uint64_t> requests;
  for (const auto& add : f.store->adds()) requests[{add.principal, add.model}] += add.delta.requests;
  EXPECT_EQ(requests, (std::map<std::pair<std::string, std::string>, std::uint64_t>{
                          {{std::string(kKeyPartMaxChars, 'p'), std::string(kKeyPartMaxChars, 'm')}, 2},
                          {{"alice", std::string(199, 'a') + "#"}, 1},
                      }));
}

TEST(UsageRecorder, CallsAroundMidnightGoToTheirOwnDays) {
  Fixture f;
  UsageRecorder recorder(f.store, f.pool, f.options());
  // One microsecond before midnight UTC, so the advance below lands exactly on the new day. The
  // day is part of the pending key, so the two calls stay two rows even when one round takes both.
  f.clock.set_wall(time_point_cast<microseconds>(sys_days{year{2026} / January / 1}) - microseconds{1});
  record_request(recorder, "p", "m", 200, 0, 0, 0, 0, 0);
  f.clock.advance(microseconds{1});
  record_request(recorder, "p", "m", 200, 0, 0, 0, 0, 0);
  auto adds = f.store->wait_adds(2);
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0].day, "2025-12-31");
  EXPECT_EQ(adds[1].day, "2026-01-01");
}

TEST(UsageRecorder, TheNoopStoreGetsNothing) {
  Fixture f;
  f.store->noop_ = true;
  UsageRecorder recorder(f.store, f.pool, f.options());
  record_request(recorder, "p", "m", 200, 0, 0, 0, 0, 0);
  f.pool.shutdown(seconds{10});
  // Waiting for zero adds is satisfied at once; the shutdown above is what gives a wrongly started
  // writer the time to show up.
  EXPECT_TRUE(f.store->wait_adds(0).empty());
  EXPECT_EQ(f.pool.thread_count(), 0u) << "no writer job was handed over";
}

TEST(UsageRecorder, AFailedAddIsLoggedAtDebug) {
  log::CapturedLog capture;
  Fixture f;
  f.store->fail_ = true;
  UsageRecorder recorder(f.store, f.pool, f.options());
  record_request(recorder, "carol", "m", 200, 0, 0, 0, 0, 0);
  f.store->wait_adds(1);
  // The fake records the add before it returns the error, so the log line may come after
  // wait_adds() returns. Stopping the pool waits for the writer to log it.
  f.pool.shutdown(seconds{10});
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"DEBUG")"), std::string::npos) << lines[0];
  // The message is spelled out rather than taken from kWriteFailed, so changing the constant's
  // text fails here.
  EXPECT_NE(lines[0].find(R"("message":"usage rollup write failed")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("error":"disk on fire")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("principal":"carol")"), std::string::npos) << lines[0];
}

// With a bound of 2, p1 and p2 fill the pending rows while p0 is being written. Both p3 calls
// would open a further row and are dropped, one log line each, while the second p1 call joins its
// row: 2 requests, latency 1 + 4 = 5.
TEST(UsageRecorder, PendingRowsAreBounded) {
  log::CapturedLog capture;
  Fixture f;
  f.store->hold();
  UsageRecorder recorder(f.store, f.pool, f.options(2, kNever));
  record_request(recorder, "p0", "m", 200, 0, 0, 0, 0, 0);
  f.store->wait_started(1);  // the writer holds p0; two more rows may wait
  record_request(recorder, "p1", "m", 200, 1, 0, 0, 0, 0);
  record_request(recorder, "p2", "m", 200, 2, 0, 0, 0, 0);
  record_request(recorder, "p3", "m", 200, 3, 0, 0, 0, 0);
  record_request(recorder, "p1", "m", 200, 4, 0, 0, 0, 0);  // into a pending row: counted
  record_request(recorder, "p3", "", 200, 5, 0, 0, 0, 0);
  f.store->release();
  // Lets p0 land before the flush starts; otherwise the flush's rows could pass the gate ahead of
  // it and change the order compared below.
  f.store->wait_adds(1);
  recorder.flush();
  EXPECT_EQ(f.store->adds(), (std::vector<FakeStore::Add>{
                                 {"2026-03-07", "p0", "m", ok(0)},
                                 {"2026-03-07", "p1", "m", {2, 0, 0, 0, 5, 0, 0, 0, 0}},
                                 {"2026-03-07", "p2", "m", ok(2)},
                             }));
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(R"("level":"DEBUG")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("message":"usage rollup write failed")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("error":"usage writes pending over the bound; call not counted")"), std::string::npos)
        << line;
    EXPECT_NE(line.find(R"("principal":"p3")"), std::string::npos) << line;
  }
  // The store caught up: the bound holds rows, not calls, so room is back.
  record_request(recorder, "p3", "m", 200, 6, 0, 0, 0, 0);
  // The interval has not ended, so only this flush can write the p3 row, which makes it the last
  // add.
  recorder.flush();
  EXPECT_EQ(f.store->adds().back(), (FakeStore::Add{"2026-03-07", "p3", "m", ok(6)}));
}

// While p0 is held, the one allowed writer is busy and no second job starts; the same job finds
// the piled-up rows afterwards and writes them as its next round. Rows keep the place of their
// first call, so p1 with "m" comes before p2 although it gained a call later: latency 2 + 4 = 6,
// with one denial from the 403.
TEST(UsageRecorder, CallsThatPiledUpAreSummedPerRow) {
  Fixture f;
  f.store->hold();
  UsageRecorder recorder(f.store, f.pool, f.options());
  record_request(recorder, "p0", "m", 200, 1, 0, 0, 0, 0);
  f.store->wait_started(1);  // the writer holds p0 while the others pile up
  record_request(recorder, "p1", "m", 200, 2, 1, 1, 10, 20);
  record_request(recorder, "p2", "m", 429, 3, 0, 0, 0, 0);
  record_request(recorder, "p1", "m", 403, 4, 1, 1, 10, 20);
  record_request(recorder, "p1", "", 500, 5, 0, 0, 0, 0);
  f.store->release();
  auto adds = f.store->wait_adds(4);
  EXPECT_EQ(adds, (std::vector<FakeStore::Add>{
                      {"2026-03-07", "p0", "m", {1, 0, 0, 0, 1, 0, 0, 0, 0}},
                      {"2026-03-07", "p1", "m", {2, 0, 0, 1, 6, 2, 2, 20, 40}},
                      {"2026-03-07", "p2", "m", {1, 0, 1, 0, 3, 0, 0, 0, 0}},
                      {"2026-03-07", "p1", "(none)", {1, 1, 0, 0, 5, 0, 0, 0, 0}},
                  }));
}

TEST(UsageRecorder, CallsWithinAnIntervalAreSummedIntoOneAddPerRow) {
  Fixture f;
  UsageRecorder recorder(f.store, f.pool, f.options(kMaxPendingWrites, kNever));
  record_request(recorder, "alice", "m", 200, 1, 0, 0, 0, 0);
  // The first call after a quiet interval goes out at once.
  EXPECT_EQ(f.store->wait_adds(1), (std::vector<FakeStore::Add>{{"2026-03-07", "alice", "m", ok(1)}}));
  // Every tenth call fails, giving 100 errors, and the latencies 0 to 999 add up to 499500.
  for (std::uint64_t i = 0; i < 1000; ++i) {
    record_request(recorder, "alice", "m", i % 10 == 0 ? 500 : 200, i, 2, 3, 10, 20);
    record_request(recorder, "bob", "", 429, 1, 0, 0, 5, 0);
  }
  f.clock.advance(hours{12});  // past midnight: a row of its own day
  record_request(recorder, "alice", "m", 200, 7, 0, 0, 0, 0);
  EXPECT_EQ(f.store->adds().size(), 1u) << "the rest waits for the interval";
  recorder.flush();
  EXPECT_EQ(f.store->adds(), (std::vector<FakeStore::Add>{
                                 {"2026-03-07", "alice", "m", ok(1)},
                                 {"2026-03-07", "alice", "m", {1000, 100, 0, 0, 499500, 2000, 3000, 10000, 20000}},
                                 {"2026-03-07", "bob", "(none)", {1000, 0, 1000, 0, 1000, 0, 0, 5000, 0}},
                                 {"2026-03-08", "alice", "m", ok(7)},
                             }));
  // A flush with nothing pending still takes a round, but an empty one, so the store sees no add.
  recorder.flush();
  EXPECT_EQ(f.store->adds().size(), 4u) << "nothing pending, nothing written";
}

TEST(UsageRecorder, RowsOfDifferentTextsStayApart) {
  Fixture f;
  UsageRecorder recorder(f.store, f.pool, f.options(kMaxPendingWrites, kNever));
  // Uses up the round that is written at once, so that all the pairs below stay pending together
  // until the flush and come out in the order recorded.
  record_request(recorder, "first", "m", 200, 0, 0, 0, 0, 0);
  f.store->wait_adds(1);
  // Concatenated, each pair reads the same; summed together they would
  // lose a row.
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"ab", "c"},
      {"a", "bc"},
      {"", "abc"},
      {"abc", ""},
      {std::string_view("a\0b", 3), "c"},
      {"a", std::string_view("b\0c", 3)},
      {"1:a", "b"},
      {"1", ":ab"},
  };
  // The pending key puts the length before the day and the principal: "1:a" with "b" gives
  // "3:1:ab" after the day, while "1" with ":ab" gives "1:1:ab". The explicit lengths of 3 in the
  // table keep the NUL inside those texts.
  for (auto [principal, model] : pairs) record_request(recorder, principal, model, 200, 1, 0, 0, 0, 0);
  recorder.flush();
  auto adds = f.store->adds();
  ASSERT_EQ(adds.size(), 1 + std::size(pairs));
  for (std::size_t i = 0; i < std::size(pairs); ++i) {
    EXPECT_EQ(adds[i + 1].principal, pairs[i].first);
    EXPECT_EQ(adds[i + 1].model, pairs[i].second.empty() ? "(none)" : pairs[i].second);
    EXPECT_EQ(adds[i + 1].delta, ok(1));
  }
}

TEST(UsageRecorder, ConcurrentCallsAreAllCounted) {
  Fixture f;
  UsageRecorder recorder(f.store, f.pool, f.options(kMaxPendingWrites, kNever));
  constexpr std::uint64_t kThreads = 8, kCalls = 2000;
  {
    // The threads join when this vector goes out of scope, so every call has been recorded before
    // the flush.
    std::vector<std::jthread> threads;
    for (std::uint64_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&recorder, t] {
        for (std::uint64_t i = 0; i < kCalls; ++i)
          record_request(recorder, t % 2 ? "odd" : "even", "m", 200, 1, 1, 2, 3, 4);
      });
    }
  }
  recorder.flush();
  auto adds = f.store->adds();
  // Two principals make two rows, and only two rounds can write them: the writer's first, then the
  // flush, as the next writer round is a day away.
  EXPECT_LE(adds.size(), 4u) << "at most the first round and the flush, per row";
  UsageDelta total;
  for (const auto& add : adds) total = saturating_add(total, add.delta);
  // 8 threads of 2000 calls make 16000 requests, so the 3 and 4 bytes per call come to 48000 and
  // 64000.
  constexpr std::uint64_t n = kThreads * kCalls;
  EXPECT_EQ(total, (UsageDelta{n, 0, 0, 0, n, n, 2 * n, 3 * n, 4 * n}));
}

TEST(UsageRecorder, FlushWaitsForARoundAlreadyWriting) {
  Fixture f;
  f.store->hold();
  UsageRecorder recorder(f.store, f.pool, f.options(kMaxPendingWrites, kNever));
  record_request(recorder, "p0", "m", 200, 0, 0, 0, 0, 0);
  f.store->wait_started(1);  // the writer's round holds p0
  record_request(recorder, "p1", "m", 200, 0, 0, 0, 0, 0);
  // Written by the flushing thread and read only after the join, so it needs no lock.
  std::optional<std::size_t> adds_when_flushed;
  std::thread flusher([&] {
    recorder.flush();
    adds_when_flushed = f.store->adds().size();
  });
  // Two started adds mean that the flush has taken p1 as its own round while the writer's earlier
  // round is still open. If flush() waited for its own round only, it could return with p0 missing
  // and a count of 1.
  f.store->wait_started(2);  // the flush writes p1 and then waits for p0
  f.store->release();
  flusher.join();
  EXPECT_EQ(adds_when_flushed, 2u);
}

// The destructor and the woken writer both look for pending rows under the recorder's mutex, and
// whichever comes first takes them all. So p1 is added exactly once, with latency 1 + 2 = 3.
TEST(UsageRecorder, RowsWaitingOutTheIntervalGoOutWhenTheRecorderCloses) {
  Fixture f;
  {
    UsageRecorder recorder(f.store, f.pool, f.options(kMaxPendingWrites, kNever));
    record_request(recorder, "p0", "m", 200, 0, 0, 0, 0, 0);
    f.store->wait_adds(1);
    record_request(recorder, "p1", "m", 200, 1, 0, 0, 0, 0);
    record_request(recorder, "p1", "m", 200, 2, 0, 0, 0, 0);
  }
  // The rows were written by the closing recorder, or by the writer it
  // woke from its day-long wait, which lets the pool stop.
  EXPECT_TRUE(f.pool.shutdown(minutes{1}));
  // Read after the shutdown because the woken writer, which shares ownership of the pending state,
  // may finish its add after the recorder is gone.
  EXPECT_EQ(f.store->adds(), (std::vector<FakeStore::Add>{
                                 {"2026-03-07", "p0", "m", ok(0)},
                                 {"2026-03-07", "p1", "m", {2, 0, 0, 0, 3, 0, 0, 0, 0}},
                             }));
}

// flush() itself does not ask whether the store is a no-op; it writes nothing because
// record_request() returned before making a row.
TEST(UsageRecorder, FlushWithTheNoopStoreDoesNothing) {
  Fixture f;
  f.store->noop_ = true;
  UsageRecorder recorder(f.store, f.pool, f.options(kMaxPendingWrites, kNever));
  record_request(recorder, "p", "m", 200, 0, 0, 0, 0, 0);
  recorder.flush();
  EXPECT_TRUE(f.store->adds().empty());
}

}  // namespace
}  // namespace zelm::usage
