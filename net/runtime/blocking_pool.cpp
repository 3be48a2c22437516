#include "net/runtime/blocking_pool.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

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
  // Handles of live workers, and of workers past their loop that still have
  // to be joined. A worker's exit runs thread-local destructors (the crypto
  // library's per-thread state among them) after its loop returns; joining
  // makes shutdown() wait for those too, so nothing a worker owned is still
  // alive when shutdown() reports every thread ended.
  std::unordered_map<std::thread::id, std::thread> live;  // GUARDED_BY(mutex)
  std::vector<std::thread> exited;                         // GUARDED_BY(mutex)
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
  if (auto self = shared->live.find(std::this_thread::get_id()); self != shared->live.end()) {
    shared->exited.push_back(std::move(self->second));
    shared->live.erase(self);
  }
  shared->thread_ended.notify_all();
}

// Joins workers that have left their loop; called without the lock held.
void join_exited(std::vector<std::thread>& exited) {
  for (auto& worker : exited) {
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
    if (worker.joinable()) worker.detach();  // a job that shut its own pool down
  }
  exited.clear();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : shared_(std::make_shared<Shared>()) {
  shared_->max_threads = max_threads == 0 ? 1 : max_threads;
  shared_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() { shutdown(std::chrono::milliseconds(0)); }

void BlockingPool::submit(Job job) {
  std::vector<std::thread> exited;
  std::unique_lock lock(shared_->mutex);
  exited.swap(shared_->exited);
  if (shared_->stopping) {
    lock.unlock();
    join_exited(exited);
    return;  // `job` is destroyed here, outside the lock
  }
  shared_->jobs.push_back(std::move(job));
  if (shared_->jobs.size() > shared_->idle && shared_->threads < shared_->max_threads) {
    try {
      // The worker takes the lock before it looks for its own handle, so the
      // handle is always in `live` by then.
      std::thread worker(worker_loop, shared_);
      shared_->live.emplace(worker.get_id(), std::move(worker));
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
  lock.unlock();
  join_exited(exited);
}

bool BlockingPool::shutdown(std::chrono::milliseconds timeout) {
  std::deque<Job> dropped;
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  dropped.swap(shared_->jobs);
  shared_->work_ready.notify_all();
  bool ended = shared_->thread_ended.wait_for(lock, timeout, [&] { return shared_->threads == 0; });
  // Workers still running a job past the timeout are let go: they share the
  // state, and the last of them frees it. Their handles leave the list, so a
  // later shutdown (the destructor's) finds nothing left to let go.
  for (auto& [id, worker] : shared_->live) {
    if (worker.joinable()) worker.detach();
  }
  shared_->live.clear();
  std::vector<std::thread> exited;
  exited.swap(shared_->exited);
  lock.unlock();
  join_exited(exited);
  dropped.clear();
  return ended;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

}  // namespace zelm::runtime
