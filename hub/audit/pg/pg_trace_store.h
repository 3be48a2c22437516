// hub/audit/pg/pg_trace_store.h: the durable trace store on the hub's
// shared PostgreSQL database.
//
// Two tables of its own, created at the first registration under an
// advisory lock so hubs starting together never race on the schema:
//   - audit_trace_events: one row per (hub id, chain epoch, seq), the event's
//     stored JSON kept byte for byte, with request id, time, day and sort
//     key indexed for the lookup and the newest-first search;
//   - audit_trace_chains: one row per registered (hub id, epoch) with the
//     latest progress record and the chain end.
// A batch is one statement in one transaction: it is stored whole or not at
// all, so a failed batch reports every item as not stored, and rows already
// present (a replayed duplicate) are kept as they are.
//
// The chain epoch is the hub's local chain epoch, carried as the decimal
// registration handle: re-registering after a restart continues the same
// chain row (and clears its end, since the chain is live again).
//
// Threads: safe from any thread; every call blocks on the database.
#pragma once

#include <memory>

#include "hub/audit/trace_store.h"
#include "hub/store/pg_pool.h"

namespace zelm::audit {

inline constexpr std::string_view kPgTraceStoreName = "postgres";

// The store over `pool`. Its tables are created by the first successful
// registration (error context "create trace store tables"); nothing
// touches the database before that.
[[nodiscard]] std::shared_ptr<TraceStore> make_pg_trace_store(std::shared_ptr<store::PgPool> pool);

}  // namespace zelm::audit
