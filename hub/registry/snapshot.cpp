/*
 * Merges stored connector rows with the configured entries into the routing records, aliases and
 * overlay tiers of one snapshot. compile() passes each usable row to compile_connector, which
 * resolves its backend, wire, URL and headers. The first row that can't be compiled fails the
 * whole snapshot, so a caller gets a complete view or an error. Compiling touches no shared state;
 * RegistryState keeps the counts behind its own lock.
 */
#include "hub/registry/snapshot.h"

#include <fmt/format.h>

#include "hub/registry/auth.h"
#include "hub/store/mem_kv.h"

namespace zelm::registry {
namespace {

// Ends in a query, so it has to be the last part of the URL.
constexpr std::string_view kFoundryPath = "/chat/completions?api-version=2025-04-01-preview";

std::string trim_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// Checked before static_auth_headers is called. A scheme added to AuthScheme is refused until it
// is listed here.
bool has_static_form(const AuthScheme& auth) {
  return std::holds_alternative<ApiKeyHeader>(auth) || std::holds_alternative<BearerAuth>(auth) ||
         std::holds_alternative<NoAuth>(auth);
}

// Whether a row gives no entry at all: disabled, or its stored backend is.
bool left_out(const Connector& row, const RowMap<Backend>& backends) {
  if (!row.enabled) return true;
  auto backend = backends.find(row.backend_id);
  // A missing backend doesn't count as left out, so the row goes on to compile_connector and is
  // reported there as an error.
  return backend != backends.end() && !backend->second.enabled;
}

}  // namespace

json::Value counts_to_json(const SnapshotCounts& c) {
  json::Object o;
  o.emplace_back("backends", json::Value(c.backends));
  o.emplace_back("connectors", json::Value(c.connectors));
  o.emplace_back("manifests", json::Value(c.manifests));
  o.emplace_back("overlay_tiers", json::Value(c.overlay_tiers));
  o.emplace_back("proxy_connectors", json::Value(c.proxy_connectors));
  o.emplace_back("tiers", json::Value(c.tiers));
  return json::Value(std::move(o));
}

std::string missing_backend_error(std::string_view connector, std::string_view backend) {
  return fmt::format("connector {} names missing backend {}", connector, backend);
}

std::string unknown_wire_error(std::string_view connector, std::string_view wire) {
  return fmt::format("connector {}: unknown wire codec {}", connector, wire);
}

Result<CompiledRow> compile_connector(const Connector& row, const RowMap<Backend>& backends,
                                      const std::set<std::string, std::less<>>& internal_extra) {
  // Comes before the backend lookup, so a wasm row is skipped even when its backend doesn't exist.
  if (row.wire == kWireWasm) return Skip{};
  auto found = backends.find(row.backend_id);
  if (found == backends.end()) return fail(missing_backend_error(row.id, row.backend_id));
  const Backend& backend = found->second;
  if (!has_static_form(backend.auth)) {
    return fail(fmt::format("connector {} on backend {}: auth scheme has no static header form", row.id, backend.id));
  }
  config::ConnectorWireFormat wire;
  std::string_view default_path;
  if (row.wire == kWireOpenAiChat) {
    wire = config::ConnectorWireFormat::OpenAi;
    default_path = "/v1/chat/completions";
  } else if (row.wire == kWireAnthropic) {
    wire = config::ConnectorWireFormat::Passthrough;
    default_path = "/v1/messages";
  } else {
    return fail(unknown_wire_error(row.id, row.wire));
  }
  std::string path;
  // A path that is set but empty counts as given and leaves the bare base URL.
  if (row.upstream_path) {
    path = *row.upstream_path;
  } else if (backend.kind != BackendKind::Foundry) {
    path = std::string(default_path);
  } else {
    // With model "m" and no deployment the path starts "/openai/deployments/m/chat/completions".
    // The wire's default path isn't used for this kind.
    path = fmt::format("/openai/deployments/{}{}", row.deployment.value_or(row.model), kFoundryPath);
  }
  TextMap headers = auth::static_auth_headers(backend.auth);
  for (const auto& [k, v] : backend.extra_headers) headers.insert_or_assign(k, v);
  for (const auto& [k, v] : row.headers) headers.insert_or_assign(k, v);
  // Runs after the merge so that references from the backend's extra headers are checked along
  // with the row's own. Rows of other sources skip the check.
  if (row.source == kSourceAdmin) {
    std::set<std::string, std::less<>> own;
    for (const auto& ref : auth::secret_refs(backend.auth)) {
      // A reference that didn't parse adds no name to the allowed set.
      if (const auto* parsed = std::get_if<secrets::SecretRef>(&ref)) own.insert(auth::secret_env_name(*parsed));
    }
    if (auto ok = auth::check_admin_references(row.id, headers, own, internal_extra); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  config::ProxyConnectorCfg out;
  out.id = row.id;
  out.upstream_url = trim_trailing_slashes(backend.base_url) + path;
  out.upstream_headers = config::StringMap(headers.begin(), headers.end());
  out.stream_response = row.stream;
  out.display_name = row.display_name;
  out.model = row.model;
  out.provider = row.provider;
  out.input = row.input;
  out.output = row.output;
  if (!row.modalities.empty()) out.modalities = row.modalities;
  out.wire_format = wire;
  return CompiledRow(std::move(out));
}

Result<CompiledSnapshot> compile(const RegistryRows& rows, const std::vector<config::ProxyConnectorCfg>& configured,
                                 const std::vector<config::ModelAliasCfg>& models,
                                 const std::set<std::string, std::less<>>& internal_extra) {
  CompiledSnapshot out;
  std::set<std::string, std::less<>> configured_ids;
  for (const auto& entry : configured) {
    // Recorded before any of the exits below, so the second loop never adds a configured id again.
    configured_ids.insert(entry.id);
    auto row = rows.connectors.find(entry.id);
    if (row == rows.connectors.end()) {
      out.proxy_connectors.push_back(entry);
      continue;
    }
    if (left_out(row->second, rows.backends)) continue;
    auto compiled = compile_connector(row->second, rows.backends, internal_extra);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    // Null means Skip: a wasm row takes the configured entry's place and gives no route.
    auto* cfg = std::get_if<config::ProxyConnectorCfg>(&*compiled);
    if (cfg == nullptr) continue;
    // The seed stores the connector id as model when the entry has none, so the absence is
    // restored here. An admin row's model stands.
    if (row->second.source == kSourceToml && !entry.model) cfg->model.reset();
    out.proxy_connectors.push_back(std::move(*cfg));
  }
  for (const auto& [id, row] : rows.connectors) {
    if (configured_ids.contains(id) || left_out(row, rows.backends)) continue;
    auto compiled = compile_connector(row, rows.backends, internal_extra);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    if (auto* cfg = std::get_if<config::ProxyConnectorCfg>(&*compiled)) out.proxy_connectors.push_back(std::move(*cfg));
  }
  // Aliases: configured ones (a later entry of one name wins), then the
  // first row claiming a name not yet taken.
  std::set<std::string, std::less<>> claimed;
  for (const auto& alias : models) {
    out.aliases.insert_or_assign(alias.name, alias.connector);
    claimed.insert(alias.name);
  }
  for (const auto& [id, row] : rows.connectors) {
    for (const auto& alias : row.aliases) {
      // Only the first insert of a name succeeds: if rows a and b both claim "fast", it goes to a.
      // Wasm rows take part too, although they have no routing record.
      if (claimed.insert(alias).second) out.aliases.emplace(alias, id);
    }
  }
  for (const auto& [name, tier] : rows.tiers) {
    if (tier.source != kSourceAdmin) continue;
    // The set drops repeated connectors, and an admin tier without connectors still gets an empty
    // entry.
    out.overlay_tiers[tier.name].insert(tier.connectors.begin(), tier.connectors.end());
  }
  out.version = rows.version;
  // These three count the stored rows, disabled ones included; the two after them count what was
  // compiled. `manifests` stays 0 here.
  out.counts.backends = rows.backends.size();
  out.counts.connectors = rows.connectors.size();
  out.counts.tiers = rows.tiers.size();
  out.counts.proxy_connectors = out.proxy_connectors.size();
  out.counts.overlay_tiers = out.overlay_tiers.size();
  return out;
}

SnapshotCounts RegistryState::counts() const {
  // Copies under the lock, so a reader never sees a mix of two installs' counts.
  std::lock_guard lock(counts_mutex_);
  return counts_;
}

void RegistryState::set_counts(const SnapshotCounts& counts) {
  std::lock_guard lock(counts_mutex_);
  counts_ = counts;
}

// Leaves the configured inputs empty, `http` unset and the installed version at 0.
std::shared_ptr<RegistryState> placeholder_state() {
  auto state = std::make_shared<RegistryState>();
  auto opened = RegistryStore::open(store::make_memory_store());
  state->store = std::move(*opened);  // a memory store cannot fail to open
  state->catalog = std::make_shared<catalog::CatalogCache>(catalog::fixture_source(std::string(catalog::builtin_catalog())));
  return state;
}

}  // namespace zelm::registry
