/*
 * Hands out permits from one process-wide semaphore and builds the 429 for callers who get none.
 */
#include "hub/admin/read_slots.h"

#include <string>

namespace zelm::admin {

runtime::AsyncSemaphore& heavy_read_slots() {
  static runtime::AsyncSemaphore slots(kHeavyReadsAtOnce);
  return slots;
}

boost::asio::awaitable<std::optional<runtime::AsyncSemaphore::Permit>> admit_heavy_read() {
  runtime::AsyncSemaphore& slots = heavy_read_slots();
  if (auto now = slots.try_acquire()) co_return std::move(*now);
  // With 2 reads running and 8 waiting, an eleventh caller gets no permit and is not queued.
  if (slots.waiting() >= kHeavyReadsWaiting) co_return std::nullopt;
  co_return co_await slots.acquire();
}

net::Response heavy_reads_busy() {
  net::Response r = net::make_response(429, "text/plain; charset=utf-8", std::string(kHeavyReadsBusy));
  r.headers.add("retry-after", "1");
  return r;
}

}  // namespace zelm::admin
