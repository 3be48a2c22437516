// hub/audit/memory_trace_store.h: a trace store in memory, for tests.
//
// Keeps rows by (hub, epoch, seq) like a durable store (a duplicate is
// accepted and changes nothing), records every call, and lets a test make
// any operation fail, stall, hold one batch, or leave items unprocessed. Header-only.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <tuple>

#include "hub/audit/trace_store.h"

namespace zelm::audit::testing {

class MemoryTraceStore final : public TraceStore {
 public:
  std::string describe() const override { return "MemoryTraceStore"; }
  std::string name() const override { return "memory"; }
  std::optional<std::uint32_t> retention_days() const override { return 30; }

  Result<std::uint64_t> register_chain(const std::string& hub_id, const std::string& handle,
                                       std::uint64_t registered_ms) override {
    std::lock_guard lock(mutex_);
    ++register_calls;
    if (register_failures > 0) {
      --register_failures;
      return fail("store unreachable");
    }
    std::uint64_t epoch = std::stoull(handle);
    chains[{hub_id, epoch}].registered_ms = registered_ms;
    chains[{hub_id, epoch}].build_sha = build_sha;
    return epoch;
  }

  Result<std::uint64_t> write_batch(std::span<const MirrorItem> items) override {
    std::unique_lock lock(mutex_);
    batch_sizes.push_back(items.size());
    calls.push_back("write_batch");
    changed_.notify_all();
    gate_cv_.wait(lock, [&] { return !stalled; });
    bool held = hold_seq && std::ranges::any_of(items, [&](const MirrorItem& i) { return i.seq == *hold_seq; });
    if (held) {
      gate_cv_.wait(lock, [&] { return !hold_seq; });
      if (fail_held) return fail("statement timed out");
    }
    if (fail_writes) return fail("connection lost mid-batch");
    for (const MirrorItem& item : items) rows.try_emplace({item.hub_id, item.chain_epoch, item.seq}, item);
    return unprocessed;
  }

  Result<void> record_progress(const std::string& hub_id, std::uint64_t epoch,
                               const MirrorProgress& progress) override {
    std::lock_guard lock(mutex_);
    calls.push_back("progress");
    progress_history.push_back(progress);
    chains[{hub_id, epoch}].progress = progress;
    changed_.notify_all();
    return {};
  }

  Result<void> record_chain_end(const std::string& hub_id, std::uint64_t epoch, std::uint64_t ended_ms) override {
    std::lock_guard lock(mutex_);
    calls.push_back("chain_end");
    chains[{hub_id, epoch}].ended_ms = ended_ms;
    changed_.notify_all();
    return {};
  }

  // Answers `search_page` when a test set one, else fails; records the
  // query and cursor it was asked with.
  Result<TraceStorePage> search(const TraceQuery& query, const std::optional<TraceCursor>& cursor,
                                std::uint64_t) override {
    std::lock_guard lock(mutex_);
    searches.emplace_back(query, cursor);
    if (!search_page) return fail("search is not kept by the memory store");
    return *search_page;
  }

  Result<std::vector<MirrorItem>> lookup_request(const std::string& request_id) override {
    std::lock_guard lock(mutex_);
    if (fail_lookup) return fail("lookup is switched off");
    std::vector<MirrorItem> out;
    for (const auto& [key, item] : rows) {
      if (item.request_id == request_id) out.push_back(item);
    }
    return out;
  }

  Result<std::vector<ChainRow>> list_chains(std::uint64_t limit) override {
    std::lock_guard lock(mutex_);
    if (fail_list_chains) return std::unexpected(Error("chain registry unreachable").context("list chains"));
    std::vector<ChainRow> out;
    for (const auto& [key, chain] : chains) {
      if (out.size() >= limit) break;
      ChainRow row = chain;
      row.hub_id = key.first;
      row.epoch = key.second;
      out.push_back(row);
    }
    return out;
  }

  // Waits until `pred()` holds (checked under the store's lock).
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, pred);
  }
  void set_stalled(bool value) {
    std::lock_guard lock(mutex_);
    stalled = value;
    gate_cv_.notify_all();
  }
  // Lets the held batch go on (failing it when `fail`).
  void release_held(bool fail) {
    std::lock_guard lock(mutex_);
    hold_seq.reset();
    fail_held = fail;
    gate_cv_.notify_all();
  }
  std::size_t row_count() {
    std::lock_guard lock(mutex_);
    return rows.size();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable gate_cv_;
  // Everything below is guarded by mutex_.
  std::map<std::tuple<std::string, std::uint64_t, std::uint64_t>, MirrorItem> rows;
  std::map<std::pair<std::string, std::uint64_t>, ChainRow> chains;
  std::vector<std::string> calls;
  std::vector<std::size_t> batch_sizes;
  std::vector<std::pair<TraceQuery, std::optional<TraceCursor>>> searches;
  std::optional<TraceStorePage> search_page;
  bool fail_list_chains = false;
  bool fail_lookup = false;
  std::string build_sha = "0000000000000000000000000000000000000000";  // recorded by register_chain
  int register_calls = 0;
  int register_failures = 0;
  bool fail_writes = false;
  bool stalled = false;
  // A batch holding this seq waits in write_batch until release_held().
  std::optional<std::uint64_t> hold_seq;
  bool fail_held = false;
  std::vector<MirrorProgress> progress_history;
  std::uint64_t unprocessed = 0;
};

}  // namespace zelm::audit::testing
