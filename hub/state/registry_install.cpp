#include "hub/state/registry_install.h"

#include <set>

#include "hub/plugins/supervisor.h"
#include "hub/registry/auth.h"
#include "hub/registry/manifest_list.h"
#include "net/runtime/run_blocking.h"

namespace zelm::state {

std::shared_ptr<const pipeline::proxy::ProxyRegistry> proxy_routes(const HubState& state) {
  return state.proxy_registry ? state.proxy_registry->load() : nullptr;
}

boost::asio::awaitable<Result<CompiledRoutes>> compile_routes(const HubState& state,
                                                              const registry::RegistryRows& rows) {
  const registry::RegistryState& reg = *state.registry;
  registry::auth::SecretEnv env = co_await registry::auth::build_secret_env(rows.backends, *state.secrets);
  auto compiled = registry::compile(rows, reg.proxy_connectors, reg.models, reg.internal_variables);
  if (!compiled) co_return std::unexpected(std::move(compiled.error()));
  config::EnvLookup process = config::process_env();
  pipeline::proxy::EnvResolver lookup = [&env, &process](std::string_view name) {
    return registry::auth::lookup_secret_var(env, name, process);
  };
  auto entries = pipeline::proxy::build_entries(compiled->proxy_connectors, lookup);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  co_return CompiledRoutes{.snapshot = std::move(*compiled), .entries = std::move(*entries)};
}

boost::asio::awaitable<Result<registry::SnapshotSummary>> install_snapshot(const HubState& state) {
  registry::RegistryState& reg = *state.registry;
  auto permit = co_await reg.install_gate.acquire();
  std::shared_ptr<registry::RegistryStore> store = reg.store;
  auto scan = [store] { return store->scan_rows(); };
  auto rows = co_await runtime::run_blocking(*state.blocking, std::move(scan));
  if (!rows) co_return std::unexpected(rows.error().error());
  auto routes = co_await compile_routes(state, *rows);
  if (!routes) co_return std::unexpected(std::move(routes.error()));
  registry::CompiledSnapshot* compiled = &routes->snapshot;
  std::shared_ptr<const pipeline::proxy::ProxyRegistry> current = proxy_routes(state);
  auto next = std::make_shared<const pipeline::proxy::ProxyRegistry>(
      pipeline::proxy::ProxyRegistry{
          .connectors = std::move(routes->entries), .http = current->http, .answer_budget = current->answer_budget});

  // Ids that joined or left the route table start afresh.
  std::set<std::string> changed;
  for (const auto& [id, entry] : next->connectors) {
    if (!current->connectors.contains(id)) changed.insert(id);
  }
  for (const auto& [id, entry] : current->connectors) {
    if (!next->connectors.contains(id)) changed.insert(id);
  }
  for (const auto& id : changed) {
    if (state.dispatch_failures) state.dispatch_failures->forget(id);
    if (state.context_limits) {
      std::lock_guard lock(state.context_limits->mutex);
      state.context_limits->limits.erase(id);
    }
  }

  // The advertised manifests: the connectors directory's (the WebAssembly
  // ones of the current list) and one per compiled proxy connector.
  std::size_t manifests = compiled->proxy_connectors.size();
  if (state.connectors) {
    std::vector<config::ConnectorManifest> directory;
    for (const auto& m : *state.connectors->manifests()) {
      if (m.mode == config::ConnectorMode::Wasm) directory.push_back(m);
    }
    auto list = registry::resolve_model_aliases(std::move(directory), compiled->proxy_connectors, compiled->aliases);
    manifests = list.size();
    state.connectors->install_manifests(std::move(list));
  }

  state.proxy_registry->store(std::move(next));
  if (state.model_aliases) state.model_aliases->store(std::move(compiled->aliases));
  if (state.policy) state.policy->tier_overlay.store(guards::make_tier_overlay(compiled->overlay_tiers));
  registry::SnapshotCounts counts = compiled->counts;
  counts.manifests = manifests;
  reg.installed_version.store(compiled->version);
  reg.set_counts(counts);
  co_return registry::SnapshotSummary{.counts = counts, .version = compiled->version};
}

}  // namespace zelm::state
