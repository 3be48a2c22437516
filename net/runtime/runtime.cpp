#include "net/runtime/runtime.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <boost/asio/steady_timer.hpp>

namespace zelm::runtime {

namespace asio = boost::asio;

namespace {

// A handler that throws out of io_context::run() is a broken invariant: no
// hub code lets exceptions escape a handler.
void run_io(asio::io_context& io) {
  try {
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: unhandled exception on an io thread: %s\n", e.what());
    std::abort();
  }
}

// Blocking jobs that outlived the drain still reach their io_context when
// they finish; such contexts are parked here instead of being destroyed.
std::vector<std::unique_ptr<Runtime::Context>>& abandoned_contexts() {
  static auto* contexts = new std::vector<std::unique_ptr<Runtime::Context>>();
  return *contexts;
}

}  // namespace

std::size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

Runtime::Runtime(RuntimeOptions options) : options_(options) {}

Result<std::unique_ptr<Runtime>> Runtime::start(RuntimeOptions options) {
  if (options.worker_threads == 0) options.worker_threads = available_cpus();
  std::unique_ptr<Runtime> runtime(new Runtime(options));
  try {
    // Hint 1: each context has one thread, which lets Asio queue the work a
    // handler posts to its own context without taking the context's lock.
    for (std::size_t i = 0; i < options.worker_threads + 1; ++i) {
      runtime->contexts_.push_back(std::make_unique<Context>(1));
      // The context's reactor (its epoll and timer descriptors) is made now,
      // not lazily with its first socket: a context whose first connection
      // arrives while the process is out of descriptors could not make it
      // then, and the failure would end the process.
      asio::steady_timer make_reactor(*runtime->contexts_.back());
      runtime->keep_running_.push_back(asio::make_work_guard(*runtime->contexts_.back()));
    }
    runtime->blocking_ = std::make_unique<BlockingPool>(options.max_blocking_threads);
    for (auto& context : runtime->contexts_) {
      runtime->workers_.emplace_back(run_io, std::ref(static_cast<asio::io_context&>(*context)));
    }
  } catch (const std::exception& e) {
    runtime->stop();
    return fail(e.what());
  }
  return runtime;
}

Runtime::~Runtime() {
  stop();
  release_contexts();
}

std::vector<asio::any_io_executor> Runtime::connection_executors() {
  std::vector<asio::any_io_executor> executors;
  executors.reserve(options_.worker_threads);
  for (std::size_t i = 0; i < options_.worker_threads; ++i) executors.emplace_back(contexts_[i]->get_executor());
  return executors;
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  keep_running_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  bool drained = blocking_ ? blocking_->shutdown(options_.blocking_drain) : true;
  contexts_abandoned_ = !drained;
}

// A coroutine suspended on one context may own objects of another (a
// connection's socket, its listener's state): every context's handlers are
// destroyed while all contexts still exist, and only then are they freed.
void Runtime::release_contexts() {
  if (contexts_abandoned_) {
    for (auto& context : contexts_) abandoned_contexts().push_back(std::move(context));
  } else {
    for (auto& context : contexts_) context->destroy_handlers();
  }
  contexts_.clear();
}

}  // namespace zelm::runtime
