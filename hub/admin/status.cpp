/*
 * Builds the admin status report as one JSON object and serves it behind the admin read guard. A
 * request enters through the handler, which runs the guard, then the view, then serialises the
 * result with sorted keys. The view gathers the audit and bundle parts first, then the vault part,
 * whose scanner error ends the request, and last probes the analyzer. Sources are read through
 * optional callbacks and pointers in the shared hub state, and an unset one leaves its part empty,
 * zero or null. Calls that may block are awaited on the blocking pool; the rest run inline.
 */
#include "hub/admin/status.h"

#include <algorithm>
#include <map>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "base/build_info/build_info.h"
#include "base/log/log.h"
#include "hub/admin/answers.h"
#include "hub/audit/mirror.h"
#include "hub/egress/egress.h"
#include "hub/guards/vault/vault.h"
#include "hub/ingress/admin_guard.h"
#include "net/client/http_client.h"

namespace zelm::admin {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kPlainJson = "application/json";
constexpr std::string_view kAuditTarget = "zelm_hub::audit";
// Applied to the connect phase and to the whole of each probe request. A silent analyzer can
// therefore hold a report for about one second: 500 ms for the POST, then 500 ms for the GET.
constexpr std::chrono::milliseconds kProbeTimeout{500};
constexpr std::string_view kProbeBody = R"({"language":"en","text":"hi"})";

// An absent value becomes an explicit null, so the member stays in the object and readers need not
// test for its presence.
json::Value optional_u64(const std::optional<std::uint64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

json::Value mirror_object(const audit::MirrorStatsSnapshot& s) {
  json::Object o;
  o.emplace_back("queued", s.queued);
  o.emplace_back("sent", s.sent);
  o.emplace_back("dropped", s.dropped);
  o.emplace_back("batches_failed", s.batches_failed);
  o.emplace_back("oversize", s.oversize);
  o.emplace_back("max_seq_sent", s.max_seq_sent);
  // The two drop times are left out when unset, unlike last_error below, which is written as null.
  if (s.dropped_first_ms) o.emplace_back("dropped_first_ms", *s.dropped_first_ms);
  if (s.dropped_last_ms) o.emplace_back("dropped_last_ms", *s.dropped_last_ms);
  o.emplace_back("last_error", optional_text(s.last_error));
  return json::Value(std::move(o));
}

json::Value registration_object(const audit::ChainRegistration& r) {
  // Loaded once, so that "state" and the "epoch" member agree even if registration completes while
  // the object is being built. Zero means not registered yet.
  std::uint64_t epoch = r.epoch.load(std::memory_order_acquire);
  json::Object o;
  o.emplace_back("state", epoch != 0 ? "registered" : "pending");
  o.emplace_back("attempts", r.attempts.load(std::memory_order_acquire));
  if (epoch != 0) o.emplace_back("epoch", epoch);
  o.emplace_back("replayed", r.replayed.load(std::memory_order_acquire));
  o.emplace_back("last_error", optional_text(r.error()));
  return json::Value(std::move(o));
}

json::Value chain_object(const audit::ChainRow& row) {
  json::Object o;
  o.emplace_back("epoch", row.epoch);
  o.emplace_back("hub_id", row.hub_id);
  o.emplace_back("build_sha", row.build_sha);
  o.emplace_back("started_ms", row.registered_ms);
  o.emplace_back("mirrored_last_seq", row.progress.mirrored_last_seq);
  o.emplace_back("dropped", row.progress.dropped);
  // Null marks a chain with no recorded end; previous_chain() tests the same field to decide
  // whether a live heartbeat can rule the row out.
  o.emplace_back("ended_ms", optional_u64(row.ended_ms));
  return json::Value(std::move(o));
}

// The chain registry part of the audit block (a trace store is configured).
asio::awaitable<void> chain_registry(const state::HubState& state, const time::Clock& clock,
                                     std::optional<std::uint64_t> epoch, json::Object& out) {
  // A named job: g++ 12 destroys a temporary argument of a coroutine twice.
  auto job = [store = state.trace_store] { return store->list_chains(kChainListLimit); };
  // The store call runs on the blocking pool, so this coroutine suspends instead of holding an io
  // thread. At most kChainListLimit rows are asked for.
  auto listed = co_await on_blocking_pool(state, std::move(job));
  // On failure the registry members are all left out and only the error is added. What
  // audit_block() put into `out` before the call stays.
  if (!listed) {
    out.emplace_back("durable_error", listed.error().one_line());
    co_return;
  }
  const std::vector<audit::ChainRow>& rows = *listed;
  std::optional<std::uint64_t> highest;
  // This is the highest epoch listed and not a row count: rows with epochs 5 and 4 give 5. With no
  // rows it stays empty and is written as null.
  for (const auto& row : rows) highest = std::max(highest.value_or(0), row.epoch);
  out.emplace_back("chains_total", optional_u64(highest));
  // Points into `rows`, which refers to `listed` in this coroutine's frame, so it stays valid
  // across the await below.
  const audit::ChainRow* own = nullptr;
  if (epoch) {
    const std::string* hub = state.audit->hub_id();
    std::string_view hub_id = hub != nullptr ? std::string_view(*hub) : std::string_view();
    for (const auto& row : rows) {
      // The hub id is compared as well as the epoch, because rows of different hubs can carry the
      // same epoch.
      if (row.epoch == *epoch && row.hub_id == hub_id) {
        own = &row;
        break;
      }
    }
  }
  // The host registry is read whatever the epoch: its failure is logged.
  std::optional<Result<std::vector<state::HostBeat>>> hosts;
  // Afterwards `hosts` has three states that the branches below tell apart: empty when there is no
  // host registry, an error when the read failed, or the heartbeats.
  if (state.views.list_hosts) {
    hosts = co_await on_blocking_pool(state, state.views.list_hosts);
    if (!*hosts) log::warn(kAuditTarget, kHostRegistryReadFailed, {{"error", (*hosts).error().one_line()}});
  }
  std::optional<audit::ChainRow> previous;
  bool classifiable = false;
  if (!epoch) {
    // Nothing to classify without an epoch.
  } else if (!hosts) {
    // Without a host registry no sibling is known to be live, so any chain with a lower epoch is a
    // candidate.
    previous = previous_chain(rows, *epoch, {});
    classifiable = true;
  } else if (*hosts) {
    std::vector<LiveSibling> live;
    const std::uint64_t now = wall_secs(clock);
    for (const auto& beat : **hosts) {
      // Only a recent heartbeat that names a mirrored chain with a nonzero epoch can shield a row
      // from being taken for the predecessor.
      if (host_live(now, beat.last_seen_unix) && beat.chain_mirrored && beat.chain_epoch != 0) {
        live.push_back({beat.hub_id, beat.chain_epoch});
      }
    }
    previous = previous_chain(rows, *epoch, live);
    classifiable = true;
  } else {
    // An unreadable registry must not be treated like an empty one: a sibling that is still
    // running would then be reported as the chain this one replaced.
    out.emplace_back("restart_kind_note", kRestartKindNote);
  }
  // The own row is required because the kind comes from comparing its build with the
  // predecessor's. If it is not among the listed rows, restart_kind is omitted while prev_chain
  // may still be filled in.
  if (classifiable && own != nullptr) {
    std::string_view kind = !previous                          ? "first"
                            : previous->build_sha == own->build_sha ? "same_build_restart"
                                                                  : "new_build";
    out.emplace_back("restart_kind", kind);
  }
  // Null covers both "no predecessor" and "could not be determined"; in the second case
  // restart_kind is missing too.
  out.emplace_back("prev_chain", previous ? chain_object(*previous) : json::Value(nullptr));
}

// Whether events are being stored: "failing" from a failed commit until the
// next one goes through, with the count of events lost since start and the
// latest cause. The calls of such events were answered all the same.
json::Value appends_object(const audit::AuditLog* log) {
  audit::AppendHealth health = log != nullptr ? log->append_health() : audit::AppendHealth{};
  json::Object o;
  o.emplace_back("state", health.failing ? "failing" : "ok");
  o.emplace_back("failures", health.failures);
  // Written whatever the state is, so the cause of an earlier failure can still be read after the
  // state has returned to "ok".
  o.emplace_back("last_error", health.last_error ? json::Value(*health.last_error) : json::Value(nullptr));
  return json::Value(std::move(o));
}

asio::awaitable<json::Value> audit_block(const state::HubState& state, const time::Clock& clock) {
  json::Object o;
  o.emplace_back("events", chain_events(state));
  o.emplace_back("appends", appends_object(state.audit.get()));
  std::optional<std::uint64_t> epoch = state.audit ? state.audit->chain_epoch() : std::nullopt;
  o.emplace_back("chain_epoch", optional_u64(epoch));
  const audit::MirrorHandoff* mirror = state.audit ? state.audit->mirror() : nullptr;
  o.emplace_back("chain_mirrored", mirror != nullptr);
  o.emplace_back("chain_is_ephemeral", state.audit != nullptr && state.audit->per_instance());
  std::string store_name = state.trace_store ? state.trace_store->name() : std::string();
  o.emplace_back("durable_store", store_name.empty() ? json::Value(nullptr) : json::Value(store_name));
  // A mirror handoff without stats gives null here although chain_mirrored is true.
  o.emplace_back("mirror", mirror != nullptr && mirror->stats ? mirror_object(audit::stats_snapshot(*mirror->stats))
                                                              : json::Value(nullptr));
  o.emplace_back("registration",
                 state.mirror_registration ? registration_object(*state.mirror_registration) : json::Value(nullptr));
  // The note warns about a purely local epoch, so it needs an epoch to be set. With a store but no
  // audit log, neither the note nor the registry members appear.
  if (!state.trace_store) {
    if (epoch) o.emplace_back("note", kNoTraceStoreNote);
  } else if (state.audit) {
    // `o` is passed by reference and filled in place; that is sound because this frame owns it and
    // waits for the call to finish.
    co_await chain_registry(state, clock, epoch, o);
  }
  co_return json::Value(std::move(o));
}

json::Value agents_block(const state::HubState& state) {
  std::uint64_t dynamic = 0;
  std::uint64_t fixed = 0;
  std::uint64_t mcp = 0;
  if (state.views.agents) {
    for (const auto& agent : state.views.agents()) {
      // The conditional yields a reference to one of the two counters, so each agent is counted
      // exactly once and their sum is the total.
      ++(agent.dynamic ? dynamic : fixed);
      if (agent.expose_mcp) ++mcp;
    }
  }
  json::Object o;
  o.emplace_back("total", fixed + dynamic);
  o.emplace_back("static", fixed);
  o.emplace_back("dynamic", dynamic);
  o.emplace_back("mcp_exposed", mcp);
  return json::Value(std::move(o));
}

json::Value knowledge_bases_block(const state::HubState& state) {
  std::map<std::string, std::uint64_t> by_backend;
  std::uint64_t total = 0;
  if (state.views.knowledge_base_backends) {
    for (auto& backend : state.views.knowledge_base_backends()) {
      ++total;
      // Names are moved into the map, which merges duplicates: "pg", "lance", "pg" gives lance 1
      // and pg 2, with a total of 3.
      ++by_backend[std::move(backend)];
    }
  }
  json::Object backends;
  for (auto& [name, count] : by_backend) backends.emplace_back(name, count);
  json::Object o;
  o.emplace_back("total", total);
  o.emplace_back("by_backend", json::Value(std::move(backends)));
  return json::Value(std::move(o));
}

asio::awaitable<json::Value> bundles_block(const state::HubState& state) {
  std::vector<state::BundleObject> rows;
  if (state.views.bundle_objects) rows = co_await on_blocking_pool(state, state.views.bundle_objects);
  std::uint64_t bytes = 0;
  // `rows` stays empty when no bundle view is set, which gives a count and a size of 0.
  for (const auto& row : rows) bytes += row.bytes;
  json::Object o;
  o.emplace_back("count", static_cast<std::uint64_t>(rows.size()));
  o.emplace_back("total_bytes", bytes);
  co_return json::Value(std::move(o));
}

json::Value connectors_block(const state::HubState& state) {
  std::vector<state::ConnectorFacts> manifests;
  if (state.views.connector_manifests) manifests = state.views.connector_manifests();
  // The set removes duplicates and sorts: {text, image} and {text, audio} become audio, image,
  // text. "loaded" still counts manifests, here 2.
  std::set<std::string> modalities;
  for (const auto& m : manifests) modalities.insert(m.modalities.begin(), m.modalities.end());
  json::Array list(modalities.begin(), modalities.end());
  json::Object o;
  o.emplace_back("loaded", static_cast<std::uint64_t>(manifests.size()));
  o.emplace_back("modalities", json::Value(std::move(list)));
  return json::Value(std::move(o));
}

json::Value search_block(const state::HubState& state) {
  json::Array backends;
  if (state.views.search_providers) {
    for (const auto& row : state.views.search_providers()) {
      json::Object b;
      b.emplace_back("id", row.id);
      b.emplace_back("is_default", row.is_default);
      backends.push_back(json::Value(std::move(b)));
    }
  }
  json::Object o;
  o.emplace_back("backends", json::Value(std::move(backends)));
  return json::Value(std::move(o));
}

// The vault block without its probe result; the error is the breaker's.
Result<json::Object> vault_block(const state::HubState& state, std::uint64_t& tier1) {
  // Assigned before the scanners are read, so the caller's variable is set on the error path too.
  // status_report() needs the number again to choose between "degraded" and "down".
  tier1 = state.vault ? state.vault->rules().size() : 0;
  std::vector<state::ScannerRow> scanners;
  if (state.views.scanners) {
    auto rows = state.views.scanners();
    // Unlike the other sources, this failure is passed up, and status_report() turns it into a 500
    // response.
    if (!rows) return std::unexpected(std::move(rows.error()));
    scanners = std::move(*rows);
  }
  json::Array list;
  for (const auto& s : scanners) {
    json::Object row;
    row.emplace_back("name", s.name);
    row.emplace_back("fail_closed", s.fail_closed);
    row.emplace_back("timeout_ms", static_cast<std::uint64_t>(s.timeout_ms));
    row.emplace_back("cb_state", s.breaker_state);
    list.push_back(json::Value(std::move(row)));
  }
  json::Object o;
  o.emplace_back("tier1_rules", tier1);
  o.emplace_back("tier2_scanners_loaded", static_cast<std::uint64_t>(scanners.size()));
  o.emplace_back("tier2_scanners", json::Value(std::move(list)));
  return o;
}

bool answered(const net::ClientResult<net::StreamedResponse>& r) { return r.has_value(); }
// A 404 or a 302 still shows that something answers at the address, so it counts as reachable; 500
// and above does not.
bool reachable_status(unsigned status) { return status >= 200 && status <= 499; }

}  // namespace

bool host_live(std::uint64_t now_secs, std::uint64_t last_seen_unix) {
  // The comparison comes first because the subtraction is unsigned: a heartbeat ahead of the clock
  // would otherwise wrap to a huge age and look dead.
  std::uint64_t age = now_secs > last_seen_unix ? now_secs - last_seen_unix : 0;
  return age <= kHostLiveSecs;
}

std::uint64_t wall_secs(const time::Clock& clock) {
  auto since = clock.wall_now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t uptime_secs(const state::HubState& state, const time::Clock& clock) {
  auto now = clock.monotonic_now();
  if (now < state.started_at) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - state.started_at).count());
}

std::uint64_t chain_events(const state::HubState& state) {
  if (!state.audit) return 0;
  std::uint64_t next = state.audit->next_seq();
  // Sequence numbers start at 1, so a next value of 4 means 3 events. The test for zero keeps the
  // subtraction from wrapping.
  return next > 0 ? next - 1 : 0;
}

std::optional<audit::ChainRow> previous_chain(const std::vector<audit::ChainRow>& rows, std::uint64_t epoch,
                                              const std::vector<LiveSibling>& live) {
  const audit::ChainRow* best = nullptr;
  for (const auto& row : rows) {
    // Strictly lower epochs only, which leaves out the chain itself and any other hub's chain with
    // the same epoch.
    if (row.epoch >= epoch) continue;
    bool reported_live = std::any_of(live.begin(), live.end(), [&](const LiveSibling& s) {
      return s.hub_id == row.hub_id && s.epoch == row.epoch;
    });
    // Both conditions are needed to skip a row. A recorded end outweighs a heartbeat that still
    // names the chain.
    if (!row.ended_ms && reported_live) continue;
    // ">=": the last of equal epochs in listing order wins.
    if (best == nullptr || row.epoch >= best->epoch) best = &row;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

asio::awaitable<bool> probe_analyzer(std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  net::ClientOptions options;
  options.timeout = kProbeTimeout;
  options.connect_timeout = kProbeTimeout;
  options.environment_proxy = false;
  // Redirects are not followed, so a 3xx answer is judged by its own status.
  options.max_redirects = 0;
  auto client = net::HttpClient::create(co_await asio::this_coro::executor, options);
  if (!client) co_return false;
  net::ClientRequest post;
  post.method = "POST";
  post.url = base_url + "/analyze";
  post.headers.add("content-type", "application/json");
  post.body = std::string(kProbeBody);
  // open(): the answer's head decides; its body is dropped unread.
  auto posted = co_await client->open(std::move(post));
  // An answer of any status settles the probe: a 503 gives false at once without trying the GET.
  // Only a request that got no answer goes on to the fallback.
  if (answered(posted)) co_return reachable_status(posted->status);
  net::ClientRequest get;
  get.url = base_url + "/";
  auto got = co_await client->open(std::move(get));
  co_return answered(got) && reachable_status(got->status);
}

asio::awaitable<std::expected<json::Value, net::Response>> status_report(const state::HubState& state,
                                                                          const time::Clock& clock) {
  // Read before the first await, so time spent on the store and the probe is not counted.
  const std::uint64_t uptime = uptime_secs(state, clock);
  json::Value audit_chain = co_await audit_block(state, clock);
  json::Value bundles = co_await bundles_block(state);
  std::uint64_t tier1 = 0;
  auto vault = vault_block(state, tier1);
  // Returning here skips the probe and discards the parts already built.
  if (!vault) co_return std::unexpected(text_response(500, vault.error().message() + "\n"));
  std::string analyzer = state.config ? state.config->vault.analyzer_url : config::VaultCfg{}.analyzer_url;
  const bool reachable = co_await probe_analyzer(std::move(analyzer));
  // With the analyzer unreachable, one tier-one rule is enough for "degraded"; with none the
  // result is "down". The same value is used below for the vault status and for "overall".
  std::string_view health = reachable ? "healthy" : tier1 > 0 ? "degraded" : "down";
  vault->emplace_back("presidio_reachable", reachable);
  vault->emplace_back("status", health);

  json::Object subsystems;
  subsystems.emplace_back("agents", agents_block(state));
  subsystems.emplace_back("audit_chain", std::move(audit_chain));
  subsystems.emplace_back("bundles", std::move(bundles));
  subsystems.emplace_back("connectors", connectors_block(state));
  subsystems.emplace_back("knowledge_bases", knowledge_bases_block(state));
  subsystems.emplace_back("search", search_block(state));
  subsystems.emplace_back("vault", json::Value(std::move(*vault)));
  json::Object build;
  build.emplace_back("sha", std::string(build_info::git_sha()));
  build.emplace_back("time", std::string(build_info::build_time()));
  json::Object egress;
  egress.emplace_back("allow_hosts_count", static_cast<std::uint64_t>(state.egress ? state.egress->allow.size() : 0));
  const std::string* hub = state.audit ? state.audit->hub_id() : nullptr;
  json::Object report;
  report.emplace_back("build", json::Value(std::move(build)));
  report.emplace_back("egress", json::Value(std::move(egress)));
  report.emplace_back("hub_id", hub != nullptr ? json::Value(*hub) : json::Value(nullptr));
  report.emplace_back("overall", health);
  report.emplace_back("subsystems", json::Value(std::move(subsystems)));
  report.emplace_back("uptime_seconds", uptime);
  co_return json::Value(std::move(report));
}

namespace {

// The parameters are taken by value so that the coroutine frame owns them. The view receives
// `state` by reference and may suspend, which would leave it dangling if the frame did not hold
// the state.
asio::awaitable<net::Response> serve_view(state::HubState state, ingress::RouteRequest routed, ReadView view) {
  auto allowed = co_await ingress::require_admin_read(state, routed.request, routed.install);
  // A refused request ends with the guard's own answer, before the view reads anything.
  if (!allowed) co_return std::move(allowed.error());
  auto answer = co_await view(state, time::system_clock());
  if (!answer) co_return std::move(answer.error());
  // Sorting happens here, so the order in which the blocks add their members has no effect on the
  // response.
  co_return net::make_response(200, kPlainJson, json::to_string(*answer, {.sort_keys = true}));
}

}  // namespace

ingress::Handler sorted_view_handler(state::HubState state, ReadView view) {
  // The handler can run for many requests, so the captured state is copied into each serve_view()
  // call and not moved out of the closure.
  return [state = std::move(state), view](ingress::RouteRequest routed) {
    return serve_view(state, std::move(routed), view);
  };
}

ingress::Handler main_admin_status(state::HubState state) { return sorted_view_handler(std::move(state), status_report); }

}  // namespace zelm::admin
