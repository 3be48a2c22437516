// hub/store/pg_kv.h: the PostgreSQL `KvStore` (`PgKv`) over the shared
// table `kv` (namespace, k, v, updated_at; primary key (namespace, k)).
//
// Every replica of a deployment uses the same rows. Each operation is one
// statement on a pooled connection under autocommit; put_batch is one
// transaction, visible to other hubs all at once at its commit. Between
// hubs the last committed write of a row wins. Parameters are always bound,
// never spliced into the statement text. Scan orders by k under the
// collation "C", so the order is byte order whatever the database's default.
//
// Threads: safe from any thread; every call blocks on the database. The
// pool (shared with the keystore and the import) bounds concurrency.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hub/store/kv_store.h"
#include "hub/store/pg_pool.h"

namespace zelm::store {

// The statement that creates the table, byte for byte.
inline constexpr std::string_view kKvSchema =
    "CREATE TABLE IF NOT EXISTS kv (namespace  text  NOT NULL, k          text  NOT NULL, v          "
    "bytea NOT NULL, updated_at timestamptz NOT NULL DEFAULT now(), PRIMARY KEY (namespace, k))";
// The statement that creates the usage roll-up table, byte for byte.
inline constexpr std::string_view kUsageRollupSchema =
    "CREATE TABLE IF NOT EXISTS usage_rollup (day        text  NOT NULL, principal  text  NOT NULL, "
    "model      text  NOT NULL, requests   bigint NOT NULL DEFAULT 0, errors     bigint NOT NULL "
    "DEFAULT 0, throttles  bigint NOT NULL DEFAULT 0, denials    bigint NOT NULL DEFAULT 0, "
    "latency_ms bigint NOT NULL DEFAULT 0, input_tokens  bigint NOT NULL DEFAULT 0, output_tokens "
    "bigint NOT NULL DEFAULT 0, bytes_in   bigint NOT NULL DEFAULT 0, bytes_out  bigint NOT NULL "
    "DEFAULT 0, PRIMARY KEY (day, principal, model))";
// Advisory lock serialising the creation of `kv` and `usage_rollup`
// across replicas: the ASCII bytes "zelmschm".
inline constexpr std::int64_t kSchemaLockKey = 0x7A656C6D7363686DLL;

// Creates `kv` when missing (under kSchemaLockKey) and answers the store.
// Errors: "apply kv schema" over the cause.
[[nodiscard]] StoreResult<std::shared_ptr<KvStore>> open_postgres_store(std::shared_ptr<PgPool> pool);

// Creates `usage_rollup` when missing (under kSchemaLockKey). Errors:
// "apply usage_rollup schema" over the cause.
[[nodiscard]] StoreResult<void> apply_usage_rollup_schema(PgPool& pool);

}  // namespace zelm::store
