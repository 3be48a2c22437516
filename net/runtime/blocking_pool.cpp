#include "net/runtime/blocking_pool.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace zelm::runtime {

struct BlockingPool::Shared {
  std::size_t max_threads;
  std::chrono::milliseconds keep_alive;
  mutable std::mutex mutex;
  std::condition_variable work_ready;    // GUARDED_BY(mutex): jobs or stopping changed
  std::condition_variable thread_ended;  // GUARDED_BY(mutex): threads decreased
  std::deque<Job> jobs;                  // GUARDED_BY(mutex)
  std::size_t threads = 0;               // GUARDED_BY(mutex)
  std::size_t idle = 0;                  // GUARDED_BY(mutex)
  bool stopping = false;                 // GUARDED_BY(mutex)
};

namespace {

void worker_loop(const std::shared_ptr<BlockingPool::Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  while (true) {
    ++shared->idle;
    bool woken = shared->work_ready.wait_for(lock, shared->keep_alive,
                                             [&] { return !shared->jobs.empty() || shared->stopping; });
    --shared->idle;
    if (!woken || shared->jobs.empty()) break;  // idle too long, or stopping
    BlockingPool::Job job = std::move(shared->jobs.front());
    shared->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job captured before taking the lock
    lock.lock();
  }
  --shared->threads;
  shared->thread_ended.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : shared_(std::make_shared<Shared>()) {
  shared_->max_threads = max_threads == 0 ? 1 : max_threads;
  shared_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() { shutdown(std::chrono::milliseconds(0)); }

void BlockingPool::submit(Job job) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->stopping) {
    lock.unlock();
    return;  // `job` is destroyed here, outside the lock
  }
  shared_->jobs.push_back(std::move(job));
  if (shared_->jobs.size() > shared_->idle && shared_->threads < shared_->max_threads) {
    try {
      std::thread(worker_loop, shared_).detach();
      ++shared_->threads;
    } catch (const std::system_error& e) {
      if (shared_->threads == 0) {
        std::fprintf(stderr, "blocking pool: cannot start a thread: %s\n", e.what());
        std::abort();
      }
      // Existing threads will take the job when they are free.
    }
  }
  shared_->work_ready.notify_one();
}

bool BlockingPool::shutdown(std::chrono::milliseconds timeout) {
  std::deque<Job> dropped;
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  dropped.swap(shared_->jobs);
  shared_->work_ready.notify_all();
  bool ended = shared_->thread_ended.wait_for(lock, timeout, [&] { return shared_->threads == 0; });
  lock.unlock();
  dropped.clear();
  return ended;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

}  // namespace zelm::runtime
