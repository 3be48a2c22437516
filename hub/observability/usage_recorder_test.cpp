#include "hub/observability/usage_recorder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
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
  struct Add {
    std::string day, principal, model;
    UsageDelta delta;
    friend bool operator==(const Add&, const Add&) = default;
  };

  std::string debug_string() const override { return "FakeStore"; }
  store::StoreResult<void> add(std::string_view day, std::string_view principal, std::string_view model,
                               const UsageDelta& delta) override {
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    adds_.push_back(Add{std::string(day), std::string(principal), std::string(model), delta});
    changed_.notify_all();
    if (fail_) return std::unexpected(store::StoreError(store::StoreErrorCode::Backend, "disk on fire"));
    return {};
  }
  store::StoreResult<std::vector<UsageRecord>> range(std::string_view, std::string_view) override { return {}; }
  bool is_noop() const override { return noop_; }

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
  std::vector<Add> wait_adds(std::size_t n) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, minutes{1}, [&] { return adds_.size() >= n; }));
    return adds_;
  }

  bool noop_ = false;
  bool fail_ = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  std::size_t started_ = 0;
  std::vector<Add> adds_;
};


struct Fixture {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  time::ManualClock clock{time_point_cast<microseconds>(sys_days{year{2026} / March / 7} + hours{12})};
  runtime::BlockingPool pool{2};
  ~Fixture() { pool.shutdown(seconds{10}); }
  UsageRecorder::Options options(std::size_t max_pending = kMaxPendingWrites) {
    return {.writers = 1, .max_pending = max_pending, .clock = &clock};
  }
};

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

TEST(UsageRecorder, CallsAroundMidnightGoToTheirOwnDays) {
  Fixture f;
  UsageRecorder recorder(f.store, f.pool, f.options());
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
  f.pool.shutdown(seconds{10});
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"DEBUG")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("message":"usage rollup write failed")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("error":"disk on fire")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("principal":"carol")"), std::string::npos) << lines[0];
}

TEST(UsageRecorder, PendingRowsAreBounded) {
  log::CapturedLog capture;
  Fixture f;
  f.store->hold();
  UsageRecorder recorder(f.store, f.pool, f.options(2));
  record_request(recorder, "p0", "m", 200, 0, 0, 0, 0, 0);
  f.store->wait_started(1);  // the writer holds p0; two more may wait
  record_request(recorder, "p1", "m", 200, 0, 0, 0, 0, 0);
  record_request(recorder, "p2", "m", 200, 0, 0, 0, 0, 0);
  record_request(recorder, "p3", "m", 200, 0, 0, 0, 0, 0);
  f.store->release();
  auto adds = f.store->wait_adds(3);
  f.pool.shutdown(seconds{10});
  ASSERT_EQ(adds.size(), 3u);
  EXPECT_EQ(f.store->wait_adds(3).size(), 3u) << "nothing more after the pool stopped";
  EXPECT_EQ(adds[2].principal, "p2");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("principal":"p3")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(std::string(kQueueFull)), std::string::npos) << lines[0];
}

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

}  // namespace
}  // namespace zelm::usage
