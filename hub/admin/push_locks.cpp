/*
 * Maps each push kind to its own one-permit semaphore, built once on first use and shared by the
 * whole process.
 */
#include "hub/admin/push_locks.h"

#include <array>

namespace zelm::admin {

runtime::AsyncSemaphore& push_lock(PushKind kind) {
  static std::array<runtime::AsyncSemaphore, 4> locks{runtime::AsyncSemaphore(1), runtime::AsyncSemaphore(1),
                                                      runtime::AsyncSemaphore(1), runtime::AsyncSemaphore(1)};
  return locks[static_cast<std::size_t>(kind)];
}

}  // namespace zelm::admin
