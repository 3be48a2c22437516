#include "hub/process/plugin_host.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "hub/plugins/sinks/sinks.h"
#include "net/runtime/run_blocking.h"

namespace zelm::process {
namespace {

constexpr std::string_view kTarget = "zelm_hub";
constexpr const char* kDeploymentVar = "ZELM_DEPLOYMENT";
constexpr std::string_view kWithheld =
    "connectors NOT loaded and NOT advertised: each requires [[connector_auth]] and this deployment configures none "
    "for it (zelm#208)";
constexpr std::string_view kEnvInstalled = "connector_env installed";
constexpr std::string_view kInjectionConfigured = "provider cache_control injection configured";
constexpr const char* kInjectionPointsVar = "ZELM_CACHE_INJECTION_POINTS";
constexpr const char* kInjectionTtlVar = "ZELM_CACHE_INJECTION_TTL";

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<plugins::ConnectorSupervisor>> create_connector_supervisor(
    const config::Config& config, runtime::Runtime& runtime,
    std::shared_ptr<const pipeline::egress::EgressState> egress) {
  auto client = plugins::EgressClient::create(runtime.connection_executors());
  if (!client) return std::unexpected(std::move(client.error()).context("create the component engine"));
  plugins::SupervisorOptions options{&runtime.blocking(), std::move(egress), std::move(*client),
                                     config.server.max_request_body_bytes};
  // Seconds to milliseconds, kept from overflowing.
  options.stream_max = std::chrono::milliseconds(
      std::min<std::uint64_t>(config.server.upstream_call_max_seconds, 1'000'000'000) * 1000);
  return std::make_shared<plugins::ConnectorSupervisor>(std::move(options));
}

boost::asio::awaitable<Result<plugins::ManifestList>> read_gated_manifests(const config::Config& config,
                                                                           runtime::Runtime& runtime,
                                                                           plugins::ConnectorSupervisor& supervisor) {
  auto read = [dir = config.paths.connectors_dir] { return plugins::read_connector_manifests(dir); };
  auto manifests = co_await runtime::run_blocking(runtime.blocking(), std::move(read));
  if (!manifests) co_return std::unexpected(std::move(manifests.error()).context("load wasm connector manifests"));
  std::vector<std::string> withheld = plugins::connectors_missing_auth(*manifests, config.connector_auth);
  if (!withheld.empty()) {
    const char* deployment = std::getenv(kDeploymentVar);
    std::string name = deployment != nullptr && text::is_valid_utf8(deployment) ? deployment : "default";
    log::warn(kTarget, kWithheld,
              {{"deployment", name},
               {"count", static_cast<std::uint64_t>(withheld.size())},
               {"connectors", joined(withheld, ", ")}});
  }
  std::set<std::string, std::less<>> held(withheld.begin(), withheld.end());
  plugins::ManifestList out;
  for (auto& m : *manifests) {
    if (!held.contains(m.id)) out.push_back(std::move(m));
  }
  supervisor.set_withheld(std::move(held));
  co_return out;
}

boost::asio::awaitable<Result<std::size_t>> load_connector_components(
    const config::Config& config, runtime::Runtime& runtime,
    std::shared_ptr<plugins::ConnectorSupervisor> supervisor) {
  auto load = [supervisor = std::move(supervisor), dir = config.paths.connectors_dir] {
    return supervisor->load_connector_dir(dir);
  };
  co_return co_await runtime::run_blocking(runtime.blocking(), std::move(load));
}

void wire_connector_metrics(plugins::ConnectorSupervisor& supervisor, std::shared_ptr<metrics::HubMetrics> metrics,
                            std::shared_ptr<guards::QosLimiter> qos) {
  supervisor.set_metrics(std::move(metrics));
  supervisor.set_qos(std::move(qos));
}

Result<void> wire_connector_credentials(plugins::ConnectorSupervisor& supervisor, const config::Config& config) {
  auto table = plugins::build_egress_auth_table(config.connector_auth);
  if (!table) return std::unexpected(std::move(table.error()).context("build egress auth registry"));
  supervisor.set_egress_auth(std::make_shared<const plugins::EgressAuthTable>(std::move(*table)));
  return {};
}

std::shared_ptr<const plugins::ConnectorEnvironment> wire_connector_environment(
    plugins::ConnectorSupervisor& supervisor, const config::Config& config) {
  auto env = std::make_shared<plugins::ConnectorEnvironment>();
  for (const auto& e : config.connector_env) {
    std::vector<std::pair<std::string, std::string>> pairs(e.env.begin(), e.env.end());
    (*env)[e.connector] = std::move(pairs);  // a later entry replaces an earlier one
  }
  for (const auto& inj : config.cache.provider_injection) {
    auto& pairs = (*env)[inj.connector];
    std::string points = joined(inj.points, ",");
    pairs.emplace_back(kInjectionPointsVar, points);
    if (inj.ttl) pairs.emplace_back(kInjectionTtlVar, *inj.ttl);
    log::info(kTarget, kInjectionConfigured,
              {{"connector", inj.connector}, {"points", points}, {"ttl", inj.ttl.value_or("")}});
  }
  if (!env->empty()) log::info(kTarget, kEnvInstalled, {{"connectors", static_cast<std::uint64_t>(env->size())}});
  std::shared_ptr<const plugins::ConnectorEnvironment> out = env;
  supervisor.set_environment(out);
  return out;
}

boost::asio::awaitable<Result<std::shared_ptr<audit::MultiSink>>> build_audit_sinks(
    const config::Config& config, runtime::Runtime& runtime,
    std::shared_ptr<const pipeline::egress::EgressState> egress, std::shared_ptr<audit::AuditLog> log) {
  auto client = plugins::EgressClient::create(runtime.connection_executors());
  if (!client) co_return std::unexpected(std::move(client.error()).context("create sink engine").context("build multi-sink"));
  plugins::sinks::SinkHostOptions options;
  options.blocking = &runtime.blocking();
  options.egress = std::move(egress);
  options.client = std::move(*client);
  options.max_request_body = config.server.max_request_body_bytes;
  auto build = [dir = config.paths.sinks_dir, log = std::move(log), options] {
    return plugins::sinks::build_multi_sink(dir, log, options);
  };
  co_return co_await runtime::run_blocking(runtime.blocking(), std::move(build));
}

boost::asio::awaitable<Result<std::shared_ptr<plugins::wasm_vault::WasmVault>>> load_vault_components(
    const config::Config& config, runtime::Runtime& runtime,
    std::shared_ptr<const pipeline::egress::EgressState> egress) {
  auto client = plugins::EgressClient::create(runtime.connection_executors());
  if (!client) {
    co_return std::unexpected(std::move(client.error()).context("create vault engine").context("load wasm vault scanners"));
  }
  plugins::wasm_vault::VaultHostOptions options;
  options.blocking = &runtime.blocking();
  options.egress = std::move(egress);
  options.client = std::move(*client);
  options.max_request_body = config.server.max_request_body_bytes;
  auto load = [entries = config.vault.wasm, options] { return plugins::wasm_vault::load_wasm_vault(entries, options); };
  auto loaded = co_await runtime::run_blocking(runtime.blocking(), std::move(load));
  if (!loaded) co_return loaded;
  if ((*loaded)->components().empty()) co_return nullptr;
  co_return loaded;
}

Result<void> wire_component_credentials(const config::Config& config, const plugins::ConnectorSupervisor& supervisor,
                                        const audit::MultiSink* sinks, plugins::wasm_vault::WasmVault* vault,
                                        std::shared_ptr<metrics::HubMetrics> metrics) {
  if (vault) vault->set_metrics(std::move(metrics));
  const bool any_sink = sinks != nullptr && !sinks->sinks.empty();
  if (!any_sink && vault == nullptr) return {};
  auto table = plugins::build_egress_auth_table(config.connector_auth);
  if (!table) return std::unexpected(std::move(table.error()).context("build egress auth registry"));
  std::set<std::string, std::less<>> connector_ids;
  for (const auto& id : supervisor.list_connector_ids()) connector_ids.insert(id);
  for (const auto& m : *supervisor.manifests()) connector_ids.insert(m.id);
  for (const auto& p : config.proxy_connectors) connector_ids.insert(p.id);
  auto is_connector = [&connector_ids](std::string_view name) { return connector_ids.contains(name); };
  if (any_sink) plugins::sinks::set_sink_credentials(*sinks, *table, is_connector);
  if (vault) vault->set_credentials(*table, is_connector);
  return {};
}

std::function<Result<std::vector<state::ScannerRow>>()> scanner_rows_view(
    std::shared_ptr<plugins::wasm_vault::WasmVault> vault) {
  return [vault = std::move(vault)]() -> Result<std::vector<state::ScannerRow>> {
    std::vector<state::ScannerRow> rows;
    for (const auto& s : vault->breaker_state()) {
      rows.push_back({s.name, s.fail_closed, s.timeout_ms, std::string(plugins::wasm_vault::breaker_text(s.state))});
    }
    return rows;
  };
}

HealthTargets connector_health_targets(std::shared_ptr<plugins::ConnectorSupervisor> supervisor) {
  return [supervisor = std::move(supervisor)] {
    std::vector<HealthTarget> out;
    for (const auto& m : *supervisor->manifests()) {
      if (m.health) out.push_back(HealthTarget{m.id, m.health->check_url});
    }
    return out;
  };
}

}  // namespace zelm::process
