// hub/registry/store.h: `RegistryStore`, the durable home of the registry.
//
// Rows live in four namespaces of a `KvStore` (the embedded registry.redb,
// the shared PostgreSQL `kv`, or a memory store):
//   registry.backends    backend id  -> the Backend row
//   registry.connectors  connector id -> the Connector row
//   registry.tiers       tier name   -> the Tier row
//   registry.meta        "version"   -> the registry version, ASCII digits
//                        "seeded"    -> the SeedMarker
// Every write moves the registry version: the next one is one above the
// larger of the stored and the last known version, and never below the
// wall-clock millisecond. Each write is one conditional batch that holds
// only while "version" still has the bytes read at its start (and, for a
// create or an update, the row its check read): a write of another replica
// in between makes the batch fail, and the write is planned again from
// fresh reads, at most 8 times ("registry version contended"). So a row
// check holds across replicas, a removal and its version move land
// together, and two replicas never publish one version.
//
// Row versions: 1 on create, the stored one plus 1 on every accepted
// update (compare-and-set against the caller's expected version).
//
// Rows that do not decode are neither skipped nor repaired: reading one,
// and every listing of its namespace, fails with `Store` over "decode
// <kind> row". A create still finds it existing; removals still remove it.
//
// Threads: any thread. Every call blocks for its store round trips (call
// from the blocking pool). Writes of one process take one writer mutex for
// their whole duration; reads take none. The version cell is a value of
// its own behind a short lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time/clock.h"
#include "hub/registry/records.h"
#include "hub/store/kv_store.h"

namespace zelm::registry {

inline constexpr std::string_view kBackendsNs = "registry.backends";
inline constexpr std::string_view kConnectorsNs = "registry.connectors";
inline constexpr std::string_view kTiersNs = "registry.tiers";
inline constexpr std::string_view kMetaNs = "registry.meta";
inline constexpr std::string_view kVersionKey = "version";
inline constexpr std::string_view kSeededKey = "seeded";
inline constexpr std::string_view kOpenContext = "open backend registry";
inline constexpr std::string_view kVersionContended = "registry version contended";
inline constexpr int kWriteAttempts = 8;

struct RegistryError {
  enum class Code : std::uint8_t { Exists, NotFound, VersionConflict, Referenced, Store };
  Code code = Code::Store;
  std::string kind;  // "backend", "connector" or "tier"
  std::string id;
  std::uint64_t current = 0;
  std::uint64_t expected = 0;
  std::vector<std::string> referenced_by;
  Error cause{""};  // Store: the underlying error

  // "{kind} {id} already exists", "{kind} {id} not found", "{kind} {id} is
  // at version {current}, not {expected}", "backend {id} is referenced by
  // connectors: {a, b}", or the cause's own message.
  [[nodiscard]] std::string text() const;
  // The whole chain (Store: the cause's chain).
  [[nodiscard]] Error error() const;

  [[nodiscard]] static RegistryError store(Error cause);

  friend bool operator==(const RegistryError&, const RegistryError&) = default;
};

template <class T>
using RegistryResult = std::expected<T, RegistryError>;

template <class T>
using RowMap = std::map<std::string, T>;

struct RegistryRows {
  RowMap<Backend> backends;
  RowMap<Connector> connectors;
  RowMap<Tier> tiers;
  std::uint64_t version = 0;  // the version cell, read after the listings
};

// The stored registry version: 0 when absent; JSON white space around the
// digits is read; anything else fails with "decode registry version".
[[nodiscard]] Result<std::uint64_t> load_version(store::KvStore& kv);
[[nodiscard]] Result<std::uint64_t> decode_version(std::string_view bytes);

class RegistryStore {
 public:
  // Ensures the four namespaces and reads the version; errors under
  // "open backend registry". `clock` must outlive the store.
  [[nodiscard]] static Result<std::shared_ptr<RegistryStore>> open(std::shared_ptr<store::KvStore> kv,
                                                                   const time::Clock& clock = time::system_clock());

  [[nodiscard]] const std::shared_ptr<store::KvStore>& kv() const { return kv_; }

  // The version cell: the last registry version this process knows of.
  [[nodiscard]] std::uint64_t version() const;
  // Replaced by the refresh loop when another process moved it.
  void set_version(std::uint64_t version);

  // ---- reads (no lock) ----
  [[nodiscard]] RegistryResult<std::optional<Backend>> get_backend(std::string_view id) const;
  [[nodiscard]] RegistryResult<std::optional<Connector>> get_connector(std::string_view id) const;
  [[nodiscard]] RegistryResult<std::optional<Tier>> get_tier(std::string_view name) const;
  [[nodiscard]] RegistryResult<RowMap<Backend>> list_backends() const;
  [[nodiscard]] RegistryResult<RowMap<Connector>> list_connectors() const;
  [[nodiscard]] RegistryResult<RowMap<Tier>> list_tiers() const;
  [[nodiscard]] RegistryResult<RegistryRows> scan_rows() const;

  // ---- writes (the writer mutex; one conditional batch each) ----
  // The written row (version 1), or Exists (also for an undecodable row).
  [[nodiscard]] RegistryResult<Backend> create_backend(Backend row);
  [[nodiscard]] RegistryResult<Connector> create_connector(Connector row);
  [[nodiscard]] RegistryResult<Tier> create_tier(Tier row);
  // The written row (version expected + 1), or NotFound, VersionConflict.
  [[nodiscard]] RegistryResult<Backend> update_backend(Backend row, std::uint64_t expected);
  [[nodiscard]] RegistryResult<Connector> update_connector(Connector row, std::uint64_t expected);
  [[nodiscard]] RegistryResult<Tier> update_tier(Tier row, std::uint64_t expected);
  // Whether a row was removed; the version moves only then, in the same batch.
  [[nodiscard]] RegistryResult<bool> delete_connector(std::string_view id);
  [[nodiscard]] RegistryResult<bool> remove_row(std::string_view ns, std::string_view key);
  // NotFound, Referenced (connector ids in key order) or done.
  [[nodiscard]] RegistryResult<void> delete_backend(std::string_view id);
  // `entries` and the new version in one batch (the seed's batch).
  struct RowWrite {
    std::string ns;
    std::string key;
    std::string bytes;
  };
  [[nodiscard]] RegistryResult<void> write_rows(const std::vector<RowWrite>& entries);

 private:
  RegistryStore(std::shared_ptr<store::KvStore> kv, std::uint64_t version, const time::Clock& clock)
      : kv_(std::move(kv)), clock_(clock), version_(version) {}

  // A planned write: the rows to put or erase and what they were read as.
  struct Plan {
    std::vector<store::KvExpect> expect;
    std::vector<store::KvEntry> entries;
  };
  // Runs `plan` (which may refuse) and commits its batch with the next
  // version, re-planning when another writer got in between. Holds the
  // writer mutex throughout.
  using Planner = std::function<RegistryResult<bool>(Plan& plan)>;
  [[nodiscard]] RegistryResult<bool> commit(const Planner& planner);

  template <class Row>
  RegistryResult<Row> create_row(Row row, std::string_view ns, std::string_view kind);
  template <class Row>
  RegistryResult<Row> update_row(Row row, std::uint64_t expected, std::string_view ns, std::string_view kind);

  std::shared_ptr<store::KvStore> kv_;
  const time::Clock& clock_;
  std::mutex writer_;
  mutable std::shared_mutex version_mutex_;
  std::uint64_t version_;  // GUARDED_BY(version_mutex_)
};

}  // namespace zelm::registry
