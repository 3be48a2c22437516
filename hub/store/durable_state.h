// hub/store/durable_state.h: opening the durable state at start-up.
//
// The durable mode is decided once per run from the resolved
// `[auth] database_url` (see env_value.h):
//   - shared PostgreSQL: one pool, one `PgKv` over the table `kv` that
//     every feature uses, the one-time import of embedded state run on
//     every start (it does its work once per database);
//   - embedded: no shared store; each feature opens its own store file in
//     the data directory when its stage runs (`store_for`).
// The functions below are the start-up's durable stages, in their order;
// each answers the handles the stage leaves behind or the first error with
// the stage's context (the process layer prints it and exits 1).
//
// Threads: every function blocks (files, database); call from the start-up
// task through the blocking pool. The handles returned are safe to share
// across threads and live until the process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hub/store/keystore.h"
#include "hub/store/kv_store.h"
#include "hub/store/migrate.h"
#include "hub/store/pg_pool.h"

namespace zelm::store {

class EmbeddedDb;  // one open store file (embedded_kv.h)

// Store files of the embedded mode, in the data directory.
inline constexpr std::string_view kUsageFile = "usage.redb";
inline constexpr std::string_view kHostsFile = "hosts.redb";
inline constexpr std::string_view kInstallsFile = "installs.redb";
inline constexpr std::string_view kAgentsFile = "agents.redb";
inline constexpr std::string_view kKbsFile = "kbs.redb";
inline constexpr std::string_view kBlocklistFile = "blocklist.redb";
inline constexpr std::string_view kDirectoryFile = "directory.redb";
inline constexpr std::string_view kRegistryFile = "registry.redb";
inline constexpr std::string_view kSecretsFile = "secrets.redb";
// The usage roll-up's table (embedded: a namespace of usage.redb).
inline constexpr std::string_view kUsageRollupTable = "usage_rollup";
inline constexpr std::string_view kSharedModeEvent = "durable state: shared Postgres (active-active)";

class DurableMode {
 public:
  // The embedded mode over `data_dir`.
  explicit DurableMode(std::string data_dir) : data_dir_(std::move(data_dir)) {}
  DurableMode(std::string data_dir, std::shared_ptr<PgPool> pool, std::shared_ptr<KvStore> shared)
      : data_dir_(std::move(data_dir)), pool_(std::move(pool)), shared_(std::move(shared)) {}

  [[nodiscard]] bool is_shared() const { return shared_ != nullptr; }
  // The pool and the shared store; null in the embedded mode.
  [[nodiscard]] const std::shared_ptr<PgPool>& pool() const { return pool_; }
  [[nodiscard]] const std::shared_ptr<KvStore>& shared_store() const { return shared_; }
  [[nodiscard]] const std::string& data_dir() const { return data_dir_; }

  // The store of the feature whose embedded file is `file_name` (one of
  // the k*File names): a new reference to the shared store, or the file in
  // the data directory opened now (errors of open_embedded_db()).
  [[nodiscard]] StoreResult<std::shared_ptr<KvStore>> store_for(std::string_view file_name) const;

 private:
  std::string data_dir_;
  std::shared_ptr<PgPool> pool_;
  std::shared_ptr<KvStore> shared_;
};

// Stage "durable mode". `database_url` is the resolved setting (none:
// embedded). Shared mode: logs kSharedModeEvent, connects the pool
// ("connect Postgres pool"), creates `kv` ("init PgKv" over "apply kv
// schema") and runs the import ("one-time redb->Postgres store
// migration"). REQUIRES: in the shared mode both legacy importers are set.
[[nodiscard]] StoreResult<DurableMode> open_durable_mode(const std::optional<std::string>& database_url,
                                                         const std::string& data_dir,
                                                         const std::string& keystore_path,
                                                         const LegacyImporters& legacy,
                                                         PgPoolOptions pool_options = {});

// Stage "usage rollup store". Shared: creates `usage_rollup` ("init
// Postgres usage rollup" over "apply usage_rollup schema") and answers no
// file (the usage rollup uses the pool). Embedded: opens usage.redb with its
// table `usage_rollup` ("open redb usage rollup" over "mkdir -p {dir}",
// "open usage rollup {path}", "init usage tx", "open usage table" or
// "commit usage init") and answers the open file; the table is
// kUsageRollupTable (see embedded_rows.h for its row operations).
[[nodiscard]] StoreResult<std::shared_ptr<EmbeddedDb>> open_usage_rollup(const DurableMode& mode);

struct OpenedKeystore {
  std::shared_ptr<KeystoreBackend> keystore;
  std::uint64_t key_count = 0;
};

// Stage "keystore": the PostgreSQL keystore ("init Postgres keystore") or
// the embedded one at `keystore_path` ("open auth keystore"), then the key
// count ("count keystore").
[[nodiscard]] StoreResult<OpenedKeystore> open_keystore(const DurableMode& mode,
                                                        const std::string& keystore_path);

}  // namespace zelm::store
