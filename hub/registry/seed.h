// hub/registry/seed.h: seeding the registry from configuration and policy.
//
// Every start turns `[[proxy_connectors]]` (backends and connectors),
// `[[connector_auth]]` / `[[connector_env]]` (the rows of WebAssembly
// connectors) and the global policy's principals (tiers) into rows of
// source "toml", then merges them with the store:
//   - a stored row of source "admin" is never touched (counted kept_admin);
//   - another stored row is rewritten only when it differs (keeping its
//     created_at, and a backend its last_probe), with its version + 1;
//   - a new row is written with version 1;
//   - stored "toml" rows the configuration no longer produces are removed,
//     one removal (and version move) each, before the batch; but a "toml"
//     backend that a stored connector still names is kept, with one WARN
//     "registry: seed kept a backend that connectors still use" (fields
//     `backend`, `connectors`), so the start does not fail on it;
//   - the batch of rows, the seed marker and the version is one write.
// The seed itself logs nothing else; the caller logs its report.
//
// Threads: blocks on the store (call from the blocking pool).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/config/config.h"
#include "hub/registry/records.h"
#include "hub/registry/store.h"

namespace zelm::registry::seed {

inline constexpr std::string_view kKeptBackendWarning = "registry: seed kept a backend that connectors still use";

struct SyncReport {
  bool imported = false;
  std::uint64_t written = 0;
  std::uint64_t deleted = 0;
  std::uint64_t kept_admin = 0;
  friend bool operator==(const SyncReport&, const SyncReport&) = default;
};

// Principal entry key -> its granted names (connector ids and scope words).
using PrincipalGrants = std::map<std::string, std::vector<std::string>>;

struct SeedInput {
  const std::vector<config::ProxyConnectorCfg>& proxy_connectors;
  const std::vector<config::ModelAliasCfg>& models;
  const std::vector<config::ConnectorAuthCfg>& connector_auth;
  const std::vector<config::ConnectorEnvCfg>& connector_env;
  const PrincipalGrants& principals;
};

[[nodiscard]] RegistryResult<SyncReport> sync_from_config(RegistryStore& store, const SeedInput& input,
                                                          const time::Clock& clock = time::system_clock());

// Origin (scheme, "://", authority) and rest (path and query) of a URL.
[[nodiscard]] std::pair<std::string, std::string> url_host(std::string_view url);
// "$NAME" with NAME of ASCII letters, digits and "_", not starting with a
// digit: the name.
[[nodiscard]] std::optional<std::string> env_reference(std::string_view text);
// The auth a configured header map carries and the headers left.
[[nodiscard]] std::pair<AuthScheme, TextMap> headers_from_config(const config::StringMap& headers);
[[nodiscard]] BackendKind classify_host(std::string_view host);

// The configured rows (exposed for tests).
struct ConfiguredRows {
  std::vector<Backend> backends;
  std::vector<Connector> connectors;
  std::vector<Tier> tiers;
};
[[nodiscard]] ConfiguredRows configured_rows(const SeedInput& input, std::uint64_t now_ms);

}  // namespace zelm::registry::seed
