#include "hub/process/server.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/metrics/hub_metrics.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "hub/admin/answers.h"
#include "hub/admin/listener.h"
#include "hub/admin/main_routes.h"
#include "hub/runs/bundle_routes.h"
#include "hub/runs/routes.h"
#include "hub/agents/startup.h"
#include "hub/blob/open.h"
#include "hub/config/env_ref.h"
#include "hub/blob/selection.h"
#include "hub/audit/pg/pg_trace_store.h"
#include "hub/audit/refusal_events.h"
#include "hub/audit/startup.h"
#include "hub/auth/local_auth.h"
#include "hub/backends/gate.h"
#include "hub/backends/install_driver.h"
#include "hub/backends/job_table.h"
#include "hub/backends/jobs.h"
#include "hub/backends/ollama_pull.h"
#include "hub/backends/model_files.h"
#include "hub/admin/backends/routes.h"
#include "hub/backends/supervisor.h"
#include "hub/backends/supervisor_loop.h"
#include "hub/cache/response_cache.h"
#include "hub/compression/stats.h"
#include "hub/egress/egress.h"
#include "hub/guards/calls_in_flight.h"
#include "hub/guards/grant_check.h"
#include "hub/guards/policy_files.h"
#include "hub/guards/policy_pull.h"
#include "hub/guards/policy_state.h"
#include "hub/guards/qos_limiter.h"
#include "hub/guards/vault/token_store.h"
#include "hub/guards/vault/vault.h"
#include "hub/guards/vault/vault_stage.h"
#include "hub/ingress/infer.h"
#include "hub/ingress/listener.h"  // [ingress] the main listener
#include "hub/ingress/passthrough_route.h"
#include "hub/mcp/routes.h"
#include "hub/mcp/upstreams.h"
#include "hub/observability/install_tracker.h"
#include "hub/observability/logstore.h"
#include "hub/observability/perf.h"
#include "hub/admin/observability/context_task.h"
#include "hub/admin/observability/routes.h"
#include "hub/observability/usage_store.h"
#include "hub/plugins/plugins.h"
#include "hub/plugins/sinks/sinks.h"
#include "hub/plugins/vault/wasm_vault.h"
#include "hub/process/coherence_poller.h"
#include "hub/process/health_checks.h"
#include "hub/process/heartbeat.h"
#include "hub/process/log_setup.h"
#include "hub/process/pipeline_usage.h"
#include "hub/process/plugin_host.h"
#include "hub/process/process_sampler.h"
#include "hub/admin/registry/routes.h"
#include "hub/registry/catalog.h"
#include "hub/registry/manifest_list.h"
#include "hub/registry/refresh.h"
#include "hub/registry/seed.h"
#include "hub/search/provider.h"
#include "hub/secrets/build_providers.h"
#include "hub/secrets/env_provider.h"
#include "hub/state/hub_state.h"
#include "hub/state/registry_install.h"
#include "hub/store/durable_state.h"
#include "hub/store/env_value.h"
#include "hub/upstream/proxy.h"
#include "hub/upstream/routing_tables.h"
#include "net/runtime/periodic.h"
#include "net/runtime/run_blocking.h"
#include "net/runtime/runtime.h"
#include "net/runtime/shutdown_signal.h"
#include "net/runtime/task.h"

namespace zelm::process {
namespace {

namespace asio = boost::asio;
namespace compression = ingress::compression;

constexpr std::string_view kTarget = "zelm_hub";
constexpr std::string_view kShutdownTarget = "zelm_hub::shutdown";
constexpr std::string_view kStageComplete = "start-up stage complete";
constexpr std::string_view kStartupFailed = "start-up failed";
constexpr std::string_view kStarting = "zelm-hub starting";
constexpr std::string_view kStopped = "zelm-hub stopped";
constexpr std::string_view kSigintReceived = "shutdown signal received (SIGINT)";
constexpr std::string_view kSigtermReceived = "shutdown signal received (SIGTERM)";
constexpr std::string_view kTaskFailed = "background task failed";
constexpr std::string_view kTaskStopTimeout = "background task did not stop in time";
constexpr std::string_view kCompressionEnabled = "transport compression enabled";
constexpr std::string_view kCompressionConfig = "[compression] config: ";
constexpr std::string_view kAdminBindPrefix = "server.admin_bind must be loopback (127.0.0.1 or ::1); got ";
constexpr std::string_view kAdminBindSuffix = ". Non-loopback admin binds land in Phase 9 with TLS + scoped auth.";
constexpr const char* kInstallsFeedSecretVar = "INSTALLS_FEED_SECRET";
constexpr std::string_view kSecretsModule = "secrets module";
constexpr const char* kDeploymentVar = "ZELM_DEPLOYMENT";
constexpr std::string_view kRemoteNeedsKey = "policy.remote_url requires signing_key_pubkey";
constexpr std::string_view kSizingOllamaContext = "sizing supervised ollama context window (zelm#121)";
constexpr std::string_view kStartingBackendSupervisor = "starting local backend supervisor";
constexpr std::string_view kModelCatalogueReplaced =
    "model catalogue entries replaced from ZELM_MODEL_CATALOG_FILE; installs verify against its digests";

std::string joined(const std::vector<std::string>& items);
constexpr std::string_view kInitialCredentialsActive =
    "local administrator login is active with its initial credentials: sign in at /admin/login to set a new "
    "password; no administrative access is granted until then";
void log_task_failure(std::string_view task, const std::string& what);
asio::awaitable<void> shutdown_signal(std::shared_ptr<runtime::ShutdownSignal> shutdown);

// The audit mirror's writer, once a registration (at start-up or by the
// retry task) has succeeded.
class MirrorWriterSlot {
 public:
  void set(std::shared_ptr<audit::MirrorWriter> writer) {
    std::lock_guard lock(mutex_);
    writer_ = std::move(writer);
  }
  [[nodiscard]] std::shared_ptr<audit::MirrorWriter> get() const {
    std::lock_guard lock(mutex_);
    return writer_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<audit::MirrorWriter> writer_;  // GUARDED_BY(mutex_)
};

// What the stages leave for the stages after them. Members are released in
// reverse order when the start-up ends, the most recent first.
struct StartupContext {
  StartupContext(runtime::Runtime& rt, std::string path) : runtime(rt), config_path(std::move(path)) {}

  runtime::Runtime& runtime;
  std::string config_path;
  std::shared_ptr<const config::Config> config;
  // The "$NAME" variables of the configuration file's text.
  std::set<std::string, std::less<>> config_variables;
  bool logging_installed = false;
  LoggingSetup logging;
  std::shared_ptr<runtime::ShutdownSignal> shutdown;
  std::optional<store::DurableMode> durable;
  std::shared_ptr<usage::UsageStore> usage;
  std::shared_ptr<store::KvStore> hosts;
  std::shared_ptr<installs::InstallTracker> installs;
  std::shared_ptr<backend_supervisor::SupervisorRegistry> local_backends;
  std::vector<runtime::Task> backend_loops;  // stopped with the children at the orderly stop
  std::shared_ptr<store::KeystoreBackend> keystore;
  std::uint64_t keystore_keys = 0;
  std::shared_ptr<auth::LocalAuth> local_auth;  // null: local sign-in off
  std::shared_ptr<auth::Blocklist> blocklist;
  std::shared_ptr<auth::PrincipalDirectory> directory;
  agents::Catalogs catalogs;
  std::shared_ptr<blob::BlobStore> bundles;
  std::optional<audit::AuditStartup> audit;
  std::shared_ptr<metrics::HubMetrics> metrics;
  std::shared_ptr<audit::TraceStore> trace_store;  // shared-PostgreSQL mode only
  std::shared_ptr<audit::ChainRegistration> mirror_registration;
  std::shared_ptr<MirrorWriterSlot> mirror_writer = std::make_shared<MirrorWriterSlot>();
  std::shared_ptr<guards::QosLimiter> qos;
  std::optional<guards::LoadedPolicy> policy;
  std::uint64_t policy_principals = 0;  // entries of the file policy, before any pull
  std::shared_ptr<const pipeline::proxy::ProxyRegistry> proxy_registry;
  std::shared_ptr<const pipeline::FallbackChains> fallback_chains;
  std::shared_ptr<const pipeline::PassthroughRegistry> passthrough;
  std::shared_ptr<const pipeline::egress::EgressState> egress;
  std::shared_ptr<plugins::ConnectorSupervisor> connectors;
  std::shared_ptr<const audit::MultiSink> sinks;
  std::shared_ptr<plugins::wasm_vault::WasmVault> vault_components;  // null: no tier 2
  plugins::ManifestList connector_manifests;  // the directory's, less the withheld ones
  std::size_t connectors_loaded = 0;
  std::shared_ptr<plugins::PluginRegistry> plugins;
  std::shared_ptr<const search::SearchRegistry> search;
  std::optional<state::HubState> state;
  // The tasks the orderly stop aborts itself, in the order it aborts them.
  runtime::Task admin_listener;
  runtime::Task policy_pull;
  runtime::Task log_rotation;
  runtime::Task context_limits;
  runtime::Task health_checks;
  runtime::Task process_sampler;
  runtime::Task heartbeat;
  runtime::Task coherence_poller;  // shared-PostgreSQL mode only
  runtime::Task registry_refresh;
  runtime::Task mirror_registration_retry;
  runtime::Task refusal_flush;
};

using StageResult = asio::awaitable<Result<void>>;

// ---- stages ------------------------------------------------------------------

StageResult read_configuration(StartupContext& ctx) {
  // The job is a named local: g++ 12 destroys some temporaries of a
  // co_await expression twice.
  struct Read {
    std::expected<config::Config, config::ConfigError> config;
    std::vector<std::string> variables;
  };
  auto read = [path = ctx.config_path] {
    Read out{config::read_config_file(path), {}};
    // Every "$NAME" the file holds: the variables it reads for its own
    // credentials, which no registry row may name.
    if (out.config) {
      if (auto text = fs::read_file(path)) out.variables = config::referenced_variables(*text);
    }
    return out;
  };
  auto loaded = co_await runtime::run_blocking(ctx.runtime.blocking(), std::move(read));
  if (!loaded.config) co_return fail(loaded.config.error().message());
  ctx.config = std::make_shared<const config::Config>(std::move(*loaded.config));
  ctx.config_variables.insert(loaded.variables.begin(), loaded.variables.end());
  co_return Result<void>{};
}

StageResult install_logging_stage(StartupContext& ctx) {
  if (ctx.config->logging.format == "json") {
    auto own = check_log_file_is_its_own(*ctx.config, ctx.config_path);
    if (!own) co_return std::unexpected(std::move(own.error()));
  }
  auto setup = install_logging(ctx.config->logging, ctx.config->paths);
  if (!setup) co_return std::unexpected(std::move(setup.error()));
  ctx.logging = std::move(*setup);
  ctx.logging_installed = true;
  for (const auto& text : ctx.config->warnings) log::warn(kTarget, text);
  co_return Result<void>{};
}

asio::awaitable<void> log_retention_loop(std::shared_ptr<logstore::LogStore> store, CoherenceSleep sleep,
                                         runtime::BlockingPool& pool) {
  while (true) {
    // Named, not temporaries: g++ 12 destroys some temporaries of a
    // co_await expression twice.
    asio::awaitable<bool> wait = sleep();
    if (!co_await std::move(wait)) co_return;
    auto sweep = [store] { store->sweep(); };
    co_await runtime::run_blocking(pool, std::move(sweep));
  }
}

// The log store's sweep (age rotation, compression, pruning), one period
// after the start and then one period after each sweep ends, on the
// blocking pool; json format only.
StageResult spawn_log_rotation(StartupContext& ctx) {
  std::shared_ptr<logstore::LogStore> store = ctx.logging.log_store;
  if (!store) co_return Result<void>{};
  auto executor = co_await asio::this_coro::executor;
  constexpr std::uint64_t kLongestPeriod = 100ULL * 365 * 86400;  // beyond it a timer's count would overflow
  auto period = std::chrono::seconds(std::min(ctx.logging.retention.sweep_interval_seconds, kLongestPeriod));
  ctx.log_rotation = runtime::Task::spawn(executor, log_retention_loop(std::move(store), steady_sleep(period),
                                                                       ctx.runtime.blocking()),
                                          [](const std::string& what) { log_task_failure("log rotation", what); });
  co_return Result<void>{};
}

// The allow-list, then the connection sites; a bad site entry ends the
// start with the check's own text.
StageResult build_egress_stage(StartupContext& ctx) {
  const config::Egress& e = ctx.config->egress;
  auto checked = pipeline::egress::validate_connection_sites(pipeline::egress::build_state(e.allow_hosts),
                                                             e.connection_sites);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  ctx.egress = std::make_shared<const pipeline::egress::EgressState>(std::move(*checked));
  co_return Result<void>{};
}

// The connector supervisor around the egress state; then the connector
// manifests with their credential gate, then the components.
StageResult create_supervisor_stage(StartupContext& ctx) {
  auto created = create_connector_supervisor(*ctx.config, ctx.runtime, ctx.egress);
  if (!created) co_return std::unexpected(std::move(created.error()));
  ctx.connectors = std::move(*created);
  co_return Result<void>{};
}

StageResult read_connector_manifests_stage(StartupContext& ctx) {
  auto read = co_await read_gated_manifests(*ctx.config, ctx.runtime, *ctx.connectors);
  if (!read) co_return std::unexpected(std::move(read.error()));
  ctx.connector_manifests = std::move(*read);
  co_return Result<void>{};
}

StageResult load_connector_components_stage(StartupContext& ctx) {
  auto loaded = co_await load_connector_components(*ctx.config, ctx.runtime, ctx.connectors);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  ctx.connectors_loaded = *loaded;
  co_return Result<void>{};
}

StageResult install_signal_handlers(StartupContext& ctx) {
  auto signal = runtime::ShutdownSignal::install(ctx.runtime.io());
  if (!signal) co_return std::unexpected(std::move(signal.error()));
  ctx.shutdown = std::move(*signal);
  co_return Result<void>{};
}

// An environment value trimmed of surrounding (Unicode) white space; unset,
// not UTF-8 or empty after trimming counts as absent.
std::optional<std::string> trimmed_env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !text::is_valid_utf8(raw)) return std::nullopt;
  std::string_view value = text::trim_unicode_space(raw);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

template <class T>
Result<T> from_store(store::StoreResult<T> result) {
  if (!result) return std::unexpected(result.error().error());
  return std::move(*result);
}

// The one-time import into PostgreSQL opens the ban list and the directory
// on the shared store (which runs their own legacy import) and drops them.
store::LegacyImporters legacy_importers(runtime::BlockingPool& pool) {
  return store::LegacyImporters{
      .blocklist = [&pool](const std::shared_ptr<store::KvStore>& kv, const std::string& legacy_path) -> Result<void> {
        auto opened = auth::Blocklist::open(kv, legacy_path, pool);
        if (!opened) return std::unexpected(std::move(opened.error()));
        return {};
      },
      .directory = [&pool](const std::shared_ptr<store::KvStore>& kv, const std::string& legacy_path) -> Result<void> {
        auto opened = auth::PrincipalDirectory::open(kv, legacy_path, pool);
        if (!opened) return std::unexpected(std::move(opened.error()));
        return {};
      },
  };
}

StageResult open_durable_mode_stage(StartupContext& ctx) {
  auto url = from_store(store::expand_env_value(ctx.config->auth.database_url));
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto open = [url = std::move(*url), config = ctx.config, pool = &ctx.runtime.blocking()] {
    return store::open_durable_mode(url, config->paths.data_dir, config->auth.keystore, legacy_importers(*pool));
  };
  auto mode = from_store(co_await runtime::run_blocking(ctx.runtime.blocking(), std::move(open)));
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  ctx.durable = std::move(*mode);
  co_return Result<void>{};
}

StageResult open_usage_rollup_stage(StartupContext& ctx) {
  auto open = [mode = *ctx.durable] { return store::open_usage_rollup(mode); };
  auto file = from_store(co_await runtime::run_blocking(ctx.runtime.blocking(), std::move(open)));
  if (!file) co_return std::unexpected(std::move(file.error()));
  ctx.usage = *file ? usage::make_redb_usage(std::move(*file)) : usage::make_pg_usage(ctx.durable->pool());
  co_return Result<void>{};
}

StageResult open_host_and_install_stores(StartupContext& ctx) {
  auto open = [mode = *ctx.durable] {
    return std::pair{mode.store_for(store::kHostsFile), mode.store_for(store::kInstallsFile)};
  };
  auto [hosts, installs] = co_await runtime::run_blocking(ctx.runtime.blocking(), std::move(open));
  if (!hosts) co_return std::unexpected(hosts.error().error());
  if (!installs) co_return std::unexpected(installs.error().error());
  ctx.hosts = std::move(*hosts);
  ctx.installs = std::make_shared<installs::InstallTracker>(std::move(*installs), installs::kMaxCachedInstalls,
                                                           trimmed_env(kInstallsFeedSecretVar),
                                                           ctx.config->server.installs_new_per_principal_per_day);
  co_return Result<void>{};
}

// The hub-computed environment of the supervised local model servers (the
// "ollama" backend's context window sized for this machine), and their
// registry. A child inherits the hub's environment less the hub's own
// secrets and every variable the configuration names with "$".
StageResult local_backends_stage(StartupContext& ctx) {
  const config::Config& c = *ctx.config;
  struct sysinfo info {};
  std::uint64_t total = ::sysinfo(&info) == 0 ? static_cast<std::uint64_t>(info.totalram) * info.mem_unit : 0;
  backend_supervisor::OllamaOverlay overlay = backend_supervisor::ollama_overlay(c.context_window, total);
  if (overlay.context_length) {
    log::info(kTarget, kSizingOllamaContext, {{"ram_total_bytes", total}, {"context_length", *overlay.context_length}});
  }
  const std::vector<std::string> referenced(ctx.config_variables.begin(), ctx.config_variables.end());
  backend_supervisor::ChildBase base{.environment = backend_supervisor::inheritable_environment(environ, referenced)};
  std::map<std::string, backend_supervisor::EnvMap> hub_env{{"ollama", std::move(overlay.env)}};
  ctx.local_backends =
      std::make_shared<backend_supervisor::SupervisorRegistry>(c.local_backends, std::move(hub_env), std::move(base));
  // The installable model files may come from elsewhere than their
  // published addresses (a mirror, the tests' file server).
  if (const char* catalogue = std::getenv("ZELM_MODEL_CATALOG_FILE")) {
    auto load = [path = std::string(catalogue)] { return jobs::load_catalogue_file(path); };
    if (auto loaded = co_await runtime::run_blocking(ctx.runtime.blocking(), std::move(load)); !loaded) {
      co_return std::unexpected(std::move(loaded.error()));
    }
    log::warn(kTarget, kModelCatalogueReplaced, {{"path", std::string_view(catalogue)}});
  }
  co_return Result<void>{};
}

StageResult open_keystore_stage(StartupContext& ctx) {
  auto open = [mode = *ctx.durable, path = ctx.config->auth.keystore] { return store::open_keystore(mode, path); };
  auto opened = from_store(co_await runtime::run_blocking(ctx.runtime.blocking(), std::move(open)));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  ctx.keystore = std::move(opened->keystore);
  ctx.keystore_keys = opened->key_count;
  co_return Result<void>{};
}

// The local administrator's credential file, only when local sign-in is
// enabled; a file that cannot be used leaves sign-in off (logged there).
StageResult load_local_admin_stage(StartupContext& ctx) {
  if (!ctx.config->local_admin.enabled) co_return Result<void>{};
  auto load = [path = ctx.config->paths.data_dir + "/" + std::string(auth::kCredentialFile)] {
    return auth::load_credentials(path);
  };
  ctx.local_auth = co_await runtime::run_blocking(ctx.runtime.blocking(), std::move(load));
  if (ctx.local_auth && ctx.local_auth->current()->must_change) log::warn(kTarget, kInitialCredentialsActive);
  co_return Result<void>{};
}

// The ban list, then the principal directory: each on the shared store or
// its own embedded file, with its legacy document imported once.
template <class Owner>
StageResult open_principal_store(StartupContext& ctx, std::string_view file, std::string_view legacy,
                                 std::string_view context, std::shared_ptr<Owner>& out) {
  auto open = [mode = *ctx.durable, file, legacy = ctx.config->paths.data_dir + "/" + std::string(legacy),
               pool = &ctx.runtime.blocking()]() -> Result<std::shared_ptr<Owner>> {
    auto kv = mode.store_for(file);
    if (!kv) return std::unexpected(kv.error().error());
    return Owner::open(std::move(*kv), legacy, *pool);
  };
  auto opened = co_await runtime::run_blocking(ctx.runtime.blocking(), std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()).context(std::string(context)));
  out = std::move(*opened);
  co_return Result<void>{};
}

// The static agents, the agent store and its view, the knowledge bases.
StageResult open_agents_stage(StartupContext& ctx) {
  auto open = [mode = *ctx.durable, dir = ctx.config->paths.agents_dir] { return agents::open_catalogs(mode, dir); };
  auto opened = co_await runtime::run_blocking(ctx.runtime.blocking(), std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  ctx.catalogs = std::move(*opened);
  co_return Result<void>{};
}

// The bundle blob store the environment or `[blob]` selects.
StageResult open_bundle_store_stage(StartupContext& ctx) {
  auto selection = blob::select_blob_backend(ctx.config->blob, ctx.config->paths.data_dir, blob::process_env);
  if (!selection) co_return std::unexpected(std::move(selection.error()));
  auto open = [selection = *selection, pool = &ctx.runtime.blocking(), executor = ctx.runtime.io().get_executor()] {
    blob::OpenDeps deps{.blocking = pool, .executor = executor, .env = blob::process_env};
    return blob::open_bundle_blob_store(selection, deps);
  };
  auto opened = co_await runtime::run_blocking(ctx.runtime.blocking(), std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()).context("open bundle blob store"));
  ctx.bundles = std::move(*opened);
  co_return Result<void>{};
}

StageResult open_blocklist_stage(StartupContext& ctx) {
  return open_principal_store(ctx, store::kBlocklistFile, auth::kBlocklistLegacyFile, "open blocklist", ctx.blocklist);
}

StageResult open_directory_stage(StartupContext& ctx) {
  return open_principal_store(ctx, store::kDirectoryFile, auth::kDirectoryLegacyFile, "open directory",
                              ctx.directory);
}

// Hub identity, then the audit chain store: opened, verified from the first
// event, with its segment head, seal key and chain epoch.
StageResult open_audit_chain_stage(StartupContext& ctx) {
  auto open = [config = ctx.config] { return audit::open_at_startup(*config); };
  auto opened = co_await runtime::run_blocking(ctx.runtime.blocking(), std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  ctx.audit = std::move(*opened);
  // Coalesced refusal events are appended once their window has ended.
  auto flush = []() -> asio::awaitable<void> {
    audit::flush_refusals(std::chrono::steady_clock::now());
    co_return;
  };
  ctx.refusal_flush = runtime::Task::spawn(ctx.runtime.io().get_executor(),
                                           runtime::run_periodic(audit::kRefusalWindow, std::move(flush)),
                                           [](const std::string& what) { log_task_failure("refusal events", what); });
  co_return Result<void>{};
}

StageResult build_metrics(StartupContext& ctx) {
  ctx.metrics = std::make_shared<metrics::HubMetrics>();
  ctx.audit->log->set_appends_counter(&ctx.metrics->audit_appends);
  ctx.audit->log->set_failures_counter(&ctx.metrics->registry->counter(std::string(audit::kAppendFailuresMetricName),
                                                                        std::string(audit::kAppendFailuresMetricHelp)));
  co_return Result<void>{};
}

// Registers the chain until it succeeds: 5 s after the failure at
// start-up, then doubling up to a minute between tries.
asio::awaitable<void> retry_mirror_registration(audit::MirrorHandle handle, std::shared_ptr<MirrorWriterSlot> slot,
                                                runtime::BlockingPool& pool) {
  std::chrono::seconds delay = audit::kRetryFirstDelay;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(delay);
    co_await timer.async_wait(asio::use_awaitable);
    auto attempt = [handle] { return audit::register_chain_epoch(handle); };
    auto writer = co_await runtime::run_blocking(pool, std::move(attempt));
    if (writer) {
      slot->set(std::move(*writer));
      co_return;
    }
    audit::log_retry_failure(handle, writer.error(), delay);
    delay = audit::next_retry_delay(delay);
  }
}

// With the shared database, the durable trace store: the chain is
// registered, its history replayed and every later commit mirrored. A
// failed registration leaves the chain local-only while a task retries.
StageResult register_chain_epoch_stage(StartupContext& ctx) {
  if (!ctx.durable->is_shared()) co_return Result<void>{};
  ctx.trace_store = audit::make_pg_trace_store(ctx.durable->pool()->sibling(audit::trace_store_pool_options()));
  ctx.mirror_registration = std::make_shared<audit::ChainRegistration>();
  const audit::AuditLog& log = *ctx.audit->log;
  audit::MirrorHandle handle{.hub_id = ctx.audit->hub_id,
                             .handle_text = std::to_string(log.chain_epoch().value_or(1)),
                             .store = ctx.trace_store,
                             .log = ctx.audit->log,
                             .registration = ctx.mirror_registration,
                             .capacity = audit::kDefaultMirrorCapacity,
                             .metrics = ctx.metrics,
                             .clock = &time::system_clock()};
  auto attempt = [handle] { return audit::register_chain_epoch(handle); };
  auto writer = co_await runtime::run_blocking(ctx.runtime.blocking(), std::move(attempt));
  if (writer) {
    ctx.mirror_writer->set(std::move(*writer));
    co_return Result<void>{};
  }
  log::error(kTarget, audit::kRegistrationFailedAtStart,
             {{"error", writer.error().one_line()}, {"store", ctx.trace_store->name()}});
  ctx.mirror_registration_retry = runtime::Task::spawn(
      ctx.runtime.io().get_executor(),
      retry_mirror_registration(std::move(handle), ctx.mirror_writer, ctx.runtime.blocking()),
      [](const std::string& what) { log_task_failure("audit mirror registration", what); });
  co_return Result<void>{};
}

// The audit-sink components of the sinks directory, around the chain.
StageResult load_audit_sinks_stage(StartupContext& ctx) {
  auto built = co_await build_audit_sinks(*ctx.config, ctx.runtime, ctx.egress, ctx.audit->log);
  if (!built) co_return std::unexpected(std::move(built.error()));
  ctx.sinks = std::move(*built);
  co_return Result<void>{};
}

// The vault's scanner and masker components, in configuration order.
StageResult load_vault_scanners_stage(StartupContext& ctx) {
  auto loaded = co_await load_vault_components(*ctx.config, ctx.runtime, ctx.egress);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  ctx.vault_components = std::move(*loaded);
  co_return Result<void>{};
}

// The QoS limiter, seeded from [rate_limit], with empty tables.
StageResult build_qos(StartupContext& ctx) {
  ctx.qos = std::make_shared<guards::QosLimiter>(guards::seed_qos_policy(ctx.config->rate_limit), time::system_clock());
  co_return Result<void>{};
}

// The pull loop's task body; it owns its share of the puller.
asio::awaitable<void> run_policy_pull(std::shared_ptr<guards::PolicyPuller> puller) { co_await puller->run_loop(); }

// The remote policy: the puller, its first pull (a failure leaves the file
// policy in force until the next interval) and the pull loop.
StageResult start_policy_pull(StartupContext& ctx) {
  const config::PolicyCfg& cfg = ctx.config->policy;
  auto source = guards::make_http_bundle_source(ctx.runtime.io().get_executor());
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto puller = std::make_shared<guards::PolicyPuller>(
      guards::PullSettings{.remote_url = *cfg.remote_url,
                           .local_file = cfg.local_file,
                           .pull_interval = std::chrono::seconds(cfg.pull_interval_seconds),
                           .staleness_threshold = std::chrono::seconds(cfg.staleness_threshold_seconds)},
      ctx.policy->state, std::move(*source), *ctx.policy->key, time::system_clock());
  Result<void> first = co_await puller->pull_once();
  if (!first) {
    log::warn(kTarget, guards::kInitialPullFailed, {{"error", first.error().one_line()}, {"url", *cfg.remote_url}});
  }
  ctx.policy_pull = runtime::Task::spawn(ctx.runtime.io().get_executor(), run_policy_pull(puller),
                                         [](const std::string& what) { log_task_failure("policy pull", what); });
  co_return Result<void>{};
}

// The policy files (verified when a key is configured), merged and compiled.
StageResult load_policy_stage(StartupContext& ctx) {
  auto load = [cfg = ctx.config->policy] { return guards::load_startup_policy(cfg); };
  auto loaded = co_await runtime::run_blocking(ctx.runtime.blocking(), std::move(load));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (ctx.config->policy.remote_url && !loaded->key) co_return fail(std::string(kRemoteNeedsKey));
  ctx.policy = std::move(*loaded);
  ctx.policy_principals = guards::principal_count(*ctx.policy->state);
  if (ctx.config->policy.remote_url) co_return co_await start_policy_pull(ctx);
  co_return Result<void>{};
}

// The plug-in registry of `paths.plugins_dir` (signatures checked when
// `plugins.signing_key_pubkey` is set), sharing the connector supervisor
// and the policy. Each dispatch a plug-in makes appends its Dispatch event
// before the connector runs.
StageResult load_plugins_stage(StartupContext& ctx) {
  const config::Config& c = *ctx.config;
  std::optional<crypto::Ed25519PublicKey> key;
  if (c.plugins.signing_key_pubkey) {
    auto parsed = guards::parse_pubkey_hex(*c.plugins.signing_key_pubkey);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()).context("parse plugins.signing_key_pubkey"));
    key = *parsed;
  }
  auto load = [dir = c.paths.plugins_dir, key] { return plugins::load_plugins(dir, key); };
  auto loaded = co_await runtime::run_blocking(ctx.runtime.blocking(), std::move(load));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto registry = std::make_shared<plugins::PluginRegistry>();
  registry->plugins = std::move(*loaded);
  registry->supervisor = ctx.connectors;
  registry->policy = ctx.policy->state;
  registry->max_dispatch_depth = c.plugins.max_dispatch_depth;
  registry->blocking = &ctx.runtime.blocking();
  registry->on_dispatch = [log = ctx.audit->log](const plugins::PluginCaller& caller, const std::string& plugin,
                                                 const std::string& connector) {
    audit::AuditEvent event;
    event.request_id = audit::RequestId{0, caller.request_number};
    event.kind = audit::EventKind::Dispatch;
    event.fields.principal = caller.principal;
    event.fields.message = fmt::format("plugin.dispatch plugin={} connector={}", plugin, connector);
    event.fields.connector_id = connector;
    log->append(std::move(event), [](audit::AppendResult) {});
  };
  ctx.plugins = std::move(registry);
  co_return Result<void>{};
}

// One warning listing the grants that name neither a known connector, a
// fallback chain nor a scope word, and one when the policy still grants the local
// administrator's former group; never fails.
StageResult check_policy_grants(StartupContext& ctx) {
  if (auto former = guards::former_admin_group_grants(*ctx.policy->state->enforced.load())) {
    log::warn(kTarget, guards::kFormerAdminGroupWarning,
              {{"entry", std::string(guards::kFormerAdminGroup)}, {"grants", joined(*former)}});
  }
  guards::NameSet known;
  for (const auto& m : *ctx.connectors->manifests()) known.insert(m.id);
  // A plug-in's name is granted as a connector id is.
  for (const auto& [name, plugin] : ctx.plugins->plugins) known.insert(name);
  // So is a fallback chain's: a call to the chain is granted by its name.
  for (const auto& chain : ctx.config->fallback_chains) known.insert(chain.name);
  std::vector<std::string> findings = guards::unknown_policy_grants(*ctx.policy->state->enforced.load(), known);
  if (!findings.empty()) {
    const char* deployment = std::getenv(kDeploymentVar);
    std::string name = deployment != nullptr && text::is_valid_utf8(deployment) ? deployment : "default";
    log::warn(kTarget, guards::kUnknownGrantsWarning,
              {{"deployment", name}, {"count", static_cast<std::uint64_t>(findings.size())}, {"grants", joined(findings)}});
  }
  co_return Result<void>{};
}

// A setting in seconds as milliseconds, cut to a century so that a huge
// value cannot overflow a timer's count.
std::chrono::milliseconds clamped_milliseconds(std::uint64_t seconds) {
  constexpr std::uint64_t kLongest = 100ULL * 365 * 86400;
  return std::chrono::milliseconds(std::min(seconds, kLongest) * 1000);
}

// The proxy connectors: their headers resolved from the environment once,
// and the one outbound client they share on the runtime's reactor. A whole
// answer is read up to the request body limit, so one upstream cannot fill
// the hub's memory. The whole call and the calls in flight to one origin
// are bounded as `[server]` says.
StageResult build_proxy_connectors(StartupContext& ctx) {
  const config::Server& server = ctx.config->server;
  const pipeline::proxy::ClientLimits limits{
      .max_body_bytes = server.max_request_body_bytes,
      .answer_budget_bytes = server.upstream_answer_budget_bytes,
      .call_timeout = clamped_milliseconds(server.upstream_call_max_seconds),
      .max_origin_calls = static_cast<unsigned>(
          std::min<std::uint64_t>(server.upstream_max_connections_per_origin, std::numeric_limits<unsigned>::max())),
  };
  auto built = pipeline::proxy::build_client(ctx.config->proxy_connectors, pipeline::proxy::startup_resolver(),
                                             ctx.runtime.io().get_executor(), limits);
  if (!built) co_return std::unexpected(std::move(built.error()).context("build proxy connector registry"));
  ctx.proxy_registry = std::move(*built);
  co_return Result<void>{};
}

// The manifest list the hub advertises until the routing registry installs
// its snapshot: the gated manifests and one per proxy connector, checked
// against the `[[models]]` aliases (a later entry of a name wins).
StageResult resolve_model_aliases_stage(StartupContext& ctx) {
  registry::AliasMap aliases;
  for (const auto& m : ctx.config->models) aliases.insert_or_assign(m.name, m.connector);
  ctx.connectors->install_manifests(
      registry::resolve_model_aliases(ctx.connector_manifests, ctx.config->proxy_connectors, aliases));
  co_return Result<void>{};
}

// Chain name -> connectors; nothing to check, cannot fail.
StageResult build_fallback_chains_stage(StartupContext& ctx) {
  ctx.fallback_chains =
      std::make_shared<const pipeline::FallbackChains>(pipeline::build_fallback_chains(ctx.config->fallback_chains));
  co_return Result<void>{};
}

StageResult build_passthrough_stage(StartupContext& ctx) {
  auto built = pipeline::build_passthrough_registry(ctx.config->proxies, config::process_env());
  if (!built) co_return std::unexpected(std::move(built.error()).context("build proxy passthrough registry"));
  ctx.passthrough = std::make_shared<const pipeline::PassthroughRegistry>(std::move(*built));
  co_return Result<void>{};
}

// The web-search providers of `[search]`; the Messages API address is read
// from the environment once, here.
StageResult build_search_providers(StartupContext& ctx) {
  auto endpoint = search::messages_endpoint(config::process_env());
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto built = search::build_registry(ctx.config->search, config::process_env(), ctx.runtime.io().get_executor(), *endpoint);
  if (!built) co_return std::unexpected(std::move(built.error()));
  ctx.search = std::make_shared<const search::SearchRegistry>(std::move(*built));
  co_return Result<void>{};
}

StageResult assemble_state(StartupContext& ctx) {
  state::HubState state = state::make_hub_state(ctx.config, ctx.metrics, ctx.logging.log_file);
  state.hosts = ctx.hosts;
  state.installs = ctx.installs;
  if (ctx.hosts) state.views.list_hosts = host_list_view(ctx.hosts);
  state.audit = ctx.audit->log;
  state.trace_store = ctx.trace_store;
  state.mirror_registration = ctx.mirror_registration;
  state.hub_id = ctx.audit->hub_id;
  state.blocking = &ctx.runtime.blocking();
  // A database takes several usage writers at once; the embedded file's
  // writers would only take turns.
  state.usage = pipeline_usage(ctx.usage, ctx.runtime.blocking(), ctx.durable->is_shared() ? 4 : 1);
  state.perf = std::make_shared<perf::PerfTable>(&jobs::resolve_local_model);
  state.qos = ctx.qos;
  if (const std::uint64_t bound = config::calls_per_principal(ctx.config->server); bound > 0) {
    state.calls_in_flight = std::make_shared<guards::CallsInFlight>(bound);
  }
  state.policy = ctx.policy->state;
  state.policy_signed = ctx.policy->key.has_value();
  state.policy_remote = ctx.config->policy.remote_url;
  state.proxy_registry = std::make_shared<runtime::Swappable<pipeline::proxy::ProxyRegistry>>(ctx.proxy_registry);
  state.fallback_chains = ctx.fallback_chains;
  state.passthrough = ctx.passthrough;
  state.egress = ctx.egress;
  state.connectors = ctx.connectors;
  state.plugins = ctx.plugins;
  state.sinks = ctx.sinks;
  state.vault_components = ctx.vault_components;
  if (ctx.vault_components) state.views.scanners = scanner_rows_view(ctx.vault_components);
  auto routes = std::make_shared<std::vector<state::PluginRoute>>();
  for (const auto& [name, plugin] : ctx.plugins->plugins) {
    for (const auto& route : plugin.manifest.routes) routes->push_back({name, route.method, route.path});
  }
  state.plugin_routes = std::move(routes);
  state.views.connector_manifests = [supervisor = ctx.connectors] {
    std::vector<state::ConnectorFacts> rows;
    for (const auto& m : *supervisor->manifests()) rows.push_back({m.id, m.capabilities.modalities});
    return rows;
  };
  state.views.connector_manifest_records = [supervisor = ctx.connectors] { return *supervisor->manifests(); };
  // The installed local model servers with a model of their own (kokoro)
  // join the model lists.
  state.views.local_model_entries = [backends = ctx.local_backends] {
    return backend_gate::local_model_entries(*backends);
  };
  state.search = ctx.search;
  state.views.search_providers = [registry = ctx.search] {
    std::vector<state::SearchProviderRow> rows;
    for (const auto& row : search::provider_rows(*registry)) rows.push_back({row.id, row.is_default});
    return rows;
  };
  // OIDC is configured from the environment, once; its key set is fetched
  // through the shared HTTP client on first use.
  std::shared_ptr<auth::OidcVerifier> oidc;
  if (auto settings = auth::oidc_settings_from_env()) {
    auto client = net::HttpClient::create(ctx.runtime.io().get_executor());
    if (!client) co_return fail("create the OIDC key-set client: " + client.error().message());
    oidc = std::make_shared<auth::OidcVerifier>(std::move(*settings), auth::http_jwks_fetch(std::move(*client)));
  }
  state.auth = std::make_shared<const auth::AuthContext>(
      auth::AuthContext{ctx.keystore, std::move(oidc), ctx.local_auth, &ctx.runtime.blocking()});
  state.password_hasher = std::make_shared<auth::PasswordHasher>(ctx.runtime.blocking());
  state.blocklist = ctx.blocklist;
  state.directory = ctx.directory;
  state.agents = ctx.catalogs.agents;
  state.knowledge_bases = ctx.catalogs.knowledge_bases;
  state.bundles = ctx.bundles;
  agents::install_agent_views(state);
  ctx.state = std::move(state);
  co_return Result<void>{};
}

// The routing registry's store (registry.redb, or the shared `kv`), its
// outbound client and catalog source, in place of the placeholder.
StageResult open_registry_stage(StartupContext& ctx) {
  auto open = [mode = *ctx.durable]() -> Result<std::shared_ptr<registry::RegistryStore>> {
    auto kv = mode.store_for(store::kRegistryFile);
    if (!kv) return std::unexpected(kv.error().error());
    return registry::RegistryStore::open(std::move(*kv));
  };
  auto opened = co_await runtime::run_blocking(ctx.runtime.blocking(), std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // 5 s to connect, no bound of its own on a whole call: the catalog fetch
  // and the probe set theirs per request.
  net::ClientOptions options;
  options.timeout = std::chrono::milliseconds(0);
  options.connect_timeout = std::chrono::milliseconds(5000);
  auto http = net::HttpClient::create(ctx.runtime.io().get_executor(), std::move(options));
  if (!http) co_return std::unexpected(Error(http.error().message()).context(std::string(registry::kOpenContext)));
  const config::Config& c = *ctx.config;
  auto reg = std::make_shared<registry::RegistryState>();
  reg->store = std::move(*opened);
  reg->proxy_connectors = c.proxy_connectors;
  reg->models = c.models;
  // The variables that hold the hub's own secrets are never filled into
  // an admin row's headers.
  for (const std::optional<std::string>* ref : {&c.auth.database_url}) {
    if (*ref && registry::seed::env_reference(**ref)) reg->internal_variables.insert(*registry::seed::env_reference(**ref));
  }
  if (c.provisioning) {
    if (auto name = registry::seed::env_reference(c.provisioning->secret)) reg->internal_variables.insert(*name);
  }
  // Nor any variable the configuration reads for a purpose of its own: a
  // connector's credential, an MCP upstream's token, a search key.
  reg->internal_variables.insert(ctx.config_variables.begin(), ctx.config_variables.end());
  reg->catalog = std::make_shared<registry::catalog::CatalogCache>(registry::catalog::make_catalog_source(*http));
  reg->http = std::move(*http);
  ctx.state->registry = std::move(reg);
  co_return Result<void>{};
}

// The seed from configuration and policy, the first snapshot and the
// refresh loop; a failure ends the start.
StageResult seed_registry_stage(StartupContext& ctx) {
  constexpr std::string_view kBootContext = "registry boot (seed + snapshot)";
  const config::Config& c = *ctx.config;
  registry::seed::PrincipalGrants principals;
  for (const auto& [key, entry] : ctx.state->policy->global.load()->principals) {
    principals[key] = std::vector<std::string>(entry.connectors.begin(), entry.connectors.end());
  }
  auto sync = [store = ctx.state->registry->store, &c, &principals] {
    return registry::seed::sync_from_config(
        *store, registry::seed::SeedInput{c.proxy_connectors, c.models, c.connector_auth, c.connector_env, principals});
  };
  auto report = co_await runtime::run_blocking(ctx.runtime.blocking(), std::move(sync));
  if (!report) co_return std::unexpected(report.error().error().context(std::string(kBootContext)));
  log::info(registry::kLogTarget, "registry: synced from config",
            {{"imported", report->imported},
             {"written", report->written},
             {"deleted", report->deleted},
             {"kept_admin", report->kept_admin},
             {"version", ctx.state->registry->store->version()}});
  auto installed = co_await state::install_snapshot(*ctx.state);
  if (!installed) co_return std::unexpected(std::move(installed.error()).context(std::string(kBootContext)));
  log::info(registry::kLogTarget, state::kSnapshotInstalled,
            {{"version", installed->version},
             {"backends", installed->counts.backends},
             {"connectors", installed->counts.connectors},
             {"tiers", installed->counts.tiers},
             {"proxy_connectors", installed->counts.proxy_connectors}});
  std::uint64_t period = registry::refresh_interval();
  if (period == 0) {
    log::info(registry::kLogTarget, registry::kRefreshDisabled);
    co_return Result<void>{};
  }
  state::HubState state = *ctx.state;
  registry::Installer install = [state] { return state::install_snapshot(state); };
  ctx.registry_refresh = runtime::Task::spawn(
      ctx.runtime.io().get_executor(),
      registry::refresh_loop(state.registry, ctx.runtime.blocking(), std::move(install),
                             steady_sleep(std::chrono::seconds(period))),
      [](const std::string& what) { log_task_failure("registry refresh", what); });
  co_return Result<void>{};
}

// The secret providers and resolver, over the db provider's store (the
// shared one, or secrets.redb opened even when no db provider is built).
StageResult build_secret_providers(StartupContext& ctx) {
  auto open = [mode = *ctx.durable] { return mode.store_for(store::kSecretsFile); };
  auto kv = co_await runtime::run_blocking(ctx.runtime.blocking(), std::move(open));
  if (!kv) co_return std::unexpected(kv.error().error());
  secrets::ProviderDeps deps{.kv = std::move(*kv), .blocking = &ctx.runtime.blocking(),
                             .executor = ctx.runtime.io().get_executor()};
  auto built = co_await secrets::build_providers(ctx.config->secrets, std::move(deps));
  if (!built) co_return std::unexpected(std::move(built.error()).context(std::string(kSecretsModule)));
  ctx.state->secrets = std::move(*built);
  co_return Result<void>{};
}

// The vault's tier-one rules, compiled once in configuration order; a
// pattern that does not compile (or a rule id no token could carry) stops
// start-up, so no request is served without the whole rule set.
StageResult compile_vault_rules(StartupContext& ctx) {
  auto vault = vault::Vault::build(ctx.config->vault, crypto::system_random());
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  ctx.state->vault = std::move(*vault);
  ctx.state->vault_tokens = vault::VaultTokenStore::make();
  // The policy is in force by now; principals whose observe or block mode
  // the hub-wide mode off would silently ignore are named once.
  if (ctx.state->policy) {
    const guards::PolicyState& policy = *ctx.state->policy;
    vault::warn_ignored_policy_modes(ctx.config->vault.mode,
                                     guards::build_state(*policy.global.load(), *policy.local.load()));
  }
  co_return Result<void>{};
}

// The upstream MCP servers are in the shared state already; each is named
// once, and one whose URL can never be dialled is warned about.
StageResult log_mcp_upstreams(StartupContext& ctx) {
  mcp::log_upstreams(ctx.config->mcp_upstreams);
  co_return Result<void>{};
}

// Transport compression: the checked settings and the proxy prefix table,
// kept in the shared state for the listener, the operator routes and tools.
StageResult install_compression(StartupContext& ctx) {
  const config::Config& c = *ctx.config;
  auto stats = std::make_shared<compression::CompressionStats>(ctx.metrics);
  if (auto bad = compression::validate_settings(c.compression)) co_return fail(fmt::format("{}{}", kCompressionConfig, *bad));
  stats->install_config(c.compression);
  std::vector<std::pair<std::string, std::string>> prefixes;
  // Latest first: of two entries with one prefix the later is in use, and
  // the table's stable sort keeps it ahead.
  for (auto proxy = c.proxies.rbegin(); proxy != c.proxies.rend(); ++proxy) prefixes.emplace_back(proxy->prefix, proxy->id);
  stats->install_overrides(std::move(prefixes));
  if (c.compression.enabled) {
    std::string algorithms;
    for (auto a : c.compression.algorithms) {
      algorithms += (algorithms.empty() ? "" : ",") + std::string(compression::coding_label(a));
    }
    log::info(kTarget, kCompressionEnabled,
              {{"algorithms", algorithms},
               {"min_size", c.compression.min_size},
               {"max_inflate_ratio", c.compression.max_inflate_ratio}});
  }
  ctx.state->compression = std::move(stats);
  co_return Result<void>{};
}

// The response cache, built enabled or not (a reload may enable it); its
// large compressions and inflations run on the runtime's blocking pool.
StageResult install_response_cache(StartupContext& ctx) {
  const config::Config& c = *ctx.config;
  auto cache = pipeline::cache::build(c.cache, c.vault.rules, ctx.metrics, c.audit.max_body_log_bytes,
                                      pipeline::cache::CacheEnvironment{&time::system_clock(), &ctx.runtime.blocking()});
  pipeline::cache::log_initialised(*cache);
  ctx.state->response_cache = std::move(cache);
  // The cache is the last table the request pipeline reads: its entries go
  // live with it.
  auto entries = std::make_shared<pipeline::Entries>();
  entries->infer = ingress::infer;
  // The passthrough gates the routes that name a supervised local backend.
  entries->passthrough = [backends = ctx.local_backends](const state::HubState& state, net::Request request,
                                                        installs::InstallContext* install) {
    return ingress::passthrough(state, std::move(request), backends, install);
  };
  ctx.state->pipeline_entries = std::move(entries);
  co_return Result<void>{};
}

void log_task_failure(std::string_view task, const std::string& what) {
  log::error(kTarget, kTaskFailed, {{"task", task}, {"error", what}});
}

runtime::Task spawn_process_sampler(const asio::any_io_executor& executor,
                                    std::shared_ptr<metrics::HubMetrics> metrics) {
  auto tick = [metrics]() -> asio::awaitable<void> {
    apply_process_sample(read_process_sample(), *metrics);
    co_return;
  };
  return runtime::Task::spawn(executor, runtime::run_periodic(kProcessSamplePeriod, std::move(tick)),
                              [](const std::string& what) { log_task_failure("process sampler", what); });
}

// Other replicas change the shared ban list, directory, agents and
// knowledge bases; this one follows them every 15 s.
void start_coherence_poller(StartupContext& ctx, const asio::any_io_executor& executor) {
  if (!ctx.durable->is_shared()) return;
  ctx.coherence_poller = runtime::Task::spawn(
      executor,
      coherence_refresh_loop(CoherenceTargets{ctx.blocklist, ctx.directory, ctx.catalogs.agents,
                                              ctx.catalogs.knowledge_bases, &ctx.runtime.blocking()},
                             steady_sleep(kCoherenceInterval)),
      [](const std::string& what) { log_task_failure("coherence poller", what); });
  log::info(kTarget, kCoherenceStarted, {{"interval_secs", static_cast<std::uint64_t>(kCoherenceInterval.count())}});
}

// What the report routes read beside the shared state.
observability::Handles observability_handles(const StartupContext& ctx) {
  return observability::Handles{
      .usage_store = ctx.usage,
      .cost_rules = std::make_shared<const std::vector<config::CostRuleCfg>>(ctx.config->cost),
      .local_backends = ctx.local_backends};
}

// The admin listener on its checked loopback address. It accepts and
// serves on `executor` alone (the runtime's priority thread), so the
// operator's reads answer while the workers are loaded; its heavy reads
// run on the blocking pool. A bind or serve failure is logged and the hub
// goes on without it.
runtime::Task spawn_admin_listener(StartupContext& ctx, const asio::any_io_executor& executor,
                                   config::SocketAddr bind) {
  std::function<asio::awaitable<void>()> until_shutdown = [shutdown = ctx.shutdown] { return shutdown_signal(shutdown); };
  auto body = [](state::HubState state, observability::Handles handles, config::SocketAddr address,
                 std::function<asio::awaitable<void>()> stop,
                 std::vector<asio::any_io_executor> executors) -> asio::awaitable<void> {
    admin::SuppliedAdminRoutes supplied = observability::admin_listener_routes(state, handles);
    auto served = co_await admin::serve_admin(std::move(state), address, std::move(stop), std::move(executors),
                                              kShutdownGracePeriod, std::move(supplied));
    if (!served) log::error(admin::kLogTarget, admin::kAdminListenerExited, {{"error", served.error().one_line()}});
  };
  return runtime::Task::spawn(executor,
                              body(*ctx.state, observability_handles(ctx), bind, std::move(until_shutdown),
                                   std::vector<asio::any_io_executor>{executor}),
                              [](const std::string& what) { log_task_failure("admin listener", what); });
}

// The context limits of the local models, only with a models directory.
void start_context_limits(StartupContext& ctx, const asio::any_io_executor& executor) {
  const config::Config& c = *ctx.config;
  if (!c.paths.models_dir) return;
  const state::HubState& state = *ctx.state;
  observability::ContextSources sources{.backends = c.local_backends,
                                        .models_dir = *c.paths.models_dir,
                                        .perf = state.perf,
                                        .limits = state.context_limits,
                                        .fetch = observability::http_json_fetch()};
  sources.local_models.asr_models = observability::asr_models_in;
  sources.local_models.applied_env = [backends = ctx.local_backends](std::string_view id,
                                                                     std::string_view name) -> std::optional<std::string> {
    auto applied = backends->applied_env(id);
    if (!applied) return std::nullopt;
    auto it = applied->find(std::string(name));
    if (it == applied->end()) return std::nullopt;
    return it->second;
  };
  ctx.context_limits = runtime::Task::spawn(
      executor, observability::context_limits_task(std::move(sources), steady_sleep(observability::kContextPassPause)),
      [](const std::string& what) { log_task_failure("context limits", what); });
}

// One supervisor loop per local backend, once a ready backend's health URL
// clears its upstream's QoS cooldown.
void start_backend_supervisors(StartupContext& ctx, const asio::any_io_executor& executor) {
  if (ctx.local_backends->backends().empty()) return;
  ctx.local_backends->set_on_ready(guards::clear_cooldown_for_url(ctx.qos));
  ctx.local_backends->set_withheld_variables([] { return secrets::secret_variables(); });
  // The layers of an unfinished pull survive a start of the ollama server.
  if (const auto& dir = ctx.config->paths.models_dir) {
    ctx.local_backends->set_env_provider(
        [dir = *dir](std::string_view id) { return jobs::ollama_pull_env(dir, id, jobs::wall_clock_ms()); });
  }
  log::info(kTarget, kStartingBackendSupervisor);
  ctx.backend_loops = backend_supervisor::spawn_supervisor(ctx.local_backends, executor, ctx.runtime.blocking());
}

// The write-once items of the components built before their inputs: the
// connector supervisor's metrics, QoS limiter, outbound credentials and
// per-connector environment.
StageResult late_wiring_stage(StartupContext& ctx) {
  wire_connector_metrics(*ctx.connectors, ctx.metrics, ctx.qos);
  if (auto wired = wire_connector_credentials(*ctx.connectors, *ctx.config); !wired) co_return wired;
  (void)wire_connector_environment(*ctx.connectors, *ctx.config);
  if (auto wired = wire_component_credentials(*ctx.config, *ctx.connectors, ctx.sinks.get(),
                                              ctx.vault_components.get(), ctx.metrics);
      !wired) {
    co_return wired;
  }
  co_return Result<void>{};
}

StageResult start_background_tasks(StartupContext& ctx) {
  auto executor = co_await asio::this_coro::executor;
  ctx.heartbeat = spawn_heartbeat(*ctx.state, executor, ctx.runtime.blocking(), steady_sleep(hostreg::kBeatPeriod),
                                  [](const std::string& what) { log_task_failure("host heartbeat", what); });
  start_backend_supervisors(ctx, executor);
  start_coherence_poller(ctx, executor);
  start_context_limits(ctx, executor);
  ctx.process_sampler = spawn_process_sampler(executor, ctx.metrics);
  // The targets are the listed connectors with a health section, read
  // afresh each cycle so that a reload is seen.
  HealthTargets targets = connector_health_targets(ctx.connectors);
  ctx.health_checks = spawn_health_checks(executor, kHealthCheckPeriod, std::move(targets), ctx.state->connector_health,
                                          [](const std::string& what) { log_task_failure("health checks", what); });
  auto admin = check_admin_bind(ctx.config->server.admin_bind);
  if (!admin) co_return admin;
  if (ctx.config->server.admin_bind) {
    ctx.admin_listener = spawn_admin_listener(ctx, ctx.runtime.priority_executor(), *ctx.config->server.admin_bind);
  }
  co_return Result<void>{};
}

struct Stage {
  std::string_view name;
  StageResult (*run)(StartupContext&);
};

// The start-up, in order. Each stage builds and checks its component before
// the next begins; a later stage may use anything an earlier one made. A
// subsystem adds its stage at its place in this list.
constexpr Stage kStages[] = {
    {"configuration", read_configuration},
    {"logging", install_logging_stage},
    {"log rotation", spawn_log_rotation},
    {"shutdown signal handlers", install_signal_handlers},
    {"egress state", build_egress_stage},
    {"connector supervisor", create_supervisor_stage},
    {"connector manifests", read_connector_manifests_stage},
    {"connector components", load_connector_components_stage},
    {"durable mode", open_durable_mode_stage},
    {"usage rollup store", open_usage_rollup_stage},
    {"host and install stores", open_host_and_install_stores},
    {"local model server environment", local_backends_stage},
    {"keystore", open_keystore_stage},
    {"local administrator credentials", load_local_admin_stage},
    {"hub identity and audit chain store", open_audit_chain_stage},
    {"metrics registry", build_metrics},
    {"audit chain epoch", register_chain_epoch_stage},
    // cost rules
    {"audit sinks", load_audit_sinks_stage},
    {"vault scanners", load_vault_scanners_stage},
    {"QoS", build_qos},
    {"policy", load_policy_stage},
    {"plug-ins", load_plugins_stage},
    {"proxy connectors", build_proxy_connectors},
    {"model aliases", resolve_model_aliases_stage},
    {"grant check", check_policy_grants},
    {"fallback chains", build_fallback_chains_stage},
    {"passthrough registry", build_passthrough_stage},
    {"agents and knowledge bases", open_agents_stage},
    {"bundle blob store", open_bundle_store_stage},
    // the empty health map and the log file path are set with the shared
    // state
    {"ban list", open_blocklist_stage},
    {"principal directory", open_directory_stage},
    {"search providers", build_search_providers},
    {"shared state", assemble_state},
    {"vault rules", compile_vault_rules},
    {"routing registry store", open_registry_stage},
    {"secret providers", build_secret_providers},
    {"routing registry", seed_registry_stage},
    {"MCP upstreams", log_mcp_upstreams},
    {"compression", install_compression},
    {"response cache", install_response_cache},
    {"late wiring", late_wiring_stage},
    {"background tasks", start_background_tasks},
};

// ---- serving and stopping -----------------------------------------------------

// Waits for SIGINT or SIGTERM and logs which arrived. Each listener waits
// on its own call, so one signal logs once per waiting listener.
asio::awaitable<void> shutdown_signal(std::shared_ptr<runtime::ShutdownSignal> shutdown) {
  int number = co_await shutdown->wait();
  log::info(kShutdownTarget, number == SIGTERM ? kSigtermReceived : kSigintReceived);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

void log_starting_record(const StartupContext& ctx) {
  const config::Config& c = *ctx.config;
  std::string bind = c.server.bind.to_string();
  std::string allow_hosts = joined(c.egress.allow_hosts);
  log::info(kTarget, kStarting,
            {{"config", ctx.config_path},
             {"bind", bind},
             {"cert", c.server.tls_cert.value_or("")},
             {"connectors_dir", c.paths.connectors_dir},
             {"connectors_loaded", static_cast<std::uint64_t>(ctx.connectors_loaded)},
             {"egress_allow_hosts", allow_hosts},
             {"keystore", c.auth.keystore},
             {"keystore_keys", ctx.keystore_keys},
             {"audit_path", ctx.audit->audit_path},
             {"audit_len", ctx.audit->audit_len},
             {"rate_limit_burst", c.rate_limit.burst},
             {"rate_limit_refill", c.rate_limit.refill_per_sec},
             {"policy_global", c.policy.global_file},
             {"policy_signed", c.policy.signing_key_pubkey.has_value()},
             {"policy_principals", ctx.policy_principals},
             {"policy_remote", c.policy.remote_url.value_or("")},
             {"plugins_loaded", static_cast<std::uint64_t>(ctx.plugins->plugins.size())},
             {"plugins_signed", c.plugins.signing_key_pubkey.has_value()},
             {"policy_pull_interval_s", c.policy.pull_interval_seconds},
             {"policy_staleness_s", c.policy.staleness_threshold_seconds}});
}

// Aborts the tasks the stop owns, in order, each given a bounded time.
asio::awaitable<void> stop_tasks(StartupContext& ctx) {
  const std::pair<std::string_view, runtime::Task*> tasks[] = {
      {"admin listener", &ctx.admin_listener},
      {"policy pull", &ctx.policy_pull},
      {"log rotation", &ctx.log_rotation},
      {"context limits", &ctx.context_limits},
      {"health checks", &ctx.health_checks},
      {"process sampler", &ctx.process_sampler},
      {"host heartbeat", &ctx.heartbeat},
      {"coherence poller", &ctx.coherence_poller},
      {"registry refresh", &ctx.registry_refresh},
      {"audit mirror registration", &ctx.mirror_registration_retry},
      {"refusal events", &ctx.refusal_flush},
  };
  for (auto [name, task] : tasks) {
    if (!task->valid()) continue;
    task->abort();
    if (!co_await task->join(kTaskStopBound)) log::warn(kTarget, kTaskStopTimeout, {{"task", name}});
  }
}

// The mirror's writer stores what it holds and records the chain end, each
// wait bounded; a writer held in the store past that is let go.
asio::awaitable<void> drain_audit_mirror(StartupContext& ctx) {
  std::shared_ptr<audit::MirrorWriter> writer = ctx.mirror_writer->get();
  if (!writer) co_return;
  auto drain = [writer] { return audit::drain_on_shutdown(writer.get(), time::system_clock()); };
  bool drained = co_await runtime::run_blocking(ctx.runtime.blocking(), std::move(drain));
  if (!drained) writer->abandon();
}

asio::awaitable<Result<void>> serve_and_stop(StartupContext& ctx) {
  log_starting_record(ctx);
  // [ingress] The main listener serves until the shutdown signal, then drains.
  // Named, not a temporary: g++ 12 destroys temporaries in a co_await's call twice.
  std::function<asio::awaitable<void>()> until_shutdown = [shutdown = ctx.shutdown] { return shutdown_signal(shutdown); };
  // The install jobs: the table over the models directory, and the jobs
  // the last run left unfinished, resumed before any route serves.
  // Named, not temporaries: see until_shutdown above.
  jobs::InstallOptions install_options;
  install_options.ollama_address = jobs::ollama_address(ctx.config->local_backends);
  jobs::JobRuntime job_runtime;
  job_runtime.executor = co_await asio::this_coro::executor;
  job_runtime.blocking = &ctx.runtime.blocking();
  job_runtime.runner = jobs::install_runner(std::move(install_options));
  std::shared_ptr<jobs::JobListener> job_listener = jobs::supervisor_job_listener(ctx.local_backends);
  jobs::init(ctx.config->paths.models_dir, std::move(job_listener), std::move(job_runtime));
  ingress::SuppliedRoutes supplied = admin::main_listener_routes(*ctx.state);
  for (auto& route : mcp::main_listener_routes(*ctx.state)) supplied.push_back(std::move(route));
  for (auto& route : agents::agent_routes(*ctx.state)) supplied.push_back(std::move(route));
  for (auto& route : agents::bundle_routes(*ctx.state)) supplied.push_back(std::move(route));
  for (auto& route : registry::admin::main_listener_routes(*ctx.state)) supplied.push_back(std::move(route));
  for (auto& route : observability::main_listener_routes(*ctx.state, observability_handles(ctx))) {
    supplied.push_back(std::move(route));
  }
  for (auto& route : backend_routes::main_listener_routes(*ctx.state, ctx.local_backends)) {
    supplied.push_back(std::move(route));
  }
  Result<void> served = co_await ingress::serve_ingress(ctx.config, *ctx.state, until_shutdown,
                                                          ctx.runtime.connection_executors(), std::move(supplied),
                                                          ctx.runtime.priority_executor());
  // No local model server outlives the hub: nothing new starts, and every
  // running child is killed.
  ctx.local_backends->stop_children();
  for (const auto& loop : ctx.backend_loops) loop.abort();
  // Install jobs end where they are and resume at the next start.
  if (auto job_table = jobs::table()) co_await job_table->stop_tasks(std::chrono::milliseconds(5000));
  co_await drain_audit_mirror(ctx);
  co_await stop_tasks(ctx);
  // The calls answered before the stop are counted before exit: the usage
  // rows still summed in memory are written now.
  if (ctx.state->usage) {
    auto flush_usage = [usage = ctx.state->usage] { usage->flush(); };
    co_await runtime::run_blocking(ctx.runtime.blocking(), std::move(flush_usage));
  }
  // Everything appended before the stop reaches the disk before exit,
  // refusals still counted included.
  audit::flush_refusals(std::chrono::steady_clock::now(), true);
  auto close_audit = [log = ctx.audit->log] { log->shutdown(); };
  co_await runtime::run_blocking(ctx.runtime.blocking(), std::move(close_audit));
  // What still waits for a sink is dropped; the chain holds it.
  if (ctx.sinks) plugins::sinks::close_sinks(*ctx.sinks);
  if (!served) co_return served;
  log::info(kTarget, kStopped);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> server_main(std::string config_path, runtime::Runtime& runtime) {
  StartupContext ctx(runtime, std::move(config_path));
  for (const Stage& stage : kStages) {
    Result<void> done = co_await stage.run(ctx);
    if (!done) {
      // The report on standard error is the stage's own error; the log
      // record names the stage beside it.
      if (ctx.logging_installed) {
        log::error(kTarget, kStartupFailed, {{"stage", stage.name}, {"error", done.error().one_line()}});
      }
      co_return std::unexpected(std::move(done.error()));
    }
    if (ctx.logging_installed) log::info(kTarget, kStageComplete, {{"stage", stage.name}});
  }
  co_return co_await serve_and_stop(ctx);
}

}  // namespace

Result<void> check_admin_bind(const std::optional<config::SocketAddr>& admin_bind) {
  if (!admin_bind || admin_bind->is_loopback()) return {};
  return fail(fmt::format("{}{}{}", kAdminBindPrefix, admin_bind->to_string(), kAdminBindSuffix));
}

Result<void> run_server(const std::string& config_path, runtime::Runtime& runtime) {
  return runtime.block_on(server_main(config_path, runtime));
}

}  // namespace zelm::process
