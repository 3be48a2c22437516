// hub/admin/listener.h: the admin listener task.
//
// serve_admin binds a plain-HTTP listener on the loopback address that
// start-up accepted (hub/process checks it), logs INFO "admin listener up"
// with `bind` (the configured address) and `addr` (the address actually
// bound, whose port differs when the configured one is 0), and serves the
// admin route table (routes.h) until `shutdown` completes. Then it stops
// accepting and lets the open connections finish within `grace`.
//
// Errors (chains, outermost first):
//   "bind admin listener on <address>" / the system's text
//   "admin listener exited with error" / cause
// The caller logs them (ERROR "admin listener exited"); the hub goes on
// without the admin listener.
//
// Threads: a coroutine on the process runtime; accepted connections run on
// `connection_executors` (the runtime's workers), or on strands of the
// caller's executor when none are given.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "hub/admin/routes.h"
#include "hub/config/config.h"
#include "hub/state/hub_state.h"

namespace zelm::admin {

inline constexpr std::string_view kAdminListenerUp = "admin listener up";
inline constexpr std::string_view kAdminListenerExited = "admin listener exited";
inline constexpr std::string_view kAdminServeContext = "admin listener exited with error";
inline constexpr std::string_view kAdminBindContext = "bind admin listener on ";

[[nodiscard]] boost::asio::awaitable<Result<void>> serve_admin(
    state::HubState state, config::SocketAddr bind, std::function<boost::asio::awaitable<void>()> shutdown,
    std::vector<boost::asio::any_io_executor> connection_executors, std::chrono::steady_clock::duration grace,
    SuppliedAdminRoutes supplied = {});

}  // namespace zelm::admin
