#include "net/runtime/own_thread.h"

#include <memory>

#include <boost/asio/detail/scheduler.hpp>

namespace zelm::runtime {

namespace asio = boost::asio;

asio::io_context* own_thread_context(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;  // counts as work
  asio::io_context* io = nullptr;
  if (const auto* plain = executor.target<Plain>()) {
    io = &plain->context();
  } else if (const auto* tracked = executor.target<Tracked>()) {
    io = &tracked->context();
  }
  // Asio keeps the concurrency hint only in the context's scheduler.
  if (io == nullptr || asio::use_service<asio::detail::scheduler>(*io).concurrency_hint() != 1) return nullptr;
  return io;
}

}  // namespace zelm::runtime
