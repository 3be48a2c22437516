// hub/audit/trace_answer.h: the parts of a trace answer that do not depend on
// where it was read: the cursor's wire form, the time window's parse, the
// coverage of a durable answer and the page's JSON text.
//
// Threads: pure functions, except durable_trace_coverage, which reads the
// local chain (a blocking read transaction) and the mirror's counters.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "hub/audit/audit_log.h"
#include "hub/audit/reads.h"
#include "hub/audit/trace_store.h"

namespace zelm::audit {

// The cursor as it travels: lowercase hex of {"day":...,"sk":...}.
[[nodiscard]] std::string encode_trace_cursor(const TraceCursor& cursor);

// A cursor from a query string. On input the JSON may also be the array
// [day, sk], with blanks, tabs, CR and LF after it. The error is the whole
// explanation, its message then each cause after ": " ("cursor is not hex:
// ...", "cursor is not a cursor: ...", "cursor day \"...\" is not
// YYYY-MM-DD", "cursor sort key is malformed").
[[nodiscard]] std::expected<TraceCursor, std::string> decode_trace_cursor(std::string_view hex);

// An RFC 3339 date-time with offset as Unix ms (sub-millisecond digits
// dropped); none for other text or an instant before 1970.
[[nodiscard]] std::optional<std::uint64_t> parse_rfc3339_ms(std::string_view text);

// Unix ms as "YYYY-MM-DDTHH:MM:SSZ" (milliseconds dropped), or, past the
// last millisecond of the year 9999, the number and " ms".
[[nodiscard]] std::string format_ms(std::uint64_t ms);

// Marks the coverage of a local answer given after the durable store
// failed: durable_error, partial and the note's closing sentence.
void mark_durable_failure(TraceCoverage& coverage, std::string_view store, std::string_view error);

// The fleet inputs of a trace answer. Without a host registry the host
// lists stay empty and the count is FleetUnknown.
struct LiveHost {
  std::string hub_id;
  std::uint64_t chain_epoch = 0;
  std::uint64_t audit_events = 0;
  bool chain_mirrored = false;
};
struct StaleHost {
  LiveHost host;
  std::uint64_t last_seen_ms = 0;
};
struct FleetInputs {
  FleetHostCount count = FleetUnknown{};
  std::vector<LiveHost> live;
  std::vector<StaleHost> stale;
  std::vector<ChainRow> chains;            // at most 64, the store's order
  std::optional<std::string> chains_error;  // the registry's error, one line
};

inline constexpr std::uint64_t kFleetChainLimit = 64;

struct DurableWindow {
  std::optional<std::uint64_t> from;
  std::optional<std::uint64_t> to;
};

// The coverage of an answer read from the durable store: the local chain's
// coverage compared with the store's chain registry, the live and stale
// hosts and this hub's mirror counters. The only error is the local
// coverage read's. A store that reports no retention keeps every row: no
// floor, and the first sentence says so.
[[nodiscard]] AuditResult<TraceCoverage> durable_trace_coverage(const AuditLog& log, const FleetInputs& fleet,
                                                                std::string_view store_name,
                                                                std::optional<std::uint32_t> retention_days,
                                                                const DurableWindow& window, std::uint64_t now_ms);

// The rows of one chain found by a request-id lookup, ascending by
// timestamp_ms, then seq.
struct ChainGroup {
  std::string hub_id;
  std::uint64_t chain_epoch = 0;
  std::vector<MirrorItem> rows;  // never empty
};

// The rows inside the window (each bound only when given), grouped by
// (hub id, epoch); the groups newest first by their earliest row, ties in
// ascending (hub id, epoch) order.
[[nodiscard]] std::vector<ChainGroup> group_lookup_rows(std::vector<MirrorItem> rows, const DurableWindow& window);

// One match per group, in group order: {hub_id, chain_epoch, count,
// first_ms}.
[[nodiscard]] json::Value chain_matches(const std::vector<ChainGroup>& groups);

// The coverage as a JSON value, for answers written with sorted keys.
[[nodiscard]] json::Value trace_coverage_value(const TraceCoverage& coverage);

// The page as JSON text: events, scanned, truncated, next_cursor (hex, only
// when set), coverage, each object's members in their declared order.
[[nodiscard]] std::string trace_page_json(const TracePage& page);

// The coverage alone, in the same form.
[[nodiscard]] std::string trace_coverage_json(const TraceCoverage& coverage);

}  // namespace zelm::audit
