// The baseline compiler for x86-64 (see internal/jit.h for the contract).
//
// Fixed registers in compiled code:
//   rbx  frame base (locals, then the operand stack, 8 bytes a slot)
//   rbp  call depth          r12  JitCtx*
//   r13  memory 0's size     r14  memory 0's base      r15  fuel
// Scratch: rax rcx rdx rsi rdi r8-r11, and xmm0/xmm1 for floating point.
// An i32 value in a register or slot is always zero-extended to 64 bits, as
// the interpreter keeps it (values from the host are cut at entry); memory
// accesses clear the index's upper half again all the same.
//
// A call pushes the caller's frame offset (not its address: a callee may
// grow, and so move, the value stack), points rbx at the callee's frame and
// calls its checked entry; the callee leaves its results at the base of its
// frame and returns.
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "wasm/core/internal/jit.h"
#include "wasm/core/internal/module_data.h"
#include "wasm/core/internal/numeric.h"
#include "wasm/core/internal/thread.h"
#include "wasm/core/runtime.h"

namespace zelm::wasm::internal {

static_assert(offsetof(JitCtx, stack_base) == 0 && offsetof(JitCtx, stack_end) == 8 && offsetof(JitCtx, fuel) == 16 &&
              offsetof(JitCtx, epoch) == 24 && offsetof(JitCtx, deadline) == 32 && offsetof(JitCtx, mem) == 40 &&
              offsetof(JitCtx, msize) == 48 && offsetof(JitCtx, globals) == 56 && offsetof(JitCtx, entry_rsp) == 64 &&
              offsetof(JitCtx, helper_rsp) == 72 && offsetof(JitCtx, depth) == 80 &&
              offsetof(JitCtx, max_depth) == 84 && offsetof(JitCtx, thread) == 88 &&
              offsetof(JitCtx, instance) == 96);

std::string_view jit_trap_text(JitStatus s) {
  switch (s) {
    case JitStatus::Ok: return {};
    case JitStatus::Unreachable: return kTrapUnreachable;
    case JitStatus::DivideByZero: return kTrapDivideByZero;
    case JitStatus::IntegerOverflow: return kTrapIntegerOverflow;
    case JitStatus::InvalidConversion: return kTrapInvalidConversion;
    case JitStatus::MemoryOutOfBounds: return kTrapMemoryOutOfBounds;
    case JitStatus::CallStackExhausted: return kTrapCallStackExhausted;
    case JitStatus::OutOfFuel: return kTrapOutOfFuel;
    case JitStatus::Deadline: return kTrapDeadline;
    case JitStatus::UndefinedElement: return kTrapUndefinedElement;
    case JitStatus::UninitializedElement: return kTrapUninitializedElement;
    case JitStatus::IndirectCallType: return kTrapIndirectCallType;
    case JitStatus::TableOutOfBounds: return kTrapTableOutOfBounds;
  }
  return {};
}

JitModule::~JitModule() {
  if (map_) munmap(map_, map_size_);
}

std::size_t JitModule::compiled_count() const {
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const void* p) { return p; }));
}

namespace {

// Room the helpers that compiled code calls (and the entry stub) may use
// below the deepest compiled frame.
constexpr std::uintptr_t kHelperStackReserve = 256 * 1024;

struct NativeStack {
  std::uintptr_t low = 0;   // lowest usable address; 0 when unknown
  std::uintptr_t high = 0;  // one past the highest
};

NativeStack this_thread_stack() {
  NativeStack s;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return s;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
    std::size_t guard = 0;
    pthread_attr_getguardsize(&attr, &guard);
    s.low = reinterpret_cast<std::uintptr_t>(addr) + guard;
    s.high = reinterpret_cast<std::uintptr_t>(addr) + size;
  }
  pthread_attr_destroy(&attr);
  return s;
}

}  // namespace

bool jit_native_stack_allows(std::uint32_t max_depth) {
  thread_local const NativeStack stack = this_thread_stack();
  auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // A frame outside the thread's own stack (a fiber's, say) has no known
  // bound.
  if (stack.low == 0 || here <= stack.low || here > stack.high) return false;
  std::uintptr_t need = std::uintptr_t{max_depth} * 16 + kHelperStackReserve;
  return here - stack.low >= need;
}

JitStatus JitModule::run(JitCtx& ctx, std::uint64_t* fp, const void* code) const {
  using Enter = std::uint32_t (*)(JitCtx*, std::uint64_t*, const void*);
  auto enter = reinterpret_cast<Enter>(const_cast<void*>(enter_));
  return static_cast<JitStatus>(enter(&ctx, fp, code));
}

// What compiled code calls out to for the instructions it does not emit
// inline: bulk memory and table operations, references, indirect calls
// through tables whose contents change, and the rarer numeric operators.
// Every helper takes the operands in their frame slots (the stack is
// flushed), writes its result over the first, and answers a JitStatus;
// fuel is in ctx (compiled code stores and reloads its register around the
// call), and so is memory 0's size, which memory.grow changes. The checks,
// their order, the texts and the fuel charged are the interpreter's.
struct Jit {
  using Helper = std::uint32_t (*)(JitCtx*, std::uint64_t*, std::uint64_t);

  // Global::bits_ is private; the offset is taken once through the friend.
  static std::int32_t global_bits_offset() {
    static const Global g;
    return static_cast<std::int32_t>(reinterpret_cast<const char*>(&g.bits_) - reinterpret_cast<const char*>(&g));
  }

  static std::uint32_t status(JitStatus s) { return static_cast<std::uint32_t>(s); }
  // Charges a bulk operation over `bytes` bytes; false when out of fuel.
  static bool bulk_charge(JitCtx* c, std::uint64_t bytes) {
    c->fuel -= static_cast<std::int64_t>(bytes >> kBulkFuelShift);
    if (c->fuel >= 0) return true;
    c->fuel = 0;
    return false;
  }
  // Copies (or fills, through `op`) n units at most a chunk at a time.
  template <class Op>
  static std::uint32_t bulk(JitCtx* c, std::uint64_t bytes, bool backward, Op op) {
    if (!bulk_charge(c, bytes)) return status(JitStatus::OutOfFuel);
    if (!chunked(bytes, backward, c->epoch, c->deadline, op)) return status(JitStatus::Deadline);
    return 0;
  }

  static std::uint32_t memory_init(JitCtx* c, std::uint64_t* a, std::uint64_t seg) {
    Instance& inst = *c->instance;
    std::uint64_t d = get_i32(a[0]), s = get_i32(a[1]), n = get_i32(a[2]);
    const auto& bytes = inst.module_->data().datas[seg].bytes;
    std::uint64_t len = inst.data_dropped_[seg] ? 0 : bytes.size();
    if (s + n > len || d + n > c->msize) return status(JitStatus::MemoryOutOfBounds);
    const std::uint8_t* from = bytes.data() + s;
    std::uint8_t* to = c->mem + d;
    return bulk(c, n, false, [&](std::uint64_t o, std::uint64_t l) { std::memcpy(to + o, from + o, l); });
  }
  static std::uint32_t data_drop(JitCtx* c, std::uint64_t*, std::uint64_t seg) {
    c->instance->data_dropped_[seg] = true;
    return 0;
  }
  static std::uint32_t memory_copy(JitCtx* c, std::uint64_t* a, std::uint64_t) {
    std::uint64_t d = get_i32(a[0]), s = get_i32(a[1]), n = get_i32(a[2]);
    if (s + n > c->msize || d + n > c->msize) return status(JitStatus::MemoryOutOfBounds);
    std::uint8_t* base = c->mem;
    return bulk(c, n, d > s, [&](std::uint64_t o, std::uint64_t l) { std::memmove(base + d + o, base + s + o, l); });
  }
  static std::uint32_t memory_fill(JitCtx* c, std::uint64_t* a, std::uint64_t) {
    std::uint64_t d = get_i32(a[0]), n = get_i32(a[2]);
    auto v = static_cast<std::uint8_t>(a[1]);
    if (d + n > c->msize) return status(JitStatus::MemoryOutOfBounds);
    std::uint8_t* to = c->mem + d;
    return bulk(c, n, false, [&](std::uint64_t o, std::uint64_t l) { std::memset(to + o, v, l); });
  }
  static std::uint32_t memory_grow(JitCtx* c, std::uint64_t* a, std::uint64_t) {
    Memory* m = c->instance->memories_[0];
    auto old = m->grow(get_i32(a[0]));
    a[0] = put_i32(old ? *old : 0xffffffffu);
    c->mem = m->data_;
    c->msize = m->size_;
    return 0;
  }
  static std::uint32_t table_get(JitCtx* c, std::uint64_t* a, std::uint64_t t) {
    Table* table = c->instance->tables_[t];
    std::uint32_t i = get_i32(a[0]);
    if (i >= table->elems_.size()) return status(JitStatus::TableOutOfBounds);
    a[0] = table->elems_[i];
    return 0;
  }
  static std::uint32_t table_set(JitCtx* c, std::uint64_t* a, std::uint64_t t) {
    Table* table = c->instance->tables_[t];
    std::uint32_t i = get_i32(a[0]);
    if (i >= table->elems_.size()) return status(JitStatus::TableOutOfBounds);
    table->elems_[i] = a[1];
    return 0;
  }
  static std::uint32_t table_size(JitCtx* c, std::uint64_t* a, std::uint64_t t) {
    a[0] = put_i32(c->instance->tables_[t]->size());
    return 0;
  }
  static std::uint32_t table_grow(JitCtx* c, std::uint64_t* a, std::uint64_t t) {
    Table* table = c->instance->tables_[t];
    std::uint32_t n = get_i32(a[1]);
    if (!bulk_charge(c, static_cast<std::uint64_t>(n) * sizeof(std::uint64_t))) return status(JitStatus::OutOfFuel);
    auto old = table->grow_unchecked(n, a[0]);
    a[0] = put_i32(old ? *old : 0xffffffffu);
    return 0;
  }
  static std::uint32_t table_fill(JitCtx* c, std::uint64_t* a, std::uint64_t t) {
    Table* table = c->instance->tables_[t];
    std::uint64_t i = get_i32(a[0]), v = a[1], n = get_i32(a[2]);
    if (i + n > table->elems_.size()) return status(JitStatus::TableOutOfBounds);
    std::uint64_t* to = table->elems_.data() + i;
    return bulk(c, n * sizeof(std::uint64_t), false,
                [&](std::uint64_t o, std::uint64_t l) { std::fill_n(to + o / 8, l / 8, v); });
  }
  // imm: the destination table, the source's index in the upper half.
  static std::uint32_t table_copy(JitCtx* c, std::uint64_t* a, std::uint64_t imm) {
    Table* dst = c->instance->tables_[imm & 0xffffffffu];
    Table* src = c->instance->tables_[imm >> 32];
    std::uint64_t d = get_i32(a[0]), s = get_i32(a[1]), n = get_i32(a[2]);
    if (s + n > src->elems_.size() || d + n > dst->elems_.size()) return status(JitStatus::TableOutOfBounds);
    auto* to = reinterpret_cast<std::uint8_t*>(dst->elems_.data() + d);
    const auto* from = reinterpret_cast<const std::uint8_t*>(src->elems_.data() + s);
    return bulk(c, n * sizeof(std::uint64_t), dst == src && d > s,
                [&](std::uint64_t o, std::uint64_t l) { std::memmove(to + o, from + o, l); });
  }
  // imm: the table, the segment in the upper half.
  static std::uint32_t table_init(JitCtx* c, std::uint64_t* a, std::uint64_t imm) {
    Table* table = c->instance->tables_[imm & 0xffffffffu];
    const auto& elems = c->instance->elem_values_[imm >> 32];
    std::uint64_t d = get_i32(a[0]), s = get_i32(a[1]), n = get_i32(a[2]);
    if (s + n > elems.size() || d + n > table->elems_.size()) return status(JitStatus::TableOutOfBounds);
    const auto* from = reinterpret_cast<const std::uint8_t*>(elems.data() + s);
    auto* to = reinterpret_cast<std::uint8_t*>(table->elems_.data() + d);
    return bulk(c, n * sizeof(std::uint64_t), false,
                [&](std::uint64_t o, std::uint64_t l) { std::memcpy(to + o, from + o, l); });
  }
  static std::uint32_t elem_drop(JitCtx* c, std::uint64_t*, std::uint64_t seg) {
    c->instance->elem_values_[seg].clear();
    return 0;
  }
  static std::uint32_t ref_func(JitCtx* c, std::uint64_t* a, std::uint64_t f) {
    a[0] = reinterpret_cast<std::uint64_t>(c->instance->funcs_[f]);
    return 0;
  }
  // call_indirect through a table whose contents change: the callee's
  // compiled entry into a[0]. imm: the table, the type index in the upper
  // half. Only modules whose tables can hold nothing but their own
  // functions get here (see tables_closed()), and all of those are
  // compiled, so the last check never fails.
  static std::uint32_t indirect(JitCtx* c, std::uint64_t* a, std::uint64_t imm) {
    Instance& inst = *c->instance;
    Table* table = inst.tables_[imm & 0xffffffffu];
    std::uint32_t i = get_i32(a[0]);
    if (i >= table->elems_.size()) return status(JitStatus::UndefinedElement);
    const auto* callee = reinterpret_cast<const Func*>(table->elems_[i]);
    if (callee == nullptr) return status(JitStatus::UninitializedElement);
    const FuncType* want = inst.types_[imm >> 32];
    if (callee->type_ != want && *callee->type_ != *want) return status(JitStatus::IndirectCallType);
    if (callee->instance_ != &inst || callee->jit_entry_ == nullptr) return status(JitStatus::IndirectCallType);
    a[0] = reinterpret_cast<std::uint64_t>(callee->jit_entry_);
    return 0;
  }
  // The numeric operators without inline code (opcode; 0xfc00 + sub for
  // the saturating conversions).
  static std::uint32_t numeric(JitCtx*, std::uint64_t* a, std::uint64_t op) {
    auto f32 = [&](int i) { return get_f32(a[i]); };
    auto f64 = [&](int i) { return get_f64(a[i]); };
    auto trunc_u64 = [&](auto x) -> std::uint32_t {
      if (std::isnan(x)) return status(JitStatus::InvalidConversion);
      if (!(x > -1.0f && x < 18446744073709551616.0)) return status(JitStatus::IntegerOverflow);
      a[0] = put_i64(static_cast<std::uint64_t>(x));
      return 0;
    };
    switch (op) {
      case 0x67: a[0] = put_i32(static_cast<std::uint32_t>(std::countl_zero(get_i32(a[0])))); break;
      case 0x68: a[0] = put_i32(static_cast<std::uint32_t>(std::countr_zero(get_i32(a[0])))); break;
      case 0x69: a[0] = put_i32(static_cast<std::uint32_t>(std::popcount(get_i32(a[0])))); break;
      case 0x79: a[0] = put_i64(static_cast<std::uint64_t>(std::countl_zero(get_i64(a[0])))); break;
      case 0x7a: a[0] = put_i64(static_cast<std::uint64_t>(std::countr_zero(get_i64(a[0])))); break;
      case 0x7b: a[0] = put_i64(static_cast<std::uint64_t>(std::popcount(get_i64(a[0])))); break;
      case 0x8d: a[0] = put_f32(rounding(f32(0), [](auto x) { return std::ceil(x); })); break;
      case 0x8e: a[0] = put_f32(rounding(f32(0), [](auto x) { return std::floor(x); })); break;
      case 0x8f: a[0] = put_f32(rounding(f32(0), [](auto x) { return std::trunc(x); })); break;
      case 0x90: a[0] = put_f32(rounding(f32(0), [](auto x) { return std::nearbyint(x); })); break;
      case 0x96: a[0] = put_f32(wasm_min(f32(0), f32(1))); break;
      case 0x97: a[0] = put_f32(wasm_max(f32(0), f32(1))); break;
      case 0x98: a[0] = put_f32(std::copysign(f32(0), f32(1))); break;
      case 0x9b: a[0] = put_f64(rounding(f64(0), [](auto x) { return std::ceil(x); })); break;
      case 0x9c: a[0] = put_f64(rounding(f64(0), [](auto x) { return std::floor(x); })); break;
      case 0x9d: a[0] = put_f64(rounding(f64(0), [](auto x) { return std::trunc(x); })); break;
      case 0x9e: a[0] = put_f64(rounding(f64(0), [](auto x) { return std::nearbyint(x); })); break;
      case 0xa4: a[0] = put_f64(wasm_min(f64(0), f64(1))); break;
      case 0xa5: a[0] = put_f64(wasm_max(f64(0), f64(1))); break;
      case 0xa6: a[0] = put_f64(std::copysign(f64(0), f64(1))); break;
      case 0xaf: return trunc_u64(f32(0));
      case 0xb1: return trunc_u64(f64(0));
      case 0xb5: a[0] = put_f32(static_cast<float>(get_i64(a[0]))); break;
      case 0xba: a[0] = put_f64(static_cast<double>(get_i64(a[0]))); break;
      case 0xfc00:
        a[0] = put_i32(static_cast<std::uint32_t>(saturate<std::int32_t>(f32(0), -2147483904.0f, 2147483648.0f)));
        break;
      case 0xfc01: a[0] = put_i32(saturate<std::uint32_t>(f32(0), -1.0f, 4294967296.0f)); break;
      case 0xfc02:
        a[0] = put_i32(static_cast<std::uint32_t>(saturate<std::int32_t>(f64(0), -2147483649.0, 2147483648.0)));
        break;
      case 0xfc03: a[0] = put_i32(saturate<std::uint32_t>(f64(0), -1.0, 4294967296.0)); break;
      case 0xfc04:
        a[0] = put_i64(static_cast<std::uint64_t>(
            saturate<std::int64_t>(f32(0), -9223373136366403584.0f, 9223372036854775808.0f)));
        break;
      case 0xfc05: a[0] = put_i64(saturate<std::uint64_t>(f32(0), -1.0f, 18446744073709551616.0f)); break;
      case 0xfc06:
        a[0] = put_i64(static_cast<std::uint64_t>(
            saturate<std::int64_t>(f64(0), -9223372036854777856.0, 9223372036854775808.0)));
        break;
      case 0xfc07: a[0] = put_i64(saturate<std::uint64_t>(f64(0), -1.0, 18446744073709551616.0)); break;
    }
    return 0;
  }
};

namespace {

// Grows the value stack from compiled code: the callee's frame at `fp` needs
// `slots` slots, its `nparams` arguments are in place. Returns the frame's
// new address, or null past the store's limit (or out of memory).
std::uint64_t* jit_grow(JitCtx* ctx, std::uint64_t* fp, std::uint32_t nparams, std::uint32_t slots) {
  Thread& t = *ctx->thread;
  std::ptrdiff_t fp_off = fp - t.stack.get();
  try {
    if (!t.grow_stack(static_cast<std::size_t>(fp_off) + nparams, slots)) return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  ctx->stack_base = t.stack.get();
  ctx->stack_end = t.stack.get() + t.capacity;
  return t.stack.get() + fp_off;
}

enum Reg : int { RAX = 0, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15 };
constexpr int kCtx = R12, kMsize = R13, kMem = R14, kFuel = R15, kFp = RBX;

// Condition codes (the low nibble of Jcc/SETcc/CMOVcc).
enum Cc : std::uint8_t {
  O = 0, NO, B, AE, E, NE, BE, A, S, NS, P, NP, L, GE, LE, G
};
constexpr Cc invert(Cc c) { return static_cast<Cc>(c ^ 1); }

// A register or memory operand.
struct Rm {
  bool mem = false;
  int reg = 0;  // the register, when !mem
  int base = 0;
  int index = -1;
  std::int32_t disp = 0;
};
Rm reg_rm(int r) { return Rm{false, r, 0, -1, 0}; }
Rm mem_rm(int base, std::int32_t disp, int index = -1) { return Rm{true, 0, base, index, disp}; }

struct Unsupported {};

// Writes into a buffer of fixed capacity (the module's code budget);
// running out throws Unsupported, which leaves the function interpreted.
class Asm {
 public:
  Asm(std::uint8_t* buf, std::size_t cap) : buf_(buf), cap_(cap) {}

  std::size_t pos() const { return n_; }
  void reset(std::size_t pos) { n_ = pos; }
  void set_limit(std::size_t limit) { limit_ = std::min(limit, cap_); }
  // The last write ran into the limit.
  bool full() const { return n_ >= limit_; }
  std::uint8_t* at(std::size_t pos) { return buf_ + pos; }
  void u8(std::uint32_t x) {
    if (n_ >= limit_) throw Unsupported{};
    buf_[n_++] = static_cast<std::uint8_t>(x);
  }
  void u32(std::uint32_t x) {
    for (int i = 0; i < 4; ++i) u8(x >> (8 * i));
  }
  void u64(std::uint64_t x) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint32_t>(x >> (8 * i)));
  }
  void patch32(std::size_t at, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) buf_[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
  }

  // [prefix] [REX] opcode... modrm: the general form of every instruction
  // here. `byte` forces a REX so that registers 4-7 name sil/dil, not ah/dh.
  void op(std::uint8_t prefix, bool w, std::initializer_list<std::uint8_t> opc, int reg, Rm rm, bool byte = false) {
    if (prefix) u8(prefix);
    int rex = (w ? 8 : 0) | ((reg & 8) ? 4 : 0);
    if (rm.mem) {
      if (rm.index >= 8) rex |= 2;
      if (rm.base & 8) rex |= 1;
    } else if (rm.reg & 8) {
      rex |= 1;
    }
    if (rex || byte) u8(0x40 | rex);
    for (auto o : opc) u8(o);
    if (!rm.mem) {
      u8(0xc0 | ((reg & 7) << 3) | (rm.reg & 7));
      return;
    }
    int base = rm.base & 7;
    int mod = (rm.disp == 0 && base != 5) ? 0 : (rm.disp >= -128 && rm.disp <= 127 ? 1 : 2);
    if (rm.index < 0 && base != 4) {
      u8((mod << 6) | ((reg & 7) << 3) | base);
    } else {
      u8((mod << 6) | ((reg & 7) << 3) | 4);
      int index = rm.index < 0 ? 4 : (rm.index & 7);
      u8((index << 3) | base);
    }
    if (mod == 1) u8(static_cast<std::uint32_t>(rm.disp));
    if (mod == 2) u32(static_cast<std::uint32_t>(rm.disp));
  }

  void mov(bool w, int dst, Rm src) { op(0, w, {0x8b}, dst, src); }
  void mov_store(bool w, Rm dst, int src) { op(0, w, {0x89}, src, dst); }
  void mov_rr(bool w, int dst, int src) { op(0, w, {0x8b}, dst, reg_rm(src)); }
  void mov_imm(int dst, std::uint64_t v) {
    if (v <= 0xffffffffu) {  // mov r32, imm32 zero-extends
      if (dst & 8) u8(0x41);
      u8(0xb8 + (dst & 7));
      u32(static_cast<std::uint32_t>(v));
    } else if (static_cast<std::int64_t>(v) == static_cast<std::int32_t>(v)) {
      op(0, true, {0xc7}, 0, reg_rm(dst));
      u32(static_cast<std::uint32_t>(v));
    } else {
      u8(0x48 | ((dst & 8) ? 1 : 0));
      u8(0xb8 + (dst & 7));
      u64(v);
    }
  }
  // ALU group 1 (add 0, or 1, and 4, sub 5, xor 6, cmp 7).
  void alu(bool w, int ext, int dst, Rm src) { op(0, w, {static_cast<std::uint8_t>(ext * 8 + 3)}, dst, src); }
  void alu_store(bool w, int ext, Rm dst, int src) { op(0, w, {static_cast<std::uint8_t>(ext * 8 + 1)}, src, dst); }
  void alu_imm(bool w, int ext, Rm dst, std::int32_t imm) {
    if (imm >= -128 && imm <= 127) {
      op(0, w, {0x83}, ext, dst);
      u8(static_cast<std::uint32_t>(imm));
    } else {
      op(0, w, {0x81}, ext, dst);
      u32(static_cast<std::uint32_t>(imm));
    }
  }
  void lea(bool w, int dst, Rm src) { op(0, w, {0x8d}, dst, src); }
  void jcc(Cc c) {  // rel32 follows; the caller records pos() - 4
    u8(0x0f);
    u8(0x80 + c);
    u32(0);
  }
  void jmp() {
    u8(0xe9);
    u32(0);
  }
  void call() {
    u8(0xe8);
    u32(0);
  }
  void ret() { u8(0xc3); }
  void push(int r) {
    if (r & 8) u8(0x41);
    u8(0x50 + (r & 7));
  }
  void pop(int r) {
    if (r & 8) u8(0x41);
    u8(0x58 + (r & 7));
  }
  void setcc(Cc c, int r) { op(0, false, {0x0f, static_cast<std::uint8_t>(0x90 + c)}, 0, reg_rm(r), true); }
  void movzx8(int dst, int src) { op(0, false, {0x0f, 0xb6}, dst, reg_rm(src), true); }
  // SSE: prefix 0x66/0xf2/0xf3, 0x0f, opcode.
  void sse(std::uint8_t prefix, bool w, std::uint8_t opc, int xreg, Rm rm) { op(prefix, w, {0x0f, opc}, xreg, rm); }

 private:
  std::uint8_t* buf_;
  std::size_t cap_;
  std::size_t limit_ = cap_;
  std::size_t n_ = 0;
};

// An operand-stack entry at compile time.
struct Val {
  // InXmm: an f64 value in xmm2-xmm15 (f32 values stay in general
  // registers, whose upper half is kept zero).
  enum Kind : std::uint8_t { Slot, Const, Local, InReg, Flags, InXmm } kind = Slot;
  std::uint8_t reg = 0;  // InReg, InXmm
  Cc cc = E;             // Flags: the value is 1 when cc holds
  std::uint32_t local = 0;
  std::uint64_t imm = 0;
};

struct Label {
  std::ptrdiff_t pos = -1;
  std::vector<std::size_t> patches;  // rel32 fields to point here
};

constexpr std::size_t kMaxHeight = 1024;

constexpr int kScratch[] = {RAX, RCX, RDX, RSI, RDI, R8, R9, R10, R11};

class Reader {
 public:
  Reader(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}
  bool at_end() const { return p_ >= end_; }
  std::uint8_t byte() {
    if (p_ >= end_) throw Unsupported{};
    return *p_++;
  }
  std::uint64_t uleb() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      std::uint8_t c = byte();
      v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return v;
    }
    throw Unsupported{};
  }
  std::int64_t sleb() {
    std::uint64_t v = 0;
    int shift = 0;
    std::uint8_t c;
    do {
      c = byte();
      if (shift < 64) v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
      shift += 7;
    } while ((c & 0x80) && shift < 70);
    if (shift < 64 && (c & 0x40)) v |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(v);
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(uleb()); }
  std::uint32_t fixed32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return v;
  }
  std::uint64_t fixed64() {
    std::uint64_t lo = fixed32();
    return lo | (static_cast<std::uint64_t>(fixed32()) << 32);
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Module-wide exits, at fixed places at the start of the code.
struct Exits {
  std::size_t status[kJitStatusCount] = {};  // mov eax, status; unwind; epilogue
  std::size_t dynamic = 0;                   // the same with the status in eax
  // Calls the helper in rax with rsi and rdx set (see call_helper()).
  std::size_t helper = 0;
};

// A call compiled code cannot make: it would reach a host function (a
// distinct reason from Unsupported in the engine's statistics).
struct ReachesHost {};

class FuncCompiler {
 public:
  // `budget`: the work compiling may take (see charge()). `table`: table
  // 0's fixed entries (see fixed_table()), or null.
  // `closed`: the module's tables hold only its own functions (see
  // tables_closed()).
  FuncCompiler(Asm& a, const ModuleData& m, const Exits& exits, std::int32_t bits_off, std::uint64_t budget,
               const std::vector<std::int64_t>* table, bool closed)
      : a_(a), m_(m), exits_(exits), bits_off_(bits_off), table_(table), closed_(closed), budget_(budget) {}

  // Compiles defined function `def`; throws Unsupported. Records the entry
  // offsets, the frame size and the direct calls to patch.
  void compile(std::uint32_t def, Reader r);
  // The work done so far, whether compile() succeeded or gave up.
  [[nodiscard]] std::uint64_t work() const { return work_; }
  [[nodiscard]] std::uint64_t budget() const { return budget_; }

  std::size_t entry = 0;
  std::size_t body = 0;
  std::uint32_t frame_slots = 0;
  std::vector<std::pair<std::size_t, std::uint32_t>> calls;  // rel32 field, callee function index
  // Calls through a table whose contents change: any defined function.
  bool calls_any = false;

 private:
  enum class Kind : std::uint8_t { Func, Block, Loop, If };
  struct Ctrl {
    Kind kind;
    std::uint32_t height;   // operand stack height at entry, below the params
    std::uint32_t results;  // values a fallthrough or a branch to end carries
    int label;              // the end (Loop: the start)
    int else_label = -1;    // If: the false arm
    bool dead = false;      // the rest of this block is unreachable
    std::uint32_t params = 0;  // values a branch to a loop carries
    // If with params: both arms work on a copy of them, made above the
    // originals (which the false arm needs again); `shadow` values below
    // `height` are those originals, and the results move down over them
    // at the end.
    std::uint32_t shadow = 0;
    bool has_else = false;
  };
  struct BlockType {
    std::uint32_t params = 0;
    std::uint32_t results = 0;
  };

  // Labels of closed blocks are reused: their memory is bounded by the
  // nesting depth, not by the number of blocks.
  int new_label() {
    if (!free_labels_.empty()) {
      int l = free_labels_.back();
      free_labels_.pop_back();
      labels_[static_cast<std::size_t>(l)] = Label{};
      return l;
    }
    labels_.emplace_back();
    return static_cast<int>(labels_.size() - 1);
  }
  // REQUIRES: l is bound, and nothing refers to it any more.
  void release_label(int l) { free_labels_.push_back(l); }
  // Compile work: one unit per instruction and per operand-stack entry a
  // scan passes over (flushes, local writes, register spills). Past the
  // budget the function stays interpreted, so that a body built to make
  // the scans long (a deep stack, then many blocks or local writes) cannot
  // make loading slow.
  void charge(std::size_t units) {
    work_ += units;
    if (work_ > budget_) throw Unsupported{};
  }
  void bind(int l) {
    Label& lb = labels_[static_cast<std::size_t>(l)];
    lb.pos = static_cast<std::ptrdiff_t>(a_.pos());
    for (auto p : lb.patches) a_.patch32(p, static_cast<std::uint32_t>(lb.pos - static_cast<std::ptrdiff_t>(p + 4)));
    lb.patches.clear();
  }
  void ref(int l) {  // the rel32 just emitted targets label l
    std::size_t at = a_.pos() - 4;
    Label& lb = labels_[static_cast<std::size_t>(l)];
    if (lb.pos >= 0)
      a_.patch32(at, static_cast<std::uint32_t>(lb.pos - static_cast<std::ptrdiff_t>(at + 4)));
    else
      lb.patches.push_back(at);
  }
  void to_pos(std::size_t target) {  // the rel32 just emitted targets a known place
    std::size_t at = a_.pos() - 4;
    a_.patch32(at, static_cast<std::uint32_t>(static_cast<std::ptrdiff_t>(target) - static_cast<std::ptrdiff_t>(at + 4)));
  }
  void jcc_exit(Cc c, JitStatus s) {
    a_.jcc(c);
    to_pos(exits_.status[static_cast<int>(s)]);
  }

  std::int32_t slot_disp(std::size_t i) const { return static_cast<std::int32_t>(8 * (nlocals_ + i)); }
  std::int32_t local_disp(std::uint32_t x) const { return static_cast<std::int32_t>(8 * x); }

  void push(Val v) {
    if (!st_.empty() && st_.back().kind == Val::Flags) materialize_flags();
    // Deep operand stacks stay interpreted: flushes and local writes scan
    // the stack, and this bound keeps compilation linear.
    if (st_.size() >= kMaxHeight) throw Unsupported{};
    st_.push_back(v);
    if (v.kind == Val::Local) ++stacked_locals_;
    if (v.kind == Val::InReg) owner_[v.reg] = static_cast<int>(st_.size() - 1);
    if (v.kind == Val::InXmm) xowner_[v.reg] = static_cast<int>(st_.size() - 1);
    max_height_ = std::max<std::uint32_t>(max_height_, static_cast<std::uint32_t>(st_.size()));
  }
  Val pop() {
    Val v = st_.back();
    st_.pop_back();
    clean_ = std::min(clean_, st_.size());
    if (v.kind == Val::Local) --stacked_locals_;
    if (v.kind == Val::InReg) {
      owner_[v.reg] = -1;
      locked_ |= 1u << v.reg;
    }
    if (v.kind == Val::InXmm) {
      xowner_[v.reg] = -1;
      xlocked_ |= 1u << v.reg;
    }
    return v;
  }
  void push_reg(int r) { push(Val{Val::InReg, static_cast<std::uint8_t>(r)}); }
  void push_xmm(int x) { push(Val{Val::InXmm, static_cast<std::uint8_t>(x)}); }

  // Writes entry i to its slot.
  void spill(std::size_t i) {
    Val& v = st_[i];
    switch (v.kind) {
      case Val::Slot: return;
      case Val::InReg:
        a_.mov_store(true, mem_rm(kFp, slot_disp(i)), v.reg);
        owner_[v.reg] = -1;
        break;
      case Val::Const:
        if (static_cast<std::int64_t>(v.imm) == static_cast<std::int32_t>(v.imm)) {
          a_.op(0, true, {0xc7}, 0, mem_rm(kFp, slot_disp(i)));
          a_.u32(static_cast<std::uint32_t>(v.imm));
        } else {
          int t = alloc();
          a_.mov_imm(t, v.imm);
          a_.mov_store(true, mem_rm(kFp, slot_disp(i)), t);
        }
        break;
      case Val::Local: {
        int t = alloc();
        a_.mov(true, t, mem_rm(kFp, local_disp(v.local)));
        a_.mov_store(true, mem_rm(kFp, slot_disp(i)), t);
        --stacked_locals_;
        break;
      }
      case Val::Flags: materialize_flags(); spill(i); return;
      case Val::InXmm:
        a_.sse(0xf2, false, 0x11, v.reg, mem_rm(kFp, slot_disp(i)));  // movsd [slot], xmm
        xowner_[v.reg] = -1;
        break;
    }
    v = Val{};
  }
  // Every entry to its slot: the state at every label, call and branch.
  // The entries below clean_ are in their slots already, so a flush costs
  // what was pushed since the last one, not the stack's depth.
  void flush() {
    charge(2 * (st_.size() - clean_));
    if (!st_.empty() && st_.back().kind == Val::Flags) materialize_flags();
    for (std::size_t i = clean_; i < st_.size(); ++i)
      if (st_[i].kind == Val::InReg || st_[i].kind == Val::InXmm) spill(i);
    for (std::size_t i = clean_; i < st_.size(); ++i) spill(i);
    clean_ = st_.size();
  }
  int alloc() {
    for (int r : kScratch)
      if (owner_[r] < 0 && !(locked_ & (1u << r))) return r;
    // Spill the deepest register entry.
    charge(st_.size() - clean_);
    for (std::size_t i = clean_; i < st_.size(); ++i)
      if (st_[i].kind == Val::InReg && !(locked_ & (1u << st_[i].reg))) {
        int r = st_[i].reg;
        spill(i);
        return r;
      }
    throw Unsupported{};
  }
  int alloc_xmm() {
    for (int x = 2; x < 16; ++x)
      if (xowner_[x] < 0 && !(xlocked_ & (1u << x))) return x;
    charge(st_.size());
    for (std::size_t i = 0; i < st_.size(); ++i)
      if (st_[i].kind == Val::InXmm && !(xlocked_ & (1u << st_[i].reg))) {
        int x = st_[i].reg;
        spill(i);
        return x;
      }
    throw Unsupported{};
  }
  // Frees register r (its entry, if any, goes to its slot).
  void evict(int r) {
    if (owner_[r] >= 0) spill(static_cast<std::size_t>(owner_[r]));
  }
  void materialize_flags() {
    Val v = st_.back();
    st_.pop_back();
    int r = alloc();
    a_.setcc(v.cc, r);
    a_.movzx8(r, r);
    st_.push_back(Val{Val::InReg, static_cast<std::uint8_t>(r)});
    owner_[r] = static_cast<int>(st_.size() - 1);
  }
  // An operand as r/m: a register, or the local's or slot's memory. Flags
  // and constants that do not fit an immediate go to a register.
  Rm operand(const Val& v, std::size_t index) {
    switch (v.kind) {
      case Val::InReg: return reg_rm(v.reg);
      case Val::Local: return mem_rm(kFp, local_disp(v.local));
      case Val::Slot: return mem_rm(kFp, slot_disp(index));
      default: {
        int t = alloc();
        load(v, index, t);
        locked_ |= 1u << t;
        return reg_rm(t);
      }
    }
  }
  // Loads v (which was at stack index `index`) into register r.
  void load(const Val& v, std::size_t index, int r) {
    switch (v.kind) {
      case Val::InReg:
        if (v.reg != r) a_.mov_rr(true, r, v.reg);
        break;
      case Val::Const: a_.mov_imm(r, v.imm); break;
      case Val::Local: a_.mov(true, r, mem_rm(kFp, local_disp(v.local))); break;
      case Val::Slot: a_.mov(true, r, mem_rm(kFp, slot_disp(index))); break;
      case Val::Flags:
        a_.setcc(v.cc, r);
        a_.movzx8(r, r);
        break;
      case Val::InXmm: a_.sse(0x66, true, 0x7e, v.reg, reg_rm(r)); break;  // movq r, xmm
    }
  }
  // Pops the top into a register it may overwrite.
  int pop_to_reg() {
    std::size_t i = st_.size() - 1;
    if (st_.back().kind == Val::InReg) return pop().reg;
    Val v = pop();
    int r = alloc();
    load(v, i, r);
    locked_ |= 1u << r;
    return r;
  }
  // Pops a memory index into a register, its upper half cleared here
  // rather than trusted: the bounds check and the access then see an
  // address below 2^32 + offset whatever the slot held.
  int pop_index() {
    std::size_t i = st_.size() - 1;
    Val v = pop();
    int r;
    if (v.kind == Val::InReg) {
      r = v.reg;
      a_.mov_rr(false, r, r);
      return r;
    }
    r = alloc();
    locked_ |= 1u << r;
    switch (v.kind) {
      case Val::Const: a_.mov_imm(r, v.imm & 0xffffffffu); break;
      case Val::Local: a_.mov(false, r, mem_rm(kFp, local_disp(v.local))); break;
      case Val::Slot: a_.mov(false, r, mem_rm(kFp, slot_disp(i))); break;
      default:
        load(v, i, r);
        a_.mov_rr(false, r, r);
        break;
    }
    return r;
  }
  static bool fits32(std::uint64_t imm, bool w) {
    return w ? static_cast<std::int64_t>(imm) == static_cast<std::int32_t>(imm) : true;
  }

  // Reads of local x pending on the stack take its value now, before a write.
  // Only entries above clean_ can be pending reads, and none are when no
  // Local entry is on the stack.
  void before_local_write(std::uint32_t x) {
    if (stacked_locals_ == 0) return;
    charge(st_.size() - clean_);
    for (std::size_t i = clean_; i < st_.size(); ++i)
      if (st_[i].kind == Val::Local && st_[i].local == x) {
        int r = alloc();
        a_.mov(true, r, mem_rm(kFp, local_disp(x)));
        st_[i] = Val{Val::InReg, static_cast<std::uint8_t>(r)};
        owner_[r] = static_cast<int>(i);
        --stacked_locals_;
      }
  }

  void binary_alu(bool w, int ext, bool commutative);
  void shift(bool w, int ext);
  void mul(bool w);
  void divide(bool w, bool is_signed, bool rem);
  void compare(bool w, Cc c);
  void fbinary(bool dbl, std::uint8_t opc);
  void fcompare(bool dbl, std::uint8_t op);
  void load_op(std::uint8_t op, Reader& r);
  void store_op(std::uint8_t op, Reader& r);
  void trunc(std::uint8_t op);
  void to_xmm(const Val& v, std::size_t index, int x, bool dbl);
  void branch(std::uint32_t depth);
  void move_results(std::uint32_t n, std::uint32_t to);
  void copy_slots(std::size_t from, std::size_t to, std::size_t n);
  void interrupt_check();
  std::size_t jump_table(std::size_t n);
  void call_direct(std::uint32_t f, std::size_t base);
  void call_indirect(std::uint32_t type_index);
  void do_return();
  void end_block();
  BlockType block_type(Reader& r);
  // Flushes and calls `fn` with the operands from stack entry `base`.
  void call_helper(Jit::Helper fn, std::size_t base, std::uint64_t imm);
  // A helper over the top `nargs` entries that leaves `nresults` (0 or 1).
  void helper_op(Jit::Helper fn, std::uint32_t nargs, std::uint32_t nresults, std::uint64_t imm) {
    flush();
    std::size_t base = st_.size() - nargs;
    if (nresults > 0) max_height_ = std::max<std::uint32_t>(max_height_, static_cast<std::uint32_t>(base + 1));
    call_helper(fn, base, imm);
    for (std::uint32_t i = 0; i < nargs; ++i) pop();
    if (nresults > 0) push(Val{});
  }
  void call_indirect_dynamic(std::uint32_t type_index, std::uint32_t table);
  void memarg(Reader& r, std::uint32_t& align, std::uint64_t& offset) {
    align = r.u32();
    if (align & 64) {  // a memory index follows; this tier runs modules with one memory
      if (r.u32() != 0) throw Unsupported{};
      align &= ~64u;
    }
    if (align >= 64) throw Unsupported{};
    offset = r.u32();
  }
  // addr += offset when the offset is too large for a displacement.
  void fold_offset(int addr, std::uint64_t& offset, std::uint32_t size) {
    if (offset + size <= 0x7fffffff) return;
    int t = alloc();
    a_.mov_imm(t, offset);
    a_.alu(true, 0, addr, reg_rm(t));
    offset = 0;
  }
  void unreachable_rest() {
    // The stack below the block is untouched; the values above its base
    // are gone.
    Ctrl& c = ctrl_.back();
    while (st_.size() > c.height) pop();
    c.dead = true;
  }
  void skip_dead(std::uint8_t op, Reader& r);
  // Pops an i32 condition and flushes the stack, leaving the flags set;
  // returns the condition code under which the condition is false.
  Cc pop_condition_and_flush() {
    Val c = st_.back();
    if (c.kind == Val::Flags) {
      st_.pop_back();
      flush();  // moves only: the flags stay
      return invert(c.cc);
    }
    int cr = pop_to_reg();
    flush();
    a_.op(0, false, {0x85}, cr, reg_rm(cr));  // test
    return E;
  }

  Asm& a_;
  const ModuleData& m_;
  const Exits& exits_;
  std::int32_t bits_off_;
  std::uint32_t nlocals_ = 0;
  std::uint32_t nparams_ = 0;
  std::uint32_t max_height_ = 0;
  std::vector<Val> st_;
  std::size_t clean_ = 0;           // st_[0, clean_) are all Slot entries
  std::size_t stacked_locals_ = 0;  // Local entries in st_
  int owner_[16];
  int xowner_[16];
  std::uint32_t locked_ = 0;
  std::uint32_t xlocked_ = 0;
  std::vector<Ctrl> ctrl_;
  std::vector<Label> labels_;
  std::vector<int> free_labels_;
  const std::vector<std::int64_t>* table_;
  bool closed_ = false;
  std::uint64_t budget_;
  std::uint64_t work_ = 0;
  std::uint32_t dead_depth_ = 0;
  // Out-of-line epoch reads: (stub label, where to continue).
  std::vector<std::pair<int, std::size_t>> epoch_stubs_;
};

void FuncCompiler::to_xmm(const Val& v, std::size_t index, int x, bool dbl) {
  std::uint8_t pfx = dbl ? 0xf2 : 0xf3;
  switch (v.kind) {
    case Val::InReg: a_.sse(0x66, dbl, 0x6e, x, reg_rm(v.reg)); break;
    case Val::InXmm:
      if (v.reg != x) a_.sse(0x66, false, 0x28, x, reg_rm(v.reg));  // movapd
      break;
    case Val::Local: a_.sse(pfx, false, 0x10, x, mem_rm(kFp, local_disp(v.local))); break;
    case Val::Slot: a_.sse(pfx, false, 0x10, x, mem_rm(kFp, slot_disp(index))); break;
    default: {
      int t = alloc();
      load(v, index, t);
      a_.sse(0x66, dbl, 0x6e, x, reg_rm(t));
      break;
    }
  }
}

void FuncCompiler::binary_alu(bool w, int ext, bool commutative) {
  std::size_t bi = st_.size() - 1;
  Val b = pop();
  std::size_t ai = st_.size() - 1;
  Val a = pop();
  if (commutative && a.kind != Val::InReg && b.kind == Val::InReg) {
    std::swap(a, b);
    std::swap(ai, bi);
  }
  int dst;
  if (a.kind == Val::InReg) {
    dst = a.reg;
  } else {
    dst = alloc();
    load(a, ai, dst);
    locked_ |= 1u << dst;
  }
  if (b.kind == Val::Const && fits32(b.imm, w))
    a_.alu_imm(w, ext, reg_rm(dst), static_cast<std::int32_t>(b.imm));
  else
    a_.alu(w, ext, dst, operand(b, bi));
  push_reg(dst);
}

void FuncCompiler::mul(bool w) {
  std::size_t bi = st_.size() - 1;
  Val b = pop();
  std::size_t ai = st_.size() - 1;
  Val a = pop();
  if (a.kind != Val::InReg && b.kind == Val::InReg) {
    std::swap(a, b);
    std::swap(ai, bi);
  }
  int dst;
  if (b.kind == Val::Const && fits32(b.imm, w) && a.kind != Val::InReg) {
    dst = alloc();
    a_.op(0, w, {0x69}, dst, operand(a, ai));
    a_.u32(static_cast<std::uint32_t>(b.imm));
    push_reg(dst);
    return;
  }
  if (a.kind == Val::InReg) {
    dst = a.reg;
  } else {
    dst = alloc();
    load(a, ai, dst);
    locked_ |= 1u << dst;
  }
  if (b.kind == Val::Const && fits32(b.imm, w)) {
    a_.op(0, w, {0x69}, dst, reg_rm(dst));
    a_.u32(static_cast<std::uint32_t>(b.imm));
  } else {
    a_.op(0, w, {0x0f, 0xaf}, dst, operand(b, bi));
  }
  push_reg(dst);
}

// Shifts and rotates: group 2 (rol 0, ror 1, shl 4, shr 5, sar 7).
void FuncCompiler::shift(bool w, int ext) {
  std::size_t bi = st_.size() - 1;
  if (st_.back().kind == Val::Const) {
    Val b = pop();
    int dst = pop_to_reg();
    a_.op(0, w, {0xc1}, ext, reg_rm(dst));
    a_.u8(static_cast<std::uint32_t>(b.imm & (w ? 63 : 31)));
    push_reg(dst);
    return;
  }
  // The count goes to cl.
  Val b = st_.back();
  if (!(b.kind == Val::InReg && b.reg == RCX)) evict(RCX);
  b = pop();
  locked_ |= 1u << RCX;
  if (!(b.kind == Val::InReg && b.reg == RCX)) load(b, bi, RCX);
  std::size_t ai = st_.size() - 1;
  Val a = pop();
  int dst;
  if (a.kind == Val::InReg) {
    dst = a.reg;
  } else {
    dst = alloc();
    load(a, ai, dst);
    locked_ |= 1u << dst;
  }
  a_.op(0, w, {0xd3}, ext, reg_rm(dst));
  push_reg(dst);
}

void FuncCompiler::divide(bool w, bool is_signed, bool rem) {
  // Operands leave rax and rdx; the divisor goes elsewhere.
  std::size_t bi = st_.size() - 1;
  evict(RAX);
  evict(RDX);
  Val b = pop();
  std::size_t ai = st_.size() - 1;
  Val a = pop();
  locked_ |= (1u << RAX) | (1u << RDX);
  int d;
  if (b.kind == Val::InReg && b.reg != RAX && b.reg != RDX) {
    d = b.reg;
  } else {
    d = alloc();
    load(b, bi, d);
    locked_ |= 1u << d;
  }
  load(a, ai, RAX);
  a_.op(0, w, {0x85}, d, reg_rm(d));  // test d, d
  jcc_exit(E, JitStatus::DivideByZero);
  if (is_signed) {
    // INT_MIN / -1 overflows (idiv faults); INT_MIN % -1 is 0.
    a_.alu_imm(w, 7, reg_rm(d), -1);
    a_.jcc(NE);
    std::size_t skip = a_.pos() - 4;
    std::size_t done_patch = 0;
    if (!rem) {
      if (w) {
        a_.mov_imm(RDX, 0x8000000000000000ull);
        a_.alu(true, 7, RAX, reg_rm(RDX));
      } else {
        a_.alu_imm(false, 7, reg_rm(RAX), static_cast<std::int32_t>(0x80000000u));
      }
      jcc_exit(E, JitStatus::IntegerOverflow);
      a_.patch32(skip, static_cast<std::uint32_t>(a_.pos() - (skip + 4)));
    } else {
      a_.alu(false, 6, RDX, reg_rm(RDX));  // xor edx, edx: the remainder
      a_.jmp();
      done_patch = a_.pos() - 4;
      a_.patch32(skip, static_cast<std::uint32_t>(a_.pos() - (skip + 4)));
    }
    if (w) a_.u8(0x48);
    a_.u8(0x99);  // cdq / cqo
    a_.op(0, w, {0xf7}, 7, reg_rm(d));
    if (rem) a_.patch32(done_patch, static_cast<std::uint32_t>(a_.pos() - (done_patch + 4)));
  } else {
    a_.alu(false, 6, RDX, reg_rm(RDX));
    a_.op(0, w, {0xf7}, 6, reg_rm(d));
  }
  push_reg(rem ? RDX : RAX);
}

void FuncCompiler::compare(bool w, Cc c) {
  std::size_t bi = st_.size() - 1;
  Val b = pop();
  std::size_t ai = st_.size() - 1;
  Val a = pop();
  if (a.kind == Val::Const && b.kind != Val::Const) {
    // cmp b, a with the condition mirrored.
    std::swap(a, b);
    std::swap(ai, bi);
    switch (c) {
      case B: c = A; break;
      case A: c = B; break;
      case BE: c = AE; break;
      case AE: c = BE; break;
      case L: c = G; break;
      case G: c = L; break;
      case LE: c = GE; break;
      case GE: c = LE; break;
      default: break;
    }
  }
  Rm lhs;
  if (a.kind == Val::InReg || a.kind == Val::Local || a.kind == Val::Slot) {
    lhs = operand(a, ai);
  } else {
    int t = alloc();
    load(a, ai, t);
    locked_ |= 1u << t;
    lhs = reg_rm(t);
  }
  if (b.kind == Val::Const && fits32(b.imm, w)) {
    a_.alu_imm(w, 7, lhs, static_cast<std::int32_t>(b.imm));
  } else {
    Rm rhs = operand(b, bi);
    if (lhs.mem && rhs.mem) {
      int t = alloc();
      a_.mov(w, t, lhs);
      lhs = reg_rm(t);
    }
    if (lhs.mem)
      a_.alu_store(w, 7, lhs, rhs.reg);
    else
      a_.alu(w, 7, lhs.reg, rhs);
  }
  push(Val{Val::Flags, 0, c});
}

void FuncCompiler::fbinary(bool dbl, std::uint8_t opc) {
  std::size_t bi = st_.size() - 1;
  Val b = pop();
  std::size_t ai = st_.size() - 1;
  Val a = pop();
  if (dbl) {
    // f64: computed in place in an xmm register.
    int dst = a.kind == Val::InXmm ? a.reg : alloc_xmm();
    xlocked_ |= 1u << dst;
    to_xmm(a, ai, dst, true);
    if (b.kind == Val::InXmm) {
      a_.sse(0xf2, false, opc, dst, reg_rm(b.reg));
    } else if (b.kind == Val::Local || b.kind == Val::Slot) {
      a_.sse(0xf2, false, opc, dst, operand(b, bi));
    } else {
      to_xmm(b, bi, 1, true);
      a_.sse(0xf2, false, opc, dst, reg_rm(1));
    }
    push_xmm(dst);
    return;
  }
  to_xmm(a, ai, 0, dbl);
  std::uint8_t pfx = dbl ? 0xf2 : 0xf3;
  if (b.kind == Val::Local || b.kind == Val::Slot) {
    a_.sse(pfx, false, opc, 0, operand(b, bi));
  } else {
    to_xmm(b, bi, 1, dbl);
    a_.sse(pfx, false, opc, 0, reg_rm(1));
  }
  int dst = a.kind == Val::InReg ? a.reg : alloc();
  a_.sse(0x66, dbl, 0x7e, 0, reg_rm(dst));  // movq/movd dst, xmm0
  push_reg(dst);
}

void FuncCompiler::fcompare(bool dbl, std::uint8_t op) {
  // op: 0 eq, 1 ne, 2 lt, 3 gt, 4 le, 5 ge. Unordered operands set ZF, PF
  // and CF: lt/le compare swapped and test "above", so NaN gives false.
  std::size_t bi = st_.size() - 1;
  Val b = pop();
  std::size_t ai = st_.size() - 1;
  Val a = pop();
  bool swap = op == 2 || op == 4;
  to_xmm(swap ? b : a, swap ? bi : ai, 0, dbl);
  to_xmm(swap ? a : b, swap ? ai : bi, 1, dbl);
  a_.sse(dbl ? 0x66 : 0, false, 0x2e, 0, reg_rm(1));  // ucomis[sd] xmm0, xmm1
  if (op >= 2) {
    push(Val{Val::Flags, 0, (op == 2 || op == 3) ? A : AE});
    return;
  }
  int r = alloc();
  locked_ |= 1u << r;
  int t = alloc();
  if (op == 0) {
    a_.setcc(E, r);
    a_.setcc(NP, t);
    a_.op(0, false, {0x20}, t, reg_rm(r), true);  // and r8, t8
  } else {
    a_.setcc(NE, r);
    a_.setcc(P, t);
    a_.op(0, false, {0x08}, t, reg_rm(r), true);  // or r8, t8
  }
  a_.movzx8(r, r);
  push_reg(r);
}

void FuncCompiler::load_op(std::uint8_t op, Reader& r) {
  std::uint32_t align;
  std::uint64_t offset;
  memarg(r, align, offset);
  static constexpr std::uint8_t kSize[] = {4, 8, 4, 8, 1, 1, 2, 2, 1, 1, 2, 2, 4, 4};
  std::uint32_t size = kSize[op - 0x28];
  int addr = pop_index();
  fold_offset(addr, offset, size);
  int t = alloc();
  a_.lea(true, t, mem_rm(addr, static_cast<std::int32_t>(offset + size)));
  a_.alu(true, 7, t, reg_rm(kMsize));
  jcc_exit(A, JitStatus::MemoryOutOfBounds);
  Rm src = mem_rm(kMem, static_cast<std::int32_t>(offset), addr);
  if (op == 0x2b) {
    int x = alloc_xmm();
    a_.sse(0xf2, false, 0x10, x, src);  // movsd x, [mem]
    push_xmm(x);
    return;
  }
  int dst = addr;
  switch (op) {
    case 0x28: case 0x2a: case 0x34 + 1: a_.mov(false, dst, src); break;  // i32, f32, i64.load32_u
    case 0x29: case 0x2b: a_.mov(true, dst, src); break;
    case 0x2c: a_.op(0, false, {0x0f, 0xbe}, dst, src); break;
    case 0x2d: case 0x31: a_.op(0, false, {0x0f, 0xb6}, dst, src); break;
    case 0x2e: a_.op(0, false, {0x0f, 0xbf}, dst, src); break;
    case 0x2f: case 0x33: a_.op(0, false, {0x0f, 0xb7}, dst, src); break;
    case 0x30: a_.op(0, true, {0x0f, 0xbe}, dst, src); break;
    case 0x32: a_.op(0, true, {0x0f, 0xbf}, dst, src); break;
    case 0x34: a_.op(0, true, {0x63}, dst, src); break;
    default: throw Unsupported{};
  }
  push_reg(dst);
}

void FuncCompiler::store_op(std::uint8_t op, Reader& r) {
  std::uint32_t align;
  std::uint64_t offset;
  memarg(r, align, offset);
  static constexpr std::uint8_t kSize[] = {4, 8, 4, 8, 1, 2, 1, 2, 4};
  std::uint32_t size = kSize[op - 0x36];
  std::size_t vi = st_.size() - 1;
  Val v = pop();
  bool from_xmm = v.kind == Val::InXmm && size == 8;
  int vr = 0;
  if (from_xmm) {
    vr = v.reg;
  } else if (v.kind == Val::InReg) {
    vr = v.reg;
  } else {
    vr = alloc();
    load(v, vi, vr);
    locked_ |= 1u << vr;
  }
  int addr = pop_index();
  fold_offset(addr, offset, size);
  int t = alloc();
  a_.lea(true, t, mem_rm(addr, static_cast<std::int32_t>(offset + size)));
  a_.alu(true, 7, t, reg_rm(kMsize));
  jcc_exit(A, JitStatus::MemoryOutOfBounds);
  Rm dst = mem_rm(kMem, static_cast<std::int32_t>(offset), addr);
  if (from_xmm) {
    a_.sse(0xf2, false, 0x11, vr, dst);  // movsd [mem], x
    return;
  }
  switch (size) {
    case 1: a_.op(0, false, {0x88}, vr, dst, true); break;
    case 2: a_.op(0x66, false, {0x89}, vr, dst); break;
    case 4: a_.op(0, false, {0x89}, vr, dst); break;
    case 8: a_.op(0, true, {0x89}, vr, dst); break;
  }
}

void FuncCompiler::trunc(std::uint8_t op) {
  // Source type, bounds (exclusive unless `lo_incl`) and the conversion.
  bool dbl = op == 0xaa || op == 0xab || op == 0xb0;
  bool u32 = op == 0xa9 || op == 0xab;
  bool i64 = op == 0xae || op == 0xb0;
  double lo, hi;
  bool lo_incl;
  if (i64) {
    lo = -9223372036854775808.0, hi = 9223372036854775808.0, lo_incl = true;
  } else if (u32) {
    lo = -1.0, hi = 4294967296.0, lo_incl = false;
  } else if (dbl) {
    lo = -2147483649.0, hi = 2147483648.0, lo_incl = false;
  } else {
    lo = -2147483648.0, hi = 2147483648.0, lo_incl = true;
  }
  std::size_t ai = st_.size() - 1;
  Val a = pop();
  to_xmm(a, ai, 0, dbl);
  std::uint8_t cmp_pfx = dbl ? 0x66 : 0;
  a_.sse(cmp_pfx, false, 0x2e, 0, reg_rm(0));
  jcc_exit(P, JitStatus::InvalidConversion);
  int t = alloc();
  auto bits = [&](double d) -> std::uint64_t {
    if (dbl) {
      std::uint64_t b;
      std::memcpy(&b, &d, 8);
      return b;
    }
    float f = static_cast<float>(d);
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
  };
  a_.mov_imm(t, bits(lo));
  a_.sse(0x66, dbl, 0x6e, 1, reg_rm(t));
  a_.sse(cmp_pfx, false, 0x2e, 0, reg_rm(1));
  jcc_exit(lo_incl ? B : BE, JitStatus::IntegerOverflow);
  a_.mov_imm(t, bits(hi));
  a_.sse(0x66, dbl, 0x6e, 1, reg_rm(t));
  a_.sse(cmp_pfx, false, 0x2e, 0, reg_rm(1));
  jcc_exit(AE, JitStatus::IntegerOverflow);
  a_.sse(dbl ? 0xf2 : 0xf3, i64 || u32, 0x2c, t, reg_rm(0));  // cvtts[sd]2si
  if (u32) a_.mov_rr(false, t, t);
  push_reg(t);
}

void FuncCompiler::interrupt_check() {
  // --fuel < 0 traps; when the count reaches a multiple of 256, the epoch.
  a_.op(0, true, {0xff}, 1, reg_rm(kFuel));  // dec r15
  jcc_exit(S, JitStatus::OutOfFuel);
  a_.op(0, false, {0xf6}, 0, reg_rm(kFuel), true);  // test r15b, 0xff
  a_.u8(0xff);
  int stub = new_label();
  a_.jcc(E);
  ref(stub);
  epoch_stubs_.emplace_back(stub, a_.pos());
}

// Jumps through a table of `n` entries indexed by ecx (REQUIRES: in range),
// emitted here with zero entries: entry i is later patched to the offset
// of its target from the table's start, which is returned.
std::size_t FuncCompiler::jump_table(std::size_t n) {
  // lea rax, [rip + table]; movsxd rdx, [rax + rcx*4]; add rax, rdx; jmp rax
  a_.u8(0x48);
  a_.u8(0x8d);
  a_.u8(0x05);
  std::size_t table_ref = a_.pos();
  a_.u32(0);
  for (std::uint8_t x : {0x48, 0x63, 0x14, 0x88}) a_.u8(x);
  a_.alu(true, 0, RAX, reg_rm(RDX));
  a_.op(0, false, {0xff}, 4, reg_rm(RAX));  // jmp rax
  std::size_t table = a_.pos();
  a_.patch32(table_ref, static_cast<std::uint32_t>(table - (table_ref + 4)));
  for (std::size_t i = 0; i < n; ++i) a_.u32(0);
  return table;
}

// Calls defined function f (compiled, or this function is not) with its
// arguments in the slots from `base`, the stack flushed.
void FuncCompiler::call_direct(std::uint32_t f, std::size_t base) {
  a_.mov_rr(true, RAX, kFp);
  a_.alu(true, 5, RAX, mem_rm(kCtx, 0));  // sub rax, [ctx.stack_base]
  a_.push(RAX);
  a_.lea(true, kFp, mem_rm(kFp, slot_disp(base)));
  a_.call();
  calls.emplace_back(a_.pos() - 4, f);
  a_.pop(kFp);
  a_.alu(true, 0, kFp, mem_rm(kCtx, 0));
}

// call_indirect through table 0, whose entries are fixed at compile time:
// the index is checked against the table's size, then a jump table leads
// to one stub per distinct entry, which traps (a null entry, a function of
// another type: the interpreter's checks and texts, in its order) or calls
// the function directly.
void FuncCompiler::call_indirect(std::uint32_t type_index) {
  const FuncType& ct = m_.types[type_index];
  std::uint32_t want = m_.canonical_type[type_index];
  int idx = pop_index();
  flush();
  if (idx != RCX) a_.mov_rr(false, RCX, idx);
  std::size_t n = table_->size();
  std::uint32_t np = static_cast<std::uint32_t>(ct.params.size());
  std::size_t base = st_.size() - np;
  a_.alu_imm(false, 7, reg_rm(RCX), static_cast<std::int32_t>(n));
  jcc_exit(AE, JitStatus::UndefinedElement);
  std::size_t table = jump_table(n);
  int done = new_label();
  std::vector<std::pair<std::int64_t, std::size_t>> stubs;  // entry, its stub
  for (std::size_t i = 0; i < n; ++i) {
    charge(1);
    std::int64_t f = (*table_)[i];
    auto it = std::find_if(stubs.begin(), stubs.end(), [f](const auto& s) { return s.first == f; });
    if (it == stubs.end()) {
      charge(stubs.size());
      stubs.emplace_back(f, a_.pos());
      it = stubs.end() - 1;
      if (f < 0) {
        a_.jmp();
        to_pos(exits_.status[static_cast<int>(JitStatus::UninitializedElement)]);
      } else if (m_.canonical_type[m_.func_types[static_cast<std::size_t>(f)]] != want) {
        a_.jmp();
        to_pos(exits_.status[static_cast<int>(JitStatus::IndirectCallType)]);
      } else {
        call_direct(static_cast<std::uint32_t>(f), base);
        a_.jmp();
        ref(done);
      }
    }
    a_.patch32(table + 4 * i, static_cast<std::uint32_t>(it->second - table));
  }
  bind(done);
  release_label(done);
  for (std::uint32_t i = 0; i < np; ++i) pop();
  for (std::size_t i = 0; i < ct.results.size(); ++i) push(Val{});
}

// The module's trampoline does the rest: fuel out to ctx and back, the
// native stack aligned, memory 0's size and base reloaded, a nonzero
// status out through the dynamic exit.
void FuncCompiler::call_helper(Jit::Helper fn, std::size_t base, std::uint64_t imm) {
  a_.lea(true, RSI, mem_rm(kFp, slot_disp(base)));
  a_.mov_imm(RDX, imm);
  a_.mov_imm(RAX, 0x8000000000000000ull);  // the helper's address, 64-bit form
  auto addr = reinterpret_cast<std::uint64_t>(fn);
  std::memcpy(a_.at(a_.pos() - 8), &addr, 8);
  a_.call();
  to_pos(exits_.helper);
}

// call_indirect through any table of a module whose tables are closed: the
// helper checks the entry and finds its compiled code, which is called
// like a direct callee.
void FuncCompiler::call_indirect_dynamic(std::uint32_t type_index, std::uint32_t table) {
  const FuncType& ct = m_.types[type_index];
  int idx = pop_index();
  flush();
  std::size_t at = st_.size();
  max_height_ = std::max<std::uint32_t>(max_height_, static_cast<std::uint32_t>(at + 1));
  a_.mov_store(true, mem_rm(kFp, slot_disp(at)), idx);
  call_helper(&Jit::indirect, at, table | (std::uint64_t{type_index} << 32));
  a_.mov(true, R11, mem_rm(kFp, slot_disp(at)));
  std::uint32_t np = static_cast<std::uint32_t>(ct.params.size());
  std::size_t base = st_.size() - np;
  a_.mov_rr(true, RAX, kFp);
  a_.alu(true, 5, RAX, mem_rm(kCtx, 0));  // sub rax, [ctx.stack_base]
  a_.push(RAX);
  a_.lea(true, kFp, mem_rm(kFp, slot_disp(base)));
  a_.op(0, false, {0xff}, 2, reg_rm(R11));  // call r11
  a_.pop(kFp);
  a_.alu(true, 0, kFp, mem_rm(kCtx, 0));
  calls_any = true;
  for (std::uint32_t i = 0; i < np; ++i) pop();
  for (std::size_t i = 0; i < ct.results.size(); ++i) push(Val{});
}

// Copies slots [from, from + n) to [to, to + n), first to last.
void FuncCompiler::copy_slots(std::size_t from, std::size_t to, std::size_t n) {
  max_height_ = std::max<std::uint32_t>(max_height_, static_cast<std::uint32_t>(std::max(from, to) + n));
  for (std::size_t i = 0; i < n; ++i) {
    a_.mov(true, RAX, mem_rm(kFp, slot_disp(from + i)));
    a_.mov_store(true, mem_rm(kFp, slot_disp(to + i)), RAX);
  }
}

// Moves the top n values (in their slots) to slots [to, to + n).
void FuncCompiler::move_results(std::uint32_t n, std::uint32_t to) {
  std::size_t from = st_.size() - n;
  if (from == to) return;
  for (std::uint32_t i = 0; i < n; ++i) {
    a_.mov(true, RAX, mem_rm(kFp, slot_disp(from + i)));
    a_.mov_store(true, mem_rm(kFp, slot_disp(to + i)), RAX);
  }
}

void FuncCompiler::do_return() {
  std::uint32_t n = ctrl_[0].results;
  if (n == 1) {
    std::size_t i = st_.size() - 1;
    Val v = st_[i];
    if (v.kind == Val::InXmm) {
      a_.sse(0xf2, false, 0x11, v.reg, mem_rm(kFp, 0));
      a_.op(0, false, {0xff}, 1, reg_rm(RBP));  // dec ebp
      a_.ret();
      return;
    }
    int r = v.kind == Val::InReg ? static_cast<int>(v.reg) : static_cast<int>(RAX);
    if (v.kind != Val::InReg) {
      evict(RAX);
      load(st_[i], i, RAX);
    }
    a_.mov_store(true, mem_rm(kFp, 0), r);
  } else if (n > 1) {
    // Through the slots, which lie above fp[0..n): a later result may read
    // a local that an earlier one overwrites.
    flush();
    std::size_t base = st_.size() - n;
    for (std::uint32_t i = 0; i < n; ++i) {
      a_.mov(true, RAX, mem_rm(kFp, slot_disp(base + i)));
      a_.mov_store(true, mem_rm(kFp, local_disp(i)), RAX);
    }
  }
  a_.op(0, false, {0xff}, 1, reg_rm(RBP));  // dec ebp
  a_.ret();
}

// A branch to the label `depth` levels out, with the stack flushed.
void FuncCompiler::branch(std::uint32_t depth) {
  Ctrl& t = ctrl_[ctrl_.size() - 1 - depth];
  if (t.kind == Kind::Func) {
    do_return();
    return;
  }
  if (t.kind == Kind::Loop) {
    move_results(t.params, t.height);
    interrupt_check();
  } else {
    move_results(t.results, t.height);
  }
  a_.jmp();
  ref(t.label);
}

FuncCompiler::BlockType FuncCompiler::block_type(Reader& r) {
  std::int64_t bt = r.sleb();
  if (bt == -64) return {};      // 0x40: empty
  if (bt < 0) return {0, 1};     // a value type
  const FuncType& ft = m_.types.at(static_cast<std::size_t>(bt));
  return {static_cast<std::uint32_t>(ft.params.size()), static_cast<std::uint32_t>(ft.results.size())};
}

void FuncCompiler::end_block() {
  Ctrl c = ctrl_.back();
  if (!c.dead) flush();
  ctrl_.pop_back();
  if (c.kind == Kind::If && c.shadow > 0) {
    // Without an else the false arm passes the params on: copied up as
    // the true arm's results are.
    if (!c.has_else) {
      if (!c.dead) {
        a_.jmp();
        ref(c.label);
      }
      bind(c.else_label);
      copy_slots(c.height - c.shadow, c.height, c.shadow);
    } else {
      bind(c.else_label);
    }
    release_label(c.else_label);
    bind(c.label);
    release_label(c.label);
    copy_slots(c.height, c.height - c.shadow, c.results);
    while (st_.size() > c.height - c.shadow) pop();
    for (std::uint32_t i = 0; i < c.results; ++i) push(Val{});
    return;
  }
  if (c.kind == Kind::If) {
    bind(c.else_label);
    release_label(c.else_label);
  }
  if (c.kind != Kind::Loop) bind(c.label);
  release_label(c.label);
  // Whatever way it was reached, the results are in their slots.
  while (st_.size() > c.height) pop();
  for (std::uint32_t i = 0; i < c.results; ++i) push(Val{});
}

// Skips an instruction in unreachable code, tracking nested blocks.
void FuncCompiler::skip_dead(std::uint8_t op, Reader& r) {
  switch (op) {
    case 0x02: case 0x03: case 0x04: block_type(r); ++dead_depth_; return;
    case 0x11: r.u32(); r.u32(); return;
    case 0x0c: case 0x0d: case 0x10: case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26:
    case 0xd2:
      r.u32();
      return;
    case 0x40: case 0xd0: r.byte(); return;
    case 0xd1: return;
    case 0xfc: {
      std::uint32_t sub = r.u32();
      if (sub <= 7 || sub == 11 || sub == 13) {  // no immediate / memory.fill's byte / elem.drop's
        if (sub == 11) r.byte();
        if (sub == 13) r.u32();
        return;
      }
      if (sub == 8 || sub == 12 || sub == 14) {  // two immediates
        r.u32();
        r.u32();
        return;
      }
      if (sub == 9) { r.u32(); return; }       // data.drop
      if (sub == 10) { r.byte(); r.byte(); return; }  // memory.copy
      if (sub >= 15 && sub <= 17) { r.u32(); return; }  // table.grow/size/fill
      throw Unsupported{};
    }
    case 0x0e: {
      std::uint32_t n = r.u32();
      for (std::uint32_t i = 0; i <= n; ++i) r.u32();
      return;
    }
    case 0x1c: {
      std::uint32_t n = r.u32();
      for (std::uint32_t i = 0; i < n; ++i) r.byte();
      return;
    }
    case 0x3f: r.byte(); return;
    case 0x41: r.sleb(); return;
    case 0x42: r.sleb(); return;
    case 0x43: r.fixed32(); return;
    case 0x44: r.fixed64(); return;
    default:
      if (op >= 0x28 && op <= 0x3e) {
        std::uint32_t align;
        std::uint64_t offset;
        memarg(r, align, offset);
        return;
      }
      if (op == 0x00 || op == 0x01 || op == 0x0f || op == 0x1a || op == 0x1b || (op >= 0x45 && op <= 0xc4)) return;
      throw Unsupported{};
  }
}

void FuncCompiler::compile(std::uint32_t def, Reader r) {
  std::uint32_t func_index = m_.num_imported_funcs + def;
  const FuncType& type = m_.types[m_.func_types[func_index]];
  nparams_ = static_cast<std::uint32_t>(type.params.size());
  std::uint64_t declared = 0;
  // References are words like any other value: null is 0, as the frame's
  // cleared locals start.
  for (std::uint32_t groups = r.u32(); groups > 0; --groups) {
    declared += r.u32();
    r.byte();
  }
  nlocals_ = nparams_ + static_cast<std::uint32_t>(declared);
  std::fill(std::begin(owner_), std::end(owner_), -1);
  std::fill(std::begin(xowner_), std::end(xowner_), -1);

  // Checked entry: the call's fuel, depth and stack room.
  entry = a_.pos();
  interrupt_check();
  a_.op(0, false, {0xff}, 0, reg_rm(RBP));          // inc ebp
  a_.alu(false, 7, RBP, mem_rm(kCtx, 84));          // cmp ebp, max_depth
  jcc_exit(AE, JitStatus::CallStackExhausted);
  std::size_t slots_at;
  a_.lea(true, RAX, mem_rm(kFp, 0x7fffffff));       // the frame's end, patched below
  slots_at = a_.pos() - 4;
  a_.alu(true, 7, RAX, mem_rm(kCtx, 8));
  int grow = new_label();
  a_.jcc(A);
  ref(grow);
  body = a_.pos();
  std::uint32_t declared32 = static_cast<std::uint32_t>(declared);
  if (declared32 > 0) {
    a_.alu(false, 6, RAX, reg_rm(RAX));
    if (declared32 <= 8) {
      for (std::uint32_t i = 0; i < declared32; ++i) a_.mov_store(true, mem_rm(kFp, local_disp(nparams_ + i)), RAX);
    } else {
      a_.lea(true, RDI, mem_rm(kFp, local_disp(nparams_)));
      a_.mov_imm(RCX, declared32);
      a_.u8(0xf3);
      a_.u8(0x48);
      a_.u8(0xab);  // rep stosq
    }
  }

  ctrl_.push_back(Ctrl{Kind::Func, 0, static_cast<std::uint32_t>(type.results.size()), new_label()});
  while (!ctrl_.empty()) {
    locked_ = 0;
    xlocked_ = 0;
    charge(1);
    std::uint8_t op = r.byte();
    if (ctrl_.back().dead) {
      if (dead_depth_ > 0) {
        if (op == 0x0b) --dead_depth_;
        else if (op != 0x05) skip_dead(op, r);
        continue;
      }
      if (op != 0x0b && op != 0x05) {
        skip_dead(op, r);
        continue;
      }
    }
    // Only the consumers of a compare take it as flags.
    if (!st_.empty() && st_.back().kind == Val::Flags && op != 0x0d && op != 0x04 && op != 0x45 && op != 0x1b)
      materialize_flags();
    switch (op) {
      case 0x00:
        a_.jmp();
        to_pos(exits_.status[static_cast<int>(JitStatus::Unreachable)]);
        unreachable_rest();
        break;
      case 0x01: break;
      case 0x02: {
        BlockType bt = block_type(r);
        flush();
        Ctrl ctl{Kind::Block, static_cast<std::uint32_t>(st_.size() - bt.params), bt.results, new_label()};
        ctl.params = bt.params;
        ctrl_.push_back(ctl);
        break;
      }
      case 0x03: {
        BlockType bt = block_type(r);
        flush();
        int l = new_label();
        bind(l);
        Ctrl ctl{Kind::Loop, static_cast<std::uint32_t>(st_.size() - bt.params), bt.results, l};
        ctl.params = bt.params;
        ctrl_.push_back(ctl);
        break;
      }
      case 0x04: {
        BlockType bt = block_type(r);
        std::uint32_t n = bt.results;
        Cc jump_if_false = pop_condition_and_flush();
        Ctrl ctl{Kind::If, static_cast<std::uint32_t>(st_.size()), n, new_label(), new_label()};
        a_.jcc(jump_if_false);
        ref(ctl.else_label);
        if (bt.params > 0) {
          std::size_t from = st_.size() - bt.params;
          copy_slots(from, st_.size(), bt.params);
          for (std::uint32_t i = 0; i < bt.params; ++i) push(Val{});
          ctl.params = bt.params;
          ctl.shadow = bt.params;
        }
        ctrl_.push_back(ctl);
        break;
      }
      case 0x05: {
        Ctrl& c = ctrl_.back();
        if (!c.dead) {
          flush();
          a_.jmp();
          ref(c.label);
        }
        bind(c.else_label);
        release_label(c.else_label);
        c.else_label = new_label();  // bound at end: nothing jumps to it
        c.has_else = true;
        while (st_.size() > c.height) pop();
        if (c.shadow > 0) {
          copy_slots(c.height - c.shadow, c.height, c.shadow);
          for (std::uint32_t i = 0; i < c.shadow; ++i) push(Val{});
        }
        c.dead = false;
        break;
      }
      case 0x0b:
        if (ctrl_.size() == 1) {
          Ctrl c = ctrl_.back();
          if (!c.dead) do_return();
          bind(c.label);  // branches to the function's label returned already
          ctrl_.pop_back();
          break;
        }
        end_block();
        break;
      case 0x0c: {
        std::uint32_t depth = r.u32();
        flush();
        branch(depth);
        unreachable_rest();
        break;
      }
      case 0x0d: {
        std::uint32_t depth = r.u32();
        Cc skip = pop_condition_and_flush();
        Ctrl& t = ctrl_[ctrl_.size() - 1 - depth];
        bool direct = t.kind == Kind::Block || t.kind == Kind::If;
        if (direct && st_.size() - t.results == t.height) {
          a_.jcc(invert(skip));
          ref(t.label);
        } else {
          a_.jcc(skip);
          std::size_t over = a_.pos() - 4;
          branch(depth);
          a_.patch32(over, static_cast<std::uint32_t>(a_.pos() - (over + 4)));
        }
        break;
      }
      case 0x0e: {
        std::uint32_t n = r.u32();
        std::vector<std::uint32_t> targets(n + 1);
        for (auto& x : targets) x = r.u32();
        int idx = pop_to_reg();
        flush();
        if (idx != RCX) a_.mov_rr(false, RCX, idx);
        // Out-of-range indices take the default (the last entry).
        a_.alu_imm(false, 7, reg_rm(RCX), static_cast<std::int32_t>(n));
        a_.mov_imm(RAX, n);
        a_.op(0, false, {0x0f, 0x40 + AE}, RCX, reg_rm(RAX));  // cmovae ecx, eax
        std::size_t table = jump_table(n + 1);
        for (std::uint32_t i = 0; i <= n; ++i) {
          a_.patch32(table + 4 * i, static_cast<std::uint32_t>(a_.pos() - table));
          branch(targets[i]);
        }
        unreachable_rest();
        break;
      }
      case 0x0f:
        do_return();
        unreachable_rest();
        break;
      case 0x10: {
        std::uint32_t f = r.u32();
        if (f < m_.num_imported_funcs) throw ReachesHost{};
        const FuncType& ct = m_.types[m_.func_types[f]];
        flush();
        std::uint32_t np = static_cast<std::uint32_t>(ct.params.size());
        call_direct(f, st_.size() - np);
        for (std::uint32_t i = 0; i < np; ++i) pop();
        for (std::size_t i = 0; i < ct.results.size(); ++i) push(Val{});
        break;
      }
      case 0x11: {
        std::uint32_t type_index = r.u32();
        std::uint32_t table = r.u32();
        if (table == 0 && table_ != nullptr) {
          call_indirect(type_index);
        } else if (closed_) {
          call_indirect_dynamic(type_index, table);
        } else {
          throw ReachesHost{};
        }
        break;
      }
      case 0x1a: pop(); break;
      case 0x1c: {
        std::uint32_t n = r.u32();
        for (std::uint32_t i = 0; i < n; ++i) r.byte();
      }
        [[fallthrough]];
      case 0x1b: {
        Val c = st_.back();
        Cc take_b;
        if (c.kind == Val::Flags) {
          st_.pop_back();
          take_b = invert(c.cc);
        } else {
          int cr = pop_to_reg();
          a_.op(0, false, {0x85}, cr, reg_rm(cr));
          take_b = E;
        }
        // mov and cmov keep the flags.
        std::size_t bi = st_.size() - 1;
        Val b = pop();
        std::size_t ai = st_.size() - 1;
        Val a = pop();
        int dst;
        if (a.kind == Val::InReg) {
          dst = a.reg;
        } else {
          dst = alloc();
          load(a, ai, dst);
          locked_ |= 1u << dst;
        }
        Rm src;
        if (b.kind == Val::Const) {
          int t = alloc();
          a_.mov_imm(t, b.imm);
          src = reg_rm(t);
        } else {
          src = operand(b, bi);
        }
        a_.op(0, true, {0x0f, static_cast<std::uint8_t>(0x40 + take_b)}, dst, src);
        push_reg(dst);
        break;
      }
      case 0x20: push(Val{Val::Local, 0, E, r.u32()}); break;
      case 0x21:
      case 0x22: {
        std::uint32_t x = r.u32();
        if (st_.back().kind == Val::Local && st_.back().local == x) {
          if (op == 0x21) pop();
          break;
        }
        before_local_write(x);
        std::size_t vi = st_.size() - 1;
        Val v = pop();
        Rm dst = mem_rm(kFp, local_disp(x));
        if (v.kind == Val::Const && fits32(v.imm, true)) {
          a_.op(0, true, {0xc7}, 0, dst);
          a_.u32(static_cast<std::uint32_t>(v.imm));
          if (op == 0x22) push(v);
          break;
        }
        if (v.kind == Val::InXmm) {
          a_.sse(0xf2, false, 0x11, v.reg, dst);
          if (op == 0x22) push_xmm(v.reg);
          break;
        }
        int vr;
        if (v.kind == Val::InReg) {
          vr = v.reg;
        } else {
          vr = alloc();
          load(v, vi, vr);
        }
        a_.mov_store(true, dst, vr);
        if (op == 0x22) push_reg(vr);
        break;
      }
      case 0x23: {
        std::uint32_t g = r.u32();
        int t = alloc();
        a_.mov(true, t, mem_rm(kCtx, 56));
        a_.mov(true, t, mem_rm(t, static_cast<std::int32_t>(8 * g)));
        a_.mov(true, t, mem_rm(t, bits_off_));
        push_reg(t);
        break;
      }
      case 0x24: {
        std::uint32_t g = r.u32();
        std::size_t vi = st_.size() - 1;
        Val v = pop();
        int vr;
        if (v.kind == Val::InReg) {
          vr = v.reg;
        } else {
          vr = alloc();
          load(v, vi, vr);
          locked_ |= 1u << vr;
        }
        int t = alloc();
        a_.mov(true, t, mem_rm(kCtx, 56));
        a_.mov(true, t, mem_rm(t, static_cast<std::int32_t>(8 * g)));
        a_.mov_store(true, mem_rm(t, bits_off_), vr);
        break;
      }
      case 0x25: helper_op(&Jit::table_get, 1, 1, r.u32()); break;
      case 0x26: helper_op(&Jit::table_set, 2, 0, r.u32()); break;
      case 0x40:
        r.byte();
        helper_op(&Jit::memory_grow, 1, 1, 0);
        break;
      case 0xd0:
        r.byte();
        push(Val{Val::Const, 0, E, 0, 0});
        break;
      case 0xd1: {  // ref.is_null: a 64-bit test for zero
        std::size_t ai = st_.size() - 1;
        Val a = pop();
        Rm rm = operand(a, ai);
        if (rm.mem)
          a_.alu_imm(true, 7, rm, 0);
        else
          a_.op(0, true, {0x85}, rm.reg, rm);
        push(Val{Val::Flags, 0, E});
        break;
      }
      case 0xd2: helper_op(&Jit::ref_func, 0, 1, r.u32()); break;
      case 0xfc: {
        std::uint32_t sub = r.u32();
        switch (sub) {
          case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7:
            helper_op(&Jit::numeric, 1, 1, 0xfc00 + sub);
            break;
          case 8: {
            std::uint32_t seg = r.u32();
            r.byte();
            helper_op(&Jit::memory_init, 3, 0, seg);
            break;
          }
          case 9: helper_op(&Jit::data_drop, 0, 0, r.u32()); break;
          case 10:
            r.byte();
            r.byte();
            helper_op(&Jit::memory_copy, 3, 0, 0);
            break;
          case 11:
            r.byte();
            helper_op(&Jit::memory_fill, 3, 0, 0);
            break;
          case 12: {
            std::uint64_t seg = r.u32();
            std::uint64_t table = r.u32();
            helper_op(&Jit::table_init, 3, 0, table | (seg << 32));
            break;
          }
          case 13: helper_op(&Jit::elem_drop, 0, 0, r.u32()); break;
          case 14: {
            std::uint64_t dst = r.u32();
            std::uint64_t src = r.u32();
            helper_op(&Jit::table_copy, 3, 0, dst | (src << 32));
            break;
          }
          case 15: helper_op(&Jit::table_grow, 2, 1, r.u32()); break;
          case 16: helper_op(&Jit::table_size, 0, 1, r.u32()); break;
          case 17: helper_op(&Jit::table_fill, 3, 0, r.u32()); break;
          default: throw Unsupported{};
        }
        break;
      }
      case 0x67: case 0x68: case 0x69: case 0x79: case 0x7a: case 0x7b: case 0x8d: case 0x8e: case 0x8f:
      case 0x90: case 0x9b: case 0x9c: case 0x9d: case 0x9e: case 0xaf: case 0xb1: case 0xb5: case 0xba:
        helper_op(&Jit::numeric, 1, 1, op);
        break;
      case 0x96: case 0x97: case 0x98: case 0xa4: case 0xa5: case 0xa6:
        helper_op(&Jit::numeric, 2, 1, op);
        break;
      case 0x3f: {
        r.byte();
        int t = alloc();
        a_.mov_rr(true, t, kMsize);
        a_.op(0, true, {0xc1}, 5, reg_rm(t));
        a_.u8(16);
        push_reg(t);
        break;
      }
      case 0x41: push(Val{Val::Const, 0, E, 0, static_cast<std::uint32_t>(r.sleb())}); break;
      case 0x42: push(Val{Val::Const, 0, E, 0, static_cast<std::uint64_t>(r.sleb())}); break;
      case 0x43: push(Val{Val::Const, 0, E, 0, r.fixed32()}); break;
      case 0x44: push(Val{Val::Const, 0, E, 0, r.fixed64()}); break;
      case 0x45:
      case 0x50: {
        if (op == 0x45 && st_.back().kind == Val::Flags) {
          st_.back().cc = invert(st_.back().cc);
          break;
        }
        std::size_t ai = st_.size() - 1;
        Val a = pop();
        Rm rm = operand(a, ai);
        if (rm.mem)
          a_.alu_imm(op == 0x50, 7, rm, 0);
        else
          a_.op(0, op == 0x50, {0x85}, rm.reg, rm);
        push(Val{Val::Flags, 0, E});
        break;
      }
      case 0x46: case 0x47: case 0x48: case 0x49: case 0x4a: case 0x4b: case 0x4c: case 0x4d: case 0x4e:
      case 0x4f: case 0x51: case 0x52: case 0x53: case 0x54: case 0x55: case 0x56: case 0x57: case 0x58:
      case 0x59: case 0x5a: {
        // eq ne lt_s lt_u gt_s gt_u le_s le_u ge_s ge_u, i32 then i64.
        static constexpr Cc kCc[] = {E, NE, L, B, G, A, LE, BE, GE, AE};
        bool w = op >= 0x51;
        compare(w, kCc[op - (w ? 0x51 : 0x46)]);
        break;
      }
      case 0x5b: case 0x5c: case 0x5d: case 0x5e: case 0x5f: case 0x60: fcompare(false, op - 0x5b); break;
      case 0x61: case 0x62: case 0x63: case 0x64: case 0x65: case 0x66: fcompare(true, op - 0x61); break;
      case 0x6a: case 0x6b: case 0x6c: case 0x6d: case 0x6e: case 0x6f: case 0x70: case 0x71: case 0x72:
      case 0x73: case 0x74: case 0x75: case 0x76: case 0x77: case 0x78: case 0x7c: case 0x7d: case 0x7e:
      case 0x7f: case 0x80: case 0x81: case 0x82: case 0x83: case 0x84: case 0x85: case 0x86: case 0x87:
      case 0x88: case 0x89: case 0x8a: {
        // i32 (0x6a..0x78) and i64 (0x7c..0x8a) arithmetic, in the same order.
        bool w = op >= 0x7c;
        switch (op - (w ? 0x7c : 0x6a)) {
          case 0: binary_alu(w, 0, true); break;
          case 1: binary_alu(w, 5, false); break;
          case 2: mul(w); break;
          case 3: divide(w, true, false); break;
          case 4: divide(w, false, false); break;
          case 5: divide(w, true, true); break;
          case 6: divide(w, false, true); break;
          case 7: binary_alu(w, 4, true); break;
          case 8: binary_alu(w, 1, true); break;
          case 9: binary_alu(w, 6, true); break;
          case 10: shift(w, 4); break;
          case 11: shift(w, 7); break;
          case 12: shift(w, 5); break;
          case 13: shift(w, 0); break;
          case 14: shift(w, 1); break;
        }
        break;
      }
      case 0x8b: case 0x8c: {  // f32 abs, neg: the sign bit
        int t = pop_to_reg();
        a_.op(0, false, {0x0f, 0xba}, op == 0x8b ? 6 : 7, reg_rm(t));  // btr / btc
        a_.u8(31);
        push_reg(t);
        break;
      }
      case 0x99: case 0x9a: {
        int t = pop_to_reg();
        a_.op(0, true, {0x0f, 0xba}, op == 0x99 ? 6 : 7, reg_rm(t));
        a_.u8(63);
        push_reg(t);
        break;
      }
      case 0x9f: {
        std::size_t ai = st_.size() - 1;
        Val a = pop();
        int x = a.kind == Val::InXmm ? a.reg : alloc_xmm();
        to_xmm(a, ai, x, true);
        a_.sse(0xf2, false, 0x51, x, reg_rm(x));
        push_xmm(x);
        break;
      }
      case 0x91: {  // f32.sqrt
        bool dbl = false;
        std::size_t ai = st_.size() - 1;
        Val a = pop();
        to_xmm(a, ai, 0, dbl);
        a_.sse(dbl ? 0xf2 : 0xf3, false, 0x51, 0, reg_rm(0));
        int dst = a.kind == Val::InReg ? a.reg : alloc();
        a_.sse(0x66, dbl, 0x7e, 0, reg_rm(dst));
        push_reg(dst);
        break;
      }
      case 0x92: fbinary(false, 0x58); break;
      case 0x93: fbinary(false, 0x5c); break;
      case 0x94: fbinary(false, 0x59); break;
      case 0x95: fbinary(false, 0x5e); break;
      case 0xa0: fbinary(true, 0x58); break;
      case 0xa1: fbinary(true, 0x5c); break;
      case 0xa2: fbinary(true, 0x59); break;
      case 0xa3: fbinary(true, 0x5e); break;
      case 0xa7: case 0xad: {  // i32.wrap_i64, i64.extend_i32_u: zero the high half
        int t = pop_to_reg();
        a_.mov_rr(false, t, t);
        push_reg(t);
        break;
      }
      case 0xac: case 0xc4: {  // sign-extend the low 32 bits
        int t = pop_to_reg();
        a_.op(0, true, {0x63}, t, reg_rm(t));
        push_reg(t);
        break;
      }
      case 0xc0: case 0xc1: case 0xc2: case 0xc3: {
        int t = pop_to_reg();
        bool w = op >= 0xc2;
        a_.op(0, w, {0x0f, static_cast<std::uint8_t>((op & 1) ? 0xbf : 0xbe)}, t, reg_rm(t), true);
        push_reg(t);
        break;
      }
      case 0xa8: case 0xa9: case 0xaa: case 0xab: case 0xae: case 0xb0: trunc(op); break;
      case 0xb2: case 0xb3: case 0xb4: case 0xb7: case 0xb8: case 0xb9: {
        // f32/f64.convert from i32 (signed; unsigned as a 64-bit signed of
        // the zero-extended value) and from signed i64.
        bool dbl = op >= 0xb7;
        std::uint8_t k = dbl ? op - 0xb7 : op - 0xb2;
        int t = pop_to_reg();
        int x = dbl ? alloc_xmm() : 0;
        a_.op(0, false, {0x0f, 0x57}, x, reg_rm(x));  // xorps: no false dependency
        a_.sse(dbl ? 0xf2 : 0xf3, k != 0, 0x2a, x, reg_rm(t));
        if (dbl) {
          push_xmm(x);
          break;
        }
        a_.sse(0x66, false, 0x7e, 0, reg_rm(t));
        push_reg(t);
        break;
      }
      case 0xb6: case 0xbb: {  // demote, promote
        bool to_dbl = op == 0xbb;
        std::size_t ai = st_.size() - 1;
        Val a = pop();
        to_xmm(a, ai, 0, !to_dbl);
        if (to_dbl) {
          int x = alloc_xmm();
          a_.sse(0xf3, false, 0x5a, x, reg_rm(0));
          push_xmm(x);
          break;
        }
        a_.sse(0xf2, false, 0x5a, 0, reg_rm(0));
        int dst = a.kind == Val::InReg ? a.reg : alloc();
        a_.sse(0x66, to_dbl, 0x7e, 0, reg_rm(dst));
        push_reg(dst);
        break;
      }
      case 0xbc: case 0xbd: case 0xbe: case 0xbf: break;  // reinterpret: the bits stay
      default:
        if (op >= 0x28 && op <= 0x35) {
          load_op(op, r);
          break;
        }
        if (op >= 0x36 && op <= 0x3e) {
          store_op(op, r);
          break;
        }
        throw Unsupported{};
    }
  }

  // Stubs: the epoch reads, then stack growth.
  for (auto [stub, back] : epoch_stubs_) {
    bind(stub);
    a_.mov(true, RAX, mem_rm(kCtx, 24));
    a_.mov(true, RAX, mem_rm(RAX, 0));
    a_.alu(true, 7, RAX, mem_rm(kCtx, 32));
    jcc_exit(AE, JitStatus::Deadline);
    a_.jmp();
    to_pos(back);
  }
  bind(grow);
  a_.mov_rr(true, RDI, kCtx);
  a_.mov_rr(true, RSI, kFp);
  a_.mov_imm(RDX, nparams_);
  std::size_t slots_imm_at;
  a_.mov_imm(RCX, 0x7fffffff);
  slots_imm_at = a_.pos() - 4;
  a_.mov_store(true, mem_rm(kCtx, 72), RSP);
  a_.alu_imm(true, 4, reg_rm(RSP), -16);
  a_.mov_imm(RAX, 0x8000000000000000ull);  // the helper's address, 64-bit form
  std::uint64_t helper = reinterpret_cast<std::uint64_t>(&jit_grow);
  std::memcpy(a_.at(a_.pos() - 8), &helper, 8);
  a_.op(0, false, {0xff}, 2, reg_rm(RAX));  // call rax
  a_.mov(true, RSP, mem_rm(kCtx, 72));
  a_.op(0, true, {0x85}, RAX, reg_rm(RAX));
  jcc_exit(E, JitStatus::CallStackExhausted);
  a_.mov_rr(true, kFp, RAX);
  a_.jmp();
  to_pos(body);

  frame_slots = nlocals_ + max_height_ + kLocalSlack;
  a_.patch32(slots_at, 8 * frame_slots);
  a_.patch32(slots_imm_at, frame_slots);
  for (auto& l : labels_)
    if (!l.patches.empty()) throw Unsupported{};  // a branch to nowhere: not expected after validation
}

// Code budgets: a module's code may take kCodePerByte bytes per byte of its
// function bodies, one function kCodePerFuncByte (typical code is 3-4
// bytes per body byte, an operator that calls a helper about 25 for its
// one byte; wide branch tables into many-valued blocks are what the
// bounds stop). Past them, functions stay interpreted. The module's
// reservation is address space: pages past the code go back unused.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kCodePerByte = 16;
constexpr std::size_t kCodePerFuncByte = 24;
constexpr std::size_t kCodeSlack = 4096;
// Every function's fixed code (the call checks, the stack growth and epoch
// stubs) whatever its size: a module of many tiny functions fits.
constexpr std::size_t kCodePerFunc = 256;
// Work budgets (FuncCompiler::charge): a function may take kWorkPerByte
// units per byte of its body plus kWorkSlack, the module as a whole
// kWorkPerByte per byte of all bodies plus kWorkSlack; what is left once
// the module's budget is spent stays interpreted. Ordinary code takes
// about one unit per byte (the benchmark kernels 0.6 at most, the core
// test suite's modules 1.5); a body that flushes a stack of a thousand
// values at every two-byte block takes thousands, and is stopped after a
// fixed multiple of its size, so the load stays linear in the module's
// size.
constexpr std::uint64_t kWorkPerByte = 16;
constexpr std::uint64_t kWorkSlack = 1u << 16;

// Table 0's entries as defined-function indices (-1 for null) when they
// are fixed once the instance exists, so that compiled code may call
// through it: the table is the module's own and not exported, no body
// writes any table, and every active segment into it has a constant offset
// and constant items naming defined functions (imported ones are host
// functions, which compiled code never reaches). Null otherwise, or past
// 4096 entries.
std::optional<std::vector<std::int64_t>> fixed_table(const ModuleData& m) {
  if (m.tables.empty() || m.num_imported_tables > 0 || m.code_writes_tables) return std::nullopt;
  if (m.tables[0].elem != ValType::FuncRef || m.tables[0].limits.min > 4096) return std::nullopt;
  for (const auto& e : m.exports)
    if (e.kind == ExternKind::Table && e.index == 0) return std::nullopt;
  std::vector<std::int64_t> t(m.tables[0].limits.min, -1);
  for (const auto& seg : m.elems) {
    if (seg.mode != SegmentMode::Active || seg.table != 0) continue;
    if (seg.offset.kind != ConstExpr::Kind::Const) return std::nullopt;
    std::uint64_t at = static_cast<std::uint32_t>(seg.offset.bits);
    if (at + seg.items.size() > t.size()) return std::nullopt;  // instantiation traps
    for (const auto& item : seg.items) {
      if (item.kind == ConstExpr::Kind::RefNull) {
        t[at++] = -1;
      } else if (item.kind == ConstExpr::Kind::RefFunc && item.index >= m.num_imported_funcs) {
        t[at++] = item.index;
      } else {
        return std::nullopt;
      }
    }
  }
  return t;
}

// True when every funcref the module's tables can ever hold is null or one
// of the instance's own defined functions: no table, funcref global or
// function is shared with the outside (imported or exported), no exported
// function takes a funcref (the host could pass any), no imported one
// returns one, and no reference names an imported function. Compiled code
// may then call through any of its tables dynamically.
bool tables_closed(const ModuleData& m) {
  if (m.num_imported_tables > 0) return false;
  auto funcref_in = [](const std::vector<ValType>& v) {
    return std::find(v.begin(), v.end(), ValType::FuncRef) != v.end();
  };
  for (const auto& e : m.exports) {
    if (e.kind == ExternKind::Table) return false;
    if (e.kind == ExternKind::Global && m.globals[e.index].type == ValType::FuncRef) return false;
    if (e.kind == ExternKind::Func) {
      if (e.index < m.num_imported_funcs) return false;
      if (funcref_in(m.types[m.func_types[e.index]].params)) return false;
    }
  }
  for (std::uint32_t g = 0; g < m.num_imported_globals; ++g)
    if (m.globals[g].type == ValType::FuncRef) return false;
  for (std::uint32_t f = 0; f < m.num_imported_funcs; ++f)
    if (funcref_in(m.types[m.func_types[f]].results)) return false;
  auto names_import = [&](const ConstExpr& e) {
    return e.kind == ConstExpr::Kind::RefFunc && e.index < m.num_imported_funcs;
  };
  for (const auto& seg : m.elems)
    for (const auto& item : seg.items)
      if (names_import(item)) return false;
  for (const auto& init : m.global_inits)
    if (names_import(init)) return false;
  return true;
}

bool tier_enabled() {
  const char* v = std::getenv("ZELM_WASM_JIT");
  return !(v && (std::strcmp(v, "0") == 0 || std::strcmp(v, "off") == 0));
}

}  // namespace

std::unique_ptr<JitModule> jit_compile(const ModuleData& m, std::span<const std::uint8_t> bytes,
                                       std::span<const std::pair<std::uint32_t, std::uint32_t>> body_ranges) {
  if (!tier_enabled() || body_ranges.empty() || m.memories.size() > 1) return nullptr;
  // Code is written in place into a mapping sized by the module's budget
  // (pages are taken only as they are written), then made executable.
  std::size_t body_bytes = 0;
  for (const auto& r : body_ranges) body_bytes += r.second;
  std::size_t reserve =
      (kCodePerByte * body_bytes + kCodePerFunc * body_ranges.size() + kCodeSlack + kPage - 1) / kPage * kPage;
  void* mapped = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto* map = static_cast<std::uint8_t*>(mapped);
  Asm a(map, reserve);
  // The entry stub: std::uint32_t enter(JitCtx* rdi, std::uint64_t* fp rsi, code rdx).
  for (int r : {RBX, RBP, R12, R13, R14, R15}) a.push(r);
  a.alu_imm(true, 5, reg_rm(RSP), 8);
  a.mov_rr(true, kCtx, RDI);
  a.mov_rr(true, kFp, RSI);
  a.mov(true, kMsize, mem_rm(kCtx, 48));
  a.mov(true, kMem, mem_rm(kCtx, 40));
  a.mov(true, kFuel, mem_rm(kCtx, 16));
  a.mov(false, RBP, mem_rm(kCtx, 80));
  a.mov_store(true, mem_rm(kCtx, 64), RSP);
  a.op(0, false, {0xff}, 2, reg_rm(RDX));  // call rdx
  a.alu(false, 6, RAX, reg_rm(RAX));
  std::size_t exit = a.pos();
  a.mov_store(true, mem_rm(kCtx, 16), kFuel);
  a.alu_imm(true, 0, reg_rm(RSP), 8);
  for (int r : {R15, R14, R13, R12, RBP, RBX}) a.pop(r);
  a.ret();
  Exits exits;
  for (int s = 0; s < kJitStatusCount; ++s) {
    if (s == 0) {
      exits.dynamic = a.pos();  // a helper's status, its fuel already reloaded
    } else {
      exits.status[s] = a.pos();
      if (s == static_cast<int>(JitStatus::OutOfFuel)) a.alu(false, 6, kFuel, reg_rm(kFuel));  // fuel = 0
      a.mov_imm(RAX, static_cast<std::uint32_t>(s));
    }
    a.mov(true, RSP, mem_rm(kCtx, 64));
    a.jmp();
    std::size_t at = a.pos() - 4;
    a.patch32(at, static_cast<std::uint32_t>(static_cast<std::ptrdiff_t>(exit) - static_cast<std::ptrdiff_t>(at + 4)));
  }

  // The helper trampoline (see FuncCompiler::call_helper).
  exits.helper = a.pos();
  a.mov_store(true, mem_rm(kCtx, 16), kFuel);
  a.mov_rr(true, RDI, kCtx);
  a.mov_store(true, mem_rm(kCtx, 72), RSP);
  a.alu_imm(true, 4, reg_rm(RSP), -16);
  a.op(0, false, {0xff}, 2, reg_rm(RAX));  // call rax
  a.mov(true, RSP, mem_rm(kCtx, 72));
  a.mov(true, kFuel, mem_rm(kCtx, 16));
  a.mov(true, kMsize, mem_rm(kCtx, 48));
  a.mov(true, kMem, mem_rm(kCtx, 40));
  a.op(0, false, {0x85}, RAX, reg_rm(RAX));  // test eax, eax
  a.jcc(NE);
  {
    std::size_t at = a.pos() - 4;
    a.patch32(at, static_cast<std::uint32_t>(static_cast<std::ptrdiff_t>(exits.dynamic) -
                                             static_cast<std::ptrdiff_t>(at + 4)));
  }
  a.ret();

  std::size_t n = body_ranges.size();
  std::vector<std::ptrdiff_t> entry(n, -1), body(n, -1);
  std::vector<std::uint32_t> slots(n, 0);
  std::vector<std::vector<std::pair<std::size_t, std::uint32_t>>> calls(n);
  std::vector<bool> calls_any(n, false);
  std::vector<JitModule::Tier> tier(n, JitModule::Tier::Compiled);
  std::int32_t bits_off = Jit::global_bits_offset();
  std::uint64_t work_left = kWorkPerByte * body_bytes + kWorkSlack;
  std::optional<std::vector<std::int64_t>> table = fixed_table(m);
  bool closed = tables_closed(m);
  for (std::size_t i = 0; i < n; ++i) {
    if (work_left == 0) {
      tier[i] = JitModule::Tier::OverBudget;
      entry[i] = -1;
      continue;
    }
    std::size_t start = a.pos();
    a.set_limit(start + kCodePerFuncByte * body_ranges[i].second + kCodeSlack);
    FuncCompiler fc(a, m, exits, bits_off,
                    std::min<std::uint64_t>(work_left, kWorkPerByte * body_ranges[i].second + kWorkSlack),
                    table ? &*table : nullptr, closed);
    try {
      const std::uint8_t* p = bytes.data() + body_ranges[i].first;
      fc.compile(static_cast<std::uint32_t>(i), Reader(p, p + body_ranges[i].second));
    } catch (const Unsupported&) {
      tier[i] = fc.work() > fc.budget() || a.full() ? JitModule::Tier::OverBudget : JitModule::Tier::Unsupported;
      work_left -= std::min(work_left, fc.work());
      a.reset(start);
      continue;
    } catch (const ReachesHost&) {
      tier[i] = JitModule::Tier::ReachesHost;
      work_left -= std::min(work_left, fc.work());
      a.reset(start);
      continue;
    }
    work_left -= std::min(work_left, fc.work());
    entry[i] = static_cast<std::ptrdiff_t>(fc.entry);
    body[i] = static_cast<std::ptrdiff_t>(fc.body);
    slots[i] = fc.frame_slots;
    calls[i] = std::move(fc.calls);
    calls_any[i] = fc.calls_any;
  }
  // Only functions whose callees are all compiled stay compiled; one that
  // calls through a changing table needs every defined function. It runs
  // interpreted for the reason its callee does.
  for (bool changed = true; changed;) {
    changed = false;
    std::optional<JitModule::Tier> any_reason;
    for (std::size_t i = 0; i < n && !any_reason; ++i)
      if (entry[i] < 0) any_reason = tier[i];
    for (std::size_t i = 0; i < n; ++i) {
      if (entry[i] < 0) continue;
      if (calls_any[i] && any_reason) {
        entry[i] = -1;
        tier[i] = *any_reason;
        changed = true;
        continue;
      }
      for (auto& [at, f] : calls[i])
        if (entry[f - m.num_imported_funcs] < 0) {
          entry[i] = -1;
          tier[i] = tier[f - m.num_imported_funcs];
          changed = true;
          break;
        }
    }
  }
  std::size_t compiled = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (entry[i] < 0) continue;
    ++compiled;
    for (auto& [at, f] : calls[i]) {
      std::ptrdiff_t target = entry[f - m.num_imported_funcs];
      a.patch32(at, static_cast<std::uint32_t>(target - static_cast<std::ptrdiff_t>(at + 4)));
    }
  }
  if (compiled == 0) {
    munmap(map, reserve);
    auto none = std::make_unique<JitModule>();
    none->entries_.assign(n, nullptr);
    none->bodies_.assign(n, nullptr);
    none->frame_slots_.assign(n, 0);
    none->tiers_ = std::move(tier);
    return none;
  }
  // The pages past the code were never touched; they go back at once.
  std::size_t size = (a.pos() + kPage - 1) / kPage * kPage;
  if (size < reserve) munmap(map + size, reserve - size);
  if (mprotect(map, size, PROT_READ | PROT_EXEC) != 0) {
    munmap(map, size);
    return nullptr;
  }
  auto jm = std::make_unique<JitModule>();
  jm->map_ = map;
  jm->map_size_ = size;
  jm->enter_ = map;
  jm->entries_.assign(n, nullptr);
  jm->bodies_.assign(n, nullptr);
  jm->frame_slots_ = slots;
  jm->tiers_ = std::move(tier);
  for (std::size_t i = 0; i < n; ++i) {
    if (entry[i] < 0) continue;
    jm->entries_[i] = jm->map_ + entry[i];
    jm->bodies_[i] = jm->map_ + body[i];
  }
  return jm;
}

}  // namespace zelm::wasm::internal
