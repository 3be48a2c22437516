// net/runtime/thread_load.h: how many requests the calling io thread serves.
//
//   runtime::RequestInProgress busy;  // held while one request is served
//   ...
//   if (runtime::requests_in_progress_here() <= 1) { /* nobody else waits */ }
//
// The listener holds one RequestInProgress per request, on the io thread of
// its connection, from the moment the service is invoked until the answer
// is out (a whole answer written, a streamed one relayed to its end, an
// upgraded connection closed). Work that may either run on the calling io
// thread, holding it briefly, or be handed to another thread (an audit
// commit) asks first: with at most the caller's own request in progress no
// other request of this thread waits behind it.
//
// The count is per thread and needs no lock. A RequestInProgress is meant
// to end on the thread that made it, which holds for everything that lives
// on one connection (a connection stays on one io thread); one destroyed
// elsewhere (a runtime destroying suspended coroutines after its io threads
// have ended) lowers the destroying thread's count. Threads that never
// serve requests read 0 or less.
#pragma once

#include <utility>

namespace zelm::runtime {

namespace internal {
inline thread_local int requests_in_progress = 0;
}  // namespace internal

// Requests in progress on the calling thread.
[[nodiscard]] inline int requests_in_progress_here() { return internal::requests_in_progress; }

// Counts one request on the calling thread for as long as it lives.
// Move-only; a moved-from one counts nothing.
class RequestInProgress {
 public:
  RequestInProgress() { ++internal::requests_in_progress; }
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
  // The destroying thread's count: no pointer into another thread's
  // storage, which is gone once that thread has ended.
  void release() {
    if (std::exchange(held_, false)) --internal::requests_in_progress;
  }
  bool held_ = true;
};

}  // namespace zelm::runtime
