#include "hub/backends/supervisor_loop.h"

#include <sys/stat.h>

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "base/json/json.h"
#include "base/log/log.h"
#include "hub/backends/child_process.h"
#include "hub/backends/probe.h"
#include "hub/backends/reaper.h"
#include "net/client/http_client.h"
#include "net/runtime/run_blocking.h"

namespace zelm::backend_supervisor {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kWaitingForGate = "waiting for gate before start";
constexpr std::string_view kStartingOnDemand = "starting on demand";
constexpr std::string_view kEnvMerged = "hub-computed env merged onto child";
constexpr std::string_view kSpawnFailed = "spawn failed";
constexpr std::string_view kBackendStarted = "backend started";
constexpr std::string_view kBackendExited = "backend exited — restarting";
constexpr std::string_view kIdleExit = "idle exit — parked until the next request";
constexpr std::string_view kRestartRequested = "restart requested (model swap) — cycling";
constexpr std::string_view kHealthSlow = "backend not answering health after start; still waiting (slow model load?)";
constexpr std::string_view kKilledForRestart = "killed by restart request (model swap)";

// Long enough to stand for "until a signal" without overflowing a timer.
constexpr Clock::duration kUntilSignal = std::chrono::hours(24);

std::string env_text(const EnvMap& env) {
  json::Object object;
  for (const auto& [name, value] : env) object.emplace_back(name, value);
  return json::to_string(json::Value(std::move(object)));
}

// The child's whole environment: the hub's (less its secrets), then the
// configured variables, then the merged hub-computed ones.
// The inherited environment less `withheld` and what the row and the hub
// set, then those settings.
std::vector<std::string> child_environment(const ChildBase& base, const config::StringMap& configured,
                                           const EnvMap& applied, const std::vector<std::string>& withheld) {
  std::vector<std::string> out;
  auto overridden = [&](std::string_view name) {
    return configured.contains(std::string(name)) || applied.contains(std::string(name)) ||
           std::find(withheld.begin(), withheld.end(), name) != withheld.end();
  };
  for (const auto& entry : base.environment) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (!overridden(name)) out.push_back(entry);
  }
  for (const auto& [name, value] : configured) out.push_back(name + "=" + value);
  for (const auto& [name, value] : applied) out.push_back(name + "=" + value);
  return out;
}

// The health wait of one start: polls until any HTTP answer arrives, then
// marks the row ready (only while it is still this start's) and calls the
// registry's on_ready hook.
asio::awaitable<void> wait_backend_healthy(std::string url, std::string id, std::shared_ptr<SupervisorRegistry> registry,
                                           std::uint64_t generation) {
  const SupervisorTimings& t = registry->timings();
  net::ClientOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(t.health_timeout);
  options.connect_timeout = options.timeout;
  options.environment_proxy = false;
  options.max_redirects = 0;
  auto client = net::HttpClient::create(co_await asio::this_coro::executor, options);
  const auto start = Clock::now();
  bool warned = false;
  while (true) {
    if (client) {
      net::ClientRequest request;
      request.method = "GET";
      request.url = url;
      auto answered = co_await client->open(std::move(request));
      if (answered) {
        bool marked = false;
        registry->update(id, [&](BackendStatus& row) {
          if (row.generation != generation || !row.running) return;
          row.healthy = true;
          row.state = BackendState::Ready;
          row.started_at.reset();
          marked = true;
        });
        if (marked) {
          if (const auto* hook = registry->on_ready(); hook != nullptr && *hook) (*hook)(url);
        }
        co_return;
      }
    }
    auto elapsed = Clock::now() - start;
    if (!warned && elapsed >= t.health_warn_after) {
      log::warn(kLogTarget, kHealthSlow, {{"backend", id}, {"url", url}});
      warned = true;
    }
    co_await pause(elapsed < t.health_fast_phase ? t.health_fast_poll : t.health_slow_poll);
  }
}

asio::awaitable<void> watch_child(int pidfd, std::shared_ptr<SupervisedBackend> backend) {
  (void)co_await until_ended(pidfd);
  backend->signals.raise(WakeSignals::kChildEnded);
}

// Waits out the back-off or a restart request; only a sleep that ran its
// full length doubles the next one.
asio::awaitable<void> backoff_sleep(const SupervisorRegistry& registry, SupervisedBackend& backend,
                                    Clock::duration& backoff) {
  const SupervisorTimings& t = registry.timings();
  if (t.on_backoff) t.on_backoff(backend.cfg.id, backoff);
  unsigned got = co_await backend.signals.wait(WakeSignals::kRestartRequest, backoff);
  if (got == 0) backoff = next_backoff(backoff, t.backoff_cap);
}

void mark_not_running(BackendStatus& row) {
  row.running = false;
  row.healthy = false;
  row.pid.reset();
}

}  // namespace

std::optional<std::string> first_missing_path(const config::LocalBackendCfg& cfg) {
  auto missing = [](const std::string& path) {
    struct stat info {};
    return path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0;
  };
  if (missing(cfg.exec)) return cfg.exec;
  for (const auto& need : cfg.needs) {
    if (missing(need)) return need;
  }
  return std::nullopt;
}

Clock::duration next_backoff(Clock::duration current, Clock::duration cap) {
  if (current > cap / 2) return cap;
  return std::min(current * 2, cap);
}

EnvMap merged_hub_env(const SupervisorRegistry& registry, const config::LocalBackendCfg& cfg) {
  EnvMap merged = registry.hub_env(cfg.id);
  if (const auto* provider = registry.env_provider(); provider != nullptr && *provider) {
    for (auto& [name, value] : (*provider)(cfg.id)) merged.insert_or_assign(name, std::move(value));
  }
  std::erase_if(merged, [&](const auto& entry) { return cfg.env.contains(entry.first); });
  return merged;
}

asio::awaitable<void> run_backend_loop(std::shared_ptr<SupervisorRegistry> registry,
                                       std::shared_ptr<SupervisedBackend> backend, runtime::BlockingPool* pool) {
  const config::LocalBackendCfg& cfg = backend->cfg;
  const std::string& id = cfg.id;
  const SupervisorTimings& t = registry->timings();
  WakeSignals& signals = backend->signals;
  constexpr unsigned kWakes = WakeSignals::kRestartRequest | WakeSignals::kStartWake;
  Clock::duration backoff = t.backoff_first;
  bool gate_logged = false;

  while (true) {
    // The gate: the program and every needed file exist.
    if (auto missing = first_missing_path(cfg)) {
      if (!gate_logged) {
        log::info(kLogTarget, kWaitingForGate, {{"backend", id}, {"path", *missing}});
        gate_logged = true;
      }
      registry->update(id, [&](BackendStatus& row) {
        mark_not_running(row);
        row.waiting_for = *missing;
        row.state = BackendState::Gated;
      });
      (void)co_await signals.wait(kWakes, t.recheck);
      continue;
    }
    registry->update(id, [](BackendStatus& row) { row.waiting_for.reset(); });

    // The start decision.
    if (!cfg.on_demand) {
      registry->update(id, [](BackendStatus& row) {
        row.start_wanted = false;
        row.state = BackendState::Starting;
        row.started_at = Clock::now();
      });
    } else {
      bool regate = false;
      while (true) {
        bool wanted = false;
        registry->update(id, [&](BackendStatus& row) {
          if (row.start_wanted) {
            row.start_wanted = false;
            row.state = BackendState::Starting;
            row.started_at = Clock::now();
            wanted = true;
          } else {
            mark_not_running(row);
            row.state = BackendState::Idle;
          }
        });
        if (wanted) {
          log::info(kLogTarget, kStartingOnDemand, {{"backend", id}});
          break;
        }
        unsigned got = co_await signals.wait(kWakes, t.recheck);
        if (got == WakeSignals::kRestartRequest || first_missing_path(cfg)) {
          regate = true;
          break;
        }
      }
      if (regate) {
        gate_logged = false;
        continue;
      }
    }

    // The orderly stop has begun: nothing new is started.
    while (registry->stopping()) (void)co_await signals.wait(0, kUntilSignal);

    // A stale copy of the same program on the port goes first.
    if (auto port = port_of_health_url(cfg.health); port && pool != nullptr) {
      auto reap = [port = *port, exec = cfg.exec] { reap_stale_port(port, exec); };
      co_await runtime::run_blocking(*pool, std::move(reap));
    }

    EnvMap applied = merged_hub_env(*registry, cfg);
    if (!applied.empty()) log::info(kLogTarget, kEnvMerged, {{"backend", id}, {"applied", env_text(applied)}});
    registry->set_applied_env(id, applied);
    const SupervisorRegistry::WithheldVariables* withholding = registry->withheld_variables();
    std::vector<std::string> withheld = withholding != nullptr ? (*withholding)() : std::vector<std::string>{};
    SpawnSpec spec{.program = cfg.exec,
                   .args = cfg.args,
                   .environment = child_environment(registry->child_base(), cfg.env, applied, withheld)};

    auto spawned = ChildProcess::spawn(spec);
    if (!spawned) {
      std::string error = spawned.error().one_line();
      log::error(kLogTarget, kSpawnFailed, {{"backend", id}, {"exec", cfg.exec}, {"error", error}});
      registry->set_last_exit(id, "spawn failed: " + error);
      registry->update(id, [](BackendStatus& row) {
        mark_not_running(row);
        row.crashes += 1;
        row.state = BackendState::Backoff;
        row.started_at.reset();
      });
      co_await backoff_sleep(*registry, *backend, backoff);
      continue;
    }
    std::unique_ptr<ChildProcess> child = std::move(*spawned);
    const auto pid = static_cast<std::uint32_t>(child->pid());
    log::info(kLogTarget, kBackendStarted, {{"backend", id}, {"pid", static_cast<std::uint64_t>(pid)}});
    registry->track_child(id, child->pidfd(), child->pid());
    std::uint64_t generation = 0;
    registry->update(id, [&](BackendStatus& row) {
      row.running = true;
      row.healthy = false;
      row.pid = pid;
      row.restarts += 1;
      generation = ++row.generation;
    });
    auto executor = co_await asio::this_coro::executor;
    signals.clear(WakeSignals::kChildEnded);
    runtime::Task health = runtime::Task::spawn(executor, wait_backend_healthy(cfg.health, id, registry, generation));
    runtime::Task watcher = runtime::Task::spawn(executor, watch_child(child->pidfd(), backend));

    unsigned got = 0;
    while (got == 0) got = co_await signals.wait(WakeSignals::kRestartRequest | WakeSignals::kChildEnded, kUntilSignal);
    health.abort();
    watcher.abort();

    if (got == WakeSignals::kChildEnded) {
      ExitStatus status = co_await child->wait();
      registry->untrack_child(id);
      std::string text = exit_text(status);
      log::warn(kLogTarget, kBackendExited, {{"backend", id}, {"status", text}});
      registry->set_last_exit(id, text);
      const bool idle_exit = cfg.on_demand && !status.wait_failed && !status.signalled && status.code == 0;
      registry->update(id, [&](BackendStatus& row) {
        mark_not_running(row);
        row.started_at.reset();
        if (idle_exit) {
          row.state = BackendState::Idle;
        } else {
          row.crashes += 1;
          row.state = BackendState::Backoff;
        }
      });
      if (idle_exit) {
        log::info(kLogTarget, kIdleExit, {{"backend", id}});
        backoff = t.backoff_first;
      } else {
        co_await backoff_sleep(*registry, *backend, backoff);
      }
      gate_logged = false;
      continue;
    }

    // A restart request while the child runs: kill it and start afresh.
    log::info(kLogTarget, kRestartRequested, {{"backend", id}});
    registry->set_last_exit(id, std::string(kKilledForRestart));
    child->kill();
    (void)co_await child->wait();
    registry->untrack_child(id);
    // `start_wanted` stays as it is: an on-demand backend that the restart
    // endpoint asked back comes back at once; one cycled by self-heal parks.
    registry->update(id, [](BackendStatus& row) {
      mark_not_running(row);
      row.state = BackendState::Starting;
      row.started_at = Clock::now();
    });
    backoff = t.backoff_first;
    gate_logged = false;
  }
}

std::vector<runtime::Task> spawn_supervisor(std::shared_ptr<SupervisorRegistry> registry,
                                            const asio::any_io_executor& executor, runtime::BlockingPool& pool) {
  std::vector<runtime::Task> tasks;
  for (const auto& backend : registry->backends()) {
    tasks.push_back(runtime::Task::spawn(executor, run_backend_loop(registry, backend, &pool),
                                         [id = backend->cfg.id](const std::string& what) {
                                           log::error(kLogTarget, "backend supervisor failed",
                                                      {{"backend", id}, {"error", what}});
                                         }));
  }
  return tasks;
}

}  // namespace zelm::backend_supervisor
