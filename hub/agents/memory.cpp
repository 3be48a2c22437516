/*
 * Implements two bounded tables on one design: a list ordered by last use, oldest in front, and a
 * hash index whose keys are views into the list's own entries. A recall, store or admit reads the
 * clock, takes the mutex, drops expired entries from the front and then works on its key; an entry
 * it uses moves to the back. The session table also counts sessions per principal, taken from the
 * key. An entry must leave the index before its list node is destroyed, or the index would hold a
 * dangling view.
 */
#include "hub/agents/memory.h"

#include <algorithm>

namespace zelm::agents {
namespace {

// Whole seconds from `then` to `now`; 0 when the clock reads earlier.
std::chrono::seconds idle_for(time::MonotonicTime then, time::MonotonicTime now) {
  // Callers read the clock before taking the mutex, so another thread may already have stamped an
  // entry later than this `now`.
  if (now <= then) return std::chrono::seconds{0};
  return std::chrono::duration_cast<std::chrono::seconds>(now - then);
}

// The first part of a compound key (the whole key when it is not one).
std::string_view first_part(std::string_view key) {
  // Undoes append_part for the first text: "2:ab1:c0:" has its colon at 1 and length 2, which
  // gives "ab". A key without a well-formed prefix counts as its own principal.
  std::size_t colon = key.find(':');
  if (colon == std::string_view::npos) return key;
  std::size_t length = 0;
  for (char c : key.substr(0, colon)) {
    if (c < '0' || c > '9') return key;
    length = length * 10 + static_cast<std::size_t>(c - '0');
    // Stopping once the length passes the key's size keeps a long run of digits from overflowing.
    if (length > key.size()) return key;
  }
  if (length > key.size() - colon - 1) return key;
  return key.substr(colon + 1, length);
}

void append_part(std::string& out, std::string_view part) {
  out += std::to_string(part.size());
  out += ':';
  out += part;
}

}  // namespace

std::string compound_key(std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  // The extra 24 bytes hold three prefixes of up to seven digits and a colon; longer ones just
  // make the string grow.
  out.reserve(a.size() + b.size() + c.size() + 24);
  append_part(out, a);
  append_part(out, b);
  append_part(out, c);
  return out;
}

AgentMemory::AgentMemory(MemoryLimits limits, const time::Clock* clock) : limits_(limits), clock_(clock) {}

// The caller holds the mutex. The node goes last because `it->key` and `it->principal`, a view
// into it, are still needed for the lookups before.
void AgentMemory::erase_locked(List::iterator it) {
  bytes_ -= it->transcript.size() + it->key.size();
  by_key_.erase(it->key);
  if (auto count = per_principal_.find(it->principal); count != per_principal_.end() && --count->second == 0) {
    per_principal_.erase(count);
  }
  by_idle_.erase(it);
}

void AgentMemory::purge_locked(time::MonotonicTime now) {
  // The front is the idlest entry, so the first live one ends the loop.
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
  // Splicing relinks the node without moving it, so the iterators and views in the index stay
  // valid.
  by_idle_.splice(by_idle_.end(), by_idle_, it);
  return it->transcript;
}

void AgentMemory::store(const std::string& key, std::string transcript) {
  const time::MonotonicTime now = clock_->monotonic_now();
  std::lock_guard lock(mutex_);
  purge_locked(now);
  // Removing the old entry before the size check is what drops it when its replacement is too
  // large. It also frees the principal's slot, so a replacement evicts no other session.
  if (auto found = by_key_.find(key); found != by_key_.end()) erase_locked(found->second);
  if (transcript.size() > limits_.max_entry_bytes) return;
  const std::string_view principal = first_part(key);
  // A limit of 0 acts as 1. One eviction is enough, since a store adds one session at most.
  if (auto count = per_principal_.find(principal);
      count != per_principal_.end() && count->second >= std::max<std::size_t>(limits_.max_sessions_per_principal, 1)) {
    // The principal's own idlest session makes room.
    for (auto it = by_idle_.begin(); it != by_idle_.end(); ++it) {
      if (it->principal == principal) {
        erase_locked(it);
        break;
      }
    }
  }
  bytes_ += transcript.size() + key.size();
  by_idle_.push_back(Entry{key, std::move(transcript), now, {}});
  Entry& entry = by_idle_.back();
  // Set only once the entry is in the list: a view taken from a string that is then moved could
  // dangle.
  entry.principal = first_part(entry.key);
  by_key_.emplace(entry.key, std::prev(by_idle_.end()));
  ++per_principal_[std::string(entry.principal)];
  // The new entry is at the back, so it goes only if the table is still over a bound without the
  // others.
  while (!by_idle_.empty() && (by_idle_.size() > limits_.max_sessions || bytes_ > limits_.max_total_bytes)) {
    erase_locked(by_idle_.begin());
  }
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
  while (!by_idle_.empty() && idle_for(by_idle_.front().last_used, now) >= limits_.idle_expiry) drop_oldest_locked();
  auto found = by_key_.find(key);
  if (found == by_key_.end()) {
    // A new entry starts at one call, so a limit of 0 has to be refused before one is made.
    if (limits_.calls_per_trace == 0) return false;
    // Room is made before the insert, hence `>=` on the count and the new key added to the bytes.
    while (!by_idle_.empty() &&
           (by_idle_.size() >= limits_.max_traces || bytes_ + key.size() > limits_.max_total_bytes)) {
      drop_oldest_locked();
    }
    by_idle_.push_back(Entry{key, 1, now});
    by_key_.emplace(by_idle_.back().key, std::prev(by_idle_.end()));
    bytes_ += key.size();
    return true;
  }
  List::iterator it = found->second;
  // Leaving `last_used` alone lets a spent budget expire even while refused calls keep coming.
  if (it->calls >= limits_.calls_per_trace) return false;
  ++it->calls;
  it->last_used = now;
  by_idle_.splice(by_idle_.end(), by_idle_, it);
  return true;
}

// Needs the mutex and a non-empty list; the index entry goes first because its key views the front
// node.
void FederationBudget::drop_oldest_locked() {
  bytes_ -= by_idle_.front().key.size();
  by_key_.erase(by_idle_.front().key);
  by_idle_.pop_front();
}

std::size_t FederationBudget::size() const {
  std::lock_guard lock(mutex_);
  return by_idle_.size();
}

std::size_t FederationBudget::total_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace zelm::agents
