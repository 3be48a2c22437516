// net/runtime/request_load.h: how many requests the process is serving.
//
//   runtime::RequestInProgress busy;  // held while one request is served
//   ...
//   if (runtime::requests_in_progress() <= 1) { /* no other request runs */ }
//
// The listener holds one RequestInProgress per request from the moment its
// service is invoked until the answer is out (a whole answer written, a
// streamed one relayed to its end, an upgraded connection closed). Work
// that may either run on the calling io thread, holding it briefly, or be
// handed to a thread of its own asks first. An audit commit is the case:
// with no other request in progress nothing could share the commit and no
// request waits behind the thread, so storing it in place saves two thread
// hand-offs; with others in progress their events group into one commit on
// the writer thread and no io thread waits for a disk sync.
//
// One relaxed counter for the process: two atomic steps per request, and a
// RequestInProgress may end on any thread.
#pragma once

#include <atomic>
#include <utility>

namespace zelm::runtime {

namespace internal {
inline std::atomic<int> requests_in_progress{0};
}  // namespace internal

// Requests in progress in this process right now.
[[nodiscard]] inline int requests_in_progress() {
  return internal::requests_in_progress.load(std::memory_order_relaxed);
}

// Counts one request for as long as it lives. Move-only; a moved-from one
// counts nothing.
class RequestInProgress {
 public:
  RequestInProgress() { internal::requests_in_progress.fetch_add(1, std::memory_order_relaxed); }
  RequestInProgress(RequestInProgress&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  RequestInProgress& operator=(RequestInProgress&& other) noexcept {
    if (this != &other) {
      release();
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  RequestInProgress(const RequestInProgress&) = delete;
  RequestInProgress& operator=(const RequestInProgress&) = delete;
  ~RequestInProgress() { release(); }

 private:
  void release() {
    if (std::exchange(held_, false)) internal::requests_in_progress.fetch_sub(1, std::memory_order_relaxed);
  }
  bool held_ = true;
};

}  // namespace zelm::runtime
