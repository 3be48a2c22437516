#include "net/runtime/task.h"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "net/runtime/event.h"
#include "net/runtime/own_thread.h"
#include "net/runtime/span_executor.h"

namespace zelm::runtime {

namespace asio = boost::asio;

namespace {

// The executor a task runs on: the executor itself when it belongs to a
// context with one thread (its handlers never run at once there), else a
// strand of its own; a span slot of its own when its spawner has one.
asio::any_io_executor serial_executor(const asio::any_io_executor& given) {
  asio::any_io_executor executor = has_span_slot(given) ? with_span_slot(given) : given;
  if (own_thread_context(executor) != nullptr) return executor;
  return asio::make_strand(executor);
}

}  // namespace

struct Task::State {
  explicit State(const asio::any_io_executor& executor) : serial(serial_executor(executor)) {}
  asio::any_io_executor serial;
  asio::cancellation_signal cancel;  // used only on `serial`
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
  asio::co_spawn(task.state_->serial, std::move(body),
                 asio::bind_cancellation_slot(task.state_->cancel.slot(), std::move(done)));
  return task;
}

void Task::abort() const {
  if (!state_) return;
  asio::post(state_->serial, [state = state_] { state->cancel.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<bool> Task::join(std::chrono::steady_clock::duration bound) const {
  if (!state_) co_return true;
  co_return co_await state_->ended.wait(bound);
}

bool Task::finished() const { return !state_ || state_->ended.is_set(); }

}  // namespace zelm::runtime
