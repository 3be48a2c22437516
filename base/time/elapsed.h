// base/time/elapsed.h: whole milliseconds between two monotonic readings.
//
// Pure function, safe from any thread.
#pragma once

#include <cstdint>

#include "base/time/clock.h"

namespace zelm::time {

// Whole milliseconds from `start` to `now`: 0 when `now` is not later.
[[nodiscard]] std::uint64_t elapsed_ms(MonotonicTime start, MonotonicTime now);

}  // namespace zelm::time
