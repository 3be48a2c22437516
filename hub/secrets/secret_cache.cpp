/*
 * Keeps resolved values in sharded maps with a fixed expiry, and uses per-secret counters to
 * reject values read before an invalidation. The caller takes generation() before reading the
 * secret and passes it to store(), which compares it again under the shard lock. Shards have their
 * own locks, while one mutex covers all counters.
 */
#include "hub/secrets/secret_cache.h"

#include <algorithm>

#include "hub/secrets/secret_ref.h"

namespace zelm::secrets {

// The default 4096 gives 256 entries per shard. A capacity below 16 is raised to one per shard, so
// up to 16 entries may then be held.
SecretCache::SecretCache(std::chrono::seconds ttl, const time::Clock& clock, std::size_t capacity)
    : ttl_(ttl), clock_(clock), per_shard_(std::max<std::size_t>(1, capacity / kShards)) {}

SecretCache::Shard& SecretCache::shard_of(std::string_view key) const {
  return shards_[Hash{}(key) % kShards];
}

std::string SecretCache::generation_key(SecretBackendKind kind, std::string_view name) {
  std::string key(kind_text(kind));
  key += ':';
  key += name;
  return key;
}

std::shared_ptr<const std::string> SecretCache::lookup(std::string_view key) const {
  Shard& shard = shard_of(key);
  auto now = clock_.monotonic_now();
  std::shared_lock lock(shard.mutex);
  auto it = shard.entries.find(key);
  // An entry is dead at the exact instant it expires. It stays in the map, since the shared lock
  // does not permit erasing.
  if (it == shard.entries.end() || it->second.expires <= now) return nullptr;
  return it->second.value;
}

std::uint64_t SecretCache::generation(SecretBackendKind kind, std::string_view name) const {
  std::lock_guard lock(generations_mutex_);
  auto it = generations_.find(generation_key(kind, name));
  // A secret never invalidated reads as 0 without gaining a map entry; its first invalidation
  // makes it 1.
  return it == generations_.end() ? 0 : it->second;
}

void SecretCache::store(std::string key, std::string value, SecretBackendKind kind, std::string_view name,
                        std::uint64_t generation) {
  if (ttl_.count() <= 0) return;
  auto now = clock_.monotonic_now();
  auto entry = Entry{std::make_shared<const std::string>(std::move(value)), now + ttl_};
  // The shard is picked while key is still intact; it is moved into the map at the end.
  Shard& shard = shard_of(key);
  std::unique_lock lock(shard.mutex);
  // Checked under the shard lock: an invalidation bumps the generation
  // before it takes the shard locks, so it either sees this entry and drops
  // it or this check sees its bump.
  if (this->generation(kind, name) != generation) return;
  auto it = shard.entries.find(key);
  if (it != shard.entries.end()) {
    it->second = std::move(entry);
    return;
  }
  if (shard.entries.size() >= per_shard_) {
    // Expired entries go first; otherwise the one closest to expiry.
    std::erase_if(shard.entries, [now](const auto& kv) { return kv.second.expires <= now; });
    if (shard.entries.size() >= per_shard_) {
      auto victim = std::min_element(shard.entries.begin(), shard.entries.end(),
                                     [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
      shard.entries.erase(victim);
    }
  }
  shard.entries.emplace(std::move(key), std::move(entry));
}

// The counter lock is released before any shard lock is taken. store() takes them in the order
// shard, then counters, so holding both here the other way round could deadlock.
void SecretCache::invalidate(SecretBackendKind kind, std::string_view name) {
  {
    std::lock_guard lock(generations_mutex_);
    ++generations_[generation_key(kind, name)];
  }
  std::string prefix(kind_text(kind));
  prefix += "://";
  // Vault and version are part of the hashed key, so one secret's entries may sit in any shard.
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mutex);
    std::erase_if(shard.entries, [&](const auto& kv) { return reference_names_secret(prefix, name, kv.first); });
  }
}

// Counts expired entries not yet erased, and locks one shard at a time, so the sum is no snapshot
// under concurrent stores.
std::size_t SecretCache::size() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    n += shard.entries.size();
  }
  return n;
}

}  // namespace zelm::secrets
