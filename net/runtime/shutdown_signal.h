// net/runtime/shutdown_signal.h: SIGINT and SIGTERM as a one-shot event.
//
// install() takes over both signals for the process: from then on neither
// ends the process by its default action. The first one that arrives sets
// the event; later ones are swallowed, so a second Ctrl-C during a drain
// changes nothing. Any number of coroutines may wait (the main listener and
// the admin listener each do); one signal completes them all, and a wait
// that starts after the signal completes at once.
//
// Threads: wait(), received() and trigger() may be used from any thread.
// The object lives as long as the process serves; keep it in a shared_ptr.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/error.h"
#include "net/runtime/event.h"

namespace zelm::runtime {

class ShutdownSignal : public std::enable_shared_from_this<ShutdownSignal> {
 public:
  // Registers SIGINT and SIGTERM on `io`. Errors: "install SIGINT handler"
  // or "install SIGTERM handler", caused by the system's text. A failure is
  // never mistaken for a received signal.
  [[nodiscard]] static Result<std::shared_ptr<ShutdownSignal>> install(boost::asio::io_context& io);

  ~ShutdownSignal();

  // Completes when a signal has arrived (or trigger() was called) and
  // answers its number (SIGINT or SIGTERM); 0 when the wait was cancelled.
  [[nodiscard]] boost::asio::awaitable<int> wait();

  // The signal that arrived, if any.
  [[nodiscard]] std::optional<int> received() const;

  // Acts as if `signal_number` had arrived (the first call wins); used when
  // the process decides to stop itself, and by tests.
  void trigger(int signal_number);

  explicit ShutdownSignal(boost::asio::io_context& io);  // use install()

 private:
  void arm();

  boost::asio::signal_set signals_;
  std::atomic<int> received_{0};
  OneShotEvent event_;
};

}  // namespace zelm::runtime
