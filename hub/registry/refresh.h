// hub/registry/refresh.h: the registry refresh loop, which keeps this
// replica's routing snapshot in step with registry writes of the others.
//
// Every tick reads the stored registry version (one store read) and, when
// it differs from the version of the last snapshot this process installed,
// sets the version cell to it and reinstalls. A failed install puts the
// cell back and logs one WARN per tick; since the comparison is with the
// last successful install, the next tick tries again even when the stored
// version has not moved since. Ticks never overlap: the first runs at once,
// the next one period after the previous one ended.
//
// Log lines (target "zelm_hub::registry"):
//   INFO "registry refresh: shared version moved, snapshot reinstalled"
//        (from, to, installed, backends, connectors);
//   WARN "registry refresh tick failed; will retry" (error);
//   INFO "registry refresh loop disabled (ZELM_REGISTRY_REFRESH_SECS=0)".
//
// Threads: the loop is one task; the store read runs on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "hub/config/env_ref.h"
#include "hub/registry/snapshot.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::registry {

inline constexpr std::string_view kRefreshVar = "ZELM_REGISTRY_REFRESH_SECS";
inline constexpr std::uint64_t kDefaultRefreshSecs = 5;
inline constexpr std::string_view kLogTarget = "zelm_hub::registry";
inline constexpr std::string_view kRefreshDisabled = "registry refresh loop disabled (ZELM_REGISTRY_REFRESH_SECS=0)";
inline constexpr std::string_view kRefreshReinstalled = "registry refresh: shared version moved, snapshot reinstalled";
inline constexpr std::string_view kRefreshFailed = "registry refresh tick failed; will retry";

// The period in seconds: 5 when unset, not UTF-8, or not an unsigned
// decimal (surrounding white space and one "+" allowed; "-", other
// characters and values past 64 bits give 5); "0" switches the loop off.
[[nodiscard]] std::uint64_t refresh_interval(const config::EnvLookup& env = config::process_env());

// Installs a snapshot from the rows in the store (the state's installer).
using Installer = std::function<boost::asio::awaitable<Result<SnapshotSummary>>()>;

// One step; failures are logged.
[[nodiscard]] boost::asio::awaitable<void> refresh_tick(RegistryState& state, runtime::BlockingPool& pool,
                                                        const Installer& install);

// Waits before a step; answers false when the loop must end (its wait was
// cancelled at the orderly stop).
using RefreshSleep = std::function<boost::asio::awaitable<bool>()>;

// tick, sleep, tick ... until the sleep answers false.
[[nodiscard]] boost::asio::awaitable<void> refresh_loop(std::shared_ptr<RegistryState> state,
                                                        runtime::BlockingPool& pool, Installer install,
                                                        RefreshSleep sleep);

}  // namespace zelm::registry
