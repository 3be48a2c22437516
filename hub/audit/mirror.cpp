/*
 * Copies committed events into self-contained mirror items and keeps the tally of what the mirror
 * sent and lost. A refused offer goes through record_mirror_drop, which updates the shared stats
 * first and only then decides whether to log, so silenced warnings still count.
 */
#include "hub/audit/mirror.h"

#include "base/log/log.h"

namespace zelm::audit {
namespace {
constexpr std::string_view kTarget = "zelm_hub::audit";
constexpr std::int64_t kWarnEverySeconds = 10;
}  // namespace

MirrorItem mirror_item(const StoredEvent& event, std::string stored) {
  MirrorItem item;
  // An event without a hub or epoch becomes "local" with epoch 0.
  item.hub_id = event.hub_id.value_or(std::string(kLocalHubId));
  item.chain_epoch = event.chain_epoch.value_or(0);
  item.seq = event.seq;
  item.timestamp_ms = event.timestamp_ms;
  item.request_id = event.request_id;
  item.principal = event.fields.principal;
  item.kind = event.kind;
  item.connector_id = event.fields.connector_id;
  item.agent_id = event.fields.agent_id;
  item.vault_verdict = event.fields.vault_verdict;
  item.source_ip = event.fields.source_ip;
  item.http_status = event.fields.http_status;
  item.has_latency = event.fields.latency_ms.has_value();
  item.stored_json = std::move(stored);
  return item;
}

void MirrorStats::note_dropped(std::uint64_t first_ms, std::uint64_t last_ms) {
  // The exchange succeeds only while the field is still 0, so the first caller wins and later ones
  // change nothing.
  std::uint64_t zero = 0;
  dropped_first_ms.compare_exchange_strong(zero, first_ms);
  std::uint64_t seen = dropped_last_ms.load();
  // A failed exchange reloads seen. With 50 seen and 70 offered, another thread storing 90 ends
  // the loop and 90 stays.
  while (last_ms > seen && !dropped_last_ms.compare_exchange_weak(seen, last_ms)) {
  }
}

void MirrorStats::set_last_error(std::string text) {
  std::lock_guard lock(last_error_mutex);
  last_error = std::move(text);
}

MirrorStatsSnapshot stats_snapshot(const MirrorStats& stats) {
  MirrorStatsSnapshot s;
  {
    std::lock_guard lock(stats.last_error_mutex);
    s.last_error = stats.last_error;
  }
  // Counters are loaded one by one, so a snapshot taken during updates may mix moments.
  s.queued = stats.queued.load();
  s.sent = stats.sent.load();
  s.dropped = stats.dropped.load();
  s.batches_failed = stats.batches_failed.load();
  s.oversize = stats.oversize.load();
  s.max_seq_sent = stats.max_seq_sent.load();
  if (auto v = stats.dropped_first_ms.load(); v != 0) s.dropped_first_ms = v;
  if (auto v = stats.dropped_last_ms.load(); v != 0) s.dropped_last_ms = v;
  return s;
}

void record_mirror_drop(const MirrorHandoff& handoff, OfferResult reason, std::uint64_t timestamp_ms,
                        std::int64_t now_sec) {
  // stats and last_warning_sec must be set; only dropped_counter may be null.
  MirrorStats& stats = *handoff.stats;
  std::uint64_t dropped = stats.dropped.fetch_add(1) + 1;
  if (handoff.dropped_counter != nullptr) handoff.dropped_counter->inc();
  stats.note_dropped(timestamp_ms, timestamp_ms);
  std::string_view text = reason == OfferResult::Gone ? kMirrorWriterGone : kMirrorChannelFull;
  stats.set_last_error(std::string(text));

  std::int64_t previous = handoff.last_warning_sec->load();
  // After a warning at second 100, second 109 returns here and 110 goes on.
  if (now_sec - previous < kWarnEverySeconds) return;
  // Of threads that read the same previous second, one claims it and logs.
  if (!handoff.last_warning_sec->compare_exchange_strong(previous, now_sec)) return;
  std::string message = std::string(text) + std::string(kMirrorDropSuffix);
  log::warn(kTarget, message, {{"dropped", dropped}});
}

}  // namespace zelm::audit
