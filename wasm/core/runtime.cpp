// Stores, runtime objects, linking and instantiation.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include <sys/mman.h>

#include "wasm/core/internal/host_values.h"
#include "wasm/core/internal/module_data.h"
#include "wasm/core/internal/thread.h"
#include "wasm/core/runtime.h"

namespace zelm::wasm {

using internal::ConstExpr;
using internal::SegmentMode;

// Builds and links the runtime objects of WebAssembly modules and runs calls into them. A Store
// owns the host functions, globals, tables, memories and instances it creates and hands out raw
// pointers to them. Store::instantiate checks the imports, fills the index spaces of a new
// Instance with imports first, then lets initialize copy segments and run the start function;
// Linker finds those imports by name beforehand. Memories draw address space from one process-wide
// pool of zeroed reservations and return it on destruction. Call moves a thread through the ready,
// suspended and finished states, and invoke wraps it for calls that must finish in one go.
Memory* HostContext::memory() const { return caller ? caller->memory0() : nullptr; }

// ---- Memory, Table, Global ----

namespace {

// Reservations of destroyed memories, kept zeroed for the next memory of
// the same capacity. Fresh pages cost a page fault each on first touch
// (expensive under virtualisation); instances created per call would pay
// that for their whole image every time. A reservation is kept only when
// little of it needs zeroing; its accessible pages stay accessible, so
// reusing it is one mprotect at most.
class ReservationPool {
 public:
  static constexpr std::size_t kMaxKept = 8;
  // 4 MiB, compared with the accessible size of one reservation. With eight slots the pool holds
  // at most 32 MiB of accessible memory.
  static constexpr std::uint64_t kMaxZeroed = 4u << 20;

  // A zeroed reservation of `reserved` bytes with its first `*accessible`
  // bytes read-write, or null.
  std::uint8_t* take(std::uint64_t reserved, std::uint64_t* accessible) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < count_; ++i) {
      // Only an exact capacity match will do, because the Memory bounds its growth by this size
      // and later unmaps or returns exactly that many bytes.
      if (kept_[i].reserved != reserved) continue;
      std::uint8_t* base = kept_[i].base;
      *accessible = kept_[i].accessible;
      // The last entry fills the hole, so removal is constant time and the order of entries is not
      // kept. If i is already the last entry, it is assigned to itself and the smaller count drops
      // it.
      kept_[i] = kept_[--count_];
      return base;
    }
    return nullptr;
  }
  // Takes over `base` (zeroing what was used), or unmaps it.
  void give(std::uint8_t* base, std::uint64_t reserved, std::uint64_t accessible) {
    // A reservation with nothing accessible saves no page faults, so it is unmapped, as is one
    // above the zeroing limit or one arriving when all slots are taken.
    if (accessible <= kMaxZeroed && accessible != 0) {
      std::lock_guard lock(mu_);
      if (count_ < kMaxKept) {
        // Clearing the accessible prefix is enough: the pages beyond it were not writable, so they
        // still read as zero once opened. It must happen before the entry is stored, since take
        // hands the block out without touching it.
        std::memset(base, 0, accessible);
        kept_[count_++] = {base, reserved, accessible};
        return;
      }
    }
    munmap(base, reserved);
  }

 private:
  struct Kept {
    std::uint8_t* base;
    std::uint64_t reserved;
    std::uint64_t accessible;
  };
  // Guards kept_ and count_, because all stores in the process share the one pool, whatever thread
  // they run on.
  std::mutex mu_;
  Kept kept_[kMaxKept];
  std::size_t count_ = 0;
};

ReservationPool& reservation_pool() {
  static ReservationPool* pool = new ReservationPool();  // never destroyed: memories may outlive statics
  return *pool;
}

}  // namespace

// Passes accessible_ rather than size_, since a recycled reservation can have more pages open than
// this memory grew to. A null data_ means no address space was ever obtained, as with a capacity
// of zero.
Memory::~Memory() {
  if (data_ != nullptr) reservation_pool().give(data_, reserved_, accessible_);
}

// The whole capacity is reserved as inaccessible address space when the
// memory is created; growing makes the next pages accessible in place. The
// kernel supplies zero pages on first touch, so grown pages cost nothing
// until used, and the base address never changes (nothing is copied).
std::optional<std::uint32_t> Memory::grow(std::uint32_t delta) {
  // Returns the old page count on success. Each failure path leaves size_ and accessible_ as they
  // were, so a refused growth has no effect.
  std::uint32_t old = pages();
  if (delta == 0) return old;
  // The sum is taken in 64 bits: 1 page plus a delta of 4294967295 would wrap to 0 in 32 bits and
  // pass the check.
  if (static_cast<std::uint64_t>(old) + delta > cap_pages_) return std::nullopt;
  std::uint64_t bytes = static_cast<std::uint64_t>(delta) * kPageSize;
  if (size_ + bytes > reserved_) return std::nullopt;
  // accessible_ can run ahead of size_ in a recycled reservation. With 3 pages open and size 0,
  // growing by 2 needs no system call; growing by 2 more opens just the fourth page.
  if (size_ + bytes > accessible_) {
    if (mprotect(data_ + accessible_, size_ + bytes - accessible_, PROT_READ | PROT_WRITE) != 0) return std::nullopt;
    accessible_ = size_ + bytes;
  }
  size_ += bytes;
  return old;
}

// An empty optional means the index is out of range, while a null reference in range comes back as
// a Value with zero bits.
std::optional<Value> Table::get(std::uint32_t i) const {
  if (i >= elems_.size()) return std::nullopt;
  return Value{elem_, elems_[i]};
}

// The store check keeps out a function reference that belongs to another store. On refusal the
// element keeps its old value.
bool Table::set(std::uint32_t i, Value v) {
  if (i >= elems_.size() || !store_->admits(elem_, v)) return false;
  elems_[i] = internal::from_host(elem_, v.bits);
  return true;
}

std::optional<std::uint32_t> Table::grow(std::uint32_t delta, Value init) {
  if (!store_->admits(elem_, init)) return std::nullopt;
  return grow_unchecked(delta, internal::from_host(elem_, init.bits));
}

// Shared by callers that already hold a value in internal form, so no type or ownership check is
// made here. Once the 64-bit sum is known to be within cap_, the 32-bit sum in resize cannot wrap.
std::optional<std::uint32_t> Table::grow_unchecked(std::uint32_t delta, std::uint64_t init) {
  std::uint32_t old = size();
  if (static_cast<std::uint64_t>(old) + delta > cap_) return std::nullopt;
  elems_.resize(old + delta, init);
  return old;
}

// Refuses immutable globals and values of another type; no numeric conversion takes place, and
// bits_ stays unchanged on refusal.
bool Global::set(Value v) {
  if (!type_.mut || v.type != type_.type) return false;
  bits_ = internal::from_host(type_.type, v.bits);
  return true;
}

// ---- Instance ----

std::optional<Extern> Instance::get_export(std::string_view name) const {
  auto e = module_->find_export(name);
  if (!e) return std::nullopt;
  // The export's index counts imports first, as the instance's vectors do, so exporting an
  // imported object again yields that same object and not a copy.
  switch (e->kind) {
    case ExternKind::Func: return Extern::of(funcs_[e->index]);
    case ExternKind::Table: return Extern::of(tables_[e->index]);
    case ExternKind::Memory: return Extern::of(memories_[e->index]);
    case ExternKind::Global: return Extern::of(globals_[e->index]);
  }
  return std::nullopt;
}

Func* Instance::func(std::string_view name) const {
  auto e = get_export(name);
  return e ? e->func() : nullptr;
}
Memory* Instance::memory(std::string_view name) const {
  auto e = get_export(name);
  return e ? e->memory() : nullptr;
}
Table* Instance::table(std::string_view name) const {
  auto e = get_export(name);
  return e ? e->table() : nullptr;
}
Global* Instance::global(std::string_view name) const {
  auto e = get_export(name);
  return e ? e->global() : nullptr;
}

// ---- Store ----

Store::Store(StoreLimits limits)
    : limits_(limits),
      fuel_(std::numeric_limits<std::int64_t>::max()),
      epoch_(&no_epoch_),
      deadline_(std::numeric_limits<std::uint64_t>::max()) {}

Store::~Store() = default;

// Keys are compared by address, not by content. Replacing a value drops the store's reference to
// the old one, so a pointer obtained earlier from data() may dangle unless someone else shares
// ownership.
void Store::set_data(const void* key, std::shared_ptr<void> value) {
  for (auto& [k, v] : data_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  data_.emplace_back(key, std::move(value));
}

void* Store::data(const void* key) const {
  for (const auto& [k, v] : data_) {
    if (k == key) return v.get();
  }
  return nullptr;
}

void Store::set_fuel(std::uint64_t fuel) {
  // Clamps before the signed cast. A request of 2^64-1 becomes 2^63-1; a plain cast would give -1,
  // which fuel() reports as empty.
  fuel_ = static_cast<std::int64_t>(std::min<std::uint64_t>(fuel, std::numeric_limits<std::int64_t>::max()));
}
// There is no separate flag for unlimited fuel, so fuel() then reports 2^63-1.
void Store::clear_fuel() { fuel_ = std::numeric_limits<std::int64_t>::max(); }
// The counter is signed and may have gone below zero; that is reported as 0 rather than as a huge
// unsigned number.
std::uint64_t Store::fuel() const { return static_cast<std::uint64_t>(std::max<std::int64_t>(fuel_, 0)); }

void Store::set_epoch_deadline(const Epoch& epoch, std::uint64_t deadline) {
  // Keeps the address of the counter, not a copy of its value, so the counter must stay valid
  // until the deadline is cleared or replaced.
  epoch_ = &epoch.counter();
  deadline_ = deadline;
}
void Store::clear_epoch_deadline() {
  // Points back at the store's own counter instead of null, so epoch_ can be read without a null
  // check.
  epoch_ = &no_epoch_;
  deadline_ = std::numeric_limits<std::uint64_t>::max();
}

Func* Store::create_host_func(FuncType type, HostFn fn) {
  auto f = std::make_unique<Func>();
  f->owned_type_ = std::make_shared<const FuncType>(std::move(type));
  // type_ is a plain pointer, so owned_type_ must live as long as the function. Functions defined
  // by a module point into the module's type list instead.
  f->type_ = f->owned_type_.get();
  f->num_params_ = static_cast<std::uint32_t>(f->type_->params.size());
  f->host_ = std::move(fn);
  funcs_.push_back(std::move(f));
  return funcs_.back().get();
}

// Works purely by comparing addresses and does not dereference f, so a foreign pointer can be
// tested too.
bool Store::owns(const Func* f) const {
  for (const auto& h : funcs_)
    if (h.get() == f) return true;
  // A defined function: an element of some instance's array, not a
  // pointer into the middle of one.
  auto at = reinterpret_cast<std::uintptr_t>(f);
  for (const auto& inst : instances_) {
    auto first = reinterpret_cast<std::uintptr_t>(inst->own_funcs_.data());
    std::uintptr_t bytes = inst->own_funcs_.size() * sizeof(Func);
    // Testing at >= first beforehand keeps the unsigned subtraction from wrapping. If Func took 64
    // bytes and the array held three, offsets 0, 64 and 128 would pass, while 32 and 192 would
    // fail. An empty array matches nothing.
    if (at >= first && at - first < bytes && (at - first) % sizeof(Func) == 0) return true;
  }
  return false;
}

bool Store::admits(ValType t, Value v) const {
  if (v.type != t) return false;
  // A null function reference fits any store. Values of other types, external references included,
  // need only the matching type tag.
  if (t != ValType::FuncRef || v.bits == 0) return true;
  return owns(reinterpret_cast<const Func*>(v.bits));
}

// Only the bits of init are read, so the caller must supply a value of the declared type.
Global* Store::create_global(GlobalType type, Value init) {
  auto g = std::make_unique<Global>();
  g->type_ = type;
  g->bits_ = internal::from_host(type.type, init.bits);
  globals_.push_back(std::move(g));
  return globals_.back().get();
}

std::expected<Table*, InstantiateError> Store::create_table(TableType type, Value init) {
  // Growth stops at the smaller of the declared maximum and the store's limit. With a maximum of
  // 100 and a limit of 50, a minimum of 40 works but one of 60 is refused.
  std::uint32_t cap = std::min(type.limits.max.value_or(std::numeric_limits<std::uint32_t>::max()),
                               limits_.max_table_elements);
  if (!admits(type.elem, init))
    return std::unexpected(InstantiateError{InstantiateErrorKind::Unlinkable, "type mismatch"});
  if (type.limits.min > cap) return std::unexpected(InstantiateError{InstantiateErrorKind::Limit, "table too large"});
  auto t = std::make_unique<Table>();
  t->store_ = this;
  t->elem_ = type.elem;
  // Keeps the declared maximum, not the lowered cap, because import checks compare declared
  // limits.
  t->max_ = type.limits.max;
  t->cap_ = cap;
  t->elems_.assign(type.limits.min, internal::from_host(type.elem, init.bits));
  tables_.push_back(std::move(t));
  return tables_.back().get();
}

std::expected<Memory*, InstantiateError> Store::create_memory(MemoryType type) {
  std::uint32_t cap = std::min(type.limits.max.value_or(kMaxPages), limits_.max_memory_pages);
  if (type.limits.min > cap) return std::unexpected(InstantiateError{InstantiateErrorKind::Limit, "memory too large"});
  auto m = std::make_unique<Memory>();
  m->max_ = type.limits.max;
  m->cap_pages_ = cap;
  std::uint64_t reserve = static_cast<std::uint64_t>(cap) * kPageSize;
  if (reserve != 0) {
    m->data_ = reservation_pool().take(reserve, &m->accessible_);
    if (m->data_ == nullptr) {
      // PROT_NONE with MAP_NORESERVE claims address space only, so a large capacity does not use
      // up memory. grow opens the pages later.
      void* base = mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (base == MAP_FAILED)
        return std::unexpected(InstantiateError{InstantiateErrorKind::Limit, "memory allocation failed"});
      m->data_ = static_cast<std::uint8_t*>(base);
      m->accessible_ = 0;
    }
    // Must be set before grow, which compares against it, and before the failure return below,
    // where the destructor needs it to release the mapping.
    m->reserved_ = reserve;
    if (!m->grow(type.limits.min))
      return std::unexpected(InstantiateError{InstantiateErrorKind::Limit, "memory allocation failed"});
  }
  memories_.push_back(std::move(m));
  return memories_.back().get();
}

namespace {

// The first argument is the current size, not the declared minimum, so an object that has grown
// can satisfy a larger request. For a wanted range of 1 to 4, size 2 with maximum 3 passes;
// maximum 5 or no maximum fails.
bool limits_match(std::uint64_t actual_min, std::optional<std::uint32_t> actual_max, const Limits& want) {
  if (actual_min < want.min) return false;
  if (want.max) {
    if (!actual_max || *actual_max > *want.max) return false;
  }
  return true;
}

std::optional<InstantiateError> check_import(const internal::ModuleData& m, const ImportDesc& d, const Extern& e) {
  InstantiateError bad{InstantiateErrorKind::Unlinkable, "incompatible import type"};
  // The kind has to be settled first, because the cases below use the accessor for d.kind.
  if (e.kind != d.kind || e.ptr == nullptr) return bad;
  switch (d.kind) {
    case ExternKind::Func:
      if (e.func()->type() != m.types[d.type_index]) return bad;
      break;
    case ExternKind::Table: {
      Table* t = e.table();
      if (t->elem_type() != d.table.elem || !limits_match(t->size(), t->max_size(), d.table.limits)) return bad;
      break;
    }
    case ExternKind::Memory: {
      Memory* mem = e.memory();
      if (!limits_match(mem->pages(), mem->max_pages(), d.memory.limits)) return bad;
      break;
    }
    case ExternKind::Global: {
      const GlobalType& g = e.global()->type();
      // Mutability must agree in both directions: a mutable global cannot stand in for an
      // immutable one, nor the reverse.
      if (g.type != d.global.type || g.mut != d.global.mut) return bad;
      break;
    }
  }
  return std::nullopt;
}

// Indexes cover imported and defined objects together, so the functions and globals an expression
// names must already be in the vectors when it is evaluated.
std::uint64_t eval_const(const Instance& inst, const std::vector<Func*>& funcs, const std::vector<Global*>& globals,
                         const ConstExpr& e) {
  (void)inst;
  switch (e.kind) {
    case ConstExpr::Kind::Const: return e.bits;
    case ConstExpr::Kind::RefNull: return 0;
    case ConstExpr::Kind::RefFunc: return reinterpret_cast<std::uint64_t>(funcs[e.index]);
    case ConstExpr::Kind::GlobalGet: return globals[e.index]->get().bits;
  }
  return 0;
}

}  // namespace

std::expected<Instance*, InstantiateError> Store::instantiate(std::shared_ptr<const Module> module,
                                                              std::span<const Extern> imports) {
  const internal::ModuleData& m = module->data();
  if (imports.size() != m.imports.size())
    return std::unexpected(InstantiateError{InstantiateErrorKind::Unlinkable, "wrong number of imports"});
  for (std::size_t i = 0; i < imports.size(); ++i)
    if (auto err = check_import(m, m.imports[i], imports[i])) return std::unexpected(*err);

  // Owned by the store from the start: on a later failure, objects already
  // created (functions referenced from globals or shared tables) stay valid.
  instances_.push_back(std::make_unique<Instance>());
  Instance& inst = *instances_.back();
  inst.store_ = this;
  // Keeps the module alive as long as the instance, which holds raw pointers into its types, code
  // and compiled functions.
  inst.module_ = module;
  // Entries that share a canonical index get the same pointer. With canonical indexes 0, 1, 0,
  // types 0 and 2 both point at the first type.
  for (std::uint32_t canon : m.canonical_type) inst.types_.push_back(&m.types[canon]);
  // Imports go in before anything defined here, which gives them the lowest indexes in each space.
  for (const auto& e : imports) {
    switch (e.kind) {
      case ExternKind::Func: inst.funcs_.push_back(e.func()); break;
      case ExternKind::Table: inst.tables_.push_back(e.table()); break;
      case ExternKind::Memory: inst.memories_.push_back(e.memory()); break;
      case ExternKind::Global: inst.globals_.push_back(e.global()); break;
    }
  }
  // Sized once: funcs_ keeps pointers into it.
  inst.own_funcs_.resize(m.bodies.size());
  for (std::size_t i = 0; i < m.bodies.size(); ++i) {
    Func* f = &inst.own_funcs_[i];
    // With 3 imported functions, body 0 is function 3. func_types uses this full index, while
    // bodies and the compiled code use i.
    std::uint32_t index = m.num_imported_funcs + static_cast<std::uint32_t>(i);
    f->type_ = inst.types_[m.func_types[index]];
    f->instance_ = &inst;
    f->code_ = m.code.data() + m.bodies[i].code_offset;
    f->num_params_ = static_cast<std::uint32_t>(f->type_->params.size());
    f->num_locals_ = m.bodies[i].num_locals;
    // With 2 parameters, 3 locals and a maximum height of 4, the frame takes 9 slots plus the
    // slack.
    f->frame_slots_ = f->num_params_ + f->num_locals_ + m.bodies[i].max_height + internal::kLocalSlack;
    // A function without a compiled entry keeps only code_ and is interpreted.
    if (m.jit && m.jit->entry(static_cast<std::uint32_t>(i))) {
      f->jit_ = m.jit.get();
      f->jit_entry_ = m.jit->entry(static_cast<std::uint32_t>(i));
      f->jit_body_ = m.jit->body(static_cast<std::uint32_t>(i));
      // Takes the larger need, so one frame size suits both the internal code and the compiled
      // code.
      f->frame_slots_ = std::max(f->frame_slots_, m.jit->frame_slots(static_cast<std::uint32_t>(i)));
    }
    inst.funcs_.push_back(f);
  }
  for (std::size_t i = 0; i < m.global_inits.size(); ++i) {
    const GlobalType& type = m.globals[m.num_imported_globals + i];
    std::uint64_t bits = eval_const(inst, inst.funcs_, inst.globals_, m.global_inits[i]);
    // Each global is appended before the next initializer is evaluated, so indexes stay in step
    // with the module and an initializer can read globals placed before it.
    inst.globals_.push_back(create_global(type, Value{type.type, bits}));
  }
  for (std::size_t i = m.num_imported_tables; i < m.tables.size(); ++i) {
    auto t = create_table(m.tables[i], Value::null(m.tables[i].elem));
    if (!t) return std::unexpected(t.error());
    inst.tables_.push_back(*t);
  }
  for (std::size_t i = m.num_imported_memories; i < m.memories.size(); ++i) {
    auto mem = create_memory(m.memories[i]);
    if (!mem) return std::unexpected(mem.error());
    inst.memories_.push_back(*mem);
  }
  // Has to be set before initialize, which may run the start function.
  if (!inst.memories_.empty()) inst.mem0_ = inst.memories_[0];
  if (auto err = initialize(inst)) return std::unexpected(*err);
  return &inst;
}

// Applies element and data segments, then runs the start function.
std::optional<InstantiateError> Store::initialize(Instance& inst) {
  const internal::ModuleData& m = inst.module_->data();
  // One slot per segment keeps indexes aligned with the module. Only passive segments fill theirs;
  // the others stay empty.
  inst.elem_values_.resize(m.elems.size());
  for (std::size_t i = 0; i < m.elems.size(); ++i) {
    const auto& seg = m.elems[i];
    std::vector<std::uint64_t> values;
    values.reserve(seg.items.size());
    for (const auto& item : seg.items) values.push_back(eval_const(inst, inst.funcs_, inst.globals_, item));
    if (seg.mode == SegmentMode::Active) {
      // The offset is read as unsigned 32-bit, so -1 means 4294967295, and widening it keeps the
      // sum below from wrapping.
      std::uint64_t offset = static_cast<std::uint32_t>(eval_const(inst, inst.funcs_, inst.globals_, seg.offset));
      Table* t = inst.tables_[seg.table];
      // The whole range is checked before copying, so a segment is written entirely or not at all.
      // For a table of 10, offset 10 with no items passes, but offset 9 with two items traps.
      if (offset + values.size() > t->elems_.size())
        return InstantiateError{InstantiateErrorKind::Trap, std::string(kTrapTableOutOfBounds)};
      std::copy(values.begin(), values.end(), t->elems_.begin() + static_cast<std::ptrdiff_t>(offset));
    } else if (seg.mode == SegmentMode::Passive) {
      inst.elem_values_[i] = std::move(values);
    }
  }
  inst.data_dropped_.assign(m.datas.size(), false);
  // A prepared image replaces the separate copies of the active segments and is laid down from
  // address 0. No bounds check is made here, so the image must fit the initial memory.
  if (m.has_memory_image) {
    Memory* mem = inst.memories_[0];
    if (!m.memory_image.empty()) std::memcpy(mem->data_, m.memory_image.data(), m.memory_image.size());
  }
  for (std::size_t i = 0; i < m.datas.size(); ++i) {
    const auto& seg = m.datas[i];
    if (seg.mode != SegmentMode::Active) continue;
    // Marked before the image test, so active segments count as dropped whichever way their bytes
    // reached memory.
    inst.data_dropped_[i] = true;
    if (m.has_memory_image) continue;
    std::uint64_t offset = static_cast<std::uint32_t>(eval_const(inst, inst.funcs_, inst.globals_, seg.offset));
    Memory* mem = inst.memories_[0];
    if (offset + seg.bytes.size() > mem->size_)
      return InstantiateError{InstantiateErrorKind::Trap, std::string(kTrapMemoryOutOfBounds)};
    if (!seg.bytes.empty()) std::memcpy(mem->data_ + offset, seg.bytes.data(), seg.bytes.size());
  }
  if (m.start) {
    // The start index counts imports too, so it may name an imported function. A start function
    // that suspends also fails here, since invoke cannot resume it.
    auto r = invoke(*this, *inst.funcs_[*m.start], {});
    if (!r) return InstantiateError{InstantiateErrorKind::Trap, r.error()};
  }
  return std::nullopt;
}

// ---- Linker ----

void Linker::define(std::string module, std::string name, Extern e) {
  // A second definition under the same pair of names replaces the first.
  defs_[{std::move(module), std::move(name)}] = e;
}

// Stores pointers to the instance's objects, not copies, so the store that owns them must outlive
// any use of these definitions.
void Linker::define_instance(const std::string& module, const Instance& instance) {
  for (const auto& e : instance.module().exports()) {
    if (auto x = instance.get_export(e.name)) define(module, e.name, *x);
  }
}

std::expected<Instance*, InstantiateError> Linker::instantiate(Store& store,
                                                               std::shared_ptr<const Module> module) const {
  // Gathered in the module's import order, because Store::instantiate matches them by position.
  // The first unknown name ends the search before the store is touched; unused definitions do no
  // harm.
  std::vector<Extern> imports;
  for (const auto& d : module->imports()) {
    auto it = defs_.find(std::pair<std::string, std::string>(d.module, d.name));
    if (it == defs_.end())
      return std::unexpected(InstantiateError{InstantiateErrorKind::Unlinkable, "unknown import"});
    imports.push_back(it->second);
  }
  return store.instantiate(std::move(module), imports);
}

// ---- Call ----

Call::Call(Store& store, Func& func, std::span<const Value> args) : thread_(std::make_unique<internal::Thread>()) {
  // Only prepares the thread; nothing executes until run. The store and function are held by
  // address and must outlive the call, while the arguments are converted into the thread's own
  // list.
  thread_->store = &store;
  thread_->entry = &func;
  thread_->args.reserve(args.size());
  for (const auto& v : args) thread_->args.push_back(internal::from_host(v.type, v));
}

Call::~Call() = default;

CallState Call::run() {
  if (thread_->state != CallState::Ready) return thread_->state;  // misuse: leave the call as it is
  return internal::Interp::start(*thread_);
}
CallState Call::resume(std::span<const Value> results) {
  // Results passed to a call that is not suspended are ignored, and its state is returned
  // unchanged.
  if (thread_->state != CallState::Suspended) return thread_->state;
  return internal::Interp::resume(*thread_, results);
}
CallState Call::state() const { return thread_->state; }
const std::vector<Value>& Call::results() const { return thread_->results; }
const std::string& Call::trap_message() const { return thread_->trap; }
Func* Call::suspended_in() const { return thread_->suspended; }

std::expected<std::vector<Value>, std::string> invoke(Store& store, Func& func, std::span<const Value> args) {
  // The call lives only inside this function, so its results are copied out and a suspended call
  // ends as an error: nobody could resume it after the return.
  Call call(store, func, args);
  switch (call.run()) {
    case CallState::Done: return call.results();
    case CallState::Suspended: return std::unexpected(std::string(kTrapSuspendNotResumable));
    default: return std::unexpected(call.trap_message());
  }
}

}  // namespace zelm::wasm
