// hub/admin/audit_routes.h: the audit routes of the admin listener.
//
//   GET  /admin/audit           the local chain as JSON lines (admin:read)
//   GET  /admin/audit/segments  the local sealed segments (admin:read)
//   POST /admin/audit/ingest    another hub's sealed segment (admin:write)
// and, on the main listener behind ingress::require_admin_read,
//   GET  /admin/segments        the same list as application/json, read on
//                               the blocking pool.
//
// Export query (each key optional, an unsigned decimal; other keys
// ignored; read before the gate, so a bad one leaves no audit record):
// from_seq (absent 1, 0 counts as 1), to_seq (absent: no bound), limit
// (absent 1000, clamped to 1..10000). from_seq above to_seq answers 400
// "from_seq (F) > to_seq (T)\n" with the effective values. Each event's
// stored bytes form one line, so a client can check the chain over them;
// bytes that are not UTF-8 give an empty line.
//
// Ingest: the body is read by the framework's JSON extraction before the
// gate (its refusals leave no audit record); then the checks and the store
// of hub/audit/federation.h run on the blocking pool. Accepted: 202
// "accepted\n"; refused: WARN "federated ingest rejected" and 400 with the
// rejection and its causes joined by ": " and a newline. Neither adds to
// the local chain.
//
// An export holds one of the heavy-read slots (read_slots.h), or answers
// 429 when too many wait for one, and reads its range on the blocking pool
// in pieces of kExportPiece events.
//
// Threads: any io thread; the segment listing reads inline (a read
// transaction never waits), the export's reads and the ingest's write
// transaction on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "hub/admin/routes.h"
#include "hub/ingress/routes.h"

namespace zelm::admin {

inline constexpr std::uint64_t kExportDefaultLimit = 1000;
inline constexpr std::uint64_t kExportMaxLimit = 10000;
// Events read per blocking job of an export.
inline constexpr std::uint64_t kExportPiece = 500;

[[nodiscard]] boost::asio::awaitable<net::Response> audit_export(state::HubState state, ingress::RouteRequest routed,
                                                                 Gate gate);
[[nodiscard]] boost::asio::awaitable<net::Response> audit_segments(state::HubState state,
                                                                   ingress::RouteRequest routed, Gate gate);
[[nodiscard]] boost::asio::awaitable<net::Response> audit_ingest(state::HubState state, ingress::RouteRequest routed,
                                                                 Gate gate);

// The main listener's GET /admin/segments over `state`.
[[nodiscard]] ingress::SuppliedRoute main_segments_route(const state::HubState& state);

}  // namespace zelm::admin
