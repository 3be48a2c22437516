/*
 * Serves the key-value calls from nested maps in memory. The store operations share one order:
 * names are checked, next_operation counts the call and may inject a failure, and only then is the
 * mutex taken and inner_ touched. A malformed name therefore uses up no operation number, and an
 * injected failure changes nothing. put, put_batch and put_batch_if all end in write_entries and
 * differ in their expectations and step text. The counter and the failure knobs are atomics
 * outside the mutex.
 */
#include "hub/store/mem_kv.h"

#include <fmt/format.h>

namespace zelm::store {

std::shared_ptr<MemKv> make_memory_store() { return std::make_shared<MemKv>(); }

// Takes the lock but does not count as an operation, so calling it does not shift which call
// fail_nth hits.
std::string MemKv::debug_string() const {
  std::lock_guard lock(mutex_);
  return fmt::format("MemKv {{ inner: Mutex {{ namespaces: {} }} }}", inner_.size());
}

// Turns the relative n into an absolute number: after 5 operations, fail_nth(2) stores 7.
// Numbering starts at 1, so a stored 0 matches no operation.
void MemKv::fail_nth(std::uint64_t n) { fail_at_ = n == 0 ? 0 : operations_.load() + n; }

void MemKv::fail_all(bool on) { fail_all_ = on; }

StoreResult<void> MemKv::next_operation(std::string_view step) {
  // The atomic increment gives each call its own number even across threads, so an armed fail_at_
  // hits a single call.
  std::uint64_t number = ++operations_;
  if (fail_all_.load() || number == fail_at_.load()) {
    return std::unexpected(store_error(StoreErrorCode::Unavailable, std::string(step),
                                       std::string(kInjectedFailure)));
  }
  return {};
}

StoreResult<void> MemKv::ensure_namespace(std::string_view ns) {
  if (auto ok = check_namespace(ns); !ok) return ok;
  if (auto ok = next_operation("open/create table"); !ok) return ok;
  std::lock_guard lock(mutex_);
  if (inner_.find(ns) == inner_.end()) inner_.emplace(std::string(ns), Namespace{});
  return {};
}

StoreResult<std::optional<Bytes>> MemKv::get(std::string_view ns, std::string_view key) {
  if (auto ok = check_namespace(ns); !ok) return std::unexpected(ok.error());
  if (auto ok = check_key(key); !ok) return std::unexpected(ok.error());
  if (auto ok = next_operation("read row"); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(mutex_);
  auto table = inner_.find(ns);
  if (table == inner_.end()) return std::nullopt;
  auto row = table->second.find(key);
  if (row == table->second.end()) return std::nullopt;
  // The row is copied into the result before the lock is released, so later writes cannot change
  // what the caller holds.
  return row->second;
}

StoreResult<void> MemKv::put(std::string_view ns, std::string_view key, std::string_view value) {
  KvEntry entry{ns, key, value};
  // With no expectations write_entries cannot answer false, so only its error matters here.
  auto done = write_entries({}, std::span<const KvEntry>(&entry, 1), "insert row");
  if (!done) return std::unexpected(done.error());
  return {};
}

StoreResult<bool> MemKv::remove(std::string_view ns, std::string_view key) {
  if (auto ok = check_namespace(ns); !ok) return std::unexpected(ok.error());
  if (auto ok = check_key(key); !ok) return std::unexpected(ok.error());
  if (auto ok = next_operation("remove row"); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(mutex_);
  auto table = inner_.find(ns);
  if (table == inner_.end()) return false;
  auto row = table->second.find(key);
  if (row == table->second.end()) return false;
  // Only the row goes. The namespace keeps its empty map and debug_string still counts it.
  table->second.erase(row);
  return true;
}

StoreResult<std::vector<KvPair>> MemKv::scan(std::string_view ns) {
  if (auto ok = check_namespace(ns); !ok) return std::unexpected(ok.error());
  if (auto ok = next_operation("iter"); !ok) return std::unexpected(ok.error());
  std::vector<KvPair> pairs;
  std::lock_guard lock(mutex_);
  auto table = inner_.find(ns);
  if (table == inner_.end()) return pairs;
  pairs.reserve(table->second.size());
  // The map iterates in key order, which gives the sorted scan without a separate sort.
  for (const auto& [key, value] : table->second) pairs.push_back(KvPair{key, value});
  return pairs;
}

StoreResult<void> MemKv::put_batch(std::span<const KvEntry> entries) {
  auto done = write_entries({}, entries, "commit put_batch");
  if (!done) return std::unexpected(done.error());
  return {};
}

StoreResult<bool> MemKv::put_batch_if(std::span<const KvExpect> expect, std::span<const KvEntry> entries) {
  return write_entries(expect, entries, "commit put_batch");
}

StoreResult<bool> MemKv::write_entries(std::span<const KvExpect> expect, std::span<const KvEntry> entries,
                                       std::string_view step) {
  // Every name is checked before anything is counted or written, so a bad key in the last entry
  // refuses the whole batch.
  for (const auto& e : expect) {
    if (auto ok = check_namespace(e.ns); !ok) return std::unexpected(ok.error());
    if (auto ok = check_key(e.key); !ok) return std::unexpected(ok.error());
  }
  for (const auto& entry : entries) {
    if (auto ok = check_namespace(entry.ns); !ok) return std::unexpected(ok.error());
    if (auto ok = check_key(entry.key); !ok) return std::unexpected(ok.error());
  }
  // Owned copies first, so the lock covers only the map updates.
  struct Owned {
    std::string ns, key;
    Bytes value;
    bool erase;
  };
  std::vector<Owned> owned;
  owned.reserve(entries.size());
  for (const auto& entry : entries) {
    owned.push_back(Owned{std::string(entry.ns), std::string(entry.key), std::string(entry.value), entry.erase});
  }
  if (auto ok = next_operation(step); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(mutex_);
  // All expectations are compared before the first write, under the same lock as the writes, so no
  // other operation can slip in between. A missing namespace leaves held at nullopt, just like a
  // missing key. A stored empty value is not equal to nullopt.
  for (const auto& e : expect) {
    std::optional<std::string_view> held;
    if (auto table = inner_.find(e.ns); table != inner_.end()) {
      if (auto row = table->second.find(e.key); row != table->second.end()) held = row->second;
    }
    if (held != e.value) return false;
  }
  // Entries apply in order, so the last one for a key wins. try_emplace also creates the namespace
  // for an erase entry, which can leave a new, empty one.
  for (auto& entry : owned) {
    auto table = inner_.try_emplace(std::move(entry.ns)).first;
    if (entry.erase) {
      table->second.erase(entry.key);
      continue;
    }
    table->second.insert_or_assign(std::move(entry.key), std::move(entry.value));
  }
  return true;
}

}  // namespace zelm::store
