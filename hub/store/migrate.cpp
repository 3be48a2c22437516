/*
 * Brings a hub's embedded store files and legacy documents into PostgreSQL in two phases.
 * import_embedded_into_postgres takes a session advisory lock on a leased connection, runs Import,
 * and unlocks on that same connection. Keystore rows are inserted with SQL through the pool, while
 * the other stores' rows are read from their files and written through kv_. A phase that returns
 * an error does so before its marker is written, which is what makes the next start repeat it.
 */
#include "hub/store/migrate.h"

#include <filesystem>

#include <fmt/format.h>

#include <pqxx/binarystring>
#include <pqxx/nontransaction>

#include "base/log/log.h"
#include "hub/store/embedded_keystore.h"
#include "hub/store/embedded_kv.h"
#include "hub/store/internal/warn.h"
#include "hub/store/pg_keystore.h"

namespace zelm::store {
namespace {

using internal::kLogTarget;

// Only the presence of a marker is tested; its value is not read here.
inline constexpr std::string_view kMarkerValue = "1";
inline constexpr std::string_view kUnlockFailed =
    "advisory unlock failed; detaching lock connection so the lock can't leak into the pool";
inline constexpr std::string_view kKeystoreMigrated = "migrated auth keystore into Postgres";
inline constexpr std::string_view kStoreMigrated = "migrated redb store into Postgres";
inline constexpr std::string_view kMigrationComplete = "one-time redb->Postgres store migration complete";
// A digest already in the table keeps its principal and reports 0 affected rows, so summing
// affected rows counts just the new keys.
constexpr const char* kImportKeystoreRow =
    "INSERT INTO keystore (key_digest, principal) VALUES ($1, $2) ON CONFLICT (key_digest) DO NOTHING";

// The embedded stores imported, in this order.
constexpr std::string_view kImportedFiles[] = {"blocklist.redb", "directory.redb", "agents.redb", "kbs.redb"};

// A path whose status cannot be read counts as missing.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

// Fallible calls are wrapped in this before their result is tested, so an error leaves with the
// name of the step that failed.
template <class T>
StoreResult<T> step(StoreResult<T> result, std::string_view context) {
  return with_context(std::move(result), std::string(context));
}

// The legacy importers report zelm::Error, which is turned into a StoreError here; every such
// failure gets the code Backend.
StoreError from_owner(const zelm::Error& error, std::string_view context) {
  return StoreError(StoreErrorCode::Backend, error.context(std::string(context)));
}

// Holds references to the pool, the store and the importers, so it must not outlive the arguments
// it was built from. It is used as a temporary for a single run().
class Import {
 public:
  Import(const std::shared_ptr<PgPool>& pool, const std::shared_ptr<KvStore>& kv, std::string data_dir,
         std::string keystore_path, const LegacyImporters& legacy)
      : pool_(pool), kv_(kv), data_dir_(std::move(data_dir)), keystore_path_(std::move(keystore_path)),
        legacy_(legacy) {}

  // The phases are tracked separately. If the keystore marker exists but the store marker does
  // not, only the second phase runs again.
  StoreResult<void> run() {
    if (auto ok = step(kv_->ensure_namespace(kMigrationNamespace), "ensure migration namespace"); !ok) return ok;
    auto keystore_done = step(kv_->get(kMigrationNamespace, kKeystoreImportDone), "read keystore migration marker");
    if (!keystore_done) return std::unexpected(keystore_done.error());
    if (!*keystore_done) {
      // Must come before import_keystore, whose inserts need the keystore table.
      if (auto ok = step(init_pg_keystore(*pool_), "init Postgres keystore for migration"); !ok) return ok;
      auto imported = step(import_keystore(), "migrate auth keystore into Postgres");
      if (!imported) return std::unexpected(imported.error());
      if (*imported > 0) log::info(kLogTarget, kKeystoreMigrated, {{"keys", *imported}});
      // Written even when no keystore file was found and 0 rows were imported, so a file that
      // turns up later is not read.
      if (auto ok = step(kv_->put(kMigrationNamespace, kKeystoreImportDone, kMarkerValue),
                         "set keystore migration marker");
          !ok) {
        return ok;
      }
    }
    auto stores_done = step(kv_->get(kMigrationNamespace, kRedbImportDone), "read migration marker");
    if (!stores_done) return std::unexpected(stores_done.error());
    if (*stores_done) return {};
    // The order decides conflicts: import_store leaves existing rows alone, so if two files hold
    // the same namespace and key, the earlier file's value stays.
    for (auto file : kImportedFiles) {
      if (auto ok = import_store(data_dir_ + "/" + std::string(file)); !ok) return ok;
    }
    if (auto ok = legacy_.blocklist(kv_, data_dir_ + "/blocklist.json"); !ok) {
      return std::unexpected(from_owner(ok.error(), "import legacy blocklist.json"));
    }
    if (auto ok = legacy_.directory(kv_, data_dir_ + "/principals.json"); !ok) {
      return std::unexpected(from_owner(ok.error(), "import legacy principals.json"));
    }
    // Comes after all the files and both legacy documents, because any earlier return must leave
    // the marker absent.
    if (auto ok = step(kv_->put(kMigrationNamespace, kRedbImportDone, kMarkerValue), "set migration marker"); !ok) {
      return ok;
    }
    log::info(kLogTarget, kMigrationComplete);
    return {};
  }

 private:
  // Copies the embedded keystore's rows; answers how many were new.
  StoreResult<std::uint64_t> import_keystore() {
    if (!exists(keystore_path_)) return 0;
    auto keystore = step(open_embedded_keystore(keystore_path_), "open redb keystore " + keystore_path_);
    if (!keystore) return std::unexpected(keystore.error());
    auto rows = step((*keystore)->list_keys(), "read redb keystore rows");
    if (!rows) return std::unexpected(rows.error());
    std::uint64_t inserted = 0;
    for (const auto& row : *rows) {
      auto digest = parse_key_id(row.key_id);
      if (!digest) continue;  // not a 32-byte digest: never a usable key
      // Each row is inserted outside a transaction block and stays even if a later one fails. If
      // row 4 fails, the next run meets the first 3 as conflicts and counts only the rest as new.
      auto affected = pool_->run("import keystore row", [&](pqxx::connection& conn) {
        pqxx::nontransaction tx(conn);
        // binarystring binds the digest as raw bytes; as text, a zero byte inside it could not be
        // passed.
        return tx.exec_params(kImportKeystoreRow, pqxx::binarystring(digest->data(), digest->size()), row.principal)
            .affected_rows();
      });
      if (!affected) return std::unexpected(affected.error());
      inserted += *affected;
    }
    return inserted;
  }

  // Copies one embedded file row by row and logs only the rows it wrote. A missing file is a
  // success with nothing to do, while a file that fails to open is an error that stops the phase.
  StoreResult<void> import_store(const std::string& path) {
    if (!exists(path)) return {};
    auto db = step(open_embedded_db(path),
                   fmt::format("open redb store {} for migration (refusing to mark migration complete with an "
                               "unreadable store \u2014 a silent skip would drop its rows)",
                               path));
    if (!db) return std::unexpected(db.error());
    auto namespaces = step(list_namespaces(**db), "list namespaces in " + path);
    if (!namespaces) return std::unexpected(namespaces.error());
    auto embedded = make_embedded_kv(*db);
    std::uint64_t copied = 0;
    for (const auto& ns : *namespaces) {
      auto pairs = step(embedded->scan(ns), fmt::format("scan {} in {}", ns, path));
      if (!pairs) return std::unexpected(pairs.error());
      for (const auto& [key, value] : *pairs) {
        // The target store refuses malformed keys, so without this check a single bad row would
        // end the import on every start.
        if (auto valid = check_key(key); !valid) {
          internal::warn_skipped_row(ns, key, valid.error().message());
          continue;
        }
        // Looking first also lets a repeated run pass over what an earlier one copied: if the
        // fifth of eight rows failed, the next run finds four and copies the other four.
        auto existing = step(kv_->get(ns, key), "check existing Postgres row");
        if (!existing) return std::unexpected(existing.error());
        if (*existing) continue;  // a hub may have changed it since: keep the newer value
        if (auto ok = step(kv_->put(ns, key, value), "copy row to Postgres"); !ok) return ok;
        ++copied;
      }
    }
    if (copied > 0) log::info(kLogTarget, kStoreMigrated, {{"file", path}, {"rows", copied}});
    return {};
  }

  const std::shared_ptr<PgPool>& pool_;
  const std::shared_ptr<KvStore>& kv_;
  std::string data_dir_, keystore_path_;
  const LegacyImporters& legacy_;
};

}  // namespace

StoreResult<void> import_embedded_into_postgres(const std::shared_ptr<PgPool>& pool,
                                                const std::shared_ptr<KvStore>& pg_kv,
                                                const std::string& data_dir, const std::string& keystore_path,
                                                const LegacyImporters& legacy) {
  // An advisory lock taken this way belongs to the database session, so the same connection has to
  // take and release it. The lease keeps hold of it for the whole import.
  auto lease = pool->acquire("acquire migration lock connection");
  if (!lease) return std::unexpected(lease.error());
  try {
    pqxx::nontransaction tx(lease->get());
    // Blocks until any other holder has released the lock. A replica that waited here reads the
    // markers only afterwards and so sees the phases the other one finished.
    tx.exec_params("SELECT pg_advisory_lock($1)", kMigrationLockKey);
  } catch (...) {
    auto error = std::current_exception();
    // A broken connection is detached so that it does not go back to the pool for someone else to
    // use.
    if (is_broken_connection(error)) lease->detach();
    return std::unexpected(pg_error(error, "take migration advisory lock"));
  }
  // Kept in a variable so that the unlock below runs whether the import returned success or an
  // error.
  auto outcome = Import(pool, pg_kv, data_dir, keystore_path, legacy).run();
  try {
    pqxx::nontransaction tx(lease->get());
    tx.exec_params("SELECT pg_advisory_unlock($1)", kMigrationLockKey);
  } catch (const std::exception& e) {
    // A failed unlock is only logged: the import's own outcome is still what the caller gets.
    log::warn(kLogTarget, kUnlockFailed, {{"error", std::string_view(e.what())}});
    // Closing the session ends it and with it the lock.
    lease->detach();
  }
  return outcome;
}

}  // namespace zelm::store
