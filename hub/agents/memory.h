// hub/agents/memory.h: the two in-memory tables of agent runs, the session
// memory and the federation call budget.
//
// Both are maps in one process, empty at start-up, never persisted, each
// behind one mutex held only for a lookup or an update (never across a
// model call). Both keep an index ordered by last use, so purging the
// expired entries costs in proportion to what is purged, and both are
// bounded in entries and in bytes (keys included; each key is held once):
// at the bound the entry idle longest is evicted first, so a flood of
// fresh ids cannot grow them.
//
// AgentMemory: the transcript of a session between runs. The key is the
// caller's principal, the agent id and the session id together, so another
// caller or another agent sending the same session id starts afresh. An
// entry idle for 3600 s or more is never used: it is removed on the next
// access of the table. A transcript over the per-entry bound is not stored,
// and the entry it would replace is dropped. Each principal (the first
// part of the key) holds at most `max_sessions_per_principal` sessions: a
// store beyond that evicts the principal's own idlest session, so one
// caller's many runs never push out another caller's session.
//
// FederationBudget: how many runs one trace has had. The key is the
// caller's principal and the trace id; an entry idle 300 s (since its last
// accepted run) or more is dropped on the next access.
//
// The run routes refuse a session or trace id longer than kMaxTableIdBytes
// before either table sees it.
//
// Threads: every method is safe from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/time/clock.h"

namespace zelm::agents {

// The longest session or trace id a caller may send.
inline constexpr std::size_t kMaxTableIdBytes = 128;

struct MemoryLimits {
  std::chrono::seconds ttl{3600};
  std::size_t max_sessions = 10'000;
  std::size_t max_total_bytes = 64ULL << 20;  // transcripts and keys
  std::size_t max_entry_bytes = 256ULL << 10;
  std::size_t max_sessions_per_principal = 1'000;
};

// The key of one table entry made of several texts (length-prefixed, so
// no two different tuples give one key).
[[nodiscard]] std::string compound_key(std::string_view a, std::string_view b, std::string_view c = {});

class AgentMemory {
 public:
  explicit AgentMemory(MemoryLimits limits = {}, const time::Clock* clock = &time::system_clock());

  // The transcript of `key` when alive (its last use becomes now), else
  // none (an expired entry is removed).
  [[nodiscard]] std::optional<std::string> recall(const std::string& key);
  // Inserts or replaces the entry of `key` with (transcript, now).
  // `key` is compound_key(principal, ...), so the principal is its first part.
  void store(const std::string& key, std::string transcript);

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::size_t total_bytes() const;

 private:
  struct Entry {
    std::string key;
    std::string transcript;
    time::MonotonicTime last_used;
    std::string_view principal;  // the first part of `key`
  };
  using List = std::list<Entry>;

  void purge_locked(time::MonotonicTime now);
  void erase_locked(List::iterator it);

  const MemoryLimits limits_;
  const time::Clock* clock_;
  mutable std::mutex mutex_;
  List by_idle_;                                                 // GUARDED_BY(mutex_), oldest use first
  std::unordered_map<std::string_view, List::iterator> by_key_;  // GUARDED_BY(mutex_), views of Entry::key
  std::map<std::string, std::size_t, std::less<>> per_principal_;  // GUARDED_BY(mutex_)
  std::size_t bytes_ = 0;                                        // GUARDED_BY(mutex_)
};

struct BudgetLimits {
  std::uint32_t calls_per_trace = 16;
  std::chrono::seconds idle_expiry{300};
  std::size_t max_traces = 100'000;
  std::size_t max_total_bytes = 16ULL << 20;  // the keys
};

class FederationBudget {
 public:
  explicit FederationBudget(BudgetLimits limits = {}, const time::Clock* clock = &time::system_clock());

  // Purges the expired entries, then counts one run for `key` when it has
  // had fewer than the limit (its last use becomes now) and answers true;
  // answers false, changing nothing, when its budget is spent.
  [[nodiscard]] bool admit(const std::string& key);

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::size_t total_bytes() const;

 private:
  struct Entry {
    std::string key;
    std::uint32_t calls = 0;
    time::MonotonicTime last_used;
  };
  using List = std::list<Entry>;

  void drop_oldest_locked();

  const BudgetLimits limits_;
  const time::Clock* clock_;
  mutable std::mutex mutex_;
  List by_idle_;                                                 // GUARDED_BY(mutex_)
  std::unordered_map<std::string_view, List::iterator> by_key_;  // GUARDED_BY(mutex_), views of Entry::key
  std::size_t bytes_ = 0;                                        // GUARDED_BY(mutex_)
};

}  // namespace zelm::agents
