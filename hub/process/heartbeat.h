// hub/process/heartbeat.h: this hub's row in the host registry.
//
// spawn_heartbeat() copies four handles out of the shared state (the start
// instant, the audit log, the hosts store and the metrics) and starts the
// heartbeat loop with them as one task; the caller keeps the handle and
// aborts it at the orderly stop. host_list_view() is the registry reader the
// subsystem views hand to the hosts view, the status report and the trace
// answers. Both are called once, by server start-up, on the runtime.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"
#include "base/time/clock.h"
#include "hub/observability/host_registry.h"
#include "hub/state/hub_state.h"
#include "net/runtime/task.h"

namespace zelm::process {

// The beat of the hub with these handles, read now from `clock`. `audit` may
// be null (no hub identity: "unknown-host", no chain).
[[nodiscard]] hostreg::HostBeat current_beat(const audit::AuditLog* audit, const metrics::HubMetrics& metrics,
                                             std::chrono::steady_clock::time_point started_at,
                                             const time::Clock& clock);

// Starts the heartbeat when the state has a hosts store; an empty handle
// otherwise. The loop's writes run on `pool`, which must outlive the task.
[[nodiscard]] runtime::Task spawn_heartbeat(const state::HubState& state, const boost::asio::any_io_executor& executor,
                                            runtime::BlockingPool& pool, hostreg::BeatSleep sleep,
                                            runtime::Task::ErrorHandler on_error);

// The rows of the registry in `hosts` on the system clock, for the views.
[[nodiscard]] std::function<Result<std::vector<state::HostBeat>>()> host_list_view(
    std::shared_ptr<store::KvStore> hosts);

}  // namespace zelm::process
