#include "net/runtime/blocking_pool.h"

#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace zelm::runtime {
namespace {

TEST(BlockingPool, RunsEveryJob) {
  BlockingPool pool(4);
  constexpr int kJobs = 100;
  std::latch done(kJobs);
  std::atomic<int> ran{0};
  for (int i = 0; i < kJobs; ++i) {
    pool.submit([&] {
      ran.fetch_add(1);
      done.count_down();
    });
  }
  done.wait();
  EXPECT_EQ(ran.load(), kJobs);
  EXPECT_LE(pool.thread_count(), 4u);
  EXPECT_TRUE(pool.shutdown(std::chrono::seconds(10)));
}

TEST(BlockingPool, NeverExceedsItsBound) {
  constexpr std::size_t kBound = 3;
  BlockingPool pool(kBound);
  std::mutex mutex;
  std::condition_variable release;
  bool open = false;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::latch started(kBound);
  for (std::size_t i = 0; i < kBound * 3; ++i) {
    pool.submit([&] {
      int now = running.fetch_add(1) + 1;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      started.count_down();
      std::unique_lock lock(mutex);
      release.wait(lock, [&] { return open; });
      running.fetch_sub(1);
    });
  }
  started.wait();  // the bound is reached: kBound jobs block at once
  EXPECT_EQ(pool.thread_count(), kBound);
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  release.notify_all();
  EXPECT_TRUE(pool.shutdown(std::chrono::seconds(10)));
  EXPECT_EQ(peak.load(), static_cast<int>(kBound));
}

TEST(BlockingPool, JobsAfterShutdownAreDroppedNotRun) {
  BlockingPool pool(2);
  EXPECT_TRUE(pool.shutdown(std::chrono::seconds(1)));
  bool ran = false;
  auto marker = std::make_shared<int>(0);
  pool.submit([&ran, marker] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(marker.use_count(), 1);  // the dropped job released its capture
}

TEST(BlockingPool, ShutdownReportsJobsThatOutliveTheBound) {
  BlockingPool pool(1);
  std::mutex mutex;
  std::condition_variable release;
  bool open = false;
  std::latch started(1);
  pool.submit([&] {
    started.count_down();
    std::unique_lock lock(mutex);
    release.wait(lock, [&] { return open; });
  });
  started.wait();
  EXPECT_FALSE(pool.shutdown(std::chrono::milliseconds(0)));
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  release.notify_all();
  EXPECT_TRUE(pool.shutdown(std::chrono::seconds(10)));
}

// A job that outlives a timed-out shutdown must survive every later
// shutdown of its pool, the destructor's included, and still run to its end.
TEST(BlockingPool, RepeatedShutdownsLeaveAStuckJobAlone) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool finished = false;
  };
  struct Case {
    const char* name;
    int extra_shutdowns;  // before the pool is destroyed
  };
  for (const Case& c : {Case{"destructor only", 0}, Case{"one more shutdown", 1},
                        Case{"three more shutdowns", 3}}) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    auto started = std::make_shared<std::latch>(1);
    {
      BlockingPool pool(2);
      pool.submit([gate, started] {
        started->count_down();
        std::unique_lock lock(gate->mutex);
        gate->changed.wait(lock, [&] { return gate->open; });
        gate->finished = true;
        gate->changed.notify_all();
      });
      started->wait();
      EXPECT_FALSE(pool.shutdown(std::chrono::milliseconds(0)));
      for (int i = 0; i < c.extra_shutdowns; ++i) {
        EXPECT_FALSE(pool.shutdown(std::chrono::milliseconds(1)));
      }
    }
    std::unique_lock lock(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
    EXPECT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->finished; }));
  }
}

TEST(BlockingPool, IdleThreadsEnd) {
  BlockingPool pool(2, std::chrono::milliseconds(1));
  std::latch done(1);
  pool.submit([&] { done.count_down(); });
  done.wait();
  // An idle thread ends after its keep-alive; shutdown then finds none.
  EXPECT_TRUE(pool.shutdown(std::chrono::seconds(10)));
  EXPECT_EQ(pool.thread_count(), 0u);
}

// Per-thread state of a library (the crypto library keeps its random
// generator so) is destroyed when the worker thread exits, after its loop.
// shutdown() reporting success must mean that exit is complete, or a process
// that ends right after it loses that state to a half-finished thread.
struct SlowThreadExit {
  std::atomic<bool>* destroyed = nullptr;
  ~SlowThreadExit() {
    if (destroyed == nullptr) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // widens the window
    destroyed->store(true);
  }
};
thread_local SlowThreadExit slow_exit;

TEST(BlockingPool, ShutdownWaitsForThreadExit) {
  std::atomic<bool> destroyed{false};
  BlockingPool pool(1);
  std::latch done(1);
  pool.submit([&] {
    slow_exit.destroyed = &destroyed;
    done.count_down();
  });
  done.wait();
  ASSERT_TRUE(pool.shutdown(std::chrono::seconds(10)));
  EXPECT_TRUE(destroyed.load());
}

TEST(BlockingPool, IdleThreadsThatEndAreJoinedByTheNextSubmit) {
  std::atomic<bool> destroyed{false};
  BlockingPool pool(1, std::chrono::milliseconds(1));
  std::latch first(1);
  pool.submit([&] {
    slow_exit.destroyed = &destroyed;
    first.count_down();
  });
  first.wait();
  while (pool.thread_count() != 0) std::this_thread::yield();  // the idle worker left its loop
  std::latch second(1);
  pool.submit([&] { second.count_down(); });
  EXPECT_TRUE(destroyed.load()) << "submit() joined the worker that ended";
  second.wait();
  EXPECT_TRUE(pool.shutdown(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace zelm::runtime
