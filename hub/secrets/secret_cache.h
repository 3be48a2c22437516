// hub/secrets/secret_cache.h: the resolver's cache of resolved values.
//
// Keys are reference texts (SecretRef::text()); values are shared immutable
// texts, so a hit copies a handle and allocates nothing. Every entry lives a
// fixed time from its store (reads do not extend it); at most `capacity`
// entries are held, and a full shard gives up its entry closest to expiry.
//
// Invalidation and generations: invalidate(kind, name) drops every entry
// that names the secret (whatever its vault and version) and bumps that
// secret's generation. A resolver reads the generation before it asks its
// provider and hands it to store(), which stores nothing when the secret was
// invalidated meanwhile. So a value read before a rotation never outlives
// the rotation on this hub.
//
// Threads: every member is safe from any thread. Hits take one shard's
// shared lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/time/clock.h"
#include "hub/secrets/secret_error.h"

namespace zelm::secrets {

inline constexpr std::size_t kSecretCacheCapacity = 4096;

class SecretCache {
 public:
  // `clock` must outlive the cache. A zero `ttl` stores nothing.
  SecretCache(std::chrono::seconds ttl, const time::Clock& clock, std::size_t capacity = kSecretCacheCapacity);

  // The live value under `key`, or null.
  [[nodiscard]] std::shared_ptr<const std::string> lookup(std::string_view key) const;

  // The current generation of the secret (kind, name).
  [[nodiscard]] std::uint64_t generation(SecretBackendKind kind, std::string_view name) const;

  // Stores key -> value unless the secret (kind, name) was invalidated after
  // `generation` was read. Replaces an entry of the same key.
  void store(std::string key, std::string value, SecretBackendKind kind, std::string_view name,
             std::uint64_t generation);

  // Drops every entry naming the secret and bumps its generation.
  void invalidate(SecretBackendKind kind, std::string_view name);

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::chrono::seconds ttl() const { return ttl_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Entry {
    std::shared_ptr<const std::string> value;
    time::MonotonicTime expires;
  };
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries;  // GUARDED_BY(mutex)
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard_of(std::string_view key) const;
  static std::string generation_key(SecretBackendKind kind, std::string_view name);

  std::chrono::seconds ttl_;
  const time::Clock& clock_;
  std::size_t per_shard_;
  mutable std::array<Shard, kShards> shards_;
  mutable std::mutex generations_mutex_;
  std::unordered_map<std::string, std::uint64_t> generations_;  // GUARDED_BY(generations_mutex_)
};

}  // namespace zelm::secrets
