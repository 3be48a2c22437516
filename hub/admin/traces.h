// hub/admin/traces.h: the trace search and the audit count of the main
// listener, both behind admin:read (ingress::require_admin_read).
//
// GET /admin/traces answers one page of matching audit events with a
// coverage block saying what was searched. With a durable trace store the
// search runs there; when the store fails, or without one, it runs on this
// hub's own chain, and a page answered after a store failure is marked
// partial with the store's error. GET /admin/audit-count answers the number
// of records of the local chain.
//
// Refusals (text/plain; charset=utf-8):
//   400 "Failed to deserialize query string: <message>"  the query does not
//       fit (a repeated key, a status or limit that is not a number, an
//       all_events that is not true or false); checked before the guard;
//   the guard's 401 or 403, after its AuthFailure (coalesced per address
//       as the admin gate's are): "ingress.audit_count" for audit-count,
//       "ingress.admin" for traces;
//   400 "invalid `from`: \"...\"; expected RFC 3339\n" (then `to`);
//   400 "invalid `cursor`: <message: causes>\n";
//   500 "trace read failed\n" when the local chain cannot be read.
// The page size is the query's limit, 100 when absent, bounded to 1..1000
// on both paths.
//
// A search or lookup holds one of the heavy-read slots (read_slots.h)
// while it reads, and answers 429 with their text when too many wait.
//
// Threads: handlers run on any io thread; chain and store reads run on the
// blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/audit/reads.h"
#include "hub/audit/trace_answer.h"
#include "hub/ingress/router.h"
#include "hub/state/hub_state.h"
#include "net/server/http.h"

namespace zelm::admin {

inline constexpr std::string_view kTraceReadFailed = "trace read failed\n";
inline constexpr std::string_view kAuditCountLabel = "ingress.audit_count";

// The search query as read from the query string: filters, then the raw
// texts of the window and the cursor, which the handler checks after the
// guard.
struct TraceSearchQuery {
  audit::TraceQuery filter;  // from, to and before_seq unset
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> cursor;
};

// The query record, or the extractor's message (without its prefix).
[[nodiscard]] std::expected<TraceSearchQuery, std::string> read_trace_query(std::string_view query);

// GET /admin/traces.
[[nodiscard]] boost::asio::awaitable<net::Response> traces(state::HubState state, ingress::RouteRequest routed);

// GET /admin/traces/{request_id}: the events of one request. With a trace
// store holding rows of the request inside the window (hub_id, from and
// to; a bound that is not RFC 3339 is left out), the answer is one chain's
// rows, oldest first: the chain of the query's hub_id, else the one whose
// first event is newest; "ambiguous" and "matches" list every chain when
// several matched. Otherwise the local chain answers with its newest 64
// matches of the window, oldest first, and the coverage says why. Bodies
// are JSON with every object's keys in ascending order. 404 with "error"
// when nothing was found ("no events for request_id in the chain
// searched", or "... on the requested hub" with the matches); 500 "trace
// read failed\n" when the local chain cannot be read. A repeated query key
// is refused as the search refuses it, before the guard.
[[nodiscard]] boost::asio::awaitable<net::Response> trace_lookup(state::HubState state, ingress::RouteRequest routed);

// What the trace answers know of the fleet: the host registry's live and
// stale hosts and the live count (unknown without a registry, read failed
// after a WARN kHostRegistryReadFailed), and the durable store's chain
// rows when one is configured. Reads run on the blocking pool.
[[nodiscard]] boost::asio::awaitable<audit::FleetInputs> gather_fleet(const state::HubState& state);

// GET /admin/audit-count.
[[nodiscard]] boost::asio::awaitable<net::Response> audit_count(state::HubState state, ingress::RouteRequest routed);

}  // namespace zelm::admin
