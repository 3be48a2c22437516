// hub/audit/reads.h: reads of the local audit store.
//
// Each read opens its own read transaction (one consistent snapshot) and
// never waits for appends. All are blocking: async callers run them on the
// blocking pool (net/runtime/run_blocking.h).
//
// Threads: safe from any thread, concurrently with appends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "hub/audit/audit_error.h"
#include "hub/audit/audit_log.h"
#include "hub/audit/event.h"

namespace zelm::audit {

inline constexpr std::string_view kLocalStoreName = "local-redb";
inline constexpr std::uint64_t kSearchScanCap = 100000;
inline constexpr std::uint64_t kSearchMaxLimit = 1000;

inline constexpr std::string_view kEphemeralChainDescription =
    "this task's own audit chain, created at task start on ephemeral task disk and destroyed with the task";
inline constexpr std::string_view kNodeChainDescription = "this node's audit chain";
inline constexpr std::string_view kNoteStart = "Searched ";
inline constexpr std::string_view kNoteOnlyStore =
    ". This is the only store this endpoint reads; events outside it are not returned and their absence here is "
    "not evidence they do not exist.";
inline constexpr std::string_view kNoteFleetStart = " The fleet has ";
inline constexpr std::string_view kNoteFleetEnd =
    " active hubs, each with its own hash chain; this page is one of them and was not merged with the others "
    "(zelm#219).";
inline constexpr std::string_view kNoteRegistryFailed =
    " The host registry could not be read, so the number of other chains in the fleet is unknown.";
inline constexpr std::string_view kStdoutMirrorNotice =
    "stdout mirror on: every committed event is also emitted as one `ev:\"audit\"` JSON line and shipped by the "
    "container log driver. That copy is fleet-aggregated and outlives this chain; this endpoint cannot query it "
    "(zelm#218).";

// Stored events from `from_seq` to `to_seq` inclusive, ascending, at most
// `limit`, bytes unchanged. Empty without touching the store when to < from.
// Error contexts: "audit read tx", "range events", "read range entry".
[[nodiscard]] AuditResult<std::vector<std::string>> read_range(const AuditLog& log, std::uint64_t from_seq,
                                                               std::uint64_t to_seq, std::uint64_t limit);

// Every sealed segment, ascending by id. Contexts: "audit read tx", "iter
// segments", "read segment entry", "parse SealedSegment".
[[nodiscard]] AuditResult<std::vector<SealedSegment>> list_segments(const AuditStore& store);

// The highest committed seq; 0 for an empty chain. Never fails, never waits.
[[nodiscard]] std::uint64_t highest_seq(const AuditLog& log);

// The timestamp_ms of event `seq`, or none. Contexts "point read", "parse event".
[[nodiscard]] AuditResult<std::optional<std::uint64_t>> read_event_by_seq(const AuditStore::Reader& reader,
                                                                          std::uint64_t seq);

struct FederatedHub {
  std::string hub_id;
  std::uint64_t events = 0;
  std::uint64_t segments = 0;
  friend bool operator==(const FederatedHub&, const FederatedHub&) = default;
};
// Per source hub, in ascending hub id order. Contexts "audit read tx",
// "iter federated events", "read federated event key" and the segment ones.
[[nodiscard]] AuditResult<std::vector<FederatedHub>> enumerate_federated_hubs(const AuditStore& store);

// What the caller knows of the fleet.
struct FleetUnknown {};
struct FleetReadFailed {};
using FleetHostCount = std::variant<FleetUnknown, FleetReadFailed, std::uint64_t>;

struct TraceQuery {
  std::optional<std::uint64_t> from;
  std::optional<std::uint64_t> to;
  std::optional<std::string> principal;
  std::optional<std::string> connector;
  std::optional<std::string> agent;
  std::optional<std::string> request_id;
  std::optional<std::string> kind;
  std::optional<std::string> vault;  // prefix of vault_verdict
  std::optional<std::string> source_ip;
  std::optional<std::string> install_id;
  std::optional<std::uint16_t> status;
  std::uint64_t limit = 100;
  bool all_events = false;
  // Continue below this seq (from the previous page's next_cursor).
  std::optional<std::uint64_t> before_seq;
};

// One chain's mirror state in a durable answer's coverage.
struct ChainMirrorState {
  std::string hub_id;
  std::uint64_t epoch = 0;
  bool mirrored = false;
  std::uint64_t mirrored_last_seq = 0;
  std::optional<std::uint64_t> local_last_seq;
  std::uint64_t dropped = 0;
  std::optional<std::uint64_t> ended_ms;
  std::optional<std::string> ended;  // "clean", "unclean" or "unknown"
  // [from, to] in ms: the window whose events may be missing from the store.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> unmirrored_tail_ms;
  friend bool operator==(const ChainMirrorState&, const ChainMirrorState&) = default;
};

// The answering hub's own chain, in a durable answer.
struct LocalChainRange {
  std::optional<std::uint64_t> first_seq;
  std::optional<std::uint64_t> last_seq;
  std::optional<std::uint64_t> start_ms;
};

// The members from local_chain on are set only in durable answers (and
// durable_error after a failed durable read).
struct TraceCoverage {
  std::optional<std::string> hub_id;
  std::string store;
  std::optional<std::uint64_t> chain_first_seq;
  std::optional<std::uint64_t> chain_last_seq;
  std::optional<std::uint64_t> chain_start_ms;
  bool from_before_floor = false;
  bool chain_is_ephemeral = false;
  std::optional<std::uint64_t> chain_epoch;
  bool chain_mirrored = false;
  std::optional<std::uint64_t> fleet_hubs_active;
  bool partial = false;
  std::optional<std::string> durable_mirror;
  std::string note;
  std::optional<LocalChainRange> local_chain;
  std::optional<std::uint32_t> retention_days;
  std::optional<std::uint64_t> window_floor_ms;
  std::optional<std::uint64_t> durable_since_ms;
  std::optional<std::uint64_t> chains_total;
  std::vector<ChainMirrorState> chains;
  std::optional<std::uint64_t> mirror_lag_events;
  std::optional<std::string> durable_error;
  std::optional<std::string> chains_error;
};

// The position after the last row of a page, in the trace cursor's form:
// `day` YYYY-MM-DD of the row's timestamp and `sk` = 13-digit timestamp "#"
// hub id "#" 10-digit seq.
struct TraceCursor {
  std::string day;
  std::string sk;
  friend bool operator==(const TraceCursor&, const TraceCursor&) = default;
};

struct TracePage {
  TraceCoverage coverage;
  std::vector<json::Value> events;  // newest first
  // Present when the page stopped at its limit with older events left to
  // visit; resume with TraceQuery::before_seq = cursor_seq(next_cursor).
  std::optional<TraceCursor> next_cursor;
  std::uint64_t scanned = 0;
  // True when the scan cap stopped the walk before the start of the chain.
  bool truncated = false;
};

// The seq a cursor of this chain points after, or none when it is not one.
[[nodiscard]] std::optional<std::uint64_t> cursor_seq(const TraceCursor& cursor);

// The newest events matching `query`, without coverage. Contexts "audit
// read tx", "point read", "re-parse event json".
[[nodiscard]] AuditResult<TracePage> scan_local_chain(const AuditLog& log, const TraceQuery& query);

// The same page with the local chain's coverage (its contexts follow).
[[nodiscard]] AuditResult<TracePage> search_local_chain(const AuditLog& log, const TraceQuery& query,
                                                        const FleetHostCount& fleet);

// What the local chain holds and what a search of it can show. Contexts
// "audit read tx", "chain first", "chain last".
[[nodiscard]] AuditResult<TraceCoverage> local_chain_coverage(const AuditLog& log, const FleetHostCount& fleet);

}  // namespace zelm::audit
