// hub/backends/supervisor.h: the shared record of the supervised local
// model servers (one `[[local_backends]]` row each).
//
// `SupervisorRegistry` is built once at start-up and shared by handle
// with the supervisor tasks (supervisor_loop.h), the gate, the model
// lists and the reports. It holds, per backend: the configuration, two
// wake signals, the status row, the text of the last end, and the
// environment the hub added to the most recent child. Rows exist from
// construction on and are never added or removed.
//
// Locks: "status lock", "last_exit lock" and "applied_env lock", each held
// only for a lookup and a few field copies, never across a wait, never two
// at once. The hooks are write-once cells.
//
// Threads: every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "hub/config/config.h"

namespace zelm::backend_supervisor {

inline constexpr std::string_view kLogTarget = "zelm_hub::backend_supervisor";

enum class BackendState { Gated, Idle, Starting, Ready, Backoff };

// "gated", "idle", "starting", "ready" or "backoff".
[[nodiscard]] std::string_view state_word(BackendState state);

using EnvMap = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

struct BackendStatus {
  std::string id;
  BackendState state = BackendState::Gated;
  bool running = false;  // a child this hub spawned is alive
  bool healthy = false;  // the current child has answered its health URL
  bool on_demand = false;
  bool start_wanted = false;  // internal: a request asked for a start
  std::optional<std::uint32_t> pid;
  std::optional<Clock::time_point> started_at;  // internal
  std::optional<std::string> waiting_for;
  std::uint64_t restarts = 0;
  std::uint64_t crashes = 0;
  // Internal: numbers the spawns, so that the health wait of an earlier
  // child never marks a later row ready.
  std::uint64_t generation = 0;
};

// The wake signals of one backend, with notify-one semantics: a signal
// raised while its supervisor waits for it ends that wait; raised while
// nobody waits, it stays pending (once) for the next wait that watches it.
class WakeSignals {
 public:
  enum : unsigned {
    kRestartRequest = 1,  // cycle the child; end a back-off early
    kStartWake = 2,       // re-check a gated or idle backend now
    kChildEnded = 4,      // the supervisor's own: its child has ended
  };

  void raise(unsigned signals);
  void clear(unsigned signals);
  // Waits for the first pending signal of `watched`, or `timeout`. Answers
  // the signal consumed (the lowest bit first when several are pending),
  // 0 when the time ran out. One waiter at a time.
  [[nodiscard]] boost::asio::awaitable<unsigned> wait(unsigned watched, Clock::duration timeout);

 private:
  [[nodiscard]] unsigned take(unsigned watched);  // REQUIRES(mutex_)

  std::mutex mutex_;
  unsigned pending_ = 0;                       // GUARDED_BY(mutex_)
  unsigned watched_ = 0;                       // GUARDED_BY(mutex_)
  boost::asio::steady_timer* timer_ = nullptr;  // GUARDED_BY(mutex_)
};

struct SupervisedBackend {
  explicit SupervisedBackend(config::LocalBackendCfg c) : cfg(std::move(c)) {}
  const config::LocalBackendCfg cfg;
  WakeSignals signals;

  void request_restart() { signals.raise(WakeSignals::kRestartRequest); }
  void wake_start() { signals.raise(WakeSignals::kStartWake); }
};

// The loop's waits and polls; tests scale them down.
struct SupervisorTimings {
  Clock::duration backoff_first = std::chrono::seconds(1);
  Clock::duration backoff_cap = std::chrono::seconds(30);
  Clock::duration recheck = std::chrono::seconds(2);  // gated and idle waits
  Clock::duration health_timeout = std::chrono::seconds(2);
  Clock::duration health_fast_poll = std::chrono::milliseconds(100);
  Clock::duration health_fast_phase = std::chrono::seconds(10);
  Clock::duration health_slow_poll = std::chrono::seconds(2);
  Clock::duration health_warn_after = std::chrono::seconds(40);
  Clock::duration start_grace = std::chrono::seconds(60);
  // Called with each back-off sleep the loop begins (tests).
  std::function<void(std::string_view id, Clock::duration sleep)> on_backoff;
};

// What every child starts from: the hub's environment without its
// secrets (see inheritable_environment), as NAME=VALUE texts.
struct ChildBase {
  std::vector<std::string> environment;
};

class SupervisorRegistry {
 public:
  using OnReady = std::function<void(std::string_view health_url)>;
  using EnvProvider = std::function<EnvMap(std::string_view id)>;
  // The variables the hub reads as secrets at this moment (the routing
  // registry's env:// names among them): left out of every child's
  // inherited environment at its spawn.
  using WithheldVariables = std::function<std::vector<std::string>()>;

  SupervisorRegistry(const std::vector<config::LocalBackendCfg>& rows, std::map<std::string, EnvMap> hub_env,
                     ChildBase child = {}, SupervisorTimings timings = {});

  [[nodiscard]] const std::vector<std::shared_ptr<SupervisedBackend>>& backends() const { return backends_; }
  [[nodiscard]] std::shared_ptr<SupervisedBackend> find(std::string_view id) const;
  [[nodiscard]] const SupervisorTimings& timings() const { return timings_; }
  [[nodiscard]] Clock::duration start_grace() const { return timings_.start_grace; }
  [[nodiscard]] const ChildBase& child_base() const { return child_; }
  [[nodiscard]] EnvMap hub_env(std::string_view id) const;

  // Reads.
  [[nodiscard]] std::vector<BackendStatus> status_snapshot() const;  // sorted by id, bytewise
  [[nodiscard]] std::optional<BackendStatus> status_of(std::string_view id) const;
  [[nodiscard]] std::optional<BackendState> state_of(std::string_view id) const;
  [[nodiscard]] bool is_running(std::string_view id) const;
  [[nodiscard]] std::optional<std::string> last_exit(std::string_view id) const;
  [[nodiscard]] std::optional<EnvMap> applied_env(std::string_view id) const;

  // Writes. A row that does not exist is left alone.
  void update(std::string_view id, const std::function<void(BackendStatus&)>& change);
  void set_last_exit(std::string_view id, std::string text);
  void set_applied_env(std::string_view id, EnvMap applied);  // empty: the entry goes
  // The gate's start request: sets `start_wanted` while the row is gated
  // or idle, then raises the backend's start wake. Answers whether it set it.
  bool request_start(std::string_view id);

  // Write-once hooks (a second set is ignored).
  void set_on_ready(OnReady hook);
  void set_env_provider(EnvProvider hook);
  void set_withheld_variables(WithheldVariables hook);
  [[nodiscard]] const OnReady* on_ready() const;
  [[nodiscard]] const EnvProvider* env_provider() const;
  [[nodiscard]] const WithheldVariables* withheld_variables() const;

  // The orderly stop: no child is started any more, and every running one
  // is killed with its process group and ended before this returns.
  void stop_children();
  [[nodiscard]] bool stopping() const { return stopping_.load(); }
  // The supervisor's record of its live children, for stop_children().
  // `pid` leads the child's process group.
  void track_child(std::string_view id, int pidfd, pid_t pid);
  void untrack_child(std::string_view id);

 private:
  std::vector<std::shared_ptr<SupervisedBackend>> backends_;
  std::map<std::string, EnvMap, std::less<>> hub_env_;
  ChildBase child_;
  SupervisorTimings timings_;

  mutable std::mutex status_mutex_;  // "status lock"
  std::vector<BackendStatus> status_;
  mutable std::mutex last_exit_mutex_;  // "last_exit lock"
  std::map<std::string, std::string, std::less<>> last_exit_;
  mutable std::mutex applied_mutex_;  // "applied_env lock"
  std::map<std::string, EnvMap, std::less<>> applied_;

  mutable std::mutex hooks_mutex_;
  std::shared_ptr<const OnReady> on_ready_;
  std::shared_ptr<const EnvProvider> env_provider_;
  std::shared_ptr<const WithheldVariables> withheld_;

  std::atomic<bool> stopping_{false};
  std::mutex children_mutex_;
  struct TrackedChild {
    int pidfd;  // a pidfd of its own
    pid_t pid;
  };
  std::map<std::string, TrackedChild, std::less<>> children_;
};

// The environment a child inherits from the hub (`environ` form), less the
// hub's secrets: every ZELM_*, AWS_*, AZURE_*, IDENTITY_*, MSI_*, COGNITO_*
// variable, INSTALLS_FEED_SECRET, and each name in `referenced` (the
// variables the configuration names with "$").
[[nodiscard]] std::vector<std::string> inheritable_environment(const char* const* environ_block,
                                                               const std::vector<std::string>& referenced);

// The hub-computed environment of the "ollama" backend: the context length
// sized for `total_memory` when `size_supervised` (and at least 2 GiB), the
// configured keep-alive when not empty, and GODEBUG=http2client=0.
struct OllamaOverlay {
  EnvMap env;
  std::optional<std::uint64_t> context_length;
};
[[nodiscard]] OllamaOverlay ollama_overlay(const config::ContextWindowCfg& cfg, std::uint64_t total_memory);

}  // namespace zelm::backend_supervisor
