// hub/process/health_checks.h: the connector health checks.
//
// Every 30 s (the first cycle at once; a late tick pushes the next one a
// full period on) the loop takes the current list of health targets, the
// loaded connectors whose description has a health section with a check
// URL, and probes each one after the other with a GET of at most 5 s. A
// connector is healthy when the answer's status is 200 to 299; another
// status, a time-out or a transport error makes it unhealthy and logs WARN
// "health check failed" with `connector` and `url` (credentials and
// key-like query values redacted). The answer's body is not read. A later
// target with the same id replaces the earlier result. After the last probe
// the cycle's map replaces the published ConnectorHealthMap whole, so a
// reader sees one complete cycle; connectors without a check URL get no
// entry and count as healthy.
//
// The targets are read at the start of every cycle through a function, so
// a reload of the connector list is seen by the next cycle. Proxy
// connectors carry no health section, so they are never probed.
//
// Threads: the loop runs as one task; it builds its map privately and
// publishes it with one swap.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "hub/state/hub_state.h"
#include "net/client/http_client.h"
#include "net/runtime/swappable.h"
#include "net/runtime/task.h"

namespace zelm::process {

inline constexpr std::chrono::seconds kHealthCheckPeriod{30};
inline constexpr std::chrono::seconds kHealthCheckTimeout{5};
inline constexpr std::string_view kHealthCheckFailed = "health check failed";

struct HealthTarget {
  std::string id;         // the connector id
  std::string check_url;  // absolute URL
};

// The current targets, in the connector list's order.
using HealthTargets = std::function<std::vector<HealthTarget>()>;

// One cycle over `targets`, each probe bounded by `timeout`; answers the map.
[[nodiscard]] boost::asio::awaitable<state::ConnectorHealthMap> health_cycle(const net::HttpClient& client,
                                                                            std::vector<HealthTarget> targets,
                                                                            std::chrono::milliseconds timeout);

// Starts the loop on `executor`: a client whose requests time out after
// 5 s (or, when that cannot be built, one with default settings; with no
// client at all the task ends at once and the map stays as it is), then a
// cycle at once and every `period`, each published into `health`. A
// failure escaping the loop goes to `on_error`.
[[nodiscard]] runtime::Task spawn_health_checks(const boost::asio::any_io_executor& executor,
                                                std::chrono::steady_clock::duration period, HealthTargets targets,
                                                std::shared_ptr<runtime::Swappable<state::ConnectorHealthMap>> health,
                                                runtime::Task::ErrorHandler on_error);

}  // namespace zelm::process
