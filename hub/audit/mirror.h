// hub/audit/mirror.h: the hand-off of committed events to the durable
// mirror, and the mirror's counters.
//
// The append path offers every committed event (not the seal's boundary
// records) to a `MirrorChannel` without waiting. The channel and its writer
// belong to the durable mirror, which plugs in through this interface once
// its chain epoch is registered; until then events are local-only.
//
// Threads: `MirrorStats` counters are atomics, last_error has its own mutex;
// a `MirrorChannel` must accept try_send() from the append thread while its
// consumer runs elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/metrics/metrics.h"
#include "hub/audit/event.h"

namespace zelm::audit {

inline constexpr std::string_view kMirrorChannelFull = "mirror channel full";
inline constexpr std::string_view kMirrorWriterGone = "mirror writer gone";
inline constexpr std::string_view kMirrorDropSuffix =
    "; audit event not mirrored to the durable trace store (the local chain and stdout mirror still hold it)";
inline constexpr std::string_view kLocalHubId = "local";

struct MirrorItem {
  std::string hub_id;  // "local" when the event has none
  std::uint64_t chain_epoch = 0;
  std::uint64_t seq = 0;
  std::uint64_t timestamp_ms = 0;
  std::string request_id;
  std::string principal;
  std::string kind;
  std::optional<std::string> connector_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> vault_verdict;
  std::optional<std::string> source_ip;
  std::optional<std::uint16_t> http_status;
  bool has_latency = false;
  std::string stored_json;  // exactly the bytes of the events table
};

// Copies the mirrored fields of `event`; `stored` is its stored bytes.
[[nodiscard]] MirrorItem mirror_item(const StoredEvent& event, std::string stored);

enum class OfferResult : std::uint8_t { Placed, Full, Gone };

class MirrorChannel {
 public:
  virtual ~MirrorChannel() = default;
  // Places the item without waiting, or says why not.
  [[nodiscard]] virtual OfferResult try_send(MirrorItem&& item) = 0;
};

struct MirrorStats {
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> batches_failed{0};
  std::atomic<std::uint64_t> oversize{0};
  std::atomic<std::uint64_t> max_seq_sent{0};
  std::atomic<std::uint64_t> dropped_first_ms{0};  // 0 = never
  std::atomic<std::uint64_t> dropped_last_ms{0};   // 0 = never
  mutable std::mutex last_error_mutex;
  std::optional<std::string> last_error;  // GUARDED_BY(last_error_mutex)

  void set_last_error(std::string text);
  // Records drops of events stamped `first_ms` to `last_ms`: the first drop
  // time is set once, the last only grows. Not the dropped count.
  void note_dropped(std::uint64_t first_ms, std::uint64_t last_ms);
};

struct MirrorStatsSnapshot {
  std::optional<std::string> last_error;
  std::uint64_t queued = 0;
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
  std::uint64_t batches_failed = 0;
  std::uint64_t oversize = 0;
  std::uint64_t max_seq_sent = 0;
  std::optional<std::uint64_t> dropped_first_ms;
  std::optional<std::uint64_t> dropped_last_ms;
  friend bool operator==(const MirrorStatsSnapshot&, const MirrorStatsSnapshot&) = default;
};

[[nodiscard]] MirrorStatsSnapshot stats_snapshot(const MirrorStats& stats);

// What the epoch registration attaches to the AuditLog, all three at once.
struct MirrorHandoff {
  std::shared_ptr<MirrorChannel> channel;
  std::shared_ptr<MirrorStats> stats;
  // Wall-clock second of the last drop warning (claimed by compare-and-swap).
  std::shared_ptr<std::atomic<std::int64_t>> last_warning_sec;
  // The `audit_mirror_dropped` metric; drops at the hand-off count there
  // too, so a full queue never loses events without the metric moving.
  metrics::Counter* dropped_counter = nullptr;
};

// Records one drop of an event stamped `timestamp_ms` for `reason`, and
// logs the WARN line when no warning was written in the last 10 seconds of
// `now_sec`.
void record_mirror_drop(const MirrorHandoff& handoff, OfferResult reason, std::uint64_t timestamp_ms,
                        std::int64_t now_sec);

}  // namespace zelm::audit
