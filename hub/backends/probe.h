// hub/backends/probe.h: one GET of a local backend's health URL, and the
// plain timer wait the supervisor, the gate and the restart poll with.
//
// Threads: a coroutine on the caller's executor.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace zelm::backend_supervisor {

// The status of whatever answered GET `url` within `timeout` (the body is
// not read), or none: no answer, or no client could be built.
[[nodiscard]] boost::asio::awaitable<std::optional<unsigned>> probe_status(std::string url,
                                                                           std::chrono::milliseconds timeout);

// Any HTTP answer within 600 ms, whatever its status.
[[nodiscard]] boost::asio::awaitable<bool> probe_health(std::string url);

// Completes after `duration` on the caller's executor. Cancellable.
[[nodiscard]] boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration duration);

}  // namespace zelm::backend_supervisor
