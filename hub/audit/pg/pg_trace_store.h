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

#include <chrono>
#include <memory>

#include "hub/audit/trace_store.h"
#include "hub/store/pg_pool.h"

namespace zelm::audit {

inline constexpr std::string_view kPgTraceStoreName = "postgres";

// The server's bound on each statement: a batch held by a lock or a busy
// server fails (and the mirror counts it as failed) instead of holding the
// writer, and the connection stays usable.
inline constexpr std::chrono::seconds kTraceStatementTimeout{10};

// The client's own bound on each store call (on each connection lease: a
// first registration, which also creates the tables, takes two), from the
// wait for a connection to the answer. A database that stopped, or a
// network that swallows packets, never answers and never cancels: past
// this the connection is cut and the call fails with "no answer from the
// database within the deadline of 15000 ms; the connection was closed", so
// the mirror counts the batch as failed, the registration retry tries
// again, and no writer or shutdown waits on it longer. Longer than the
// statement time-out, so a live server's own cancel comes first.
inline constexpr std::chrono::seconds kTraceCallDeadline{15};

// The settings of the store's own pool (PgPool::sibling of the shared one):
// a connection for each batch the mirror writes at once, one for its
// progress record and two for readers, each session bounded by
// kTraceStatementTimeout and each call by kTraceCallDeadline. Its own
// pool, because the time-out is a session setting that must not reach the
// other stores' statements, and the mirror's writes must not take the
// connections they need.
[[nodiscard]] store::PgPoolOptions trace_store_pool_options();

// The store over `pool`. Its tables are created by the first successful
// registration (error context "create trace store tables"); nothing
// touches the database before that.
[[nodiscard]] std::shared_ptr<TraceStore> make_pg_trace_store(std::shared_ptr<store::PgPool> pool);

}  // namespace zelm::audit
