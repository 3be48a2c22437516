// Component instantiation and calls (see instance.h).
#include "wasm/component/instance.h"

#include <fmt/format.h>

#include "wasm/component/internal/flat.h"
#include "wasm/component/internal/runtime.h"

namespace zelm::wasm::component {

using namespace internal;

// Brings a decoded component to life and runs calls on it. The linker holds host functions and
// resource types by interface and name; the evaluator replays the component's definitions in
// order, each step appending one item to an index space that later steps read by index. A call
// lowers its arguments to core values, runs the core function, lifts the results and then runs
// post-return. When an asynchronous host function answers pending, the unfinished lowering is
// parked in the instance's single pending slot, and resuming the call takes it out again.
std::shared_ptr<ResourceType> ResourceType::host(std::string name, std::function<void(std::uint32_t)> dtor) {
  auto rt = std::make_shared<ResourceType>(std::move(name));
  rt->host_dtor_ = std::move(dtor);
  return rt;
}

// Like host(), but the destructor also gets the store. Each factory fills only its own member, and
// resource.drop tries a guest destructor first, then host_dtor_, then store_dtor_.
std::shared_ptr<ResourceType> ResourceType::store_host(std::string name,
                                                       std::function<void(Store&, std::uint32_t)> dtor) {
  auto rt = std::make_shared<ResourceType>(std::move(name));
  rt->store_dtor_ = std::move(dtor);
  return rt;
}

// The callable goes behind a shared pointer to const. Defining the same instance and name again
// replaces the earlier item, whichever of the define methods made it.
void Linker::define_func(std::string instance, std::string name, TypeRef type, StoreHostFunc fn) {
  Item item{std::move(type), nullptr, nullptr, nullptr, nullptr, nullptr};
  item.store_fn = std::make_shared<const StoreHostFunc>(std::move(fn));
  defs_[std::move(instance)][std::move(name)] = std::move(item);
}
void Linker::define_async_func(std::string instance, std::string name, TypeRef type, StoreAsyncHostFunc fn) {
  Item item{std::move(type), nullptr, nullptr, nullptr, nullptr, nullptr};
  item.store_async_fn = std::make_shared<const StoreAsyncHostFunc>(std::move(fn));
  defs_[std::move(instance)][std::move(name)] = std::move(item);
}
void Linker::define_func(std::string instance, std::string name, TypeRef type, HostFunc fn) {
  defs_[std::move(instance)][std::move(name)] =
      Item{std::move(type), std::make_shared<const HostFunc>(std::move(fn)), nullptr, nullptr, nullptr, nullptr};
}
void Linker::define_async_func(std::string instance, std::string name, TypeRef type, AsyncHostFunc fn) {
  Item item{std::move(type), nullptr, nullptr, nullptr, nullptr, nullptr};
  item.async_fn = std::make_shared<const AsyncHostFunc>(std::move(fn));
  defs_[std::move(instance)][std::move(name)] = std::move(item);
}
// The item has no function type. Imports rely on that: a function import needs a type and a
// resource import needs a resource, so neither can be met by a definition of the other sort.
void Linker::define_resource(std::string instance, std::string name, std::shared_ptr<ResourceType> rt) {
  defs_[std::move(instance)][std::move(name)] = Item{nullptr, nullptr, nullptr, std::move(rt), nullptr, nullptr};
}
namespace {

// The semver track of an interface name's version: "ns:pkg/iface@1.4.2" is
// on track "ns:pkg/iface@1", "@0.2.3" on "@0.2", "@0.0.7" on "@0.0.7".
// A pre-release or build suffix, or no version, only matches exactly
// (answers nullopt).
std::optional<std::string> version_track(std::string_view name) {
  auto at = name.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view v = name.substr(at + 1);
  unsigned long parts[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    std::size_t n = 0;
    while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
    // Nine digits at most keep std::stoul in range even where unsigned long has 32 bits. A leading
    // zero is refused unless the number is just 0, so "1.02.3" has no track while "1.0.3" is on
    // track "1".
    if (n == 0 || n > 9 || (n > 1 && v[0] == '0')) return std::nullopt;
    parts[k] = std::stoul(std::string(v.substr(0, n)));
    v.remove_prefix(n);
    if (k < 2) {
      // A dot must follow the first two numbers, so a short version such as "1.4" has no track.
      if (v.empty() || v[0] != '.') return std::nullopt;
      v.remove_prefix(1);
    }
  }
  // Anything left after the third number, such as "-rc1" or "+b2", means there is no track.
  if (!v.empty()) return std::nullopt;
  std::string track(name.substr(0, at + 1));
  if (parts[0] != 0) return track + std::to_string(parts[0]);
  if (parts[1] != 0) return track + "0." + std::to_string(parts[1]);
  return track + "0.0." + std::to_string(parts[2]);
}

}  // namespace

// Null means that either the instance or the name in it is unknown. The name is looked up only in
// the one version resolve() picks; another version on the same track is not tried. The pointer
// leads into defs_, so it is good only while that definition stays in the linker.
const Linker::Item* Linker::find(std::string_view instance, std::string_view name) const {
  const auto* defs = resolve(instance);
  if (!defs) return nullptr;
  auto j = defs->find(name);
  return j == defs->end() ? nullptr : &j->second;
}
bool Linker::has_instance(std::string_view instance) const { return resolve(instance) != nullptr; }

const std::map<std::string, Linker::Item, std::less<>>* Linker::resolve(std::string_view instance) const {
  // An exact name wins even when a newer version on the same track is defined.
  if (auto i = defs_.find(instance); i != defs_.end()) return &i->second;
  auto track = version_track(instance);
  if (!track) return nullptr;
  // The newest definition on the same track: definitions are few, and
  // names of one interface sort by version only within equal digit counts,
  // so compare the parsed patch level.
  const std::map<std::string, Item, std::less<>>* best = nullptr;
  std::string best_name;
  for (const auto& [name, defs] : defs_) {
    // track has a value here, so names without a track (nullopt) compare unequal and are skipped.
    if (version_track(name) != track) continue;
    if (!best || name.size() > best_name.size() || (name.size() == best_name.size() && name > best_name)) {
      best = &defs;
      best_name = name;
    }
  }
  return best;
}

namespace {

constexpr const char* kAsyncTrap = "the asynchronous ABI is not supported";

// The pointers are borrowed from ft, which must outlive the vector.
std::vector<const CType*> param_types(const CType& ft) {
  std::vector<const CType*> v;
  for (const auto& p : ft.fields) v.push_back(p.type.get());
  return v;
}
// A function type has at most one result, held in `a`; null means none and gives an empty list.
std::vector<const CType*> result_types(const CType& ft) {
  if (!ft.a) return {};
  return {ft.a.get()};
}

// Declared ahead because the calls form a loop: call_func reaches call_lifted, which needs
// ComponentCall::Impl to be complete, and Impl::run itself uses call_func for host functions.
std::expected<std::vector<Val>, std::string> call_func(InstanceImpl& inst, FuncImpl& f, std::span<const Val> args);
std::expected<std::vector<Val>, std::string> call_lifted(InstanceImpl& inst, FuncImpl& f, std::span<const Val> args);

// Calls a function to its end, with no way to suspend. A host callee is run through whichever of
// its four callables is set; a lifted one goes through a short-lived ComponentCall::Impl.
std::expected<std::vector<Val>, std::string> call_func(InstanceImpl& inst, FuncImpl& f, std::span<const Val> args) {
  if (f.is_host()) {
    std::expected<std::vector<Val>, std::string> r;
    if (f.host) {
      r = (*f.host)(args);
    } else if (f.store_host) {
      r = (*f.store_host)(*inst.store, args);
    } else {
      // Reached only when both synchronous callables are null, so one of the two asynchronous ones
      // has to be set.
      HostAnswer a = f.async_host ? (*f.async_host)(args) : (*f.store_async_host)(*inst.store, args);
      // The caller expects a final answer and nothing here could be resumed later, so pending
      // becomes a trap. Guest calls that may suspend go through lowered_call, which handles
      // pending itself.
      if (a.is_pending()) return std::unexpected(std::string(kTrapSuspendNotResumable));
      if (a.trap_message()) return std::unexpected(*a.trap_message());
      r = std::move(a.results());
    }
    if (!r) return r;
    // The function type decides the count, 1 if it has a result and 0 if not. Without the check, a
    // host function's wrong count would reach callers as a good answer.
    if (r->size() != (f.type->a ? 1u : 0u))
      return std::unexpected(fmt::format("host function answered {} results, expected {}", r->size(), f.type->a ? 1 : 0));
    return r;
  }
  return call_lifted(inst, f, args);
}

// Takes back the lends counted while a call's arguments were lifted. Each entry lowers the count
// by one, so a list must be released exactly once; the handle cannot be dropped until its count is
// back at zero. An index no longer in the table is skipped.
void release_lends(Frame& fr, const std::vector<std::uint32_t>& lenders) {
  for (std::uint32_t i : lenders)
    if (Handle* h = fr.handles.get(i)) h->lends--;
}

// Lowers a lowered call's results into the guest: flat, or into the return
// area the guest passed.
std::expected<std::vector<Value>, std::string> lower_results(InstanceImpl& inst, const PendingLower& p,
                                                             std::expected<std::vector<Val>, std::string> r) {
  // A trap from the callee passes straight through, before anything is written to the guest.
  if (!r) return std::unexpected(std::move(r.error()));
  const CType& ft = *p.callee->type;
  // Checked here as well as in call_func, because the answers of asynchronous host functions and
  // the values given to ComponentCall::resume do not pass through call_func.
  if (r->size() != (ft.a ? 1u : 0u))
    return std::unexpected(fmt::format("host function answered {} results, expected {}", r->size(), ft.a ? 1 : 0));
  Cx cx;
  cx.store = inst.store;
  cx.memory = p.memory;
  cx.realloc = p.realloc;
  cx.encoding = p.encoding;
  cx.frame = p.frame;
  // The lowering reports failure through cx, so cx.trapped must be tested before the flat values
  // are used. p.out_ptr is set only when the result is too wide to return flat.
  std::vector<Value> flat = lower_flat_values(cx, kMaxFlatResults, *r, result_types(ft), p.out_ptr);
  if (cx.trapped) return std::unexpected(std::move(cx.trap));
  return flat;
}

// The core function a `canon lower` makes: lifts the guest's arguments,
// calls the component function, lowers the results into the guest. An
// asynchronous host function that answers pending leaves the lowering to
// ComponentCall::resume.
HostResult lowered_call(InstanceImpl& inst, FuncImpl& callee, Frame& fr, const CanonOpts& o, Memory* memory,
                        Func* realloc, std::span<const Value> args, std::span<Value> results) {
  const CType& ft = *callee.type;
  // Gathers all that is needed to finish the lowering after this C++ call has returned, since a
  // suspended call completes later from ComponentCall::resume.
  PendingLower p{&callee, &fr, memory, realloc, o.encoding, {}, std::nullopt};
  std::size_t flat_results = ft.a ? ft.a->flat.size() : 0;
  // When the flattened result exceeds the limit, the guest passes the address of its return area
  // as the last core argument. It is saved in p because args belongs to the caller.
  if (flat_results > kMaxFlatResults) p.out_ptr = args.back().as_u32();
  Cx cx;
  cx.store = inst.store;
  cx.memory = memory;
  cx.realloc = realloc;
  cx.encoding = o.encoding;
  cx.frame = &fr;
  // Lenders are collected straight into p, so they move along with it if the call suspends.
  cx.lenders = &p.lenders;
  std::vector<Val> vals = lift_flat_values(cx, kMaxFlatParams, args, param_types(ft));
  // Lifting can trap after some handles were already lent, so those lends are undone before the
  // trap is reported.
  if (cx.trapped) {
    release_lends(fr, p.lenders);
    return HostResult::trap(cx.trap);
  }
  std::expected<std::vector<Val>, std::string> r;
  // Asynchronous callees are called here and not through call_func, which would turn a pending
  // answer into a trap.
  if (callee.async_host || callee.store_async_host) {
    HostAnswer a = callee.async_host ? (*callee.async_host)(vals) : (*callee.store_async_host)(*inst.store, vals);
    if (a.is_pending()) {
      // The slot takes over the lenders as well, so lent handles stay undroppable until resume()
      // or leave() releases them. It must be filled before suspending, because
      // ComponentCall::Impl::step treats a suspension with an empty slot as an error.
      inst.pending = std::move(p);
      return HostResult::suspend();
    }
    if (a.trap_message()) r = std::unexpected(*a.trap_message());
    else r = std::move(a.results());
  } else {
    r = call_func(inst, callee, vals);
  }
  // The callee is finished, whether r holds results or a trap, so the lends end here on both paths
  // and before the results are lowered.
  release_lends(fr, p.lenders);
  auto flat = lower_results(inst, p, std::move(r));
  if (!flat) return HostResult::trap(flat.error());
  for (std::size_t i = 0; i < flat->size() && i < results.size(); ++i) results[i] = (*flat)[i];
  return HostResult::ok();
}

// Replays one component's definitions.
class Evaluator {
 public:
  // The linker may be null for a nested component, whose imports come from its arguments; it is
  // read only when run() gets null args.
  Evaluator(InstanceImpl& inst, const Linker* linker) : inst_(inst), linker_(linker) {}

  // `args`: the arguments of a nested instantiation (null at the top).
  std::expected<Frame*, Error> run(const ComponentData& data, const std::map<std::string, Item, std::less<>>* args) {
    // fr stays in use while nested runs append to the same container, and functions and closures
    // keep its address. The containers in inst_ must therefore keep their elements in place as
    // they grow.
    Frame& fr = inst_.frames.emplace_back();
    fr.root = &inst_;
    for (std::size_t i = 0; i < kSortCount; ++i) fr.spaces[i].reserve(data.counts[i]);
    fr.exports = &inst_.instances.emplace_back();
    // Definitions name earlier items by index, so the order matters, and each step must push
    // exactly one item or every later index in that space would be off. The first error ends the
    // replay.
    for (const Def& d : data.defs) {
      auto r = std::visit([&](const auto& def) { return step(fr, def, args); }, d);
      if (!r) return std::unexpected(std::move(r.error()));
    }
    return &fr;
  }

 private:
  InstanceImpl& inst_;
  const Linker* linker_;
  using Args = std::map<std::string, Item, std::less<>>;
  using Step = std::expected<void, Error>;

  static std::vector<Item>& space(Frame& fr, Sort s) { return fr.spaces[static_cast<int>(s)]; }
  // The item's own sort picks the space, so sort has to be set before pushing.
  static void push(Frame& fr, Item it) { space(fr, it.sort).push_back(std::move(it)); }

  Step step(Frame& fr, const CoreModuleDef& d, const Args*) {
    Item it;
    it.sort = Sort::CoreModule;
    it.module = d.module;
    push(fr, std::move(it));
    return {};
  }
  // The alias already carries the module it stands for, so it is handled just like a module
  // defined here.
  Step step(Frame& fr, const AliasOuterModule& d, const Args*) { return step(fr, CoreModuleDef{d.module}, nullptr); }

  static const Item* find_core(const CoreInst& ci, std::string_view name) {
    for (const auto& [n, i] : ci.items)
      if (n == name) return &i;
    return nullptr;
  }

  Step step(Frame& fr, const CoreInstantiate& d, const Args*) {
    const Module& m = *space(fr, Sort::CoreModule)[d.module].module;
    std::vector<Extern> imports;
    imports.reserve(m.imports().size());
    // The imports are passed by position, so the vector follows the module's own import order.
    // Each import is found in two steps: the instantiation argument named after its module, then
    // the item of that name in the instance.
    for (const auto& imp : m.imports()) {
      const Item* arg = nullptr;
      for (const auto& [n, idx] : d.args)
        if (n == imp.module) arg = find_core(*space(fr, Sort::CoreInstance)[idx].core_instance, imp.name);
      if (!arg) return fail(fmt::format("core instantiation lacks import `{}`.`{}`", imp.module, imp.name));
      // A stub has no core function behind it. A host function is made on the spot with the
      // signature the module asks for, and it traps only when called, so a module that merely
      // imports the built-in can still be instantiated.
      if (arg->stub) {
        const char* why = arg->stub;
        imports.push_back(Extern::of(inst_.store->create_host_func(
            m.type(imp.type_index), [why](HostContext&, std::span<const Value>, std::span<Value>) {
              return HostResult::trap(std::string(why) + ": " + kAsyncTrap);
            })));
      } else {
        imports.push_back(arg->core);
      }
    }
    auto ci = inst_.store->instantiate(space(fr, Sort::CoreModule)[d.module].module, imports);
    if (!ci) return fail(fmt::format("instantiate core module: {}", ci.error().message));
    // The record lives in inst_ because the item pushed below, and aliases that use it, hold only
    // a pointer.
    CoreInst& rec = inst_.core_instances.emplace_back();
    rec.core = *ci;
    for (const auto& e : m.exports()) {
      Item it;
      // The cast needs the core export kinds to have the same numeric values as the matching
      // entries of Sort.
      it.sort = static_cast<Sort>(static_cast<int>(e.kind));
      // The lookup is dereferenced without a test because the name comes from this same module's
      // export list.
      it.core = *(*ci)->get_export(e.name);
      rec.items.emplace_back(e.name, std::move(it));
    }
    Item it;
    it.sort = Sort::CoreInstance;
    it.core_instance = &rec;
    push(fr, std::move(it));
    return {};
  }

  // Builds an instance out of existing items, with no module run. Items are copied whole, so a
  // stub stays a stub and still traps when a module imports it from here.
  Step step(Frame& fr, const CoreInlineExports& d, const Args*) {
    CoreInst& rec = inst_.core_instances.emplace_back();
    for (const auto& [n, s] : d.exports) rec.items.emplace_back(n, space(fr, s.sort)[s.index]);
    Item it;
    it.sort = Sort::CoreInstance;
    it.core_instance = &rec;
    push(fr, std::move(it));
    return {};
  }

  // Nothing of the type is kept; the empty item only holds its place so that later core type
  // indices stay right.
  Step step(Frame& fr, const CoreTypeDef&, const Args*) {
    Item it;
    it.sort = Sort::CoreType;
    push(fr, std::move(it));
    return {};
  }

  Step step(Frame& fr, const NestedComponent& d, const Args*) {
    Item it;
    it.sort = Sort::Component;
    it.component = d.component;
    push(fr, std::move(it));
    return {};
  }
  Step step(Frame& fr, const AliasOuterComponent& d, const Args*) { return step(fr, NestedComponent{d.component}, nullptr); }

  Step step(Frame& fr, const Instantiate& d, const Args*) {
    Args args;
    // Arguments are looked up in the parent's index spaces before the child has its own frame.
    for (const auto& [n, s] : d.args) args.emplace(n, space(fr, s.sort)[s.index]);
    // The child shares inst_, so its frames, functions and instances live as long as the parent's.
    // It gets no linker: what it imports must be among args.
    Evaluator inner(inst_, nullptr);
    auto child = inner.run(*space(fr, Sort::Component)[d.component].component, &args);
    if (!child) return std::unexpected(std::move(child.error()));
    Item it;
    it.sort = Sort::Instance;
    // Only the child's export list becomes visible to the parent; the child's frame keeps its own
    // handle table and running flag.
    it.instance = (*child)->exports;
    push(fr, std::move(it));
    return {};
  }

  Step step(Frame& fr, const InlineExports& d, const Args*) {
    RtInstance& ri = inst_.instances.emplace_back();
    for (const auto& [n, s] : d.exports) ri.items.emplace_back(n, space(fr, s.sort)[s.index]);
    Item it;
    it.sort = Sort::Instance;
    it.instance = &ri;
    push(fr, std::move(it));
    return {};
  }

  Step step(Frame& fr, const AliasExport& d, const Args*) {
    const Item* src = space(fr, Sort::Instance)[d.instance].instance->find(d.name);
    if (!src) return fail(fmt::format("instance has no export `{}`", d.name));
    Item it = *src;
    // The environment is keyed by the address of a type node. Binding this alias's node lets later
    // definitions in the frame that name it find the same resource.
    if (it.sort == Sort::Type && it.resource && it.type && it.type->kind == Kind::Resource)
      fr.env[it.type.get()] = it.resource;
    push(fr, std::move(it));
    return {};
  }

  // The item is copied as it is, so aliasing an asynchronous built-in carries its stub along.
  Step step(Frame& fr, const AliasCoreExport& d, const Args*) {
    const Item* src = find_core(*space(fr, Sort::CoreInstance)[d.instance].core_instance, d.name);
    if (!src) return fail(fmt::format("core instance has no export `{}`", d.name));
    push(fr, *src);
    return {};
  }

  Step step(Frame& fr, const TypeDef& d, const Args*) {
    Item it;
    it.sort = Sort::Type;
    it.type = d.type;
    if (d.defines_resource) {
      // A new ResourceType is made on each run. Two instantiations of one component thus define
      // different resources, and a handle of one is refused by the other's built-ins, which
      // compare these pointers.
      auto rt = std::make_shared<ResourceType>(d.type->name);
      // The defining frame is recorded so that Instance::drop can tell whether the resource
      // belongs to it and whether that frame is running.
      ResourceAccess::impl(*rt) = &fr;
      if (d.type->dtor_index) ResourceAccess::dtor(*rt) = space(fr, Sort::CoreFunc)[*d.type->dtor_index].core.func();
      fr.env[d.type.get()] = rt;
      it.resource = rt;
    } else if (d.type->kind == Kind::Resource) {
      it.resource = resolve_resource(fr, *d.type);
    }
    push(fr, std::move(it));
    return {};
  }

  Step step(Frame& fr, const CanonLift& d, const Args*) {
    FuncImpl& f = inst_.funcs.emplace_back();
    f.type = d.type;
    f.core = space(fr, Sort::CoreFunc)[d.core_func].core.func();
    if (d.opts.memory) f.memory = space(fr, Sort::CoreMemory)[*d.opts.memory].core.memory();
    if (d.opts.realloc) f.realloc = space(fr, Sort::CoreFunc)[*d.opts.realloc].core.func();
    if (d.opts.post_return) f.post_return = space(fr, Sort::CoreFunc)[*d.opts.post_return].core.func();
    f.encoding = d.opts.encoding;
    f.async = d.opts.async;
    // The frame supplies the handle table for lifting and lowering, and the running flag that bars
    // re-entry.
    f.frame = &fr;
    // A missing core function is taken as an asynchronous built-in, which cannot serve here.
    // Functions lifted asynchronously skip the test, since calling one traps in
    // ComponentCall::Impl::run before its core function is used.
    if (!f.async && (!f.core || (d.opts.realloc && !f.realloc) || (d.opts.post_return && !f.post_return)))
      return fail("canonical lift names a core function of the asynchronous ABI");
    Item it;
    it.sort = Sort::Func;
    it.func = &f;
    push(fr, std::move(it));
    return {};
  }

  Step step(Frame& fr, const CanonLower& d, const Args*) {
    FuncImpl* callee = space(fr, Sort::Func)[d.func].func;
    Memory* memory = d.opts.memory ? space(fr, Sort::CoreMemory)[*d.opts.memory].core.memory() : nullptr;
    Func* realloc = d.opts.realloc ? space(fr, Sort::CoreFunc)[*d.opts.realloc].core.func() : nullptr;
    // Null is acceptable when the options name no realloc; it is an error only when one was named
    // and has no core function.
    if (d.opts.realloc && !realloc) return fail("canonical lower names a core function of the asynchronous ABI");
    // The closure takes inst and not this, because the evaluator is gone once instantiation ends
    // while the closure stays in the store. It holds plain pointers to the instance, callee and
    // frame, so it must run only while these are alive.
    InstanceImpl* inst = &inst_;
    Frame* frame = &fr;
    CanonOpts o = d.opts;
    Item it;
    it.sort = Sort::CoreFunc;
    it.core = Extern::of(inst_.store->create_host_func(
        core_signature(*callee->type, false),
        [inst, callee, frame, o, memory, realloc](HostContext&, std::span<const Value> args, std::span<Value> results) {
          return lowered_call(*inst, *callee, *frame, o, memory, realloc, args, results);
        }));
    push(fr, std::move(it));
    return {};
  }

  // Makes resource.new (op 0), resource.drop (op 1) or resource.rep (op 2) for one resource type
  // in one frame. All three share the closure below; drop and rep also share its handle checks.
  Step resource_builtin(Frame& fr, const TypeRef& decl, FuncType type, int op) {
    auto rt = resolve_resource(fr, *decl);
    if (!rt) return fail("resource type is not bound");
    Frame* frame = &fr;
    InstanceImpl* inst = &inst_;
    Item it;
    it.sort = Sort::CoreFunc;
    it.core = Extern::of(inst_.store->create_host_func(
        std::move(type), [rt, frame, inst, op](HostContext&, std::span<const Value> args, std::span<Value> results) {
          std::uint32_t a = args[0].as_u32();
          if (op == 0) {  // resource.new
            // A new handle owns its representation, has no lends and belongs to no borrow scope.
            // The guest gets the table index, not the representation itself.
            auto i = frame->handles.add(Handle{rt, a, true, 0, nullptr});
            if (!i) return HostResult::trap("handle table is full");
            results[0] = Value::i32(static_cast<std::int32_t>(*i));
            return HostResult::ok();
          }
          Handle* h = frame->handles.get(a);
          if (!h) return HostResult::trap(fmt::format("unknown handle index {}", a));
          // Compares the identity of the runtime type, so two resources with the same name are
          // still told apart.
          if (h->rt != rt)
            return HostResult::trap(fmt::format("handle index {} is of resource type `{}`, expected `{}`", a,
                                                h->rt->name(), rt->name()));
          if (op == 2) {  // resource.rep
            results[0] = Value::i32(static_cast<std::int32_t>(h->rep));
            return HostResult::ok();
          }
          // The count is above zero while a lowered call that borrowed the handle is in progress,
          // including one that is suspended.
          if (h->lends != 0) return HostResult::trap(fmt::format("cannot drop handle index {} while it is borrowed", a));
          // The entry is copied and removed before any destructor runs, so the destructor cannot
          // reach the handle again; from here on h must not be used.
          Handle gone = *frame->handles.remove(a);
          // Dropping a borrow runs no destructor. It only lowers the counter of the call that
          // received it, which must be zero when that call ends.
          if (!gone.own) {
            --*gone.borrow_scope;
            return HostResult::ok();
          }
          // At most one destructor runs, and none is needed. It is given the representation, not
          // the handle index. If a guest destructor traps, the drop traps too, with the handle
          // already removed.
          if (Func* dtor = ResourceAccess::dtor(*gone.rt)) {
            Value rep = Value::i32(static_cast<std::int32_t>(gone.rep));
            auto r = invoke(*inst->store, *dtor, std::span<const Value>(&rep, 1));
            if (!r) return HostResult::trap(r.error());
          } else if (auto& hd = ResourceAccess::host_dtor(*gone.rt)) {
            hd(gone.rep);
          } else if (auto& sd = ResourceAccess::store_dtor(*gone.rt)) {
            sd(*inst->store, gone.rep);
          }
          return HostResult::ok();
        }));
    push(fr, std::move(it));
    return {};
  }
  Step step(Frame& fr, const ResourceNew& d, const Args*) {
    return resource_builtin(fr, d.resource, FuncType{{ValType::I32}, {ValType::I32}}, 0);
  }
  // This signature has no result, so the drop path must not write to results.
  Step step(Frame& fr, const ResourceDrop& d, const Args*) {
    return resource_builtin(fr, d.resource, FuncType{{ValType::I32}, {}}, 1);
  }
  Step step(Frame& fr, const ResourceRep& d, const Args*) {
    return resource_builtin(fr, d.resource, FuncType{{ValType::I32}, {ValType::I32}}, 2);
  }

  // The stub lets the component be instantiated. It traps when a module that imports it makes the
  // call, while a synchronous lift or a lower that needs it as a core function fails at
  // instantiation.
  Step step(Frame& fr, const AsyncBuiltin&, const Args*) {
    Item it;
    it.sort = Sort::CoreFunc;
    it.stub = "canonical built-in";
    push(fr, std::move(it));
    return {};
  }

  // Binds the resource types an instance type exports to those of `have`.
  static Step bind_instance(Frame& fr, const std::string& name, const CType& type, const RtInstance& have) {
    for (const auto& e : type.exports) {
      // Only resource types need binding; those that already name a host resource are left as they
      // are.
      if (e.sort != ExternSort::Type || e.type->kind != Kind::Resource || e.type->host_resource) continue;
      const Item* it = have.find(e.name);
      if (!it || !it->resource) return fail(fmt::format("instance `{}` has no resource `{}`", name, e.name));
      fr.env[e.type.get()] = it->resource;
    }
    return {};
  }

  // A host instance built from the linker's definitions.
  std::expected<RtInstance*, Error> host_instance(const ExternDesc& d) {
    // An instance of types only (a WIT interface without functions or
    // resources) needs nothing from the linker.
    bool needs_host = false;
    // One function or one resource among the exports is enough to need the linker. For plain types
    // the lookups below may answer null, which does no harm because only functions and resources
    // use them.
    for (const auto& e : d.type->exports)
      needs_host = needs_host || e.sort == ExternSort::Func || (e.type && e.type->kind == Kind::Resource);
    if (needs_host && !linker_->has_instance(d.name)) return fail(fmt::format("missing import `{}`", d.name));
    RtInstance& ri = inst_.instances.emplace_back();
    for (const auto& e : d.type->exports) {
      const Linker::Item* li = linker_->find(d.name, e.name);
      Item it;
      if (e.sort == ExternSort::Type) {
        it.sort = Sort::Type;
        it.type = e.type;
        if (e.type->kind == Kind::Resource) {
          if (!li || !li->resource)
            return fail(fmt::format("import `{}` lacks resource `{}` in the linker", d.name, e.name));
          it.resource = li->resource;
        }
      } else if (e.sort == ExternSort::Func) {
        if (!li || !li->type) return fail(fmt::format("import `{}` lacks function `{}` in the linker", d.name, e.name));
        // The types are compared before the function is recorded, so a later call can rely on the
        // import's type. The reason for a mismatch is attached as the cause.
        if (auto m = type_mismatch(*e.type, *li->type))
          return std::unexpected(Error(fmt::format("import `{}` function `{}` has the wrong type", d.name, e.name))
                                     .caused_by(*m));
        // No frame is set, as a host function has no handle table of its own. The linker's
        // callables are all carried over, and the one that is set decides how the function is
        // called.
        FuncImpl& f = inst_.funcs.emplace_back();
        f.type = e.type;
        f.host = li->fn;
        f.async_host = li->async_fn;
        f.store_host = li->store_fn;
        f.store_async_host = li->store_async_fn;
        it.sort = Sort::Func;
        it.func = &f;
      } else {
        return fail(fmt::format("import `{}` export `{}`: only functions and types can be imported", d.name, e.name));
      }
      ri.items.emplace_back(e.name, std::move(it));
    }
    return &ri;
  }

  Step step(Frame& fr, const Import& d, const Args* args) {
    const ExternDesc& desc = d.desc;
    Item it;
    // A nested component takes the import from its arguments; at the top it is built from the
    // linker. Both ways meet at the second switch, which binds the resource types.
    if (args) {
      auto a = args->find(desc.name);
      if (a == args->end()) return fail(fmt::format("missing instantiation argument `{}`", desc.name));
      it = a->second;
    } else {
      switch (desc.sort) {
        case ExternSort::Instance: {
          auto ri = host_instance(desc);
          if (!ri) return std::unexpected(std::move(ri.error()));
          it.sort = Sort::Instance;
          it.instance = *ri;
          break;
        }
        case ExternSort::Func: {
          const Linker::Item* li = linker_->find("", desc.name);
          if (!li || !li->type) return fail(fmt::format("missing import `{}`", desc.name));
          if (auto m = type_mismatch(*desc.type, *li->type))
            return std::unexpected(Error(fmt::format("import `{}` has the wrong type", desc.name)).caused_by(*m));
          FuncImpl& f = inst_.funcs.emplace_back();
          f.type = desc.type;
          f.host = li->fn;
          f.async_host = li->async_fn;
        f.store_host = li->store_fn;
        f.store_async_host = li->store_async_fn;
          it.sort = Sort::Func;
          it.func = &f;
          break;
        }
        case ExternSort::Type: {
          const Linker::Item* li = linker_->find("", desc.name);
          if (desc.type->kind == Kind::Resource && (!li || !li->resource))
            return fail(fmt::format("missing import `{}`", desc.name));
          it.sort = Sort::Type;
          // A plain type needs nothing from the linker, so a missing definition is fine here; for
          // a resource it was refused just above.
          if (li) it.resource = li->resource;
          break;
        }
        default: return fail(fmt::format("import `{}` of this kind is not supported", desc.name));
      }
    }
    switch (desc.sort) {
      case ExternSort::Instance: {
        if (it.sort != Sort::Instance) return fail(fmt::format("argument `{}` is not an instance", desc.name));
        // The component's own type nodes for the imported resources must be bound before later
        // definitions look them up.
        auto b = bind_instance(fr, desc.name, *desc.type, *it.instance);
        if (!b) return b;
        break;
      }
      case ExternSort::Type:
        if (desc.type->kind == Kind::Resource && !desc.type->host_resource) {
          if (!it.resource) return fail(fmt::format("argument `{}` is not a resource type", desc.name));
          fr.env[desc.type.get()] = it.resource;
        }
        // The item gets the import's own type node, whichever side supplied it, because the
        // environment is keyed by this component's nodes.
        it.type = desc.type;
        break;
      default: break;
    }
    push(fr, std::move(it));
    return {};
  }

  Step step(Frame& fr, const Export& d, const Args*) {
    // A copy, not a reference: the push below appends to the same vector and may move its
    // elements.
    Item it = space(fr, d.item.sort)[d.item.index];
    fr.exports->items.emplace_back(d.name, it);
    // An export also takes a new index in its space, so later definitions may refer to either the
    // old index or the new one.
    push(fr, std::move(it));
    return {};
  }

  static std::unexpected<Error> fail(std::string m) { return std::unexpected(Error(std::move(m))); }
};

}  // namespace

// ---- ComponentCall -----------------------------------------------------------

struct ComponentCall::Impl {
  InstanceImpl* inst = nullptr;
  FuncImpl* f = nullptr;
  std::vector<Val> args;
  // Kept here and not on the stack of run(), because a suspended core call must survive until
  // resume().
  std::unique_ptr<Call> core;
  // Counts the borrow handles handed to the guest for this call. Their borrow_scope points here,
  // so the Impl must stay at one address while any of them remain.
  std::uint32_t borrows = 0;
  // True while this call is the one that set the frame's running flag, so that leave() never
  // clears a flag set by another call.
  bool entered = false;
  State state = State::Ready;
  std::vector<Val> results;
  std::string trap;

  // Destroying a call that is still suspended frees the frame for new calls and gives back the
  // handles it had lent.
  ~Impl() { leave(); }

  void leave() {
    if (entered) {
      f->frame->running = false;
      entered = false;
    }
    // Borrows the guest never dropped are taken out of the table, as their scope counter dies with
    // this object.
    if (borrows != 0) {
      f->frame->handles.remove_borrows(&borrows);
      borrows = 0;
    }
    if (inst && inst->pending) {
      release_lends(*inst->pending->frame, inst->pending->lenders);
      inst->pending.reset();
    }
  }
  // The message is taken by value, so the text read from core->trap_message() is in hand before
  // core is reset.
  State fail(std::string m) {
    core.reset();
    leave();
    trap = std::move(m);
    return state = State::Trapped;
  }

  State run() {
    // A call runs once; running it again only reports the state it is in.
    if (state != State::Ready) return state;
    // A host function finishes or traps right here. If it answers pending, call_func makes that a
    // trap, so this path never ends suspended.
    if (f->is_host()) {
      auto r = call_func(*inst, *f, args);
      if (!r) return fail(r.error());
      results = std::move(*r);
      return state = State::Done;
    }
    if (f->async) return fail(std::string("cannot call a function lifted asynchronously: ") + kAsyncTrap);
    Frame& fr = *f->frame;
    // entered is still false, so fail() does not clear the running flag of the call that is
    // inside.
    if (fr.running) return fail("cannot enter a component instance that is already running");
    Cx cx = context();
    cx.borrow_count = &borrows;
    // If lowering traps midway, the borrow handles already added are counted in borrows, and
    // leave() removes them through fail().
    std::vector<Value> flat = lower_flat_values(cx, kMaxFlatParams, args, param_types(*f->type), std::nullopt);
    if (cx.trapped) return fail(cx.trap);
    // Both flags are set only once the arguments are lowered and the core function is about to
    // start; from here every end of the call passes through leave().
    fr.running = true;
    entered = true;
    core = std::make_unique<Call>(*inst->store, *f->core, flat);
    return step(core->run());
  }

  State resume(std::expected<std::vector<Val>, std::string> r) {
    // Without a suspended call there is no pending lowering to read, so the answer is dropped and
    // the state returned as it is.
    if (state != State::Suspended) return state;
    // The slot is emptied before the core resumes, because the guest may call another asynchronous
    // function at once and suspend again, which fills the slot anew.
    PendingLower p = std::move(*inst->pending);
    inst->pending.reset();
    release_lends(*p.frame, p.lenders);
    // A host trap arrives as the error in r and comes back unchanged, so the call fails without
    // the core being resumed.
    auto flat = lower_results(*inst, p, std::move(r));
    if (!flat) return fail(flat.error());
    return step(core->resume(*flat));
  }

  // What lowering arguments and lifting results have in common. run() adds the borrow counter,
  // since only arguments can hand borrows to the guest.
  Cx context() const {
    Cx cx;
    cx.store = inst->store;
    cx.memory = f->memory;
    cx.realloc = f->realloc;
    cx.encoding = f->encoding;
    cx.frame = f->frame;
    return cx;
  }

  // Handles each stop of the core call, from both run() and resume(), so a call may suspend any
  // number of times before it ends.
  State step(CallState st) {
    switch (st) {
      case CallState::Done: break;
      case CallState::Suspended:
        // Only lowered_call fills the slot. Without it nothing tells how to lower the answer, so
        // the call could never be resumed.
        if (!inst->pending) return fail("a core host function suspended outside the component layer");
        return state = State::Suspended;
      default: return fail(core->trap_message());
    }
    Cx cx = context();
    std::vector<Value> flat = core->results();
    // Results are lifted before post-return runs, because post-return may free the guest memory
    // they lie in.
    results = lift_flat_values(cx, kMaxFlatResults, flat, result_types(*f->type));
    if (f->post_return) {
      auto p = invoke(*inst->store, *f->post_return, flat);
      // Post-return runs even if lifting trapped, and its own error counts only if there is none
      // yet, so the first cause is the one reported.
      if (!p && !cx.trapped) cx.fail(p.error());
    }
    if (cx.trapped) return fail(cx.trap);
    // Each borrow dropped by the guest lowers the counter, post-return included. If two were
    // passed and one dropped, 1 is left and the call traps even though its results were lifted.
    if (borrows != 0) return fail("borrow handles still remain at the end of the call");
    core.reset();
    leave();
    return state = State::Done;
  }
};

ComponentCall::ComponentCall(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs the full type to delete it.
ComponentCall::~ComponentCall() = default;
ComponentCall::ComponentCall(ComponentCall&&) noexcept = default;
ComponentCall& ComponentCall::operator=(ComponentCall&&) noexcept = default;
ComponentCall::State ComponentCall::run() { return impl_->run(); }
ComponentCall::State ComponentCall::resume(std::vector<Val> results) { return impl_->resume(std::move(results)); }
// The host reports that its pending function failed. The message becomes the call's trap; the
// guest is not run further.
ComponentCall::State ComponentCall::resume_trap(std::string message) {
  return impl_->resume(std::unexpected(std::move(message)));
}
ComponentCall::State ComponentCall::state() const { return impl_->state; }
const std::vector<Val>& ComponentCall::results() const { return impl_->results; }
const std::string& ComponentCall::trap_message() const { return impl_->trap; }

namespace {

std::expected<std::vector<Val>, std::string> call_lifted(InstanceImpl& inst, FuncImpl& f, std::span<const Val> args) {
  // A local Impl is enough since the call must finish here. If it suspends, the destructor clears
  // the running flag and the pending slot on return, after the error has been made.
  ComponentCall::Impl c;
  c.inst = &inst;
  c.f = &f;
  c.args.assign(args.begin(), args.end());
  switch (c.run()) {
    case ComponentCall::State::Done: return std::move(c.results);
    case ComponentCall::State::Suspended: return std::unexpected(std::string(kTrapSuspendNotResumable));
    default: return std::unexpected(std::move(c.trap));
  }
}

}  // namespace

// ---- ComponentFunc / Instance -------------------------------------------------

const CType& ComponentFunc::type() const { return *f_->type; }

// Compares parameter count, parameter types and result by position; parameter names play no part.
// The error is a chain: a general message, then parameters or results, then the exact difference.
std::expected<void, Error> ComponentFunc::check(const CType& expected) const {
  const CType& have = *f_->type;
  auto mismatch = [](const char* what, std::string detail) {
    return std::unexpected(Error("failed to convert function to given type").caused_by(what).caused_by(std::move(detail)));
  };
  if (expected.fields.size() != have.fields.size())
    return mismatch("type mismatch with parameters",
                    fmt::format("expected {} parameters, found {}", expected.fields.size(), have.fields.size()));
  for (std::size_t i = 0; i < expected.fields.size(); ++i)
    if (auto m = type_mismatch(*expected.fields[i].type, *have.fields[i].type))
      return mismatch("type mismatch with parameters", fmt::format("parameter {}: {}", i, *m));
  // The negations turn the pointers into booleans, so this is true when just one side has a
  // result. Past it, both have one or neither does.
  if (!expected.a != !have.a)
    return mismatch("type mismatch with results",
                    expected.a ? "expected a result, found none" : "expected no result, found one");
  if (expected.a)
    if (auto m = type_mismatch(*expected.a, *have.a)) return mismatch("type mismatch with results", *m);
  return {};
}

// Runs to the end in one go, so a host function that answers pending makes the call trap. Use
// start() when the call may have to wait.
std::expected<std::vector<Val>, std::string> ComponentFunc::call(std::span<const Val> args) const {
  return call_func(*inst_, *f_, args);
}

// Only prepares the call; no guest code runs until run(). The call keeps plain pointers into the
// instance, which must outlive it.
ComponentCall ComponentFunc::start(std::vector<Val> args) const {
  auto impl = std::make_unique<ComponentCall::Impl>();
  impl->inst = inst_;
  impl->f = f_;
  impl->args = std::move(args);
  return ComponentCall(std::move(impl));
}

Instance::Instance(std::unique_ptr<InstanceImpl> impl) : impl_(std::move(impl)) {}
Instance::~Instance() = default;
Store& Instance::store() const { return *impl_->store; }

// Looks in two levels: the exported instance, then the function in it. The answer points into this
// instance and must not outlive it.
std::expected<ComponentFunc, Error> Instance::func(std::string_view instance, std::string_view name) const {
  const Item* ex = impl_->top->exports->find(instance);
  if (!ex || ex->sort != Sort::Instance) return fail(fmt::format("no exported instance named `{}`", instance));
  const Item* f = ex->instance->find(name);
  if (!f || f->sort != Sort::Func)
    return fail(fmt::format("instance export `{}` does not have export `{}`", instance, name));
  return ComponentFunc(impl_.get(), f->func);
}

std::expected<ComponentFunc, Error> Instance::func(std::string_view name) const {
  const Item* f = impl_->top->exports->find(name);
  if (!f || f->sort != Sort::Func) return fail(fmt::format("no exported function named `{}`", name));
  return ComponentFunc(impl_.get(), f->func);
}

std::expected<ComponentFunc, Error> Instance::typed_func(std::string_view instance, std::string_view name,
                                                         const CType& expected) const {
  auto f = func(instance, name);
  if (!f) return f;
  if (auto c = f->check(expected); !c) return std::unexpected(std::move(c.error()));
  return f;
}

// Lists the top-level exports in the order the component defines them, instances and types as well
// as functions.
std::vector<std::string> Instance::export_names() const {
  std::vector<std::string> v;
  for (const auto& [n, i] : impl_->top->exports->items) v.push_back(n);
  return v;
}

std::expected<void, std::string> Instance::drop(const Val& own) {
  // A borrow is refused, since only an owner may end the resource; so is an own value with no
  // resource type.
  if (own.kind() != Kind::Own || !own.resource_type()) return std::unexpected(std::string("not an own handle"));
  ResourceType& rt = *own.resource_type();
  // The defining frame may belong to an instance already gone: find it
  // among this instance's frames before using it.
  Frame* impl = nullptr;
  for (Frame& fr : impl_->frames)
    if (&fr == ResourceAccess::impl(rt)) impl = &fr;
  if (!impl) return std::unexpected(std::string("resource is not defined by this instance"));
  Func* dtor = ResourceAccess::dtor(rt);
  // A resource without a guest destructor needs no work, so the drop succeeds.
  if (!dtor) return {};
  // The destructor is guest code of the defining frame, so the ban on entering a running instance
  // holds for it too.
  if (impl->running) return std::unexpected(std::string("cannot enter a component instance that is already running"));
  // The value holds the representation itself, so there is no handle table entry to look up or
  // remove.
  Value rep = Value::i32(static_cast<std::int32_t>(own.rep()));
  auto r = invoke(*impl_->store, *dtor, std::span<const Value>(&rep, 1));
  if (!r) return std::unexpected(r.error());
  return {};
}

// Makes the linker checks of instantiation without building anything, and must be kept in step
// with host_instance and the Import step. A nullopt does not promise success: import kinds other
// than instance, function and type pass here but are refused by the evaluator.
std::optional<Error> unresolved_import(const Component& component, const Linker& linker) {
  for (const ExternDesc& d : component.imports()) {
    switch (d.sort) {
      case ExternSort::Instance: {
        bool needs_host = false;
        for (const auto& e : d.type->exports)
          needs_host = needs_host || e.sort == ExternSort::Func || (e.type && e.type->kind == Kind::Resource);
        if (!needs_host) break;
        if (!linker.has_instance(d.name)) return Error(fmt::format("missing import `{}`", d.name));
        for (const auto& e : d.type->exports) {
          const Linker::Item* li = linker.find(d.name, e.name);
          if (e.sort == ExternSort::Type && e.type->kind == Kind::Resource && (!li || !li->resource)) {
            return Error(fmt::format("import `{}` lacks resource `{}` in the linker", d.name, e.name));
          }
          if (e.sort != ExternSort::Func) continue;
          if (!li || !li->type) return Error(fmt::format("import `{}` lacks function `{}` in the linker", d.name, e.name));
          if (auto m = type_mismatch(*e.type, *li->type)) {
            return Error(fmt::format("import `{}` function `{}` has the wrong type", d.name, e.name)).caused_by(*m);
          }
        }
        break;
      }
      case ExternSort::Func: {
        const Linker::Item* li = linker.find("", d.name);
        if (!li || !li->type) return Error(fmt::format("missing import `{}`", d.name));
        if (auto m = type_mismatch(*d.type, *li->type)) {
          return Error(fmt::format("import `{}` has the wrong type", d.name)).caused_by(*m);
        }
        break;
      }
      case ExternSort::Type: {
        const Linker::Item* li = linker.find("", d.name);
        if (d.type->kind == Kind::Resource && (!li || !li->resource)) {
          return Error(fmt::format("missing import `{}`", d.name));
        }
        break;
      }
      default: break;
    }
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<Instance>, Error> instantiate(Store& store, const Component& component,
                                                            const Linker& linker) {
  auto impl = std::make_unique<InstanceImpl>();
  // Only the address is kept, so the store must outlive the instance.
  impl->store = &store;
  Evaluator ev(*impl, &linker);
  auto top = ev.run(component.data(), nullptr);
  // On failure impl goes out of scope, and with it the frames, functions and instances recorded so
  // far; the caller never sees a half-built instance.
  if (!top) return std::unexpected(std::move(top.error()));
  impl->top = *top;
  return std::unique_ptr<Instance>(new Instance(std::move(impl)));
}

}  // namespace zelm::wasm::component
