/*
 * Turns package files into compiled WebAssembly components and runs their handler export, with a
 * new store per call. Loading takes the listed packages one by one through manifest read, optional
 * signature check, parse, compile and import check, and stops at the first failure. A call finds
 * the plug-in by name, binds WASI and dispatch state to the store, instantiates, drives the call
 * to its end and converts the result. When the guest calls the dispatch import, the host checks
 * the caller's rights and runs a connector on the same thread. Parsed types and the linker are
 * built once and shared; per-call state hangs on the store.
 */
#include "hub/plugins/plugins.h"

#include <atomic>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/quote.h"
#include "base/text/utf8.h"
#include "hub/guards/signing_command.h"
#include "hub/plugins/driver.h"
#include "hub/plugins/package_dir.h"
#include "net/runtime/run_blocking.h"
#include "wasm/component/instance.h"
#include "wasm/component/wit.h"
#include "wasm/wasi/wasi.h"

namespace zelm::plugins {
namespace {

namespace wc = wasm::component;
namespace wasi = wasm::wasi;

constexpr std::string_view kTarget = "zelm_hub::plugin";
constexpr std::string_view kHandler = "zelm:plugin/handler@0.1.0";
constexpr std::string_view kDispatch = "zelm:plugin/dispatch@0.1.0";

// The parsed function types of the two interfaces: `handle` is what a plug-in must export, `call`
// is what the host provides as the dispatch import.
struct PluginTypes {
  wc::TypeRef handle;
  wc::TypeRef call;
};

const PluginTypes& plugin_types() {
  static const PluginTypes types = [] {
    // Both functions are parsed in the scope that holds the records and variants, since their
    // signatures refer to these by name. The order of fields and cases matters: request_val,
    // dispatch_call and the result decoding below address them by position, so a reordering here
    // must be repeated there.
    wc::WitScope wit;
    auto defined = wit.define(
        "record header { name: string, value: list<u8> }"
        "record request { method: string, path: string, headers: list<header>, body: list<u8> }"
        "record response { status: u16, headers: list<header>, body: list<u8> }"
        "variant handler-error { invalid-input(string), internal(string) }"
        "variant dispatch-error { forbidden(string), not-found(string), rejected(string), depth-exceeded, "
        "internal(string) }");
    (void)defined;
    return PluginTypes{*wit.func("func(req: request) -> result<response, handler-error>"),
                       *wit.func("func(connector: string, payload: list<u8>) -> result<list<u8>, dispatch-error>")};
  }();
  return types;
}

// Declared ahead because load_one checks a component's imports against the linker, which is
// defined after the dispatch code it needs.
const wc::Linker& plugin_linker();

// Takes one package from its files to a LoadedPlugin. The manifest text and component bytes are
// each read once, and the same buffers are then verified, parsed and compiled, so what was signed
// is what gets used even if the files change meanwhile.
Result<LoadedPlugin> load_one(const PackageEntry& e, const std::optional<crypto::Ed25519PublicKey>& key) {
  // The stem becomes the plug-in's name and is compared with the manifest's, which is UTF-8 text,
  // so other bytes are refused before any file is read.
  if (!e.stem_utf8) return fail("invalid plugin filename: " + text::utf8_lossy(e.path));
  auto manifest_context = "load manifest for plugin at " + e.path;
  struct stat st {};
  if (::stat(e.manifest_path.c_str(), &st) != 0) {
    return std::unexpected(Error("manifest missing: " + e.manifest_path +
                                 " (each <name>.wasm requires a sibling <name>.toml)")
                               .context(manifest_context));
  }
  auto text = fs::read_file(e.manifest_path);
  if (!text || !text::is_valid_utf8(*text)) {
    return std::unexpected(Error("read " + e.manifest_path).context(manifest_context));
  }
  auto bytes = fs::read_file(e.path);
  if (!bytes) return std::unexpected(bytes.error().to_error().context("read " + e.path));
  // Checked before the manifest is parsed: nothing of an unsigned
  // package is read further.
  bool is_signed = false;
  if (key) {
    const std::string verify_context = "verify signature for plugin " + e.stem;
    const std::string sig_path = e.path + ".sig";
    auto sig = fs::read_file(sig_path);
    if (!sig) return std::unexpected(sig.error().to_error().context("read " + sig_path).context(verify_context));
    // The length is tested apart from the verification so that a truncated or padded file gets a
    // message of its own.
    if (sig->size() != crypto::kEd25519SignatureLen) {
      return std::unexpected(Error(fmt::format("plugin signature must be {} bytes", crypto::kEd25519SignatureLen))
                                 .context(verify_context));
    }
    // The manifest is signed with the component: its routes, dependencies
    // and memory limit are as much the package as the code.
    const std::string signed_bytes = guards::plugin_signed_bytes(*bytes, *text);
    auto ok = crypto::ed25519_verify(
        *key, std::span(reinterpret_cast<const std::uint8_t*>(signed_bytes.data()), signed_bytes.size()),
        std::span(reinterpret_cast<const std::uint8_t*>(sig->data()), sig->size()));
    if (!ok) {
      return std::unexpected(Error("plugin signature verify failed: " + ok.error().message).context(verify_context));
    }
    is_signed = true;
  }
  auto manifest = config::parse_plugin_manifest(*text);
  if (!manifest) {
    return std::unexpected(Error(manifest.error()).context("parse " + e.manifest_path).context(manifest_context));
  }
  // The comparison is exact, case included: "Echo" in echo.toml fails. After it, the stem serves
  // as both registry key and manifest name.
  if (manifest->name != e.stem) {
    return fail(fmt::format("manifest name {} does not match filename stem {}", text::debug_quoted(manifest->name), text::debug_quoted(e.stem)));
  }
  LoadedPlugin p;
  p.name = e.stem;
  p.is_signed = is_signed;
  auto component = wc::load_component(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!component) return std::unexpected(Error(component.error().message).context("compile plugin " + p.name));
  // A call would fail on every request: refuse the package now, naming
  // what it imports that the host does not give plug-ins (outgoing HTTP).
  if (auto missing = wc::unresolved_import(**component, plugin_linker())) {
    return std::unexpected(std::move(*missing).context("load plugin " + p.name));
  }
  p.component = std::move(*component);
  p.manifest = std::move(*manifest);
  log::info(kTarget, "plugin loaded",
            {{"plugin", p.name}, {"signed", p.is_signed}, {"bytes", static_cast<std::uint64_t>(bytes->size())}});
  return p;
}

std::atomic<std::uint64_t> dispatch_counter{1};

// The import `call`, run inline on the plug-in call's thread.
wc::Val dispatch_call(const PluginRegistry& registry, const PluginCaller& caller, const std::string& plugin,
                      std::uint32_t& depth, const std::string& connector, const std::string& payload,
                      Clock::time_point deadline) {
  // Builds the err side of the result. `which` is the case's position in dispatch-error: 0
  // forbidden, 1 not-found, 2 rejected, 3 depth-exceeded, 4 internal. Only case 3 has no payload,
  // hence the optional text.
  auto err = [](std::uint32_t which, std::optional<std::string> text) {
    return wc::Val::err(text ? wc::Val::variant(which, wc::Val::string(text::utf8_lossy(*text))) : wc::Val::variant(which));
  };
  // Depth counts dispatches in progress, not those already made. With a limit of 4, depths 0 to 3
  // pass and 4 is refused; a limit of 0 refuses every dispatch before the policy is looked at.
  if (depth >= registry.max_dispatch_depth) {
    log::warn(kTarget, "plugin dispatch.call rejected: depth exceeded",
              {{"principal", caller.principal}, {"connector", connector}, {"depth", static_cast<std::uint64_t>(depth)}});
    return err(3, std::nullopt);
  }
  // A null policy denies. The early return also guarantees that the policy can be dereferenced in
  // the content check that follows.
  if (!registry.policy || !guards::acl_allows(*registry.policy, caller.principal, caller.groups, connector)) {
    log::warn(kTarget, "plugin dispatch.call denied by policy ACL",
              {{"principal", caller.principal}, {"connector", connector}});
    return err(0, "policy denied");
  }
  if (guards::content_denied(*registry.policy, caller.principal, caller.groups, payload)) {
    log::warn(kTarget, "plugin dispatch.call denied by content policy",
              {{"principal", caller.principal}, {"connector", connector}});
    return err(0, "content policy denied");
  }
  // Without a supervisor the guest gets not-found and the observer is not told. A connector that
  // the supervisor itself cannot find is different: the observer has already run by then.
  if (!registry.supervisor) return err(1, std::string(kConnectorNotFound));
  if (registry.on_dispatch) registry.on_dispatch(caller, plugin, connector);
  (void)dispatch_counter.fetch_add(1);
  ConnectorRequest request;
  request.body = payload;
  ++depth;
  // A connector gets its own time limit but cannot outlast the plug-in call: whichever deadline
  // comes first applies.
  const auto limit = std::min(deadline, deadline_after(kConnectorDeadline));
  auto r = registry.supervisor->call_infer_blocking(caller.principal, connector, std::move(request), limit);
  // Restored before the outcome is examined, so a failed dispatch uses up no depth and dispatches
  // made one after another do not add up.
  --depth;
  if (r) return wc::Val::ok(wc::Val::bytes(std::move(r->body)));
  // Rejected and Unavailable keep their meaning for the guest as cases 2 and 1; other kinds become
  // internal, with the debug form of the error as text.
  switch (r.error().kind) {
    case ComponentCallError::Kind::Rejected: return err(2, r.error().text);
    case ComponentCallError::Kind::Unavailable: return err(1, r.error().text);
    default: return err(4, r.error().debug());
  }
}

// What the dispatch import of one call works with, kept in the call's store.
struct DispatchContext {
  // These three are borrowed from the arguments of call_plugin_handle_blocking, which also holds
  // the store, so they are valid for as long as the guest can run.
  const PluginRegistry* registry = nullptr;
  const PluginCaller* caller = nullptr;
  const std::string* plugin = nullptr;
  std::uint32_t depth = 0;
  Clock::time_point deadline;
};
// Its address, not its value, is the key under which a DispatchContext is stored and found again;
// both sides must use this same object.
constexpr char kDispatchKey = 0;

// The linker of every plug-in call, prepared once: the WASI set and the
// dispatch import, both finding the call's state through its store.
const wc::Linker& plugin_linker() {
  // A function-local static is initialised once even when threads race to it, and the linker is
  // const from then on, so concurrent calls can share it.
  static const std::shared_ptr<const wc::Linker> prepared = [] {
    auto linker = std::make_shared<wc::Linker>();
    wasi::add_to_linker(*linker);
    // The function captures nothing from a particular call. Its state comes from the store it is
    // invoked with, which is what lets one linker serve plug-ins running at the same time.
    linker->define_func(
        std::string(kDispatch), "call", plugin_types().call,
        [](wasm::Store& store, std::span<const wc::Val> args) -> std::expected<std::vector<wc::Val>, std::string> {
          auto* d = static_cast<DispatchContext*>(store.data(&kDispatchKey));
          if (d == nullptr) return std::unexpected(std::string("no plug-in call is bound to this store"));
          return std::vector<wc::Val>{
              dispatch_call(*d->registry, *d->caller, *d->plugin, d->depth, args[0].str(), args[1].str(), d->deadline)};
        });
    return linker;
  }();
  return *prepared;
}

// Converts a request to the `request` record, fields in declared order. Names, method and path are
// WIT strings, which must be Unicode, so invalid UTF-8 is replaced; header values and the body are
// byte lists and pass unchanged. Taking the request by value lets those bytes be moved.
wc::Val request_val(PluginRequest r) {
  std::vector<wc::Val> headers;
  headers.reserve(r.headers.size());
  for (auto& h : r.headers) {
    headers.push_back(wc::Val::record({wc::Val::string(text::utf8_lossy(h.name)), wc::Val::bytes(std::move(h.value))}));
  }
  return wc::Val::record({wc::Val::string(text::utf8_lossy(r.method)), wc::Val::string(text::utf8_lossy(r.path)),
                          wc::Val::list(std::move(headers)), wc::Val::bytes(std::move(r.body))});
}

}  // namespace

Result<PluginMap> load_plugins(const std::string& dir, const std::optional<crypto::Ed25519PublicKey>& key) {
  (void)plugin_linker();  // prepared at load, not on the first call
  auto entries = list_packages(dir);
  if (!entries) {
    // A missing directory means no plug-ins and is not an error. A directory that exists but
    // cannot be opened, or whose listing breaks off, fails the load, so a partial set is not
    // mistaken for the whole.
    if (entries.error().missing) {
      log::warn(kTarget, "plugins dir missing; loading empty registry", {{"dir", dir}});
      return PluginMap{};
    }
    return std::unexpected(Error(entries.error().unreadable_entry ? "read dir entry" : "read_dir " + dir)
                               .context("load plugins"));
  }
  PluginMap out;
  for (const auto& e : *entries) {
    auto p = load_one(e, key);
    if (!p) return std::unexpected(std::move(p.error()).context("load plugins"));
    // The key is copied out first because the next line moves the plug-in that holds it.
    std::string name = p->name;
    out.insert_or_assign(std::move(name), std::move(*p));
  }
  return out;
}

// Runs on the calling thread until the plug-in finishes or fails. The registry, caller and name
// are referenced, not copied, so they must outlive the call.
PluginResult call_plugin_handle_blocking(const PluginRegistry& registry, const PluginCaller& caller,
                                         const std::string& name, PluginRequest request) {
  auto found = registry.plugins.find(name);
  if (found == registry.plugins.end()) {
    return std::unexpected(ComponentCallError{ComponentCallError::Kind::Unavailable, std::string(kPluginNotFound)});
  }
  const LoadedPlugin& plugin = found->second;
  // Taken before the store and instance are made, so the time spent on them counts against the
  // plug-in's budget.
  const auto deadline = deadline_after(std::chrono::milliseconds(plugin.manifest.budget.epoch_deadline_ms));
  wasm::StoreLimits limits;
  // A WebAssembly page is 64 KiB, so 16 pages make one MiB: 16 MB gives 256 pages. The product is
  // computed in 64 bits and capped at 65536 pages (4 GiB), the most a 32-bit memory can have; 5000
  // MB would give 80000 and is cut to that.
  limits.max_memory_pages = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{plugin.manifest.budget.max_memory_mb} * 16, 65536));
  wasm::Store store(limits);
  auto waker = std::make_shared<Waker>();
  auto context = std::make_shared<wasi::Context>(context_options(waker, {}));
  wasi::bind_to_store(store, context);
  auto dispatch = std::make_shared<DispatchContext>();
  dispatch->registry = &registry;
  dispatch->caller = &caller;
  dispatch->plugin = &name;
  dispatch->deadline = deadline;
  // Must be in the store before guest code runs, or the dispatch import finds no context and
  // fails.
  store.set_data(&kDispatchKey, dispatch);
  auto instance = wc::instantiate(store, *plugin.component, plugin_linker());
  // An instantiation error is carried over into `handle`, so a failed instance and a missing or
  // mistyped export share the one check below.
  Result<wc::ComponentFunc> handle = instance ? (*instance)->typed_func(kHandler, "handle", *plugin_types().handle)
                                              : Result<wc::ComponentFunc>(std::unexpected(instance.error()));
  auto internal = [](std::string_view text) {
    return std::unexpected(ComponentCallError{ComponentCallError::Kind::Internal, std::string(text)});
  };
  if (!handle) {
    log::error(kTarget, kPluginInstantiateFailed, {{"plugin", name}, {"error", handle.error().one_line()}});
    return internal(kPluginInstantiateFailed);
  }
  apply_deadline(store, deadline);
  std::vector<wc::Val> args;
  args.push_back(request_val(std::move(request)));
  auto call = handle->start(std::move(args));
  const Driven driven = drive(call, *context, *waker, RunBounds{deadline, nullptr});
  // Anything but Done counts as a trap, a missed deadline included. The trap's detail goes to the
  // log; the caller gets the fixed text, with timed_out telling the two apart.
  if (driven.state != wc::ComponentCall::State::Done) {
    log::error(kTarget, kPluginTrapped, {{"plugin", name}, {"error", call.trap_message()}});
    auto e = internal(kPluginTrapped);
    e.error().timed_out = driven.timed_out;
    return e;
  }
  const wc::Val& result = call.results().at(0);
  // In a WIT result case 0 is ok and case 1 is err. Within err, handler-error case 0 is
  // invalid-input and becomes Rejected; the rest becomes Internal. The plug-in's own message is
  // not passed on.
  if (result.case_index() != 0) {
    if (result.payload() && result.payload()->case_index() == 0) {
      return std::unexpected(ComponentCallError{ComponentCallError::Kind::Rejected, std::string(kPluginInvalidInput)});
    }
    return internal(kPluginInternal);
  }
  const wc::Val& v = *result.payload();
  PluginResponse out;
  // Items 0, 1 and 2 are status, headers and body as declared in `response`. The status is any u16
  // the plug-in chose: 0 and 1000 pass through.
  out.status = static_cast<std::uint16_t>(v.items()[0].as_u32());
  for (const auto& h : v.items()[1].items()) out.headers.push_back({h.items()[0].str(), h.items()[1].str()});
  out.body = v.items()[2].str();
  return out;
}

// Arguments are taken by value because the coroutine can be suspended while a pool thread works;
// the job owns its own data and a share of the registry.
boost::asio::awaitable<PluginResult> call_plugin_handle(std::shared_ptr<const PluginRegistry> registry,
                                                        PluginCaller caller, std::string name,
                                                        PluginRequest request) {
  // The registry is copied, not moved, into the job because it is still needed afterwards to reach
  // the pool. `mutable` allows the request to be moved out, so the job can run just once.
  auto job = [registry, caller = std::move(caller), name = std::move(name), request = std::move(request)]() mutable {
    return call_plugin_handle_blocking(*registry, caller, name, std::move(request));
  };
  co_return co_await runtime::run_blocking(*registry->blocking, std::move(job));
}

}  // namespace zelm::plugins
