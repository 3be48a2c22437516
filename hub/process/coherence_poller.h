// hub/process/coherence_poller.h: keeps this replica's ban list and
// principal directory in step with the shared store.
//
// Only in shared-PostgreSQL mode, where several hubs write the same rows,
// does start-up run the poller. Each cycle first sleeps a full interval
// (15 s in the hub, the first cycle included; the interval runs from the
// end of the previous cycle, so cycles never overlap), then reloads the
// ban list, then the directory, then rebuilds the agents view and the
// knowledge-base view (each rebuild logs its own failure). A failed reload leaves that table as it
// was, logs one warning and never skips the reloads after it; the loop
// itself never ends by a failure.
//
// The sleep is a parameter so that tests drive cycles one by one without
// waiting; the hub's own sleep is a steady timer, and start-up runs the
// loop as a task it aborts at the stop.
//
// Threads: the loop runs as one task on the runtime; the tables guard
// themselves (readers see the old or the new map, never a partial one).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/agents/catalog.h"
#include "hub/auth/blocklist.h"
#include "hub/auth/directory.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::process {

inline constexpr std::chrono::seconds kCoherenceInterval{15};
inline constexpr std::string_view kCoherenceStarted = "active-active store coherence poller started";
inline constexpr std::string_view kBlocklistRefreshFailed = "blocklist coherence refresh failed";
inline constexpr std::string_view kDirectoryRefreshFailed = "directory coherence refresh failed";

// The tables one cycle reloads, in this order. Any may be null (then
// skipped). The view rebuilds run on `blocking` (inline when null).
struct CoherenceTargets {
  std::shared_ptr<auth::Blocklist> blocklist;
  std::shared_ptr<auth::PrincipalDirectory> directory;
  std::shared_ptr<agents::AgentCatalog> agents{};
  std::shared_ptr<agents::KbCatalog> knowledge_bases{};
  runtime::BlockingPool* blocking = nullptr;
};

// Waits before a cycle; answers false when the loop must end (its wait was
// cancelled).
using CoherenceSleep = std::function<boost::asio::awaitable<bool>()>;

// One cycle: ban list, then directory, each failure logged at WARN
// (target "zelm_hub") with the field `error`; then the two view rebuilds.
[[nodiscard]] boost::asio::awaitable<void> coherence_cycle(const CoherenceTargets& targets);

// Sleep, cycle, repeated until the sleep answers false.
[[nodiscard]] boost::asio::awaitable<void> coherence_refresh_loop(CoherenceTargets targets, CoherenceSleep sleep);

// A sleep of `interval` on a steady timer of the calling coroutine's
// executor; false when cancelled.
[[nodiscard]] CoherenceSleep steady_sleep(std::chrono::steady_clock::duration interval);

}  // namespace zelm::process
