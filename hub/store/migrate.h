// hub/store/migrate.h: the one-time import of embedded state into
// PostgreSQL (`migrate::redb_to_postgres`).
//
// A hub that ran on embedded store files keeps its data when it moves to
// the shared PostgreSQL mode: on every start in that mode the start-up
// calls `import_embedded_into_postgres`, which copies, once per database,
//   1. the embedded keystore's rows into the table `keystore` (marker
//      `keystore_import_done`), then
//   2. the namespaces of blocklist.redb, directory.redb, agents.redb and
//      kbs.redb of the data directory into `kv`, and the legacy documents
//      blocklist.json and principals.json through their owners' importers
//      (marker `redb_import_done`).
// Markers live in the namespace `kv_migration` (value "1"); a phase's
// marker is written only after the whole phase succeeded, so a failed
// phase runs again from its start next time. Repeating is safe: rows
// already in PostgreSQL are never overwritten. Replicas starting together
// run the import one after another under a session advisory lock held on
// one dedicated connection. Once both markers exist a start costs the
// lock, two reads and the unlock.
//
// Missing files import nothing. An existing file that cannot be opened or
// read stops the import (its marker stays absent): a silent skip would
// drop its rows. A stored row whose key is not valid text is skipped with
// one warning and never deleted.
//
// Threads: blocks for the whole import; call from the start-up task
// through the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "hub/store/kv_store.h"
#include "hub/store/pg_pool.h"

namespace zelm::store {

inline constexpr std::string_view kMigrationNamespace = "kv_migration";
inline constexpr std::string_view kKeystoreImportDone = "keystore_import_done";
inline constexpr std::string_view kRedbImportDone = "redb_import_done";
// The advisory lock of the import, bound as a bigint.
inline constexpr std::int64_t kMigrationLockKey = 0x5A454C4D4701LL;

// An owner's import of its legacy document (the ban list's or the
// directory's `open`) into the shared store; the result is discarded.
using LegacyImport = std::function<zelm::Result<void>(const std::shared_ptr<KvStore>& store,
                                                      const std::string& legacy_path)>;

struct LegacyImporters {
  LegacyImport blocklist;  // given data_dir/blocklist.json
  LegacyImport directory;  // given data_dir/principals.json
};

// Runs the import. `pg_kv` must be the PostgreSQL store over `pool`.
// REQUIRES: both importers are set. Errors: the context of the failed
// step over its cause (see FORMAT.md, "Import markers"); the start-up adds
// "one-time redb->Postgres store migration".
[[nodiscard]] StoreResult<void> import_embedded_into_postgres(const std::shared_ptr<PgPool>& pool,
                                                              const std::shared_ptr<KvStore>& pg_kv,
                                                              const std::string& data_dir,
                                                              const std::string& keystore_path,
                                                              const LegacyImporters& legacy);

}  // namespace zelm::store
