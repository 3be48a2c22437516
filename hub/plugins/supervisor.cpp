/*
 * Compiles a directory of WebAssembly components into a table keyed by file stem, then runs each
 * request in a fresh store built from one table entry and a snapshot of the shared items. Loading
 * goes through list_packages and compile_dir, and reload fills a separate table before swapping it
 * in. Both kinds of call build the store with new_run, start an exported function and step it with
 * drive on a pool thread. A stream keeps its store in an OpenStream, which pump reads chunk by
 * chunk. The items should be set before the first call, since a running call keeps the snapshot it
 * took.
 */
#include "hub/plugins/supervisor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/quote.h"
#include "base/text/utf8.h"
#include "hub/plugins/component_run.h"
#include "hub/plugins/driver.h"
#include "hub/plugins/package_dir.h"
#include "net/runtime/run_blocking.h"
#include "wasm/component/wit.h"
#include "wasm/wasi/http.h"
#include "wasm/wasi/wasi.h"

namespace zelm::plugins {

namespace asio = boost::asio;
namespace wc = wasm::component;
namespace wasi = wasm::wasi;

// A published Items is not modified again: a setter copies it, changes the copy and swaps the
// pointer. A call can therefore read its snapshot without holding mu_.
struct ConnectorSupervisor::Items {
  std::shared_ptr<metrics::HubMetrics> metrics;
  std::shared_ptr<guards::QosLimiter> qos;
  std::shared_ptr<const EgressAuthTable> auth;
  std::shared_ptr<const ConnectorEnvironment> environment;
  // The optional tells "not set yet" from "set to nothing": an empty set also uses up the single
  // write.
  std::optional<std::set<std::string, std::less<>>> withheld;
};

namespace {

constexpr std::string_view kTarget = "zelm_hub::supervisor";
// Interface names are looked up in the component's exports together with the version, so they have
// to match what connectors are built against.
constexpr std::string_view kInference = "zelm:connector/inference@0.1.0";
constexpr std::string_view kStreaming = "zelm:connector/streaming@0.1.0";
constexpr std::string_view kDirMissing = "connectors dir missing; skipping load";
constexpr std::string_view kReloadDirMissing = "connectors dir missing; reload is a no-op";
constexpr std::string_view kNotLoaded =
    "not loaded: requires [[connector_auth]] and none is configured for this deployment (zelm#208)";
constexpr std::string_view kNotReloaded =
    "not reloaded: requires [[connector_auth]] and none is configured for this deployment (zelm#208)";
constexpr std::string_view kLoaded = "connector loaded";
constexpr std::string_view kReloaded = "connectors reloaded";

// The connector interface's types, parsed once.
struct ConnectorTypes {
  wc::TypeRef infer;
  wc::TypeRef infer_stream;
  wc::TypeRef read;
};

// The function-local static is initialised once, even when several threads make the first call.
// The order inside matters: the records, the error variant and the resource must be defined in the
// scope before the signatures that mention them are parsed. The signatures are fixed text, which
// is why the results are dereferenced without a check.
const ConnectorTypes& connector_types() {
  static const ConnectorTypes types = [] {
    wc::WitScope wit;
    auto defined = wit.define(
        "record header { name: string, value: string }"
        "record request { method: string, path: string, query: string, headers: list<header>, body: list<u8> }"
        "record response { status: u16, headers: list<header>, body: list<u8> }"
        "variant error { invalid-input(string), internal(string) }");
    (void)defined;
    wit.define_resource("response-stream", wc::ResourceType::host("response-stream"));
    ConnectorTypes t;
    t.infer = *wit.func("func(req: request) -> result<response, error>");
    t.infer_stream = *wit.func("func(req: request) -> result<response-stream, error>");
    t.read = *wit.func("func(self: borrow<response-stream>) -> result<option<list<u8>>, error>");
    return t;
  }();
  return types;
}

// Component strings must be Unicode, while request fields can hold arbitrary bytes, so invalid
// UTF-8 is replaced here instead of being passed to the guest.
wc::Val text(std::string_view s) { return wc::Val::string(text::utf8_lossy(s)); }

// Record fields are positional: the order must stay method, path, query, headers, body, as in the
// WIT record. The body is passed as raw bytes and moved, so binary content is not altered by the
// UTF-8 conversion applied to the other fields.
wc::Val request_val(ConnectorRequest r) {
  std::vector<wc::Val> headers;
  headers.reserve(r.headers.size());
  for (auto& [name, value] : r.headers) headers.push_back(wc::Val::record({text(name), text(value)}));
  return wc::Val::record({text(r.method), text(r.path), text(r.query), wc::Val::list(std::move(headers)),
                          wc::Val::bytes(std::move(r.body))});
}

// Reads the fields by position: 0 is status, 1 headers, 2 body. The cast loses nothing, because
// the WIT type of status is already u16. The strings are stored in a response of its own, which
// outlives the call and its store.
ConnectorResponse response_of(const wc::Val& v) {
  ConnectorResponse out;
  out.status = static_cast<std::uint16_t>(v.items()[0].as_u32());
  for (const auto& h : v.items()[1].items()) out.headers.emplace_back(h.items()[0].str(), h.items()[1].str());
  out.body = v.items()[2].str();
  return out;
}

// The `error` variant's debug form: Error::InvalidInput("text").
std::string error_debug(const wc::Val& e) {
  // Case numbers follow the declaration order of the variant, so invalid-input is 0 and internal
  // is 1.
  const char* name = e.case_index() == 0 ? "Error::InvalidInput" : "Error::Internal";
  return fmt::format("{}({})", name, text::debug_quoted(e.payload() ? e.payload()->str() : ""));
}

ComponentCallError error(ComponentCallError::Kind kind, std::string_view text, bool timed_out = false) {
  return ComponentCallError{kind, std::string(text), timed_out};
}

}  // namespace

// ---- manifests -----------------------------------------------------------------

Result<ManifestList> read_connector_manifests(const std::string& dir) {
  // A missing directory is an empty list, not an error, while one bad manifest fails the whole
  // read. The manifest file is optional: when stat fails, the package gets the default manifest
  // for its id.
  auto entries = list_packages(dir);
  if (!entries) {
    if (entries.error().missing) return ManifestList{};
    return fail(entries.error().unreadable_entry ? "read dir entry" : "read connectors dir");
  }
  ManifestList list;
  for (const auto& e : *entries) {
    // A stem that is not UTF-8 is listed under a fixed id here, whereas compile_dir refuses such a
    // package.
    const std::string id = e.stem_utf8 ? e.stem : "unknown";
    struct stat st {};
    config::ConnectorManifest m;
    if (::stat(e.manifest_path.c_str(), &st) != 0) {
      m = config::default_connector_manifest(id);
    } else {
      auto text = fs::read_file(e.manifest_path);
      if (!text || !text::is_valid_utf8(*text)) return fail("read manifest " + e.manifest_path);
      auto parsed = config::parse_connector_manifest(*text);
      if (!parsed) return std::unexpected(Error(parsed.error()).context("parse manifest " + e.manifest_path));
      m = std::move(*parsed);
      // The file name decides the id and overrides whatever the manifest text says, so manifests
      // and table_ use the same key.
      m.id = id;
    }
    config::infer_route_lines(m);
    list.push_back(std::move(m));
  }
  // The stable sort keeps manifests with equal ids, such as several "unknown" ones, in the order
  // they were listed.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return list;
}

std::vector<std::string> connectors_missing_auth(const ManifestList& manifests,
                                                 const std::vector<config::ConnectorAuthCfg>& entries) {
  // Collecting the configured ids in a set first makes each manifest a single lookup. For example,
  // if a and b require credentials, c does not, and the entries name only b, the answer is [a].
  // Entries that match no manifest have no effect.
  std::set<std::string, std::less<>> have;
  for (const auto& e : entries) have.insert(e.connector);
  std::vector<std::string> out;
  for (const auto& m : manifests) {
    if (m.requires_connector_auth && !have.contains(m.id)) out.push_back(m.id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

ManifestList visible_manifests(const ManifestList& manifests, const guards::PolicyState& policy,
                               std::string_view principal, std::span<const std::string> groups) {
  // The result holds copies, so it stays valid when the shared list is replaced by a reload.
  ManifestList out;
  for (const auto& m : manifests) {
    if (guards::acl_allows(policy, principal, groups, m.id)) out.push_back(m);
  }
  return out;
}

// ---- the supervisor --------------------------------------------------------------

ConnectorSupervisor::ConnectorSupervisor(SupervisorOptions options)
    : options_(std::move(options)),
      items_(std::make_shared<Items>()),
      manifests_(std::make_shared<runtime::Swappable<ManifestList>>(ManifestList{})) {
  // The connectors' linker is prepared here, once, not on the first call.
  (void)component_linker(options_.max_request_body);
}

// The lock covers only the copy of the pointer. The caller's reference keeps this snapshot alive
// even if a setter publishes a newer one.
std::shared_ptr<const ConnectorSupervisor::Items> ConnectorSupervisor::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

// The check, the copy and the swap happen under one lock, so two setters racing on different
// members cannot lose each other's value. The return inside the macro leaves the setter itself
// when a value is already there. A null pointer counts as unset, so storing null does not block a
// later set.
#define ZELM_SET_ONCE(member, value)                \
  do {                                              \
    std::lock_guard lock(mu_);                      \
    if (items_->member) return;                     \
    auto next = std::make_shared<Items>(*items_);   \
    next->member = std::move(value);                \
    items_ = std::move(next);                       \
  } while (0)

void ConnectorSupervisor::set_metrics(std::shared_ptr<metrics::HubMetrics> m) { ZELM_SET_ONCE(metrics, m); }
void ConnectorSupervisor::set_qos(std::shared_ptr<guards::QosLimiter> q) { ZELM_SET_ONCE(qos, q); }
void ConnectorSupervisor::set_egress_auth(std::shared_ptr<const EgressAuthTable> t) { ZELM_SET_ONCE(auth, t); }
void ConnectorSupervisor::set_environment(std::shared_ptr<const ConnectorEnvironment> env) {
  ZELM_SET_ONCE(environment, env);
}
void ConnectorSupervisor::set_withheld(std::set<std::string, std::less<>> ids) { ZELM_SET_ONCE(withheld, ids); }
#undef ZELM_SET_ONCE

// Until the set is installed nothing is withheld, so set_withheld has to come before
// load_connector_dir for it to affect loading.
bool ConnectorSupervisor::withheld(std::string_view id) const {
  auto i = items();
  return i->withheld && i->withheld->contains(id);
}

// Callers may pass the list in any order. Sorting happens on the private copy before the store, so
// readers see either the old list or the complete new one.
void ConnectorSupervisor::install_manifests(ManifestList list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  manifests_->store(std::move(list));
}

// Returns a shared reference, not a pointer into the table, so a component found here stays valid
// if reload replaces the table a moment later.
std::shared_ptr<const wc::Component> ConnectorSupervisor::find(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto found = table_.find(id);
  return found == table_.end() ? nullptr : found->second;
}

std::vector<std::string> ConnectorSupervisor::list_connector_ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, c] : table_) out.push_back(id);
  return out;
}

bool ConnectorSupervisor::has_connector(std::string_view id) const { return find(id) != nullptr; }

namespace {

using Table = std::map<std::string, std::shared_ptr<const wc::Component>, std::less<>>;

// Compiles the components of `dir` (not withheld) into `table`, calling
// `inserted` for each.
Result<std::size_t> compile_dir(const std::string& dir, const std::function<bool(std::string_view)>& withheld,
                                std::string_view withheld_message,
                                const std::function<void(std::string, std::shared_ptr<const wc::Component>,
                                                         const std::string&, std::uint64_t)>& inserted) {
  // Stops at the first failure; packages already handed to the callback before that are not taken
  // back, so the caller decides whether partial results count. The returned count leaves out
  // withheld packages: three packages with one withheld give 2.
  auto entries = list_packages(dir);
  if (!entries) {
    if (entries.error().unreadable_entry) return fail(entries.error().text);
    return fail("read_dir " + dir);
  }
  std::size_t count = 0;
  for (const auto& e : *entries) {
    if (!e.stem_utf8) return fail("invalid connector filename: " + e.path);
    // Checked before the file is read, so a withheld package that is damaged cannot fail the load.
    if (withheld(e.stem)) {
      log::warn(kTarget, withheld_message, {{"connector", e.stem}});
      continue;
    }
    auto bytes = fs::read_file(e.path);
    if (!bytes) return std::unexpected(bytes.error().to_error().context("read " + e.path));
    auto component = wc::load_component(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!component) return std::unexpected(Error(component.error().message).context("compile " + e.path));
    inserted(e.stem, std::move(*component), e.path, bytes->size());
    ++count;
  }
  return count;
}

// A path that stat cannot examine, for whatever reason, counts as missing, and both loaders then
// answer 0 instead of an error.
bool dir_exists(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0;
}

}  // namespace

Result<std::size_t> ConnectorSupervisor::load_connector_dir(const std::string& dir) {
  if (!dir_exists(dir)) {
    log::warn(kTarget, kDirMissing, {{"dir", dir}});
    return 0;
  }
  // Each component is published as soon as it is compiled, and an entry with the same id is
  // replaced. Compilation runs outside the lock, which is taken only for the insertion, so lookups
  // are not held up by it.
  return compile_dir(
      dir, [this](std::string_view id) { return withheld(id); }, kNotLoaded,
      [this](std::string id, std::shared_ptr<const wc::Component> c, const std::string& path, std::uint64_t bytes) {
        {
          std::lock_guard lock(mu_);
          table_.insert_or_assign(id, std::move(c));
        }
        log::info(kTarget, kLoaded, {{"connector", id}, {"path", path}, {"bytes", bytes}});
      });
}

Result<std::size_t> ConnectorSupervisor::reload(const std::string& dir) {
  if (!dir_exists(dir)) {
    // Neither the components nor the manifests change, so every reader of
    // either keeps seeing the same connectors.
    log::warn(kTarget, kReloadDirMissing, {{"dir", dir}});
    return 0;
  }
  // Compiling into a local table keeps the live one untouched while packages are being read. If
  // the third of five fails to compile, the first two are discarded with this table and calls go
  // on using the old components.
  Table next;
  auto compiled = compile_dir(
      dir, [this](std::string_view id) { return withheld(id); }, kNotReloaded,
      [&next](std::string id, std::shared_ptr<const wc::Component> c, const std::string&, std::uint64_t) {
        next.insert_or_assign(std::move(id), std::move(c));
      });
  if (!compiled) return compiled;
  // Taken before the move, after which the size of next can no longer be relied on.
  const std::size_t loaded = next.size();
  {
    std::lock_guard lock(mu_);
    table_ = std::move(next);
  }
  log::info(kTarget, kReloaded, {{"dir", dir}, {"loaded", static_cast<std::uint64_t>(loaded)}});
  if (auto read = read_connector_manifests(dir)) {
    ManifestList list;
    for (auto& m : *read) {
      if (!withheld(m.id)) list.push_back(std::move(m));
    }
    // The new list replaces the current one whole, so proxy-mode manifests that do not come from
    // the directory would vanish unless copied across. They must be read before install_manifests
    // swaps the list.
    for (const auto& m : *manifests()) {
      if (m.mode == config::ConnectorMode::Proxy) list.push_back(m);
    }
    install_manifests(std::move(list));
  }
  return loaded;
}

// ---- calls ---------------------------------------------------------------------------

namespace {

// Gathers everything one store needs: memory cap, environment and a sender bound to this connector
// and principal. A connector without an environment entry keeps the RunSetup default. An empty
// principal becomes nullopt, so the gate can tell an anonymous call from a named one.
std::unique_ptr<ComponentRun> new_run(const SupervisorOptions& options, const ConnectorSupervisor::Items& items,
                                      const std::string& principal, const std::string& connector_id,
                                      const asio::any_io_executor& near) {
  RunSetup setup;
  setup.memory_mib = kConnectorMemoryMiB;
  if (items.environment) {
    if (auto found = items.environment->find(connector_id); found != items.environment->end()) {
      setup.environment = found->second;
    }
  }
  ConnectorGate gate{connector_id, principal.empty() ? std::nullopt : std::optional<std::string>(principal),
                     options.egress, items.qos, items.metrics};
  setup.sender = std::make_shared<ComponentSender>(options.client, connector_id, items.auth, std::move(gate), near);
  setup.max_request_body = options.max_request_body;
  return new_component_run(std::move(setup));
}

}  // namespace

InferResult ConnectorSupervisor::call_infer_blocking(const std::string& principal, const std::string& connector_id,
                                                     ConnectorRequest request,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     const asio::any_io_executor& near) {
  // The component and the items are fetched under separate short locks, and no lock is held while
  // the guest runs. The local reference keeps the component alive through the call even if a
  // reload drops it from the table.
  auto component = find(connector_id);
  if (!component) return std::unexpected(error(ComponentCallError::Kind::Unavailable, kConnectorNotFound));
  auto shared = items();
  auto run = new_run(options_, *shared, principal, connector_id, near);
  auto instance = wc::instantiate(run->store, *component, *run->linker);
  // Folds two failures into one value: the instantiation itself, and an infer export that is
  // absent or has another signature. Both are logged in detail, while the caller gets the same
  // fixed text.
  std::expected<wc::ComponentFunc, Error> infer = instance ? (*instance)->typed_func(kInference, "infer",
                                                                                     *connector_types().infer)
                                                           : std::expected<wc::ComponentFunc, Error>(
                                                                 std::unexpected(instance.error()));
  if (!infer) {
    log::error(kTarget, kInstantiateFailed, {{"connector", connector_id}, {"error", infer.error().one_line()}});
    return std::unexpected(error(ComponentCallError::Kind::Internal, kInstantiateFailed));
  }
  // The run takes ownership so that the instance lives as long as its store. This must follow the
  // error check, since instance holds no value on failure.
  run->instance = std::move(*instance);
  apply_deadline(run->store, deadline);
  std::vector<wc::Val> args;
  args.push_back(request_val(std::move(request)));
  auto call = infer->start(std::move(args));
  // The null second bound means there is no cancel flag: a whole call ends by finishing, trapping
  // or reaching its deadline. The stream reads pass a flag in this place.
  const Driven driven = drive(call, *run->context, *run->waker, RunBounds{deadline, nullptr});
  // A trap or timeout returns before the cooldown step below, so it neither clears nor records
  // anything for upstreams. The trap text goes to the log, and the caller gets the fixed message
  // plus the timed_out flag.
  if (driven.state != wc::ComponentCall::State::Done) {
    log::error(kTarget, "call_infer trapped", {{"connector", connector_id}, {"error", call.trap_message()}});
    return std::unexpected(error(ComponentCallError::Kind::Internal, kInferTrapped, driven.timed_out));
  }
  const wc::Val& result = call.results().at(0);
  std::vector<std::string> contacted = run->sender->take_contacted();
  // Case 0 is the ok side of the result. A response carrying status 500 is still ok here, so the
  // connector's own verdict decides the cooldowns, not the HTTP status.
  const bool ok = result.case_index() == 0;
  // With two upstreams contacted, success clears each key separately, while an error is recorded
  // once for the pair. A call that contacted nobody changes nothing.
  if (shared->qos && !contacted.empty()) {
    if (ok) {
      for (const auto& key : contacted) shared->qos->clear_upstream_cooldown(key);
    } else {
      shared->qos->record_upstream_failure(contacted);
    }
  }
  if (!ok) {
    const wc::Val* e = result.payload();
    return std::unexpected(error(ComponentCallError::Kind::Connector,
                                 e && e->payload() ? e->payload()->str() : std::string()));
  }
  return response_of(*result.payload());
}

asio::awaitable<InferResult> ConnectorSupervisor::call_infer(std::string principal, std::string connector_id,
                                                             ConnectorRequest request,
                                                             std::chrono::steady_clock::time_point deadline) {
  // The executor is taken before the hop to the pool, because the job runs on a pool thread and
  // could not find the caller's executor there. The job also captures this as a plain pointer, so
  // the supervisor must outlive the call.
  auto near = co_await asio::this_coro::executor;
  auto job = [this, principal = std::move(principal), connector_id = std::move(connector_id),
              request = std::move(request), deadline, near = std::move(near)]() mutable {
    return call_infer_blocking(principal, connector_id, std::move(request), deadline, near);
  };
  co_return co_await runtime::run_blocking(*options_.blocking, std::move(job));
}

namespace {

// A stream in progress: its store, its read function and the stream handle.
struct OpenStream {
  // Declared first and therefore destroyed last: the read function and the handle below refer to
  // things in this store and must go before it.
  std::unique_ptr<ComponentRun> run;
  std::optional<wc::ComponentFunc> read;
  wc::Val handle;
  std::string connector_id;
  // Shared separately from the OpenStream, so the receiver's drop hook can hold the flag without
  // keeping the whole store alive.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  // The end of the whole stream (max: no bound).
  std::chrono::steady_clock::time_point ends = std::chrono::steady_clock::time_point::max();
};

using SetUp = std::expected<std::shared_ptr<OpenStream>, ComponentCallError>;

// What one read answered.
struct ReadOutcome {
  enum class Kind { Bytes, End, Failed } kind = Kind::End;
  std::string data;  // the bytes, or the failure's text
};

ReadOutcome read_once(OpenStream& s) {
  // The earlier of the two bounds applies. With a 600 s stream limit, a read begun after 100 s
  // gets the full 120 s, while one begun after 550 s gets 50 s.
  const auto deadline = std::min(deadline_after(kConnectorDeadline), s.ends);
  apply_deadline(s.run->store, deadline);
  std::vector<wc::Val> args;
  // The handle is lent, not given away, so the same one serves the next read.
  args.push_back(wc::Val::borrow(s.handle.resource_type(), s.handle.rep()));
  auto call = s.read->start(std::move(args));
  const Driven driven = drive(call, *s.run->context, *s.run->waker, RunBounds{deadline, s.cancelled});
  // A timeout counts as "stream too long" only if the stream's own end was the bound in force. A
  // timeout on the per-read limit falls through to the trap message below.
  if (driven.state != wc::ComponentCall::State::Done && driven.timed_out && deadline == s.ends) {
    return {ReadOutcome::Kind::Failed, std::string(kStreamTooLong)};
  }
  if (driven.state != wc::ComponentCall::State::Done) {
    return {ReadOutcome::Kind::Failed, "connector stream trap: " + call.trap_message()};
  }
  const wc::Val& result = call.results().at(0);
  if (result.case_index() != 0) {
    return {ReadOutcome::Kind::Failed, "connector stream error: " + error_debug(*result.payload())};
  }
  const wc::Val* option = result.payload();
  // Case 0 of the option is none, the normal end. A present but empty list is different: it yields
  // Bytes with no data, and the stream goes on.
  if (option == nullptr || option->case_index() == 0) return {ReadOutcome::Kind::End, {}};
  return {ReadOutcome::Kind::Bytes, option->payload()->str()};
}

// Alternates between one read on the pool and one send, and starts the next read only after the
// send has completed, so a slow reader holds the guest back instead of letting chunks pile up. A
// pool thread is occupied during a read, not between reads.
asio::awaitable<void> pump(runtime::BlockingPool* pool, std::shared_ptr<OpenStream> stream, pipeline::ChunkSender tx) {
  for (;;) {
    auto job = [stream] { return read_once(*stream); };
    ReadOutcome got = co_await runtime::run_blocking(*pool, std::move(job));
    if (got.kind == ReadOutcome::Kind::End) break;
    // The failure text is sent as the last item. Whether the send succeeds makes no difference,
    // because the loop ends either way.
    if (got.kind == ReadOutcome::Kind::Failed) {
      (void)co_await tx.send(pipeline::StreamItem(std::unexpected(std::move(got.data))));
      break;
    }
    // Empty chunks are skipped without ending the stream. A false answer from send means the
    // receiver no longer takes items, so reading on would be wasted work.
    if (!got.data.empty() && !co_await tx.send(pipeline::StreamItem(pipeline::make_chunk(std::move(got.data))))) {
      break;
    }
    // An endless guest stream, or one that answers now and then, ends at
    // the bound of the whole call.
    if (std::chrono::steady_clock::now() >= stream->ends) {
      (void)co_await tx.send(pipeline::StreamItem(std::unexpected(std::string(kStreamTooLong))));
      break;
    }
  }
  // Closed before the store is dropped, so the reader sees the end without waiting for the guest's
  // clean-up.
  tx.close();
  // The store goes with the last reference, on the blocking pool: a guest
  // destructor may run.
  auto drop = [stream = std::move(stream)]() mutable { stream.reset(); };
  co_await runtime::run_blocking(*pool, std::move(drop));
}

}  // namespace

asio::awaitable<StreamResult> ConnectorSupervisor::open_stream(std::string principal, std::string connector_id,
                                                               ConnectorRequest request,
                                                               std::chrono::steady_clock::time_point deadline) {
  auto near = co_await asio::this_coro::executor;
  // Instantiation and the infer-stream call run as one pool job. On failure the half-built
  // OpenStream is released inside that job, so its store is also destroyed on a pool thread. near
  // is copied, not moved, because it is needed again to spawn the pump.
  auto setup = [this, principal = std::move(principal), connector_id = std::move(connector_id),
                request = std::move(request), deadline, near]() mutable -> SetUp {
    auto component = find(connector_id);
    if (!component) return std::unexpected(error(ComponentCallError::Kind::Unavailable, kConnectorNotFound));
    auto shared = items();
    auto stream = std::make_shared<OpenStream>();
    stream->connector_id = connector_id;
    // Counted from before instantiation, so set-up time uses up part of the stream's limit. With
    // zero, ends stays at its maximum and only the per-read limit applies.
    if (options_.stream_max.count() > 0) stream->ends = std::chrono::steady_clock::now() + options_.stream_max;
    stream->run = new_run(options_, *shared, principal, connector_id, near);
    auto& run = *stream->run;
    auto instance = wc::instantiate(run.store, *component, *run.linker);
    Result<wc::ComponentFunc> infer_stream = instance ? Result<wc::ComponentFunc>(std::unexpected(Error("")))
                                                      : Result<wc::ComponentFunc>(std::unexpected(instance.error()));
    // All three exports must be present with the right types, although infer is not called here.
    // The first failure in the order infer, read, infer-stream is the one logged, and the caller
    // gets kNoStreaming for each of them.
    if (instance) {
      auto infer = (*instance)->typed_func(kInference, "infer", *connector_types().infer);
      auto read = (*instance)->typed_func(kStreaming, "[method]response-stream.read", *connector_types().read);
      infer_stream = (*instance)->typed_func(kStreaming, "infer-stream", *connector_types().infer_stream);
      if (!infer) infer_stream = std::unexpected(infer.error());
      else if (!read) infer_stream = std::unexpected(read.error());
      else if (infer_stream) stream->read = *read;
    }
    if (!infer_stream) {
      log::error(kTarget, "streaming instantiate failed",
                 {{"connector", connector_id}, {"error", infer_stream.error().one_line()}});
      return std::unexpected(error(ComponentCallError::Kind::Unavailable, kNoStreaming));
    }
    run.instance = std::move(*instance);
    // This deadline covers the opening call only; read_once applies a new one to the store before
    // each read.
    apply_deadline(run.store, deadline);
    std::vector<wc::Val> args;
    args.push_back(request_val(std::move(request)));
    auto call = infer_stream->start(std::move(args));
    const Driven driven = drive(call, *run.context, *run.waker, RunBounds{deadline, nullptr});
    if (driven.state != wc::ComponentCall::State::Done) {
      log::error(kTarget, "call_infer_stream trapped", {{"connector", connector_id}, {"error", call.trap_message()}});
      return std::unexpected(error(ComponentCallError::Kind::Internal, kInferStreamTrapped, driven.timed_out));
    }
    const wc::Val& result = call.results().at(0);
    if (result.case_index() != 0) {
      // Streams report the error in its debug form, unlike call_infer_blocking, which returns the
      // bare text: Error::InvalidInput("bad") here, bad there.
      return std::unexpected(error(ComponentCallError::Kind::Connector, error_debug(*result.payload())));
    }
    stream->handle = *result.payload();
    return stream;
  };
  SetUp opened = co_await runtime::run_blocking(*options_.blocking, std::move(setup));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto [tx, rx] = pipeline::make_chunk_channel(kStreamQueue);
  // Registered before the pump starts, so a reader that leaves early is not missed. The flag
  // reaches a read already in progress through its RunBounds, which a failed send alone could not
  // do.
  rx->on_drop([cancelled = (*opened)->cancelled] { cancelled->store(true); });
  // The pump is detached and owns the stream and the sender, so it continues after this coroutine
  // returns. It uses the blocking pool by plain pointer, so the pool must outlive every open
  // stream.
  asio::co_spawn(near, pump(options_.blocking, std::move(*opened), std::move(tx)), asio::detached);
  co_return std::move(rx);
}

}  // namespace zelm::plugins
