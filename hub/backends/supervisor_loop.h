// hub/backends/supervisor_loop.h: one task per local model server that
// waits for its files, starts it (at once, or when a request asks), has its
// health URL watched, restarts it after a crash with a doubling back-off
// (1, 2, 4 ... 30 s), parks an on-demand server that ended itself cleanly,
// and cycles the child on a restart request. Everything it sees goes into
// the backend's status row (supervisor.h).
//
// Threads: the loops run on the executor given to spawn_supervisor (an io
// context with one long-lived thread: children are forked there and die
// with that thread); the reaper runs on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "hub/backends/supervisor.h"
#include "net/runtime/blocking_pool.h"
#include "net/runtime/task.h"

namespace zelm::backend_supervisor {

// The first of `exec` and the `needs` paths whose metadata cannot be read
// (missing, an unsearchable directory on the way, a NUL byte), or none.
// `exec` is a path, never looked up on a search path.
[[nodiscard]] std::optional<std::string> first_missing_path(const config::LocalBackendCfg& cfg);

// The next back-off: doubled, capped at `cap`.
[[nodiscard]] Clock::duration next_backoff(Clock::duration current, Clock::duration cap);

// The merged hub environment of one start: the registry's entry for `id`,
// the provider's answer over it, less every name the configured `env`
// sets (the configuration wins).
[[nodiscard]] EnvMap merged_hub_env(const SupervisorRegistry& registry, const config::LocalBackendCfg& cfg);

// The loop of one backend; it ends only when its task is aborted.
[[nodiscard]] boost::asio::awaitable<void> run_backend_loop(std::shared_ptr<SupervisorRegistry> registry,
                                                            std::shared_ptr<SupervisedBackend> backend,
                                                            runtime::BlockingPool* pool);

// Starts one loop per backend, in order, and returns their tasks (which
// may be dropped: the loops then live as long as the executor).
[[nodiscard]] std::vector<runtime::Task> spawn_supervisor(std::shared_ptr<SupervisorRegistry> registry,
                                                          const boost::asio::any_io_executor& executor,
                                                          runtime::BlockingPool& pool);

}  // namespace zelm::backend_supervisor
