// hub/admin/observability/log_routes.h: the log pull handlers.
//
// GET /admin/logs (admin listener): query `since`, `until` (RFC 3339),
// `level` (trace|debug|info|warn|warning|error, any case), `target` (a
// prefix) and `limit` (decimal, an optional "+"; 1000 by default, 0 is 1,
// at most 10000). The query is read before the gate (a key given twice or
// a `limit` that is no number: 400 "Failed to deserialize query string:
// ..."). Then: 503 "log pull disabled (no paths.log_file configured)\n"
// without a log file; 400 for a bad since/until/level (the value
// debug-quoted); a pull runs in one of the heavy admin reads' slots
// (read_slots.h: 429 kHeavyReadsBusy with "Retry-After: 1" when too many
// wait); 500 "log read failed\n" when a file cannot be listed or
// opened (ERROR "log read failed", field error); else 200
// "application/jsonl; charset=utf-8", the kept lines each ending in a line
// feed (hub/observability/logpull.h).
//
// GET /logs (main listener, require_admin_read): 503 "logging to file not
// configured" without a log file; 500 "read log: <error>" when the live
// file cannot be opened or read; else 200 "application/json" with the last
// 200 lines that are JSON, as "[" lines joined by ",\n" "]".
//
// Threads: any io thread; the file reads run on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "hub/admin/routes.h"
#include "hub/ingress/router.h"
#include "hub/state/hub_state.h"
#include "net/server/http.h"

namespace zelm::backend_supervisor {
class SupervisorRegistry;
}

namespace zelm::observability {

inline constexpr std::string_view kLogPullDisabled = "log pull disabled (no paths.log_file configured)\n";
inline constexpr std::string_view kLogReadFailed = "log read failed";
inline constexpr std::string_view kNoLogFile = "logging to file not configured";

[[nodiscard]] boost::asio::awaitable<net::Response> admin_logs_handler(state::HubState state,
                                                                       ingress::RouteRequest routed,
                                                                       admin::Gate gate);
[[nodiscard]] boost::asio::awaitable<net::Response> logs_handler(state::HubState state,
                                                                 ingress::RouteRequest routed);

// GET /admin/telemetry (main listener): 501 "models_dir not configured\n"
// before any admission when no models directory is configured; then
// require_admin_read; then 200 "application/json" with the report of
// hub/observability/telemetry.h, with one row per backend of `backends`
// (none without it). Install jobs are listed once the local model backends
// provide them (none until then).
[[nodiscard]] boost::asio::awaitable<net::Response> telemetry_handler(
    state::HubState state, std::shared_ptr<const backend_supervisor::SupervisorRegistry> backends,
    ingress::RouteRequest routed);

}  // namespace zelm::observability
