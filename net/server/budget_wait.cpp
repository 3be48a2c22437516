#include "net/server/budget_wait.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelm::net::internal {

namespace asio = boost::asio;

asio::awaitable<bool> grow_when_room(BodyBudget* budget, BodyReservation& held, std::uint64_t n,
                                     std::shared_ptr<asio::steady_timer> wake,
                                     std::chrono::steady_clock::time_point deadline, const bool& stop) {
  for (;;) {
    if (stop) co_return false;
    if (held.grow(n)) co_return true;
    if (budget == nullptr) co_return false;  // grow() cannot fail without a budget
    // The timer expires at the deadline; a release cancels it early. The
    // wake-up holds the timer weakly: once its owner is gone, a later
    // release touches nothing.
    wake->expires_at(deadline);
    budget->on_next_release([weak = std::weak_ptr<asio::steady_timer>(wake), executor = wake->get_executor()] {
      asio::post(executor, [weak] {
        if (auto timer = weak.lock()) timer->cancel();
      });
    });
    // A release between the failed reservation and the registration would
    // be missed: try once more now that the wake is in place.
    if (held.grow(n)) co_return true;
    auto [ec] = co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return false;  // the deadline passed
    // Cancelled: room may have come, or the owner is stopping (checked above).
  }
}

}  // namespace zelm::net::internal
