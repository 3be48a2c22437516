#include "net/runtime/shutdown_signal.h"

#include <csignal>

#include <fmt/format.h>

namespace zelm::runtime {

namespace asio = boost::asio;

ShutdownSignal::ShutdownSignal(asio::io_context& io) : signals_(io) {}

ShutdownSignal::~ShutdownSignal() {
  boost::system::error_code ignored;
  signals_.cancel(ignored);
}

Result<std::shared_ptr<ShutdownSignal>> ShutdownSignal::install(asio::io_context& io) {
  auto signal = std::make_shared<ShutdownSignal>(io);
  for (auto [number, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
    boost::system::error_code ec;
    signal->signals_.add(number, ec);
    if (ec) return std::unexpected(Error(fmt::format("install {} handler", name)).caused_by(ec.message()));
  }
  signal->arm();
  return signal;
}

void ShutdownSignal::arm() {
  // The handler keeps only a weak reference: the set may outlive a pending
  // wait at process exit, and the wait must not keep the set alive.
  signals_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec, int number) {
    if (ec) return;
    if (auto self = weak.lock()) self->trigger(number);
  });
}

void ShutdownSignal::trigger(int signal_number) {
  int expected = 0;
  received_.compare_exchange_strong(expected, signal_number);
  event_.set();
}

std::optional<int> ShutdownSignal::received() const {
  int number = received_.load();
  if (number == 0) return std::nullopt;
  return number;
}

asio::awaitable<int> ShutdownSignal::wait() {
  co_await event_.wait();
  co_return received_.load();
}

}  // namespace zelm::runtime
