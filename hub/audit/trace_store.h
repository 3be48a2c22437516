// hub/audit/trace_store.h: the durable trace store the audit mirror writes.
//
// A trace store outlives one hub's audit file and is shared by a fleet: each
// hub registers its chain (hub id, epoch) once, then the mirror writes the
// chain's committed events in batches, with a progress record after each
// flush and a chain-end record at an orderly stop. Readers look events up by
// request id, search them page by page, and list the registered chains.
//
// Contract every implementation keeps:
//   - items up to kMirrorItemLimit estimated bytes are accepted;
//   - a row for a (hub, epoch, seq) already stored is a duplicate and is
//     accepted without change (the registration's gap replay may offer an
//     event twice);
//   - one chain row per registered (hub id, epoch);
//   - write_batch answers how many items it could not store after its own
//     retries (0 when all were stored), or an error when nothing is known.
//
// Threads: every method is safe from any thread and may block (network
// I/O); async callers use the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "hub/audit/mirror.h"
#include "hub/audit/reads.h"

namespace zelm::audit {

// The largest item a store must accept, by mirror_item_size().
inline constexpr std::uint64_t kMirrorItemLimit = 389120;

// What the writer records after each flush.
struct MirrorProgress {
  std::optional<std::uint64_t> dropped_first_ms;
  std::optional<std::uint64_t> dropped_last_ms;
  std::uint64_t mirrored_last_seq = 0;
  std::uint64_t updated_ms = 0;
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
  friend bool operator==(const MirrorProgress&, const MirrorProgress&) = default;
};

// One registered chain as the store keeps it.
struct ChainRow {
  std::string hub_id;
  std::uint64_t epoch = 0;
  std::string build_sha;  // of the hub that registered the chain (last)
  std::uint64_t registered_ms = 0;
  MirrorProgress progress;  // zeros until the first progress record
  std::optional<std::uint64_t> ended_ms;
  friend bool operator==(const ChainRow&, const ChainRow&) = default;
};

// One page of a durable search, newest first.
struct TraceStorePage {
  std::vector<MirrorItem> rows;
  std::optional<TraceCursor> next;
  std::uint64_t scanned = 0;
  bool truncated = false;
};

class TraceStore {
 public:
  virtual ~TraceStore() = default;

  // For logs; never holds credentials.
  [[nodiscard]] virtual std::string describe() const = 0;
  // Short store name: the `store` field of logs and trace coverage.
  [[nodiscard]] virtual std::string name() const = 0;
  [[nodiscard]] virtual std::optional<std::uint32_t> retention_days() const = 0;

  // Registers the chain and answers its epoch. `handle` is the text the hub
  // passes unchanged with every registration of this chain.
  [[nodiscard]] virtual Result<std::uint64_t> register_chain(const std::string& hub_id, const std::string& handle,
                                                             std::uint64_t registered_ms) = 0;
  // Stores the items; answers how many were left unstored.
  [[nodiscard]] virtual Result<std::uint64_t> write_batch(std::span<const MirrorItem> items) = 0;
  [[nodiscard]] virtual Result<void> record_progress(const std::string& hub_id, std::uint64_t epoch,
                                                     const MirrorProgress& progress) = 0;
  [[nodiscard]] virtual Result<void> record_chain_end(const std::string& hub_id, std::uint64_t epoch,
                                                      std::uint64_t ended_ms) = 0;

  // Rows matching `query` below `cursor` (newest first), at most the
  // query's limit.
  [[nodiscard]] virtual Result<TraceStorePage> search(const TraceQuery& query, const std::optional<TraceCursor>& cursor,
                                                      std::uint64_t now_ms) = 0;
  // Every row of the request id, in no particular order.
  [[nodiscard]] virtual Result<std::vector<MirrorItem>> lookup_request(const std::string& request_id) = 0;
  // The registered chains, newest registration first, at most `limit`.
  [[nodiscard]] virtual Result<std::vector<ChainRow>> list_chains(std::uint64_t limit) = 0;
};

// The item's sort key: 13-digit timestamp "#" hub id "#" 10-digit seq
// (wider numbers keep all their digits).
[[nodiscard]] std::string mirror_sort_key(const MirrorItem& item);
// The UTC day (YYYY-MM-DD) of a timestamp in ms.
[[nodiscard]] std::string utc_day(std::uint64_t timestamp_ms);
// The estimate a store's item limit is checked against: the sort key, the
// texts and the stored JSON, plus a fixed allowance for the other columns.
[[nodiscard]] std::uint64_t mirror_item_size(const MirrorItem& item);

}  // namespace zelm::audit
