// hub/mcp/search_routes.h: the web-search API of the main listener.
//
//   GET  /v1/search/providers  any authenticated caller: the provider rows
//        as a JSON array [{"id","supports","estimated_cost_per_1k_usd",
//        "is_default"}], "[]" without providers.
//   POST /v1/search            in this order: the JSON extraction (415, 400,
//        422, 413 as extract.h words them), authentication (401
//        "unauthorized\n"; 403 "forbidden\n" for a banned principal), the
//        query checks (400 missing_query, 400 query_too_long), the grant
//        "search" (403 forbidden), a registered provider (503 no_backend);
//        these refusals are compact {"error","message"} objects sent as
//        text/plain, unaudited, and take no request number. Then one
//        request number, the search, one Dispatch audit event
//        ("search.dispatch query_hash=… backend=… results=… latency_ms=…
//        synth=…" or "search.dispatch query_hash=… ERROR=<display>"), and
//        the answer: 200 with the SearchResponse, or the error's status
//        with {"error","message","request_id","retryable"
//        [,"upstream_error_code"]} (keys sorted) and, for a retryable
//        upstream status with a Retry-After, that header.
//
// Threads: the handlers hold their own copy of the state; any io thread.
#pragma once

#include <string>
#include <string_view>

#include "hub/ingress/router.h"
#include "hub/state/hub_state.h"

namespace zelm::mcp {

inline constexpr std::string_view kSearchTarget = "zelm_hub::search";
inline constexpr std::string_view kSearchMissingQuery = "`query` is required and non-empty";
inline constexpr std::string_view kSearchQueryTooLong = "`query` must be <= 4096 bytes";
inline constexpr std::string_view kSearchForbidden = "principal not authorized for search";
inline constexpr std::string_view kNoSearchBackend = "no search backend configured";
inline constexpr std::size_t kMaxSearchQueryBytes = 4096;
inline constexpr std::string_view kSearchAuditFailed = "search audit append failed";
inline constexpr std::string_view kSearchBackendFailed = "search backend failed";

// The first 16 hex digits of the BLAKE3 digest of the query as received.
[[nodiscard]] std::string query_hash(std::string_view query);

[[nodiscard]] ingress::Handler search_handler(state::HubState state);
[[nodiscard]] ingress::Handler search_providers_handler(state::HubState state);

}  // namespace zelm::mcp
