// hub/secrets/secrets.h: the hub's secret resolver.
//
// `Secrets` holds the provider table (at most one provider per scheme,
// fixed at construction) and the cache of resolved values. It is the one way
// secret values reach the rest of the hub:
//   resolve     reference -> value, through the cache;
//   put         checks the value and name, writes through the provider, then
//               drops the cached values of that name;
//   invalidate  drops the cached values of one name (after a delete or a
//               recover by the admin routes);
//   make_ref    the reference the admin routes use for {scheme}/{name}.
// The admin routes take providers from provider() for remove, list, purge
// and recover.
//
// Errors (texts fixed, see SecretError):
//   resolve     NoProvider, or the provider's error unchanged (never cached);
//   put         Invalid "value must not be empty", Invalid "value is <n>
//               bytes; the limit is 65536", the name rule's Invalid,
//               NoProvider, or the provider's error;
//   make_ref    the name rule's Invalid, NoProvider.
// Nothing here logs.
//
// Threads: shared by every task on every thread; the table is read-only,
// the cache is concurrent, and no lock is held across a provider call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/clock.h"
#include "hub/secrets/provider.h"
#include "hub/secrets/secret_cache.h"

namespace zelm::secrets {

inline constexpr std::size_t kMaxSecretValueBytes = 65536;
inline constexpr std::uint64_t kDefaultCacheTtlSeconds = 60;

class Secrets {
 public:
  // Files each provider under its kind (a later one of the same kind
  // replaces an earlier one). `clock` must outlive the resolver.
  Secrets(std::vector<std::shared_ptr<SecretProvider>> providers, std::uint64_t cache_ttl_s,
          const time::Clock& clock = time::system_clock());

  // The provider of `kind`, or null.
  [[nodiscard]] std::shared_ptr<SecretProvider> provider(SecretBackendKind kind) const;
  // The kinds that have a provider, in the order env, akv, asm, db.
  [[nodiscard]] std::vector<SecretBackendKind> kinds() const;

  [[nodiscard]] SecretTask<std::string> resolve(SecretRef ref) const;
  [[nodiscard]] SecretTask<SecretRef> put(SecretBackendKind kind, std::string name, std::string value) const;
  void invalidate(SecretBackendKind kind, std::string_view name) const;
  [[nodiscard]] SecretResult<SecretRef> make_ref(SecretBackendKind kind, std::string_view name) const;

  [[nodiscard]] SecretCache& cache() const { return *cache_; }

 private:
  std::array<std::shared_ptr<SecretProvider>, 4> table_;
  std::unique_ptr<SecretCache> cache_;
};

// The resolver the hub state starts with: the env provider alone and a
// cache lifetime of 60 s.
[[nodiscard]] std::shared_ptr<const Secrets> make_default_secrets();

}  // namespace zelm::secrets
