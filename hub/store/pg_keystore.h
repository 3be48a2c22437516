// hub/store/pg_keystore.h: the PostgreSQL keystore (`PgKeystore`) over the
// shared table `keystore` (key_digest bytea primary key, principal text,
// created_at timestamptz). Every replica authenticates against the same
// rows: a key revoked on one is revoked everywhere at once.
//
// Each operation is one statement under autocommit on a pooled connection,
// with the digest bound as bytea ($1) and the principal as text ($2).
// Short-lived key files are never consulted, and register_secret is
// refused (kSecretStdinLocalOnly).
//
// Threads: safe from any thread; every call blocks on the database.
#pragma once

#include <cstdint>
#include <memory>

#include "hub/store/keystore.h"
#include "hub/store/pg_pool.h"

namespace zelm::store {

inline constexpr std::string_view kKeystoreSchema =
    "CREATE TABLE IF NOT EXISTS keystore (key_digest bytea PRIMARY KEY, principal  text NOT NULL, "
    "created_at timestamptz NOT NULL DEFAULT now())";
// The ASCII bytes "zelmkeys" as a big-endian signed 64-bit integer.
inline constexpr std::int64_t kKeystoreLockKey = 0x7A656C6D6B657973LL;

// Creates the table when missing, under the advisory lock kKeystoreLockKey
// taken and released on one connection. Errors: "acquire conn for
// schema", "acquire schema advisory lock", "apply keystore schema".
[[nodiscard]] StoreResult<void> init_pg_keystore(PgPool& pool);

// The keystore over the pool (shared with the key-value store). Cannot
// fail; REQUIRES: init_pg_keystore succeeded on this database.
[[nodiscard]] std::shared_ptr<KeystoreBackend> make_pg_keystore(std::shared_ptr<PgPool> pool);

}  // namespace zelm::store
