// hub/registry/snapshot.h: compiling registry rows and configuration into
// one routing view, and the registry's shared state.
//
// compile() turns every usable connector row into the same record a
// configured proxy connector has (config::ProxyConnectorCfg), so one route
// builder serves both; rows win over configuration with the same id:
//   1. configured proxy connectors in file order: without a row as they
//      are; a disabled row, or a row whose stored backend is disabled,
//      drops the entry; otherwise the compiled row takes its place (a
//      "toml" row keeps the entry's absent model);
//   2. the other rows in id order, by the same rules;
//   "wasm" rows are served by plug-ins and give no route. Then the alias
//   map (configured aliases first, then row aliases in row order, the first
//   claim of a name winning) and the overlay tiers (rows of source
//   "admin"). The route table itself (placeholder expansion and the
//   outbound client) is built by the caller from `proxy_connectors`.
// One compiled row: the backend must exist ("connector <id> names missing
// backend <b>"), have a static header form ("connector <id> on backend <b>:
// auth scheme has no static header form") and the wire must be known
// ("connector <id>: unknown wire codec <w>"). Its URL is the backend's
// base_url without trailing "/" + the upstream path (the row's, else the
// dialect's invocation path; foundry: "/openai/deployments/<deployment or
// model>/chat/completions?api-version=2025-04-01-preview"); its headers the
// auth header, then the backend's extra headers, then the row's own, a
// later equal name replacing an earlier one. An "admin" row may name only
// its own backend's placeholders (auth.h).
//
// Threads: pure; RegistryState is shared by every task (see its members).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "hub/config/config.h"
#include "hub/registry/aliases.h"
#include "hub/registry/catalog.h"
#include "hub/registry/store.h"
#include "net/client/http_client.h"
#include "net/runtime/async_semaphore.h"

namespace zelm::registry {

struct SnapshotCounts {
  std::uint64_t backends = 0;
  std::uint64_t connectors = 0;
  std::uint64_t tiers = 0;
  std::uint64_t proxy_connectors = 0;
  std::uint64_t manifests = 0;
  std::uint64_t overlay_tiers = 0;
  friend bool operator==(const SnapshotCounts&, const SnapshotCounts&) = default;
};

struct SnapshotSummary {
  SnapshotCounts counts;
  std::uint64_t version = 0;
};

// {"backends":..,"connectors":..,"manifests":..,"overlay_tiers":..,
// "proxy_connectors":..,"tiers":..} (written with sort_keys).
[[nodiscard]] json::Value counts_to_json(const SnapshotCounts& counts);

using OverlayTiers = std::map<std::string, std::set<std::string>>;

struct CompiledSnapshot {
  std::vector<config::ProxyConnectorCfg> proxy_connectors;
  AliasMap aliases;
  OverlayTiers overlay_tiers;
  std::uint64_t version = 0;
  SnapshotCounts counts;  // `manifests` is the installer's to fill
};

// "skip" for a row a plug-in serves.
struct Skip {};
using CompiledRow = std::variant<config::ProxyConnectorCfg, Skip>;

[[nodiscard]] std::string missing_backend_error(std::string_view connector, std::string_view backend);
[[nodiscard]] std::string unknown_wire_error(std::string_view connector, std::string_view wire);

// `internal_extra`: the configuration's own secret-bearing variables
// (auth.h).
[[nodiscard]] Result<CompiledRow> compile_connector(const Connector& row, const RowMap<Backend>& backends,
                                                    const std::set<std::string, std::less<>>& internal_extra);
[[nodiscard]] Result<CompiledSnapshot> compile(const RegistryRows& rows,
                                               const std::vector<config::ProxyConnectorCfg>& configured,
                                               const std::vector<config::ModelAliasCfg>& models,
                                               const std::set<std::string, std::less<>>& internal_extra);

// The registry's shared state: the store, the configured inputs of every
// compile, the catalog, the registry's outbound client, and what the last
// successful install left (version and counts). `install_gate` is held by
// an install from its row scan to its last slot store, so installs never
// interleave and the last one to scan is the last to publish.
struct RegistryState {
  std::shared_ptr<RegistryStore> store;
  std::vector<config::ProxyConnectorCfg> proxy_connectors;
  std::vector<config::ModelAliasCfg> models;
  std::set<std::string, std::less<>> internal_variables;
  std::shared_ptr<catalog::CatalogCache> catalog;
  std::optional<net::HttpClient> http;
  runtime::AsyncSemaphore install_gate{1};
  std::atomic<std::uint64_t> installed_version{0};
  // The version of the last install that succeeded, against which the
  // refresh loop compares the stored one.
  [[nodiscard]] SnapshotCounts counts() const;
  void set_counts(const SnapshotCounts& counts);

 private:
  mutable std::mutex counts_mutex_;  // "counts lock"
  SnapshotCounts counts_;            // GUARDED_BY(counts_mutex_)
};

// The placeholder state of a fresh hub state: an empty memory store and
// the built-in catalog.
[[nodiscard]] std::shared_ptr<RegistryState> placeholder_state();

}  // namespace zelm::registry
