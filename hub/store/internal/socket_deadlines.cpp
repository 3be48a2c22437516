/*
 * Cuts sockets whose deadline has passed, using one background thread. watch() and release() edit
 * the map under the mutex that serve() holds while it scans and shuts sockets down. Each watch()
 * wakes the thread, because the new deadline may be nearer than the one it sleeps towards.
 */
#include "hub/store/internal/socket_deadlines.h"

#include <sys/socket.h>

#include <optional>

namespace zelm::store::internal {

SocketDeadlines::~SocketDeadlines() {
  {
    // The lock ends before join(): serve() must take it again to see stopping_ and return.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t SocketDeadlines::watch(int fd, Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  watches_.emplace(ticket, Watch{.fd = fd, .deadline = deadline});
  if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
  changed_.notify_all();
  return ticket;
}

bool SocketDeadlines::release(std::uint64_t ticket) {
  if (ticket == 0) return false;
  std::lock_guard lock(mutex_);
  auto found = watches_.find(ticket);
  if (found == watches_.end()) return false;
  bool cut = found->second.cut;
  watches_.erase(found);
  return cut;
}

void SocketDeadlines::serve() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto& [ticket, watch] : watches_) {
      // A cut watch stays in the map so that release() can report it. Counting its past deadline
      // in `next` would make wait_until() return at once, over and over.
      if (watch.cut) continue;
      if (watch.deadline <= now) {
        // Under the lock: release() cannot return, and the owner cannot
        // close the descriptor, while this runs.
        ::shutdown(watch.fd, SHUT_RDWR);
        watch.cut = true;
      } else if (!next || watch.deadline < *next) {
        next = watch.deadline;
      }
    }
    if (next) {
      changed_.wait_until(lock, *next);
    } else {
      changed_.wait(lock);
    }
  }
}

}  // namespace zelm::store::internal
