#include "net/runtime/runtime.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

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
// they finish; such a context is parked here instead of being destroyed.
std::vector<std::unique_ptr<asio::io_context>>& abandoned_contexts() {
  static auto* contexts = new std::vector<std::unique_ptr<asio::io_context>>();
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
    runtime->io_ = std::make_unique<asio::io_context>(static_cast<int>(options.worker_threads));
    runtime->blocking_ = std::make_unique<BlockingPool>(options.max_blocking_threads);
    runtime->keep_running_.emplace(runtime->io_->get_executor());
    for (std::size_t i = 0; i < options.worker_threads; ++i) {
      runtime->workers_.emplace_back(run_io, std::ref(*runtime->io_));
    }
  } catch (const std::exception& e) {
    runtime->stop();
    return fail(e.what());
  }
  return runtime;
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  keep_running_.reset();
  if (io_) io_->stop();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  bool drained = blocking_ ? blocking_->shutdown(options_.blocking_drain) : true;
  if (!drained && io_) abandoned_contexts().push_back(std::move(io_));
}

}  // namespace zelm::runtime
