#include "net/runtime/task.h"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "net/runtime/event.h"

namespace zelm::runtime {

namespace asio = boost::asio;

struct Task::State {
  explicit State(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;  // used only on `strand`
  OneShotEvent ended;
};

Task Task::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body, ErrorHandler on_error) {
  Task task;
  task.state_ = std::make_shared<State>(executor);
  auto done = [state = task.state_, on_error = std::move(on_error)](std::exception_ptr error) {
    if (error && on_error) {
      try {
        std::rethrow_exception(error);
      } catch (const asio::multiple_exceptions&) {
        on_error("several failures");
      } catch (const std::exception& e) {
        // A task stopped by abort() ends with operation_aborted: not a fault.
        if (!state->ended.is_set()) {
          auto* system = dynamic_cast<const boost::system::system_error*>(&e);
          if (system == nullptr || system->code() != asio::error::operation_aborted) on_error(e.what());
        }
      } catch (...) {
        on_error("unknown failure");
      }
    }
    state->ended.set();
  };
  asio::co_spawn(task.state_->strand, std::move(body),
                 asio::bind_cancellation_slot(task.state_->cancel.slot(), std::move(done)));
  return task;
}

void Task::abort() const {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] { state->cancel.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<bool> Task::join(std::chrono::steady_clock::duration bound) const {
  if (!state_) co_return true;
  co_return co_await state_->ended.wait(bound);
}

bool Task::finished() const { return !state_ || state_->ended.is_set(); }

}  // namespace zelm::runtime
