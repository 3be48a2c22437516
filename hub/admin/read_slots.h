// hub/admin/read_slots.h: the bound on heavy admin reads running at once.
//
// An audit export, a trace search or lookup and a report scan each walk a
// store for as long as its range takes, on the blocking pool. Run many at
// once and they take the cores the model calls need, so at most
// kHeavyReadsAtOnce run; later ones wait in arrival order, and once
// kHeavyReadsWaiting wait, a further one is answered 429 with
// kHeavyReadsBusy and "Retry-After: 1" rather than queued.
//
// The slots are the process's own (one hub per process), like the push
// locks. Threads: any; a waiter resumes on its own executor. Waiting is
// not cancellable; each holder's work is bounded by its range limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/runtime/async_semaphore.h"
#include "net/server/http.h"

namespace zelm::admin {

inline constexpr std::size_t kHeavyReadsAtOnce = 2;
inline constexpr std::size_t kHeavyReadsWaiting = 8;
inline constexpr std::string_view kHeavyReadsBusy = "too many admin reads at once; try again shortly\n";

[[nodiscard]] runtime::AsyncSemaphore& heavy_read_slots();

// A slot, after waiting for one in arrival order; none when
// kHeavyReadsWaiting callers already wait (answer heavy_reads_busy()).
[[nodiscard]] boost::asio::awaitable<std::optional<runtime::AsyncSemaphore::Permit>> admit_heavy_read();

// 429, "Retry-After: 1", the text kHeavyReadsBusy.
[[nodiscard]] net::Response heavy_reads_busy();

}  // namespace zelm::admin
