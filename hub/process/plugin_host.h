// hub/process/plugin_host.h: the start-up steps of the WebAssembly plug-in
// host: the connector supervisor, the connector manifests with their
// credential gate, the connector components and the late wiring of the
// supervisor's write-once items; the audit-sink components and the vault's
// scanner and masker components with their late wiring.
//
// Called by the server start-up only, in its stage order; each step either
// completes or answers the error that stops the start.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/metrics/hub_metrics.h"
#include "hub/config/config.h"
#include "hub/guards/qos_limiter.h"
#include "hub/audit/fanout.h"
#include "hub/plugins/supervisor.h"
#include "hub/plugins/vault/wasm_vault.h"
#include "hub/process/health_checks.h"
#include "hub/state/subsystem_views.h"
#include "net/runtime/runtime.h"

namespace zelm::process {

// The supervisor with its outbound client, around the egress state.
[[nodiscard]] Result<std::shared_ptr<plugins::ConnectorSupervisor>> create_connector_supervisor(
    const config::Config& config, runtime::Runtime& runtime,
    std::shared_ptr<const pipeline::egress::EgressState> egress);

// The manifests of `connectors_dir` (context "load wasm connector
// manifests"), less the connectors that require a `[[connector_auth]]`
// entry and have none: those are named in one warning and put in the
// supervisor's withheld set.
[[nodiscard]] boost::asio::awaitable<Result<plugins::ManifestList>> read_gated_manifests(
    const config::Config& config, runtime::Runtime& runtime, plugins::ConnectorSupervisor& supervisor);

// The components of `connectors_dir`, withheld ones skipped; answers the
// number loaded.
[[nodiscard]] boost::asio::awaitable<Result<std::size_t>> load_connector_components(
    const config::Config& config, runtime::Runtime& runtime,
    std::shared_ptr<plugins::ConnectorSupervisor> supervisor);

// The write-once items: metrics and QoS limiter.
void wire_connector_metrics(plugins::ConnectorSupervisor& supervisor, std::shared_ptr<metrics::HubMetrics> metrics,
                            std::shared_ptr<guards::QosLimiter> qos);

// The outbound credential table (context "build egress auth registry").
[[nodiscard]] Result<void> wire_connector_credentials(plugins::ConnectorSupervisor& supervisor,
                                                      const config::Config& config);

// The per-connector environment: `connector_env` entries, then the cache's
// provider injection settings (each logged); logs "connector_env
// installed" when a connector received pairs. Answers the table it set.
std::shared_ptr<const plugins::ConnectorEnvironment> wire_connector_environment(
    plugins::ConnectorSupervisor& supervisor, const config::Config& config);

// The sinks of `paths.sinks_dir` around `log` (errors under "build
// multi-sink"), each with the outbound client they share.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<audit::MultiSink>>> build_audit_sinks(
    const config::Config& config, runtime::Runtime& runtime,
    std::shared_ptr<const pipeline::egress::EgressState> egress, std::shared_ptr<audit::AuditLog> log);

// The `[[vault.wasm]]` components (errors under "load wasm vault
// scanners"); null when there is none.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<plugins::wasm_vault::WasmVault>>> load_vault_components(
    const config::Config& config, runtime::Runtime& runtime,
    std::shared_ptr<const pipeline::egress::EgressState> egress);

// The outbound credentials of the sinks and vault components (each only
// the `[[connector_auth]]` entry of its own name, none for a name that is a
// connector id) and the vault's metrics. Either set may be null.
[[nodiscard]] Result<void> wire_component_credentials(const config::Config& config,
                                                      const plugins::ConnectorSupervisor& supervisor,
                                                      const audit::MultiSink* sinks,
                                                      plugins::wasm_vault::WasmVault* vault,
                                                      std::shared_ptr<metrics::HubMetrics> metrics);

// The status views' rows: each vault component with its breaker's state.
[[nodiscard]] std::function<Result<std::vector<state::ScannerRow>>()> scanner_rows_view(
    std::shared_ptr<plugins::wasm_vault::WasmVault> vault);

// The health-check targets: every listed manifest with a `health` section,
// read afresh each cycle.
[[nodiscard]] HealthTargets connector_health_targets(std::shared_ptr<plugins::ConnectorSupervisor> supervisor);

}  // namespace zelm::process
