// net/server/budget_wait.h: internal to net/. Waiting for room in a body
// budget instead of failing at once.
//
// A reader that needs more budget than is free stops reading (so TCP flow
// control holds the client back) until another reader gives bytes back,
// and gives up at its own deadline. Nothing is read into memory that the
// budget has not counted first.
//
// Threads: the coroutine runs on `executor` (one strand or one-thread
// context); the budget's wake-up is posted there.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/server/body_budget.h"

namespace zelm::net::internal {

// Grows `held` by `n` bytes, waiting on `wake` while `budget` is full.
// False (nothing added) when `deadline` passed first, or when the owner
// cancelled `wake` with `stop` set (its connection is closing). A
// reservation without a budget always grows at once.
// REQUIRES: `held` reserves from `budget`; `stop` outlives the wait.
[[nodiscard]] boost::asio::awaitable<bool> grow_when_room(BodyBudget* budget, BodyReservation& held, std::uint64_t n,
                                                          std::shared_ptr<boost::asio::steady_timer> wake,
                                                          std::chrono::steady_clock::time_point deadline,
                                                          const bool& stop);

}  // namespace zelm::net::internal
