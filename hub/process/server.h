// hub/process/server.h: server mode, the hub's ordered start-up, serving
// and orderly stop.
//
// run_server() builds every subsystem in one fixed order (the stage table in
// server.cpp, read top to bottom), serves until SIGINT or SIGTERM, drains,
// stops its background tasks and returns. A stage that fails ends the
// start-up at once: everything built so far is released, most recent first,
// and the stage's own error comes back unchanged (the log record of the
// failure names the stage).
//
// Threads: call from the main thread; the start-up runs as the root task on
// `runtime`, and returns only after an orderly stop or on an error.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "hub/config/config.h"

namespace zelm::runtime {
class Runtime;
}

namespace zelm::process {

// How long the listeners let in-flight requests finish after the shutdown
// signal before they close the remaining connections.
inline constexpr std::chrono::seconds kShutdownGracePeriod{30};

// How long the stop waits for each aborted background task to end.
inline constexpr std::chrono::seconds kTaskStopBound{5};

// Runs the server with the configuration file at `config_path`.
[[nodiscard]] Result<void> run_server(const std::string& config_path, runtime::Runtime& runtime);

// Accepts an absent address, any 127.0.0.0/8 address and ::1. Error:
// "server.admin_bind must be loopback (127.0.0.1 or ::1); got <address>.
// Non-loopback admin binds land in Phase 9 with TLS + scoped auth."
[[nodiscard]] Result<void> check_admin_bind(const std::optional<config::SocketAddr>& admin_bind);

}  // namespace zelm::process
