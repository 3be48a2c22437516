// wasm/component/internal/runtime.h: the runtime form of a component
// instance (frames, items, handle tables) and the canonical ABI's value
// lifting and lowering. Used by instance.cpp and canon.cpp only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "wasm/component/instance.h"
#include "wasm/component/internal/ast.h"

namespace zelm::wasm::component::internal {

struct RtInstance;
struct CoreInst;

// One item of an index space.
struct Item {
  Sort sort = Sort::Func;
  Extern core{};                 // core func, table, memory, global
  const char* stub = nullptr;    // core func of the asynchronous ABI: traps
  std::shared_ptr<const Module> module;
  CoreInst* core_instance = nullptr;
  FuncImpl* func = nullptr;
  TypeRef type;                  // types: the static type
  std::shared_ptr<ResourceType> resource;  // types: the bound resource
  std::shared_ptr<const ComponentData> component;
  RtInstance* instance = nullptr;
};

struct RtInstance {
  std::vector<std::pair<std::string, Item>> items;
  [[nodiscard]] const Item* find(std::string_view name) const {
    for (const auto& [n, i] : items)
      if (n == name) return &i;
    return nullptr;
  }
};

struct CoreInst {
  wasm::Instance* core = nullptr;  // an instantiated module, or null for inline exports
  std::vector<std::pair<std::string, Item>> items;
};

struct Handle {
  std::shared_ptr<ResourceType> rt;
  std::uint32_t rep = 0;
  bool own = false;
  std::uint32_t lends = 0;               // own handles: borrows outstanding
  std::uint32_t* borrow_scope = nullptr;  // borrow handles: the call's count
};

// Handles of one component instance. Index 0 is never used, so a zero
// handle is always invalid.
class HandleTable {
 public:
  static constexpr std::uint32_t kMaxLength = (1u << 28) - 1;
  // nullopt when the table is full.
  std::optional<std::uint32_t> add(Handle h);
  [[nodiscard]] Handle* get(std::uint32_t i);
  std::optional<Handle> remove(std::uint32_t i);
  [[nodiscard]] std::size_t live() const { return slots_.size() - 1 - free_.size(); }
  // Removes the borrow handles of the call whose count is `scope` (a call
  // that ended early must not leave handles pointing at its count).
  void remove_borrows(const std::uint32_t* scope);

 private:
  std::vector<std::optional<Handle>> slots_{std::nullopt};
  std::vector<std::uint32_t> free_;
};

// One component instance (the outermost, or a nested one).
struct Frame {
  InstanceImpl* root = nullptr;
  std::vector<Item> spaces[kSortCount];
  // Resource declarations of the component's types bound to runtime types.
  std::unordered_map<const CType*, std::shared_ptr<ResourceType>> env;
  HandleTable handles;
  RtInstance* exports = nullptr;
  bool running = false;  // a lifted export of this instance is on the stack
};

struct FuncImpl {
  TypeRef type;
  // A host function.
  std::shared_ptr<const HostFunc> host;
  std::shared_ptr<const AsyncHostFunc> async_host;
  std::shared_ptr<const StoreHostFunc> store_host;
  std::shared_ptr<const StoreAsyncHostFunc> store_async_host;
  [[nodiscard]] bool is_host() const { return host || async_host || store_host || store_async_host; }
  // A lifted core function.
  Func* core = nullptr;
  Memory* memory = nullptr;
  Func* realloc = nullptr;
  Func* post_return = nullptr;
  StringEncoding encoding = StringEncoding::Utf8;
  bool async = false;
  Frame* frame = nullptr;
};

// A lowered call whose asynchronous host function answered pending: what
// resuming needs to lower the results into the guest.
struct PendingLower {
  FuncImpl* callee = nullptr;
  Frame* frame = nullptr;
  Memory* memory = nullptr;
  Func* realloc = nullptr;
  StringEncoding encoding = StringEncoding::Utf8;
  std::vector<std::uint32_t> lenders;
  std::optional<std::uint32_t> out_ptr;
};

struct InstanceImpl {
  Store* store = nullptr;
  std::optional<PendingLower> pending;
  std::deque<Frame> frames;
  std::deque<FuncImpl> funcs;
  std::deque<RtInstance> instances;
  std::deque<CoreInst> core_instances;
  Frame* top = nullptr;
};

struct ResourceAccess {
  static Frame*& impl(ResourceType& rt) { return rt.impl_; }
  static Func*& dtor(ResourceType& rt) { return rt.dtor_; }
  static std::function<void(std::uint32_t)>& host_dtor(ResourceType& rt) { return rt.host_dtor_; }
  static std::function<void(Store&, std::uint32_t)>& store_dtor(ResourceType& rt) { return rt.store_dtor_; }
};

// The context of one lift or lower: the options of the canonical function
// and the instance whose handle table is used. A trap sets `trapped` and
// `trap`; every routine returns at once after one.
struct Cx {
  Store* store = nullptr;
  Memory* memory = nullptr;
  Func* realloc = nullptr;
  StringEncoding encoding = StringEncoding::Utf8;
  Frame* frame = nullptr;
  // Guest-to-host calls: own handles lent for the call's borrows.
  std::vector<std::uint32_t>* lenders = nullptr;  // handle indices
  // Host-to-guest calls: borrow handles given to the guest for this call.
  std::uint32_t* borrow_count = nullptr;
  bool trapped = false;
  std::string trap;

  void fail(std::string m) {
    if (!trapped) {
      trapped = true;
      trap = std::move(m);
    }
  }
};

// Lifts values of `types` from flat core values (spilled to memory past
// `max_flat`).
[[nodiscard]] std::vector<Val> lift_flat_values(Cx& cx, std::size_t max_flat, std::span<const Value> flat,
                                                const std::vector<const CType*>& types);
// Lowers `vals` to flat core values; past `max_flat` they go to memory:
// into `out_ptr` when given (a lower's return area), otherwise into memory
// allocated with realloc (the returned flat values are then that pointer).
[[nodiscard]] std::vector<Value> lower_flat_values(Cx& cx, std::size_t max_flat, std::span<const Val> vals,
                                                   const std::vector<const CType*>& types,
                                                   std::optional<std::uint32_t> out_ptr);
// The runtime resource type a handle type's resource node stands for.
[[nodiscard]] std::shared_ptr<ResourceType> resolve_resource(const Frame& frame, const CType& resource_node);

}  // namespace zelm::wasm::component::internal
