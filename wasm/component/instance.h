// wasm/component/instance.h: instantiating components and calling them by
// their WIT types.
//
// A `Linker` holds the host's side of a component's imports: functions of
// named instances ("zelm:plugin/dispatch@0.1.0" / "call"), each declared with
// its component function type and a C++ callable over `Val`s, and host
// resource types. `instantiate` resolves the component's imports against the
// linker (structurally type-checked), instantiates every core module and
// nested component in a `wasm::Store`, and answers an `Instance` whose
// exports are looked up by interface name and function name and called with
// `Val`s; the canonical ABI (lift, lower, realloc, post-return, return areas,
// resource handle tables) runs in between, so neither side sees flat core
// values.
//
// Failures are values. Instantiation and export lookup give a zelm::Error
// with the texts callers rely on ("no exported instance named `X`",
// "instance export `X` does not have export `f`", "failed to convert
// function to given type" over "type mismatch with parameters" or
// "type mismatch with results" and the detail). A call that traps (in the
// guest, or in the canonical ABI on bad guest data: invalid UTF-8, a pointer
// or length past memory, a bad handle) answers the trap text; the store and
// the host go on.
//
// Threads: an Instance and its store are used by one thread at a time. A
// Linker is immutable once built and may be shared by instantiations on any
// threads (its host functions must then be thread-safe). The Instance keeps
// raw pointers into its store: REQUIRES the store outlives the Instance.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wasm/component/component.h"
#include "wasm/component/types.h"
#include "wasm/component/value.h"
#include "wasm/core/runtime.h"

namespace zelm::wasm::component {

namespace internal {
struct Frame;
struct FuncImpl;
struct InstanceImpl;
struct ResourceAccess;
}  // namespace internal

// A runtime resource type. Host types are made with `host()`; a resource a
// component defines gets one per instance, made at instantiation. Handles
// (`Val::own`, `Val::borrow`) refer to it by shared pointer.
class ResourceType {
 public:
  // `dtor` runs with the representation when a guest drops its last own
  // handle to the resource (may be empty).
  [[nodiscard]] static std::shared_ptr<ResourceType> host(std::string name,
                                                          std::function<void(std::uint32_t rep)> dtor = {});
  // As host(), for a type shared by many stores: `dtor` is also given the
  // store of the instance that dropped the handle.
  [[nodiscard]] static std::shared_ptr<ResourceType> store_host(
      std::string name, std::function<void(Store& store, std::uint32_t rep)> dtor);
  [[nodiscard]] const std::string& name() const { return name_; }
  // True when a component instance defines the type.
  [[nodiscard]] bool is_guest() const { return impl_ != nullptr; }

  explicit ResourceType(std::string name) : name_(std::move(name)) {}

 private:
  friend struct internal::InstanceImpl;
  friend struct internal::Frame;
  friend class Instance;
  friend struct internal::ResourceAccess;
  std::string name_;
  std::function<void(std::uint32_t)> host_dtor_;
  std::function<void(Store&, std::uint32_t)> store_dtor_;
  internal::Frame* impl_ = nullptr;  // the defining instance (guest types)
  Func* dtor_ = nullptr;             // its core destructor, if any
};

// A host function: the arguments as the function type says; answers the
// results (none or one value) or a trap text.
using HostFunc = std::function<std::expected<std::vector<Val>, std::string>(std::span<const Val> args)>;

// What an asynchronous host function answers: the results now, a trap, or
// `pending()`: the guest's call then suspends (ComponentCall::run answers
// Suspended) until the host brings the results with ComponentCall::resume.
// The host function's arguments are copies it may keep.
class HostAnswer {
 public:
  [[nodiscard]] static HostAnswer ready(std::vector<Val> results) { return HostAnswer(std::move(results)); }
  [[nodiscard]] static HostAnswer trap(std::string message) {
    HostAnswer a;
    a.trap_ = std::move(message);
    return a;
  }
  [[nodiscard]] static HostAnswer pending() {
    HostAnswer a;
    a.pending_ = true;
    return a;
  }
  [[nodiscard]] bool is_pending() const { return pending_; }
  [[nodiscard]] const std::optional<std::string>& trap_message() const { return trap_; }
  [[nodiscard]] std::vector<Val>& results() { return results_; }

 private:
  HostAnswer() = default;
  explicit HostAnswer(std::vector<Val> r) : results_(std::move(r)) {}
  std::vector<Val> results_;
  std::optional<std::string> trap_;
  bool pending_ = false;
};
using AsyncHostFunc = std::function<HostAnswer(std::span<const Val> args)>;

// Host functions that are handed the store of the instance calling them.
// One linker holding these serves instantiations in many stores at once:
// each call finds its own state in its store (Store::data), so nothing of a
// call is captured in the linker.
using StoreHostFunc =
    std::function<std::expected<std::vector<Val>, std::string>(Store& store, std::span<const Val> args)>;
using StoreAsyncHostFunc = std::function<HostAnswer(Store& store, std::span<const Val> args)>;

class Linker {
 public:
  // Defines function `name` of instance `instance` (an empty instance name
  // defines a function imported by itself). `type` is a function type
  // (t::func). A second definition of the same name replaces the first.
  void define_func(std::string instance, std::string name, TypeRef type, HostFunc fn);
  // As define_func, for a host function that may suspend the guest. A
  // guest reaching it through ComponentFunc::call (not a ComponentCall)
  // traps if it answers pending().
  void define_async_func(std::string instance, std::string name, TypeRef type, AsyncHostFunc fn);
  // The same for host functions that are handed the calling store.
  void define_func(std::string instance, std::string name, TypeRef type, StoreHostFunc fn);
  void define_async_func(std::string instance, std::string name, TypeRef type, StoreAsyncHostFunc fn);
  // Defines resource type `name` of `instance`.
  void define_resource(std::string instance, std::string name, std::shared_ptr<ResourceType> rt);

  // One definition.
  struct Item {
    TypeRef type;  // function type, or null for a resource
    std::shared_ptr<const HostFunc> fn;
    std::shared_ptr<const AsyncHostFunc> async_fn;
    std::shared_ptr<ResourceType> resource;
    // At most one of fn, async_fn, store_fn, store_async_fn is set.
    std::shared_ptr<const StoreHostFunc> store_fn;
    std::shared_ptr<const StoreAsyncHostFunc> store_async_fn;
  };
  [[nodiscard]] const Item* find(std::string_view instance, std::string_view name) const;
  [[nodiscard]] bool has_instance(std::string_view instance) const;
  // Instance names match exactly, or else semver-compatibly: an import of
  // "wasi:io/streams@0.2.3" finds the host's "wasi:io/streams@0.2.6" (same
  // package and interface, same major version, and for 0.x the same minor;
  // the newest such definition wins). Versions with a pre-release or build
  // suffix match exactly only.

 private:
  [[nodiscard]] const std::map<std::string, Item, std::less<>>* resolve(std::string_view instance) const;
  std::map<std::string, std::map<std::string, Item, std::less<>>, std::less<>> defs_;
};

class Instance;
class ComponentFunc;

// A resumable call of a lifted function (see HostAnswer). Created by
// ComponentFunc::start; owns the call's state. Dropping a suspended call
// cancels it (the instance may then be called again). REQUIRES: the
// Instance outlives the call; one thread at a time.
class ComponentCall {
 public:
  enum class State {
    Ready,      // created, not run
    Done,       // results() holds the results
    Trapped,    // trap_message() says why
    Suspended,  // an asynchronous host function answered pending()
  };
  ~ComponentCall();
  ComponentCall(ComponentCall&&) noexcept;
  ComponentCall& operator=(ComponentCall&&) noexcept;

  // REQUIRES: state() == Ready (otherwise the state is answered unchanged).
  State run();
  // REQUIRES: state() == Suspended. Hands the pending host function's
  // results (or a trap text) to the guest and runs on.
  State resume(std::vector<Val> results);
  State resume_trap(std::string message);

  [[nodiscard]] State state() const;
  [[nodiscard]] const std::vector<Val>& results() const;
  [[nodiscard]] const std::string& trap_message() const;

  struct Impl;  // the implementation's state (instance.cpp)

 private:
  friend class ComponentFunc;
  explicit ComponentCall(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A function of a component instance (lifted from the guest). Cheap to copy;
// valid while its Instance lives.
class ComponentFunc {
 public:
  [[nodiscard]] const CType& type() const;
  // Structural check against the type the caller expects; the error is
  // "failed to convert function to given type" over "type mismatch with
  // parameters" / "type mismatch with results" and the detail.
  [[nodiscard]] std::expected<void, Error> check(const CType& expected) const;
  // Calls the function: lowers `args` into the guest (through its realloc),
  // runs it, lifts the results and runs its post-return. Answers the results
  // (none or one) or the trap text. Own handles in `args` move into the
  // guest; own handles in the results belong to the caller.
  [[nodiscard]] std::expected<std::vector<Val>, std::string> call(std::span<const Val> args) const;
  // The same call as a resumable computation (nothing runs until run()).
  [[nodiscard]] ComponentCall start(std::vector<Val> args) const;

 private:
  friend class Instance;
  ComponentFunc(internal::InstanceImpl* inst, internal::FuncImpl* f) : inst_(inst), f_(f) {}
  internal::InstanceImpl* inst_;
  internal::FuncImpl* f_;
};

class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Function `name` of the exported instance `instance`. Errors: "no
  // exported instance named `instance`", "instance export `instance` does
  // not have export `name`".
  [[nodiscard]] std::expected<ComponentFunc, Error> func(std::string_view instance, std::string_view name) const;
  // A function the component exports by itself.
  [[nodiscard]] std::expected<ComponentFunc, Error> func(std::string_view name) const;
  // func(instance, name) followed by ComponentFunc::check(expected).
  [[nodiscard]] std::expected<ComponentFunc, Error> typed_func(std::string_view instance, std::string_view name,
                                                               const CType& expected) const;
  // The names the component exports.
  [[nodiscard]] std::vector<std::string> export_names() const;

  // Drops an own handle the host holds to a resource a guest defined:
  // runs the guest's destructor. A host resource is the host's to release.
  // Error: the destructor's trap text.
  [[nodiscard]] std::expected<void, std::string> drop(const Val& own);

  [[nodiscard]] Store& store() const;

 private:
  friend std::expected<std::unique_ptr<Instance>, Error> instantiate(Store&, const Component&, const Linker&);
  explicit Instance(std::unique_ptr<internal::InstanceImpl> impl);
  std::unique_ptr<internal::InstanceImpl> impl_;
};

// Instantiates `component` in `store` with the host definitions of
// `linker` (not retained; its host functions are shared). Errors: a missing
// or mistyped import ("missing import `wasi:http/types@0.2.6`", ...), a core
// instantiation failure or a trap while starting, each with its cause.
[[nodiscard]] std::expected<std::unique_ptr<Instance>, Error> instantiate(Store& store, const Component& component,
                                                                          const Linker& linker);

// The first import of `component` that `linker` cannot satisfy, named as
// instantiate would name it ("missing import `wasi:http/types@0.2.6`",
// "import `x` lacks function `f` in the linker", "... has the wrong
// type"); nullopt when every import is defined with its type. Runs no
// guest code, so a host can refuse a component when it loads rather than
// on its first call.
[[nodiscard]] std::optional<Error> unresolved_import(const Component& component, const Linker& linker);

}  // namespace zelm::wasm::component
