#include "hub/agents/memory.h"

namespace zelm::agents {
namespace {

// Whole seconds from `then` to `now`; 0 when the clock reads earlier.
std::chrono::seconds idle_for(time::MonotonicTime then, time::MonotonicTime now) {
  if (now <= then) return std::chrono::seconds{0};
  return std::chrono::duration_cast<std::chrono::seconds>(now - then);
}

void append_part(std::string& out, std::string_view part) {
  out += std::to_string(part.size());
  out += ':';
  out += part;
}

}  // namespace

std::string compound_key(std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size() + 24);
  append_part(out, a);
  append_part(out, b);
  append_part(out, c);
  return out;
}

AgentMemory::AgentMemory(MemoryLimits limits, const time::Clock* clock) : limits_(limits), clock_(clock) {}

void AgentMemory::erase_locked(List::iterator it) {
  bytes_ -= it->transcript.size();
  by_key_.erase(it->key);
  by_idle_.erase(it);
}

void AgentMemory::purge_locked(time::MonotonicTime now) {
  while (!by_idle_.empty() && idle_for(by_idle_.front().last_used, now) >= limits_.ttl) {
    erase_locked(by_idle_.begin());
  }
}

std::optional<std::string> AgentMemory::recall(const std::string& key) {
  const time::MonotonicTime now = clock_->monotonic_now();
  std::lock_guard lock(mutex_);
  purge_locked(now);
  auto found = by_key_.find(key);
  if (found == by_key_.end()) return std::nullopt;
  List::iterator it = found->second;
  it->last_used = now;
  by_idle_.splice(by_idle_.end(), by_idle_, it);
  return it->transcript;
}

void AgentMemory::store(const std::string& key, std::string transcript) {
  const time::MonotonicTime now = clock_->monotonic_now();
  std::lock_guard lock(mutex_);
  purge_locked(now);
  if (auto found = by_key_.find(key); found != by_key_.end()) erase_locked(found->second);
  if (transcript.size() > limits_.max_entry_bytes) return;
  bytes_ += transcript.size();
  by_idle_.push_back(Entry{key, std::move(transcript), now});
  by_key_.emplace(key, std::prev(by_idle_.end()));
  while (by_idle_.size() > limits_.max_sessions || bytes_ > limits_.max_total_bytes) erase_locked(by_idle_.begin());
}

std::size_t AgentMemory::size() const {
  std::lock_guard lock(mutex_);
  return by_idle_.size();
}

std::size_t AgentMemory::total_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

FederationBudget::FederationBudget(BudgetLimits limits, const time::Clock* clock) : limits_(limits), clock_(clock) {}

bool FederationBudget::admit(const std::string& key) {
  const time::MonotonicTime now = clock_->monotonic_now();
  std::lock_guard lock(mutex_);
  while (!by_idle_.empty() && idle_for(by_idle_.front().last_used, now) >= limits_.idle_expiry) {
    by_key_.erase(by_idle_.front().key);
    by_idle_.pop_front();
  }
  auto found = by_key_.find(key);
  if (found == by_key_.end()) {
    if (limits_.calls_per_trace == 0) return false;
    while (!by_idle_.empty() && by_idle_.size() >= limits_.max_traces) {
      by_key_.erase(by_idle_.front().key);
      by_idle_.pop_front();
    }
    by_idle_.push_back(Entry{key, 1, now});
    by_key_.emplace(key, std::prev(by_idle_.end()));
    return true;
  }
  List::iterator it = found->second;
  if (it->calls >= limits_.calls_per_trace) return false;
  ++it->calls;
  it->last_used = now;
  by_idle_.splice(by_idle_.end(), by_idle_, it);
  return true;
}

std::size_t FederationBudget::size() const {
  std::lock_guard lock(mutex_);
  return by_idle_.size();
}

}  // namespace zelm::agents
