#include "hub/store/durable_state.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "hub/store/embedded_keystore.h"
#include "hub/store/embedded_kv.h"
#include "hub/store/internal/lmdb.h"
#include "hub/store/internal/warn.h"
#include "hub/store/pg_keystore.h"
#include "hub/store/pg_kv.h"

namespace zelm::store {
namespace {

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

StoreResult<std::shared_ptr<KvStore>> DurableMode::store_for(std::string_view file_name) const {
  if (shared_) return shared_;
  return open_embedded_store(join(data_dir_, file_name));
}

StoreResult<DurableMode> open_durable_mode(const std::optional<std::string>& database_url,
                                           const std::string& data_dir, const std::string& keystore_path,
                                           const LegacyImporters& legacy, PgPoolOptions pool_options) {
  if (!database_url) return DurableMode(data_dir);
  log::info(internal::kLogTarget, kSharedModeEvent);
  auto pool = with_context(PgPool::connect(*database_url, pool_options), "connect Postgres pool");
  if (!pool) return std::unexpected(pool.error());
  auto kv = with_context(open_postgres_store(*pool), "init PgKv");
  if (!kv) return std::unexpected(kv.error());
  auto imported = with_context(import_embedded_into_postgres(*pool, *kv, data_dir, keystore_path, legacy),
                               "one-time redb->Postgres store migration");
  if (!imported) return std::unexpected(imported.error());
  return DurableMode(data_dir, std::move(*pool), std::move(*kv));
}

StoreResult<std::shared_ptr<EmbeddedDb>> open_usage_rollup(const DurableMode& mode) {
  if (mode.is_shared()) {
    auto applied = with_context(apply_usage_rollup_schema(*mode.pool()), "init Postgres usage rollup");
    if (!applied) return std::unexpected(applied.error());
    return std::shared_ptr<EmbeddedDb>();
  }
  auto fail = [](StoreError error) { return std::unexpected(std::move(error).context("open redb usage rollup")); };
  std::string path = join(mode.data_dir(), kUsageFile);
  auto db = EmbeddedDb::open(path, "open usage rollup " + path);
  if (!db) return fail(db.error());
  auto txn = (*db)->begin_write("init usage tx");
  if (!txn) return fail(txn.error());
  if (auto table = txn->open_table(kUsageRollupTable, "open usage table"); !table) return fail(table.error());
  if (auto ok = txn->commit("commit usage init"); !ok) return fail(ok.error());
  return std::move(*db);
}

StoreResult<OpenedKeystore> open_keystore(const DurableMode& mode, const std::string& keystore_path) {
  OpenedKeystore opened;
  if (mode.is_shared()) {
    if (auto ok = with_context(init_pg_keystore(*mode.pool()), "init Postgres keystore"); !ok) {
      return std::unexpected(ok.error());
    }
    opened.keystore = make_pg_keystore(mode.pool());
  } else {
    auto keystore = with_context(open_embedded_keystore(keystore_path), "open auth keystore");
    if (!keystore) return std::unexpected(keystore.error());
    opened.keystore = std::move(*keystore);
  }
  auto count = with_context(opened.keystore->count(), "count keystore");
  if (!count) return std::unexpected(count.error());
  opened.key_count = *count;
  return opened;
}

}  // namespace zelm::store
