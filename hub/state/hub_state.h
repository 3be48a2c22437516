// hub/state/hub_state.h: the shared application state.
//
// `HubState` is the one record that server start-up assembles and then hands,
// by copy, to every handler and to the background tasks that need more than
// one component. Copying it copies handles, not components: every copy sees
// the same stores, registries and metrics, and a value swapped in one
// `Swappable` cell is seen by all.
//
// Kinds of member: shared (std::shared_ptr to a component with its own
// locking), swappable (a cell whose immutable value is replaced whole),
// optional (may be absent) and plain values.
//
// Only hub/process assembles it. Each subsystem adds its member here when its
// start-up stage is built; the members below are those built so far.
//
// Threads: a HubState copy is used by one task at a time; the components
// behind its handles are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/metrics/hub_metrics.h"
#include "hub/audit/audit_log.h"
#include "hub/audit/audit_mirror.h"
#include "hub/auth/authenticate.h"
#include "hub/auth/blocklist.h"
#include "hub/auth/directory.h"
#include "hub/auth/password.h"
#include "hub/cache/response_cache.h"
#include "hub/call/usage.h"
#include "hub/compression/stats.h"
#include "hub/config/config.h"
#include "hub/egress/egress.h"
#include "hub/guards/policy_state.h"
#include "hub/guards/qos_limiter.h"
#include "hub/registry/aliases.h"
#include "hub/registry/snapshot.h"
#include "hub/secrets/secrets.h"
#include "hub/state/entries.h"
#include "hub/state/subsystem_views.h"
#include "hub/store/kv_store.h"
#include "hub/upstream/fallback_loop.h"
#include "hub/upstream/proxy.h"
#include "hub/upstream/routing_tables.h"
#include "net/runtime/blocking_pool.h"
#include "net/runtime/swappable.h"
#include "net/server/body_budget.h"

namespace zelm::vault {
class Vault;
class VaultTokenStore;
class ComponentTier;
}  // namespace zelm::vault

namespace zelm::audit {
struct MultiSink;
}  // namespace zelm::audit

namespace zelm::perf {
class PerfTable;
}

namespace zelm::installs {
class InstallTracker;
}

namespace zelm::guards {
class CallsInFlight;
}

namespace zelm::agents {
class AgentCatalog;
class KbCatalog;
class AgentMemory;
class FederationBudget;
}  // namespace zelm::agents

namespace zelm::search {
struct SearchRegistry;
}

namespace zelm::blob {
class BlobStore;
}

namespace zelm::plugins {
class ConnectorSupervisor;
struct PluginRegistry;
}  // namespace zelm::plugins

namespace zelm::state {

// Connector id -> healthy, replaced whole after each health cycle; a
// connector without an entry counts as healthy.
using ConnectorHealthMap = std::map<std::string, bool>;

// Model name -> context limit in tokens (filled by the component that learns
// the limits; empty until then).
struct ContextLimits {
  mutable std::mutex mutex;
  std::map<std::string, std::uint64_t> limits;  // GUARDED_BY(mutex)
};

// A route that a loaded plug-in's manifest declares.
struct PluginRoute {
  std::string plugin;
  std::string method;  // as declared
  std::string path;    // a route pattern, as declared
};

// Connector name -> upstream WebSocket URL, from `[[stream_upstreams]]`
// (a later entry with the same id wins); exact, case-sensitive keys.
using StreamUpstreams = std::map<std::string, std::string, std::less<>>;

struct HubState {
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<store::KvStore> hosts;            // host heartbeat store; null by default
  // The install rows of the companion clients, their write-behind
  // recorder and the install feed's secret and limiter
  // (hub/observability/install_tracker.h); a tracker without a store by
  // default (nothing recorded, no rows), given one by start-up.
  std::shared_ptr<installs::InstallTracker> installs;
  std::shared_ptr<metrics::HubMetrics> metrics;
  std::shared_ptr<audit::AuditLog> audit;           // the audit chain; appends from any thread
  std::shared_ptr<audit::TraceStore> trace_store;   // durable trace store; null in the embedded mode
  std::shared_ptr<audit::ChainRegistration> mirror_registration;  // null without a trace store
  std::string hub_id;                               // settled by the audit chain stage
  std::optional<std::string> log_file;              // json log format only
  std::string connectors_dir;
  std::shared_ptr<runtime::Swappable<ConnectorHealthMap>> connector_health;
  std::shared_ptr<runtime::Swappable<std::vector<config::McpUpstreamCfg>>> mcp_upstreams;
  // Built once from the configuration and never replaced; never null.
  std::shared_ptr<const StreamUpstreams> stream_upstreams;
  // The bytes every WebSocket message being read or handled may hold, one
  // count for the process (`server.ws_message_budget_bytes`), apart from the
  // listener's request-body budget; never null.
  std::shared_ptr<net::BodyBudget> ws_message_budget;
  std::shared_ptr<ContextLimits> context_limits;
  // The secret resolver: the env provider alone until the secret-provider
  // stage puts the configured one in its place, before any request.
  std::shared_ptr<const secrets::Secrets> secrets;
  // Transport-compression settings, prefix table and counters; set by the
  // compression stage, replaced never (its settings are swapped inside).
  std::shared_ptr<ingress::compression::CompressionStats> compression;
  // The response cache: built by its start-up stage (enabled or not), its
  // settings swapped inside by a reload.
  std::shared_ptr<pipeline::cache::ResponseCache> response_cache;
  // The request pipeline's entries; null until the pipeline is part of the
  // build, and the routes that need them answer 501 "not implemented\n".
  std::shared_ptr<const pipeline::Entries> pipeline_entries;
  // The proxy route table (its entries and the shared outbound client):
  // built by the proxy connector stage, replaced whole by every routing
  // snapshot install (registry_install.h); null until that stage ran.
  std::shared_ptr<runtime::Swappable<pipeline::proxy::ProxyRegistry>> proxy_registry;
  // The routing registry: its store, catalog and install state; a
  // placeholder over an empty memory store until the registry stage puts
  // the durable one in its place. Never null.
  std::shared_ptr<registry::RegistryState> registry;
  // Built once at start-up and never replaced: the fallback chains and the
  // `[[proxies]]` passthrough routes.
  std::shared_ptr<const pipeline::FallbackChains> fallback_chains;
  std::shared_ptr<const pipeline::PassthroughRegistry> passthrough;
  // The outbound host allow-list of `[egress]`, built by its start-up stage
  // and never replaced; an empty state (admits no host) by default.
  std::shared_ptr<const pipeline::egress::EgressState> egress;
  // Model alias -> connector id, installed by the routing registry; empty
  // (every name is its own connector) until it does. Never null.
  std::shared_ptr<runtime::Swappable<registry::AliasMap>> model_aliases;
  // The connectors whose most recent dispatch failed; never null.
  std::shared_ptr<pipeline::DispatchFailureSet> dispatch_failures;
  // Where the pipeline hands its usage rows; null: rows are dropped.
  std::shared_ptr<pipeline::UsageRecorder> usage;
  // The performance table of model calls (hub/observability/perf.h); null:
  // nothing is recorded.
  std::shared_ptr<perf::PerfTable> perf;
  // The runtime's pool for blocking work (file reads, store calls). Owned by
  // the runtime, which outlives every handler and task; null in tests that
  // run no blocking work.
  runtime::BlockingPool* blocking = nullptr;
  // The routes of the loaded plug-ins, plug-in by plug-in in the registry's
  // order; set by the plug-in stage (null: no plug-in routes).
  // Shared, so a copy of the state stays a copy of handles.
  std::shared_ptr<const std::vector<PluginRoute>> plugin_routes;
  // The WebAssembly connectors (their components, manifest list and calls)
  // and the loaded plug-ins, built by their start-up stages and never
  // replaced; null in states built without them (no component connector
  // answers, no plug-in route is bound).
  std::shared_ptr<plugins::ConnectorSupervisor> connectors;
  std::shared_ptr<const plugins::PluginRegistry> plugins;
  // The vault's compiled rule tier and the masking tokens of the calls in
  // flight (hub/guards/vault); set by the vault rules stage.
  std::shared_ptr<const vault::Vault> vault;
  std::shared_ptr<vault::VaultTokenStore> vault_tokens;
  // The vault's second tier (scanner and masker components); null without
  // `[[vault.wasm]]` entries.
  std::shared_ptr<vault::ComponentTier> vault_components;
  // The external audit sinks around `audit`; events appended through
  // audit::emit_audit_to_sinks reach each of them. Null: the chain alone.
  std::shared_ptr<const audit::MultiSink> sinks;
  // Identity and access: the credential checks (key store, OIDC verifier,
  // local administrator), the password hasher of the sign-in routes, the
  // ban list and the principal directory; set by their start-up stages.
  std::shared_ptr<const auth::AuthContext> auth;
  std::shared_ptr<auth::PasswordHasher> password_hasher;
  std::shared_ptr<auth::Blocklist> blocklist;
  std::shared_ptr<auth::PrincipalDirectory> directory;
  std::string keep_alive = "30m";
  bool size_supervised = true;
  bool refuse_over_limit = false;
  bool log_bodies = false;
  std::uint64_t max_body_log_bytes = 10000;
  std::optional<std::string> policy_local_file;
  // The policy in force (its cells swapped whole by the pull, the local
  // upload and the registry's tier overlay), and the one QoS limiter; set by
  // the policy and QoS stages.
  std::shared_ptr<guards::PolicyState> policy;
  std::shared_ptr<guards::QosLimiter> qos;
  // The upstream calls each principal has in flight, bounded by
  // `server.upstream_max_calls_per_principal`; null: no bound.
  std::shared_ptr<guards::CallsInFlight> calls_in_flight;
  // The WebSocket sessions each principal has open on the main listener,
  // bounded by `server.ws_max_sessions_per_principal`; null: no bound.
  std::shared_ptr<guards::CallsInFlight> ws_sessions;
  bool policy_signed = false;
  std::optional<std::string> policy_remote;
  std::uint64_t trust_proxy_hops = 0;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  // The web-search providers, built once by their start-up stage and never
  // replaced; null until then (no provider registered).
  std::shared_ptr<const search::SearchRegistry> search;
  // Agents and knowledge bases: the static manifests, the agent store and
  // the merged view; the knowledge-base store and its view (set by their
  // start-up stage; null before). The session memory and the federation
  // budget of the agent run routes, created empty.
  std::shared_ptr<agents::AgentCatalog> agents;
  std::shared_ptr<agents::KbCatalog> knowledge_bases;
  std::shared_ptr<agents::AgentMemory> agent_sessions;
  std::shared_ptr<agents::FederationBudget> federation_calls;
  // The bundle blob store that replicas share (local disk, S3-compatible or
  // Azure), opened by its start-up stage and never replaced; null before
  // then (the bundle routes answer as a failed store does, the agent list
  // carries no bundle facts).
  std::shared_ptr<blob::BlobStore> bundles;
  // The views of subsystems that own their data (subsystem_views.h); each
  // reads empty until its owner installs it.
  SubsystemViews views;
};

// A state with its defaults and the values taken from `config` and the
// early stages. Cannot fail.
[[nodiscard]] HubState make_hub_state(std::shared_ptr<const config::Config> config,
                                      std::shared_ptr<metrics::HubMetrics> metrics,
                                      std::optional<std::string> log_file);

}  // namespace zelm::state
