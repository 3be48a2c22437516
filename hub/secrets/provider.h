// hub/secrets/provider.h: the interface every secret backend implements.
//
// One provider per scheme (env, akv, asm, db), built once at start-up and
// shared through reference-counted handles by the resolver's table and the
// secret admin routes. The operations below come in a fixed order; purge
// and recover have defaults that answer Unsupported with the provider's own
// kind.
//
// Contract every caller relies on:
//   get      the whole reference (vault and version included) -> the value
//            exactly as stored; a missing secret or version is NotFound,
//            never an empty value.
//   put      a bare name (already checked against the scheme's name rule)
//            and a non-empty value of at most 65536 bytes -> the reference
//            of what was written (kind, the provider's vault, the name, the
//            new version when the store reports one).
//   remove   the interface's `delete`: removes (or soft-deletes) the secret;
//            a missing one is NotFound.
//   list     every secret held, as SecretMeta entries in the provider's
//            order; never a value.
//   purge    removes a soft-deleted secret for good.
//   recover  restores a soft-deleted secret.
//
// Threads: providers are immutable after construction; every operation may
// run from any task on any thread, several at once. Operations are
// coroutines that never block their io thread (store calls run on the
// blocking pool, service calls through the shared HTTP client).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hub/secrets/secret_error.h"
#include "hub/secrets/secret_ref.h"

namespace zelm::secrets {

struct SecretMeta {
  std::optional<std::uint64_t> created_at = std::nullopt;  // ms since the Unix epoch
  std::string name;                         // hub-side name, without any provider prefix
  std::optional<std::string> version = std::nullopt;
  SecretBackendKind scheme = SecretBackendKind::Env;
  friend bool operator==(const SecretMeta&, const SecretMeta&) = default;
};

template <class T>
using SecretTask = boost::asio::awaitable<SecretResult<T>>;

class SecretProvider {
 public:
  virtual ~SecretProvider() = default;

  [[nodiscard]] virtual SecretBackendKind kind() const = 0;
  // The vault this provider serves (akv only).
  [[nodiscard]] virtual std::optional<std::string> vault() const { return std::nullopt; }

  [[nodiscard]] virtual SecretTask<std::string> get(SecretRef ref) = 0;
  [[nodiscard]] virtual SecretTask<SecretRef> put(std::string name, std::string value) = 0;
  [[nodiscard]] virtual SecretTask<void> remove(std::string name) = 0;
  [[nodiscard]] virtual SecretTask<std::vector<SecretMeta>> list() = 0;
  [[nodiscard]] virtual SecretTask<void> purge(std::string name);
  [[nodiscard]] virtual SecretTask<SecretRef> recover(std::string name);
};

}  // namespace zelm::secrets
