// hub/admin/push_locks.h: one lock per kind of live setting that the admin
// API replaces.
//
// A push of the QoS policy, the cache settings, the compression settings
// or the local policy holds its kind's lock from its ".attempt" record to
// its outcome record, so two pushes of one kind never interleave in the
// audit chain and the last ".success" of a kind is the setting in force.
// The settings are the process's own (one hub per process), so the locks
// are too. Waiting is not cancellable; a holder's work is bounded (audit
// commits, one file write, one swap).
//
// Threads: any; holders resume on their own executor.
#pragma once

#include "net/runtime/async_semaphore.h"

namespace zelm::admin {

enum class PushKind { Qos, Cache, Compression, LocalPolicy };

[[nodiscard]] runtime::AsyncSemaphore& push_lock(PushKind kind);

}  // namespace zelm::admin
