// hub/backends/restart.h: an operator's restart of one supervised local
// model server, as the admin route runs it (the route adds the models
// directory check, the admin:write guard and the audit records).
//
// restart_backend() never kills anything itself. A backend with a live
// child (running, with a process id) has its restart request raised, and
// the status row is then polled until the old process has left and a new
// one runs, or the wait ends; the new child's health URL is then probed
// (any HTTP answer counts as healthy) at each poll until it answers or
// the same wait ends, at least once: a request takes at most the wait, a
// poll and one probe. An on-demand backend is wished started first, so it
// comes back at once instead of parking after the cycle. A backend without a live child is refused, after one probe
// of its health URL:
//   - something answers there: "external" (this hub did not start it);
//   - nothing answers and the start gate waits for a path: "parked";
//   - nothing answers, no path, no process id: "respawning" (the
//     supervisor is between two starts);
//   - nothing answers, no path, but a process id: restarted like a live one.
//
// Threads: a coroutine on the caller's executor; the status row is read
// through snapshots only, so no lock is held across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/backends/supervisor.h"

namespace zelm::backend_restart {

using backend_supervisor::Clock;
using backend_supervisor::SupervisorRegistry;

inline constexpr std::string_view kAction = "admin.backends.restart";

enum class RestartRefusal { Supervised, External, Parked };

// "respawning", "external", "parked" (the answer's words).
[[nodiscard]] std::string_view refusal_word(RestartRefusal refusal);
// "Supervised", "External", "Parked" (the audit detail's names).
[[nodiscard]] std::string_view refusal_name(RestartRefusal refusal);

struct RestartOutcome {
  bool restarted = false;
  bool healthy_after = false;
  std::optional<std::uint32_t> pid_before;
  std::optional<std::uint32_t> pid_after;
  std::optional<std::string> reason;
  std::optional<RestartRefusal> refusal;
};

struct RestartTimings {
  Clock::duration wait = std::chrono::seconds(12);
  Clock::duration poll = std::chrono::milliseconds(200);
  // Whether anything answers HTTP at the URL (default: probe_health).
  std::function<boost::asio::awaitable<bool>(std::string url)> probe;
};

// None when no status row has `id`.
[[nodiscard]] boost::asio::awaitable<std::optional<RestartOutcome>> restart_backend(SupervisorRegistry& registry,
                                                                                    std::string id,
                                                                                    RestartTimings timings = {});

// The answer body: compact JSON, members in the order of RestartOutcome,
// the empty ones left out.
[[nodiscard]] std::string outcome_json(const RestartOutcome& outcome);

// The audit detail of the outcome: "backend=<id> ownership=<name>" for a
// refusal, else "backend=<id> pid_before=Some(<pid>)|None
// pid_after=Some(<pid>)|None healthy_after=true|false".
[[nodiscard]] std::string audit_detail(std::string_view id, const RestartOutcome& outcome);

}  // namespace zelm::backend_restart
