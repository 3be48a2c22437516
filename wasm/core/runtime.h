// wasm/core/runtime.h: stores, instances and resumable calls.
//
// EXECUTION MODEL (the decision the component and WASI layers build on):
// the interpreter is non-recursive. All state of a call (value stack, call
// frames, program counter) lives in a heap object owned by `Call`; guest
// calls to guest functions never use the native stack, except inside the
// compiled tier (internal/jit.h), which runs only functions that cannot
// reach a host function and so is never on the stack when a guest parks
// (16 bytes of native stack per compiled call). A host function may
// answer `HostResult::suspend()`: `Call::run()` then returns
// `CallState::Suspended` at once, leaving the guest parked just after the
// host call, and the owner later supplies that host function's results with
// `Call::resume()` from any thread (one thread at a time). An io thread can
// therefore run a guest until it waits on the host, co_await the host
// operation (timer, socket, dispatch), and resume the guest in a C++20
// coroutine without blocking, and without stack switching (which ASan and
// coroutine frames do not mix well with). Dropping a suspended `Call`
// cancels it; the store stays usable.
//
// Ownership: a `Store` owns every runtime object created in it (instances,
// functions, tables, memories, globals); raw pointers to them stay valid
// until the store is destroyed. Instances of one store may import each
// other's exports. A store and everything in it is used by one thread at a
// time; distinct stores are independent. `Module`s are shared and immutable.
//
// Bounds for untrusted guests (StoreLimits): each memory is capped (grow
// past the cap fails with -1), each table is capped, call depth and value
// stack are bounded (trap "call stack exhausted"), and fuel plus an epoch
// deadline are checked at every loop iteration and every call (and within
// long bulk memory and table operations), trapping with
// kTrapOutOfFuel / kTrapDeadline. A trap is a value: the call ends in
// `CallState::Trapped` with the standard message, and the store and host go
// on.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wasm/core/module.h"
#include "wasm/core/types.h"

namespace zelm::wasm {

// Standard trap messages.
inline constexpr std::string_view kTrapUnreachable = "unreachable";
inline constexpr std::string_view kTrapDivideByZero = "integer divide by zero";
inline constexpr std::string_view kTrapIntegerOverflow = "integer overflow";
inline constexpr std::string_view kTrapInvalidConversion = "invalid conversion to integer";
inline constexpr std::string_view kTrapMemoryOutOfBounds = "out of bounds memory access";
inline constexpr std::string_view kTrapTableOutOfBounds = "out of bounds table access";
inline constexpr std::string_view kTrapUndefinedElement = "undefined element";
inline constexpr std::string_view kTrapUninitializedElement = "uninitialized element";
inline constexpr std::string_view kTrapIndirectCallType = "indirect call type mismatch";
inline constexpr std::string_view kTrapCallStackExhausted = "call stack exhausted";
// Engine bounds.
inline constexpr std::string_view kTrapOutOfFuel = "all fuel consumed";
inline constexpr std::string_view kTrapDeadline = "epoch deadline reached";
// A host function asked to suspend where no one can resume (`invoke`).
inline constexpr std::string_view kTrapSuspendNotResumable = "host function suspended in a non-resumable call";
inline constexpr std::string_view kTrapArgumentMismatch = "argument type mismatch";

struct StoreLimits {
  std::uint32_t max_memory_pages = 16384;  // 1 GiB per memory
  std::uint32_t max_table_elements = 1'000'000;
  std::uint32_t max_call_depth = 10'000;
  std::uint32_t max_stack_slots = 1u << 20;  // 8 MiB of operand and local slots per call
};

// A coarse clock for deadlines: the host advances it (for example from a
// timer every few milliseconds); guests trap once it reaches their store's
// deadline. Safe to advance from any thread while guests run.
class Epoch {
 public:
  void advance(std::uint64_t n = 1) { now_.fetch_add(n, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t now() const { return now_.load(std::memory_order_relaxed); }
  [[nodiscard]] const std::atomic<std::uint64_t>& counter() const { return now_; }

 private:
  std::atomic<std::uint64_t> now_{0};
};

class Store;
class Instance;
class Memory;
namespace internal {
struct Thread;
struct Interp;
struct Jit;
class JitModule;
}  // namespace internal

// What a host function answers.
class HostResult {
 public:
  enum class Kind {
    Ok,       // the results span holds the results; the guest continues
    Trap,     // the call ends as Trapped with message()
    Suspend,  // the call parks until Call::resume() brings the results
  };
  [[nodiscard]] static HostResult ok() { return HostResult(Kind::Ok, {}); }
  [[nodiscard]] static HostResult trap(std::string message) { return HostResult(Kind::Trap, std::move(message)); }
  // The results will be supplied by Call::resume(); the span passed to the
  // host function is not read.
  [[nodiscard]] static HostResult suspend() { return HostResult(Kind::Suspend, {}); }
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }

 private:
  HostResult(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

// Given to host functions. `caller` is the instance whose code made the call
// (null when the host function is the entry of a `Call`).
struct HostContext {
  Store& store;
  Instance* caller;
  // The caller's memory 0, or null.
  [[nodiscard]] Memory* memory() const;
};

// args: the parameters, typed as the function type says. results: one slot
// per declared result, pre-typed and zero; the host fills the bits.
using HostFn = std::function<HostResult(HostContext&, std::span<const Value> args, std::span<Value> results)>;

class Func {
 public:
  [[nodiscard]] const FuncType& type() const { return *type_; }
  [[nodiscard]] bool is_host() const { return instance_ == nullptr; }

 private:
  friend class Store;
  friend struct internal::Interp;
  friend struct internal::Thread;
  friend struct internal::Jit;
  friend class Call;
  const FuncType* type_ = nullptr;
  Instance* instance_ = nullptr;  // null for host functions
  const std::uint32_t* code_ = nullptr;
  std::uint32_t num_params_ = 0;
  std::uint32_t num_locals_ = 0;
  std::uint32_t frame_slots_ = 0;  // params + locals + deepest operand stack
  // The compiled tier's entries (with and past the call checks), or null.
  const internal::JitModule* jit_ = nullptr;
  const void* jit_entry_ = nullptr;
  const void* jit_body_ = nullptr;
  std::shared_ptr<const FuncType> owned_type_;  // host functions own theirs
  HostFn host_;
};

class Memory {
 public:
  [[nodiscard]] std::uint8_t* data() { return data_; }
  [[nodiscard]] std::uint64_t size_bytes() const { return size_; }
  [[nodiscard]] std::uint32_t pages() const { return static_cast<std::uint32_t>(size_ / kPageSize); }
  [[nodiscard]] std::optional<std::uint32_t> max_pages() const { return max_; }
  // Grows by `delta` pages, zero-filled, in place: data() does not move, and
  // new pages take resident memory only once touched. Returns the old size in pages, or
  // nullopt when the declared maximum or the store's cap would be exceeded
  // (or memory is exhausted); the memory is then unchanged.
  [[nodiscard]] std::optional<std::uint32_t> grow(std::uint32_t delta);
  ~Memory();

 private:
  friend class Store;
  friend struct internal::Interp;
  friend struct internal::Jit;
  std::uint8_t* data_ = nullptr;  // start of the reservation; stays put while growing
  std::uint64_t size_ = 0;
  std::uint64_t reserved_ = 0;  // bytes of address space reserved: cap_pages_ pages
  std::uint64_t accessible_ = 0;  // bytes made read-write, >= size_ (a reused reservation may have more)
  std::optional<std::uint32_t> max_;
  std::uint32_t cap_pages_ = 0;  // min(declared max, store cap)
};

class Table {
 public:
  [[nodiscard]] ValType elem_type() const { return elem_; }
  [[nodiscard]] std::uint32_t size() const { return static_cast<std::uint32_t>(elems_.size()); }
  [[nodiscard]] std::optional<std::uint32_t> max_size() const { return max_; }
  [[nodiscard]] std::optional<Value> get(std::uint32_t i) const;
  // False when out of range or the value does not fit the table: another
  // type, or a funcref that is not null and not a function of this
  // table's store (its bits are what call_indirect calls).
  [[nodiscard]] bool set(std::uint32_t i, Value v);
  // Returns the old size, or nullopt past the maximum or the store's cap,
  // or when `init` does not fit the table as for set().
  [[nodiscard]] std::optional<std::uint32_t> grow(std::uint32_t delta, Value init);

 private:
  friend class Store;
  friend struct internal::Interp;
  friend struct internal::Jit;
  // grow() for a value known to fit (the guest's own).
  [[nodiscard]] std::optional<std::uint32_t> grow_unchecked(std::uint32_t delta, std::uint64_t init);
  Store* store_ = nullptr;
  ValType elem_ = ValType::FuncRef;
  std::vector<std::uint64_t> elems_;
  std::optional<std::uint32_t> max_;
  std::uint32_t cap_ = 0;
};

class Global {
 public:
  [[nodiscard]] const GlobalType& type() const { return type_; }
  [[nodiscard]] Value get() const { return Value{type_.type, bits_}; }
  // False when the global is immutable or `v` has another type.
  [[nodiscard]] bool set(Value v);

 private:
  friend class Store;
  friend struct internal::Interp;
  friend struct internal::Jit;
  GlobalType type_;
  std::uint64_t bits_ = 0;
};

// One importable or exportable entity.
struct Extern {
  ExternKind kind = ExternKind::Func;
  void* ptr = nullptr;

  [[nodiscard]] static Extern of(Func* f) { return {ExternKind::Func, f}; }
  [[nodiscard]] static Extern of(Table* t) { return {ExternKind::Table, t}; }
  [[nodiscard]] static Extern of(Memory* m) { return {ExternKind::Memory, m}; }
  [[nodiscard]] static Extern of(Global* g) { return {ExternKind::Global, g}; }
  [[nodiscard]] Func* func() const { return kind == ExternKind::Func ? static_cast<Func*>(ptr) : nullptr; }
  [[nodiscard]] Table* table() const { return kind == ExternKind::Table ? static_cast<Table*>(ptr) : nullptr; }
  [[nodiscard]] Memory* memory() const { return kind == ExternKind::Memory ? static_cast<Memory*>(ptr) : nullptr; }
  [[nodiscard]] Global* global() const { return kind == ExternKind::Global ? static_cast<Global*>(ptr) : nullptr; }
};

class Instance {
 public:
  [[nodiscard]] const Module& module() const { return *module_; }
  [[nodiscard]] Store& store() const { return *store_; }
  [[nodiscard]] std::optional<Extern> get_export(std::string_view name) const;
  // Typed lookups; null when absent or of another kind.
  [[nodiscard]] Func* func(std::string_view name) const;
  [[nodiscard]] Memory* memory(std::string_view name) const;
  [[nodiscard]] Table* table(std::string_view name) const;
  [[nodiscard]] Global* global(std::string_view name) const;
  [[nodiscard]] Memory* memory0() const { return mem0_; }

 private:
  friend class Store;
  friend struct internal::Interp;
  friend struct internal::Jit;
  Store* store_ = nullptr;
  std::shared_ptr<const Module> module_;
  std::vector<Func*> funcs_;
  std::vector<Func> own_funcs_;  // the defined functions, allocated at once
  std::vector<Table*> tables_;
  std::vector<Memory*> memories_;
  Memory* mem0_ = nullptr;  // memories_[0], read on every call and return
  std::vector<Global*> globals_;
  std::vector<const FuncType*> types_;  // the module's types, canonical per module
  std::vector<std::vector<std::uint64_t>> elem_values_;  // evaluated; empty once dropped
  std::vector<bool> data_dropped_;
};

enum class InstantiateErrorKind {
  Unlinkable,  // an import is missing or has an incompatible type
  Trap,        // a segment did not fit, or the start function trapped
  Limit,       // a memory or table exceeds the store's limits
};

struct InstantiateError {
  InstantiateErrorKind kind;
  std::string message;  // "incompatible import type", "out of bounds memory access", ...
};

class Store {
 public:
  explicit Store(StoreLimits limits = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  [[nodiscard]] const StoreLimits& limits() const { return limits_; }

  // Fuel: one unit per loop iteration and per call, and one per 4 KiB a
  // bulk memory or table operation touches. Unlimited by default.
  void set_fuel(std::uint64_t fuel);
  void clear_fuel();
  [[nodiscard]] std::uint64_t fuel() const;

  // Guests trap with kTrapDeadline once epoch.now() >= deadline. REQUIRES:
  // `epoch` outlives its use by this store.
  void set_epoch_deadline(const Epoch& epoch, std::uint64_t deadline);
  void clear_epoch_deadline();

  // Values the embedder keeps with the store, one per key (the address of
  // something the embedder owns). Host functions shared by many stores find
  // the state of their call here. set_data replaces an earlier value of the
  // same key; data answers null when the key has none. The values go after
  // everything else of the store.
  void set_data(const void* key, std::shared_ptr<void> value);
  [[nodiscard]] void* data(const void* key) const;

  Func* create_host_func(FuncType type, HostFn fn);
  Global* create_global(GlobalType type, Value init);
  // Error Unlinkable "type mismatch" when `init` does not fit
  // the table (see Table::set); Limit "table too large" past the caps.
  [[nodiscard]] std::expected<Table*, InstantiateError> create_table(TableType type, Value init);
  [[nodiscard]] std::expected<Memory*, InstantiateError> create_memory(MemoryType type);

  // Instantiates `module` with `imports` in import order. On a Trap error,
  // writes made by earlier segments to imported tables or memories remain.
  [[nodiscard]] std::expected<Instance*, InstantiateError> instantiate(std::shared_ptr<const Module> module,
                                                                       std::span<const Extern> imports);

 private:
  friend struct internal::Interp;
  friend struct internal::Thread;
  friend class Call;
  friend class Table;
  [[nodiscard]] std::optional<InstantiateError> initialize(Instance& inst);
  // True when `v` may be stored where values of type `t` go: the same
  // type, and a funcref null or one of this store's functions.
  [[nodiscard]] bool admits(ValType t, Value v) const;
  [[nodiscard]] bool owns(const Func* f) const;

  std::vector<std::pair<const void*, std::shared_ptr<void>>> data_;  // first: destroyed last
  StoreLimits limits_;
  std::int64_t fuel_;
  std::atomic<std::uint64_t> no_epoch_{0};
  const std::atomic<std::uint64_t>* epoch_;
  std::uint64_t deadline_;
  std::vector<std::unique_ptr<Instance>> instances_;
  std::vector<std::unique_ptr<Func>> funcs_;
  std::vector<std::unique_ptr<Table>> tables_;
  std::vector<std::unique_ptr<Memory>> memories_;
  std::vector<std::unique_ptr<Global>> globals_;
};

// Resolves imports by (module, name). Keeps Extern pointers, not ownership.
class Linker {
 public:
  void define(std::string module, std::string name, Extern e);
  // Defines every export of `instance` under `module`.
  void define_instance(const std::string& module, const Instance& instance);
  // "unknown import" when a name is not defined.
  [[nodiscard]] std::expected<Instance*, InstantiateError> instantiate(Store& store,
                                                                       std::shared_ptr<const Module> module) const;

 private:
  std::map<std::pair<std::string, std::string>, Extern, std::less<>> defs_;
};

enum class CallState {
  Ready,      // created, not run yet
  Running,    // executing; seen only by host functions the call reaches
  Done,       // results() holds the results
  Trapped,    // trap_message() says why
  Suspended,  // waiting in a host function; call resume()
};

// A resumable call of one function. REQUIRES: the store outlives every
// run() and resume(); a suspended call may be destroyed after its store.
class Call {
 public:
  // Arguments whose count or types do not match end the call as Trapped
  // with kTrapArgumentMismatch on run().
  Call(Store& store, Func& func, std::span<const Value> args);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // REQUIRES: state() == Ready (otherwise nothing happens and the current
  // state is returned). Not re-entrant: a host function must not run or
  // resume the call it is part of.
  CallState run();
  // REQUIRES: state() == Suspended (otherwise as for run()); `results` match
  // the suspended host function's result types, or the call traps with
  // kTrapArgumentMismatch.
  CallState resume(std::span<const Value> results);

  [[nodiscard]] CallState state() const;
  [[nodiscard]] const std::vector<Value>& results() const;
  [[nodiscard]] const std::string& trap_message() const;
  // The host function the call is suspended in, or null.
  [[nodiscard]] Func* suspended_in() const;

 private:
  std::unique_ptr<internal::Thread> thread_;
};

// Runs `func` to completion. A host function that suspends traps the call
// with kTrapSuspendNotResumable. Error: the trap message.
[[nodiscard]] std::expected<std::vector<Value>, std::string> invoke(Store& store, Func& func,
                                                                    std::span<const Value> args);

}  // namespace zelm::wasm
