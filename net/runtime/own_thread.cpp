#include "net/runtime/own_thread.h"

#include <memory>

#include <boost/asio/detail/scheduler.hpp>

#include "net/runtime/span_slot_executor.h"

namespace zelm::runtime {

namespace asio = boost::asio;

asio::io_context* own_thread_context(const asio::any_io_executor& executor) {
  using span_slot::Plain;
  using span_slot::Tracked;
  asio::io_context* io = nullptr;
  if (const auto* plain = executor.target<Plain>()) {
    io = &plain->context();
  } else if (const auto* tracked = executor.target<Tracked>()) {
    io = &tracked->context();
  } else if (const auto* slotted = executor.target<span_slot::Executor<Plain>>()) {
    // A task's log span slot changes nothing of where its handlers run.
    io = &slotted->inner().context();
  } else if (const auto* slotted_tracked = executor.target<span_slot::Executor<Tracked>>()) {
    io = &slotted_tracked->inner().context();
  }
  // Asio keeps the concurrency hint only in the context's scheduler.
  if (io == nullptr || asio::use_service<asio::detail::scheduler>(*io).concurrency_hint() != 1) return nullptr;
  return io;
}

}  // namespace zelm::runtime
