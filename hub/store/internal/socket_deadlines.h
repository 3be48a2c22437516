// hub/store/internal/socket_deadlines.h: cutting the sockets of database
// sessions whose deadline has passed.
//
// A blocking client library waits on its socket for as long as the server
// keeps the connection open: a server that stopped (or a network that
// drops packets while the peer's kernel still acknowledges) never answers,
// and a server-side statement time-out needs a server that runs. Each
// watched socket has a deadline; when it passes, the socket is shut down
// for reading and writing (not closed: its owner still holds the
// descriptor), so the owner's wait ends at once with a lost connection.
//
// One thread, started by the first watch() and joined by the destructor,
// sleeps until the nearest deadline.
//
// Threads: watch() and release() are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace zelm::store::internal {

class SocketDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  SocketDeadlines() = default;
  ~SocketDeadlines();
  SocketDeadlines(const SocketDeadlines&) = delete;
  SocketDeadlines& operator=(const SocketDeadlines&) = delete;

  // Watches `fd` until release(): at `deadline` it is shut down (at once
  // when the deadline has passed already). Answers the watch's ticket,
  // never 0.
  // REQUIRES: `fd` stays open until release() of the ticket has returned.
  [[nodiscard]] std::uint64_t watch(int fd, Clock::time_point deadline);

  // Ends the watch; answers whether its socket was shut down. After it
  // returns, the socket is never touched again. Ticket 0 answers false.
  bool release(std::uint64_t ticket);

 private:
  struct Watch {
    int fd = -1;
    Clock::time_point deadline;
    bool cut = false;
  };
  void serve();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Watch> watches_;  // GUARDED_BY(mutex_)
  std::uint64_t next_ticket_ = 1;           // GUARDED_BY(mutex_)
  bool stopping_ = false;                   // GUARDED_BY(mutex_)
  std::thread thread_;                      // started under mutex_
};

}  // namespace zelm::store::internal
