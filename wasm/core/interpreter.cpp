// The interpreter loop: direct-threaded dispatch (computed goto) over the
// word code of internal/code.h. Registers (pc, sp, fp, the memory base and
// size, fuel) live in locals and are written back to the Thread whenever
// control leaves the loop: at a host call, a trap, a suspension and the end.
// Guest-to-guest calls push a Frame and stay in the loop.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "wasm/core/internal/code.h"
#include "wasm/core/internal/host_values.h"
#include "wasm/core/internal/jit.h"
#include "wasm/core/internal/module_data.h"
#include "wasm/core/internal/numeric.h"
#include "wasm/core/internal/thread.h"

namespace zelm::wasm::internal {

namespace {

// Both sign masks are 64-bit on purpose. For an f32 slot, ~kF32Sign clears bit 31 and leaves the
// other 63 bits as they are, and an XOR flips bit 31 alone, so the zero upper half of the slot
// survives f32.abs and f32.neg without a trip through a float.
constexpr std::uint64_t kF32Sign = 0x80000000u;
constexpr std::uint64_t kF64Sign = 0x8000000000000000ull;

// Loop iterations and calls between two reads of the epoch.
constexpr std::int64_t kEpochStride = 256;

}  // namespace

// The compiled tier's view of a call about to enter `f`'s compiled code
// from depth `depth`.
JitCtx Interp::jit_ctx(Thread& t, const Func& f, std::int64_t fuel, std::size_t depth) {
  // The context is a snapshot for one run: raw pointers into the Thread's stack, plus copies of
  // fuel, deadline and the memory registers. Callers build a new one for each run and copy
  // ctx.fuel back afterwards. Fuel and depth are parameters because inside execute() the current
  // values sit in local registers, not in the store or the Thread.
  JitCtx c;
  c.stack_base = t.stack.get();
  c.stack_end = t.stack.get() + t.capacity;
  c.fuel = fuel;
  c.epoch = t.store->epoch_;
  c.deadline = t.store->deadline_;
  // An instance without a memory keeps the JitCtx defaults, a null base and size 0. With size 0 a
  // bounds check of the form address + width > size fails for each access, so the null base is not
  // dereferenced.
  if (Memory* m0 = f.instance_->mem0_) {
    c.mem = m0->data_;
    c.msize = m0->size_;
  }
  c.globals = f.instance_->globals_.data();
  c.depth = static_cast<std::uint32_t>(depth);
  c.max_depth = t.store->limits_.max_call_depth;
  c.thread = &t;
  c.instance = f.instance_;
  return c;
}

// Refuses before touching anything, so on false the old stack, its capacity and the saved frames
// are unchanged. Otherwise it doubles, or takes what was asked if that is more, then cuts to the
// limit. With capacity 1024, used 1000 and needed 100 the new size is 2048; under a limit of 1500
// it is 1500, which still covers the 1100 slots because the first test passed.
bool Thread::grow_stack(std::size_t used, std::size_t needed) {
  std::size_t limit = store->limits_.max_stack_slots;
  if (used + needed > limit) return false;
  std::size_t cap = std::max<std::size_t>(capacity * 2, used + needed);
  cap = std::min(cap, limit);
  std::unique_ptr<std::uint64_t[]> fresh(new std::uint64_t[cap]);
  // Only the used slots are copied; the rest of the new block is uninitialised. That holds because
  // a new frame zeroes its declared locals, and operand slots are written before they are read.
  std::memcpy(fresh.get(), stack.get(), used * sizeof(std::uint64_t));
  std::uint64_t* old = stack.get();
  // Pointers are moved as offsets from the old base, so this has to happen before `stack` takes
  // the new block and frees the old one.
  auto rebase = [&](std::uint64_t* p) { return fresh.get() + (p - old); };
  // The loop trusts this->depth. execute() keeps the depth in a register, so it must store it here
  // before calling; a stale smaller value would leave the newer frames pointing into the freed
  // block.
  for (std::size_t i = 0; i < depth; ++i) frames[i].fp = rebase(frames[i].fp);
  stack = std::move(fresh);
  capacity = cap;
  return true;
}

// The sizes run 0, 16, 32, 64 and so on, so a fresh Thread gets its first array from the same
// code. As with grow_stack, `depth` must be current, since it says how many frames are copied. The
// array moves, so a caller that holds a pointer to it has to fetch it again.
void Thread::grow_frames() {
  std::size_t cap = std::max<std::size_t>(16, frame_capacity * 2);
  std::unique_ptr<Frame[]> fresh(new Frame[cap]);
  std::copy_n(frames.get(), depth, fresh.get());
  frames = std::move(fresh);
  frame_capacity = cap;
}

// Calls host function `f`; on Ok stores its results in t.host_results.
// Returns false when the call did not complete (trap or suspension), with
// t.state set accordingly.
bool Interp::call_host(Thread& t, Func& f, std::span<const Value> args, Instance* caller) {
  // The result buffer is sized and typed from the function's declared type before the host runs,
  // so a result the host leaves alone reads as zero of the right type.
  const FuncType& type = *f.type_;
  t.host_results.resize(type.results.size());
  for (std::size_t i = 0; i < type.results.size(); ++i) t.host_results[i] = Value{type.results[i], 0};
  HostContext ctx{*t.store, caller};
  HostResult r = f.host_(ctx, args, t.host_results);
  switch (r.kind()) {
    case HostResult::Kind::Ok:
      // Results are retyped to the declared types and cut to engine form in place. An i32 result
      // of -1 that the host widened to 0xffffffffffffffff becomes 0x00000000ffffffff, which is
      // what the 32-bit handlers and the 64-bit slot compares expect.
      for (std::size_t i = 0; i < type.results.size(); ++i)
        t.host_results[i] = from_host(type.results[i], t.host_results[i]);
      return true;
    case HostResult::Kind::Trap:
      t.state = CallState::Trapped;
      t.trap = r.message();
      return false;
    case HostResult::Kind::Suspend:
      t.state = CallState::Suspended;
      // resume() needs the function to know which result types to demand, and compares it with the
      // entry function to tell a suspended host entry from a suspended guest.
      t.suspended = &f;
      return false;
  }
  return false;
}

// Takes a Thread from its arguments to Done, Trapped or Suspended. It checks the arguments, then
// runs a host entry directly, or builds the first frame by hand and hands it to compiled code or
// to execute(). The entry activation has no Frame record, which is why depth 0 means "in the entry
// function" throughout the interpreter.
CallState Interp::start(Thread& t) {
  Func& f = *t.entry;
  const FuncType& type = *f.type_;
  // A count mismatch makes args_ok false before the loop starts, and the loop stops at the first
  // wrong type, so type.params[i] is not read past its end.
  bool args_ok = t.args.size() == type.params.size();
  for (std::size_t i = 0; args_ok && i < t.args.size(); ++i) args_ok = t.args[i].type == type.params[i];
  if (!args_ok) {
    t.state = CallState::Trapped;
    t.trap = kTrapArgumentMismatch;
    return t.state;
  }
  t.state = CallState::Running;
  // No guest instance is calling, hence the null caller. If the host function suspends here,
  // t.suspended equals t.entry, and resume() takes its results as the results of the whole call.
  if (f.is_host()) {
    if (call_host(t, f, t.args, nullptr)) {
      t.results = t.host_results;
      t.state = CallState::Done;
    }
    return t.state;
  }
  // The frame must also hold the results, because a return copies them down to the frame base. The
  // larger of the two counts is used, plus one spare slot.
  std::size_t need = std::max<std::size_t>(f.frame_slots_, type.results.size()) + 1;
  if (need > t.store->limits_.max_stack_slots) {
    t.state = CallState::Trapped;
    t.trap = kTrapCallStackExhausted;
    return t.state;
  }
  // The stack starts at 1024 slots, at the limit if that is lower, or at `need` if that is higher.
  // A need of 40 gives 1024, a need of 3000 gives 3000, and a need of 40 under a limit of 500
  // gives 500. The test above has made sure `need` is within the limit.
  t.capacity = std::max<std::size_t>(need, std::min<std::size_t>(1024, t.store->limits_.max_stack_slots));
  t.stack.reset(new std::uint64_t[t.capacity]);
  t.fp = t.stack.get();
  // The bits are copied as they are, so t.args must already be in engine form, with the upper half
  // of a 32-bit value zero.
  for (std::size_t i = 0; i < t.args.size(); ++i) t.fp[i] = t.args[i].bits;
  // Declared locals start at zero in WebAssembly and the block from new[] is uninitialised.
  // Parameters come first in the frame, so the cleared range begins right after them.
  std::memset(t.fp + f.num_params_, 0, f.num_locals_ * sizeof(std::uint64_t));
  // sp points at the next free slot, so the top of the operand stack is sp[-1]. The operand stack
  // begins directly above the locals.
  t.sp = t.fp + f.num_params_ + f.num_locals_;
  t.pc = f.code_;
  t.inst = f.instance_;
  t.depth = 0;
  if (t.frame_capacity == 0) t.grow_frames();
  // These are the checks a call inside the guest would make, done by hand for the entry call. The
  // epoch is read unconditionally here, so a call that starts past its deadline traps before its
  // first instruction, whatever the fuel count is. A trap at either test costs no fuel.
  if (t.store->fuel_ <= 0) {
    t.state = CallState::Trapped;
    t.trap = kTrapOutOfFuel;
    return t.state;
  }
  if (t.store->epoch_->load(std::memory_order_relaxed) >= t.store->deadline_) {
    t.state = CallState::Trapped;
    t.trap = kTrapDeadline;
    return t.state;
  }
  // The entry call costs one unit like other calls. It has been paid at this point, which is why
  // compiled code is entered below at jit_body_ and not at jit_entry_: the latter would charge it
  // again.
  --t.store->fuel_;
  if (f.jit_body_ && t.store->limits_.max_call_depth <= kJitMaxDepth &&
      jit_native_stack_allows(t.store->limits_.max_call_depth)) {
    // Fuel is copied back before the status is looked at, so a trapped run pays for what it used.
    JitCtx ctx = jit_ctx(t, f, t.store->fuel_, 0);
    t.depth = 0;
    JitStatus s = f.jit_->run(ctx, t.fp, f.jit_body_);
    t.store->fuel_ = ctx.fuel;
    if (s != JitStatus::Ok) {
      t.state = CallState::Trapped;
      t.trap = std::string(jit_trap_text(s));
      return t.state;
    }
    t.results.resize(type.results.size());
    // The results are read from t.stack and not from t.fp, because the run may have grown and
    // moved the stack. The entry frame started at slot 0, so they begin at slot 0 of the current
    // block.
    for (std::size_t i = 0; i < type.results.size(); ++i) t.results[i] = Value{type.results[i], t.stack[i]};
    t.state = CallState::Done;
    return t.state;
  }
  return execute(t);
}

// Continues a suspended Thread with the results the host function was to give. Count and types are
// checked against that function's declared results, and a mismatch traps the call. execute() then
// picks up from the registers that do_host_call saved.
CallState Interp::resume(Thread& t, std::span<const Value> results) {
  Func* f = t.suspended;
  const FuncType& type = *f->type_;
  t.suspended = nullptr;
  bool ok = results.size() == type.results.size();
  for (std::size_t i = 0; ok && i < results.size(); ++i) ok = results[i].type == type.results[i];
  if (!ok) {
    t.state = CallState::Trapped;
    t.trap = kTrapArgumentMismatch;
    return t.state;
  }
  // The entry itself was the host function, so there is no guest code to go back to: its results
  // are the call's results.
  if (f == t.entry) {
    t.results.clear();
    for (const auto& v : results) t.results.push_back(from_host(v.type, v));
    t.state = CallState::Done;
    return t.state;
  }
  // do_host_call saved sp with the arguments already popped, so pushing here leaves the stack just
  // as if the host function had returned normally.
  for (const auto& v : results) *t.sp++ = from_host(v.type, v.bits);
  return execute(t);
}

// Runs from the registers saved in the Thread until the entry function returns, a trap, or a
// suspension. start() and resume() both come in here, so everything the loop needs is read from
// the Thread and the store and nothing is assumed from an earlier run. Handlers are labels joined
// by computed gotos; shared paths such as do_call, L_ret, trap and done are reached by plain
// gotos.
CallState Interp::execute(Thread& t) {
  static void* tbl[kOpCount];
  static std::atomic<bool> ready{false};
  static std::mutex ready_mu;

  // Registers.
  const std::uint32_t* pc = t.pc;
  // sp is the next free slot, sp[-1] the top operand. Locals are fp[0] upwards, parameters first.
  // These are copies; the Thread's own fields are stale until a host call saves them.
  std::uint64_t* sp = t.sp;
  std::uint64_t* fp = t.fp;
  Instance* inst = t.inst;
  Store* store = t.store;
  std::int64_t fuel = store->fuel_;
  const std::atomic<std::uint64_t>* epoch = store->epoch_;
  // Epoch pointer and deadline are held in locals for the checks and read again after a host call,
  // the one place in the loop where outside code may have set new ones.
  std::uint64_t deadline = store->deadline_;
  std::uint64_t* stack_end = t.stack.get() + t.capacity;
  Frame* frames = t.frames.get();
  std::size_t depth = t.depth;
  std::size_t frame_capacity = t.frame_capacity;
  const std::uint32_t max_depth = store->limits_.max_call_depth;
  // Decided once per run: the native stack does not move while it lasts.
  const bool jit_allowed = max_depth <= kJitMaxDepth && jit_native_stack_allows(max_depth);
  std::uint8_t* mem = nullptr;
  std::uint64_t msize = 0;
  std::string_view trap_msg;
  // Carries the target from L_call and L_call_indirect into do_call, which is shared by both.
  Func* callee = nullptr;
  t.state = CallState::Running;

// The opcode word is consumed before the jump, so a handler starts with pc on its first operand
// word and must leave pc on the next opcode. The opcode indexes the table without a range check,
// so code words in opcode position must be below kOpCount. Having the jump in each handler gives
// the branch predictor a separate site per opcode.
#define DISPATCH()               \
  do {                           \
    std::uint32_t next_op = *pc; \
    ++pc;                        \
    goto* handlers[next_op];     \
  } while (0)
// Handler bodies end in NEXT rather than DISPATCH so that the superinstructions further down can
// redefine it and reuse the same body macros with another continuation.
#define NEXT() DISPATCH()
  // Memory 0 of `inst` into the mem/msize registers (after calls, returns,
  // host calls and memory.grow, which may all move or resize it).
#define LOAD_MEMORY()                           \
  do {                                          \
    Memory* m0 = inst->mem0_;                   \
    mem = m0 ? m0->data_ : nullptr;             \
    msize = m0 ? m0->size_ : 0;                 \
  } while (0)
// trap_msg is a view, so the text has to outlive the jump; the trap label copies it into the
// Thread.
#define TRAP(msg)    \
  do {               \
    trap_msg = (msg); \
    goto trap;       \
  } while (0)
  // Fuel is exact; the epoch is read whenever the fuel count passes a
  // multiple of kEpochStride, so a guest past its deadline runs at most
  // that many more loop iterations or calls (each check reads shared
  // memory; the fuel count is a register).
#define INTERRUPT_CHECK()                                                   \
  do {                                                                     \
    if (--fuel < 0) [[unlikely]] {                                         \
      fuel = 0;                                                            \
      TRAP(kTrapOutOfFuel);                                                \
    }                                                                      \
    if ((fuel & (kEpochStride - 1)) == 0) [[unlikely]] {                   \
      if (epoch->load(std::memory_order_relaxed) >= deadline) TRAP(kTrapDeadline); \
    }                                                                      \
  } while (0)
  // Charges a bulk operation over `bytes` bytes.
#define BULK_CHARGE(bytes)                         \
  do {                                             \
    fuel -= static_cast<std::int64_t>((bytes) >> kBulkFuelShift); \
    if (fuel < 0) [[unlikely]] {                   \
      fuel = 0;                                    \
      TRAP(kTrapOutOfFuel);                        \
    }                                              \
  } while (0)
  // Takes the branch whose target word pc points at. Only branches to a
  // loop go backward: they are the loop's iterations, and pay for them.
#define BRANCH()                                          \
  do {                                                    \
    auto rel = static_cast<std::int32_t>(*pc);            \
    if (rel < 0) INTERRUPT_CHECK();                       \
    pc += rel;                                            \
  } while (0)
// `expr` sees the operand as `a`. The result replaces it in the same slot, so sp does not move.
// The put_ function decides how the slot is filled, which keeps the upper half zero for 32-bit
// results.
#define UN(IN, OUT, expr)        \
  {                              \
    auto a = get_##IN(sp[-1]);   \
    sp[-1] = put_##OUT(expr);    \
    NEXT();                      \
  }
#define BIN(IN, OUT, expr)       \
  {                              \
    auto b = get_##IN(sp[-1]);   \
    auto a = get_##IN(sp[-2]);   \
    --sp;                        \
    sp[-1] = put_##OUT(expr);    \
    NEXT();                      \
  }
// The address is summed in 64 bits, so index plus offset cannot wrap: the largest sum is
// 0x1fffffffe. With a memory of 65536 bytes a four-byte load at 65532 passes, since 65536 is not
// above the size, and one at 65533 traps. memcpy allows unaligned addresses, which WebAssembly
// permits. `expr` turns the loaded `v` into a slot value.
#define LOAD(CT, expr)                                                      \
  {                                                                         \
    std::uint64_t ea = static_cast<std::uint64_t>(get_i32(sp[-1])) + *pc++; \
    if (ea + sizeof(CT) > msize) [[unlikely]]                               \
      TRAP(kTrapMemoryOutOfBounds);                                         \
    CT v;                                                                   \
    std::memcpy(&v, mem + ea, sizeof(CT));                                  \
    sp[-1] = (expr);                                                        \
    NEXT();                                                                 \
  }
#define STORE(CT)                                                           \
  {                                                                         \
    CT v = static_cast<CT>(sp[-1]);                                         \
    std::uint64_t ea = static_cast<std::uint64_t>(get_i32(sp[-2])) + *pc++; \
    sp -= 2;                                                                \
    if (ea + sizeof(CT) > msize) [[unlikely]]                               \
      TRAP(kTrapMemoryOutOfBounds);                                         \
    std::memcpy(mem + ea, &v, sizeof(CT));                                  \
    NEXT();                                                                 \
  }
#define TRUNC(IN, CT, OUT, lo_ok, hi_ok)     \
  {                                          \
    auto a = get_##IN(sp[-1]);               \
    if (std::isnan(a)) [[unlikely]]          \
      TRAP(kTrapInvalidConversion);          \
    if (!((lo_ok) && (hi_ok))) [[unlikely]]  \
      TRAP(kTrapIntegerOverflow);            \
    sp[-1] = put_##OUT(static_cast<CT>(a));  \
    NEXT();                                  \
  }

  // Every handler: (opcode, label).
#define OPS(X)                                                                                          \
  X(0x00, unreachable) X(0x04, if_z) X(0x0c, br) X(0x0d, br_if) X(0x0e, br_table)  \
  X(0x0f, ret) X(0x10, call) X(0x11, call_indirect) X(0x1a, drop) X(0x1b, select) X(0x20, local_get)   \
  X(0x21, local_set) X(0x22, local_tee) X(0x23, global_get) X(0x24, global_set) X(0x25, table_get)     \
  X(0x26, table_set) X(0x28, i32_load) X(0x29, i64_load) X(0x2a, f32_load) X(0x2b, f64_load)           \
  X(0x2c, i32_load8_s) X(0x2d, i32_load8_u) X(0x2e, i32_load16_s) X(0x2f, i32_load16_u)                \
  X(0x30, i64_load8_s) X(0x31, i64_load8_u) X(0x32, i64_load16_s) X(0x33, i64_load16_u)                \
  X(0x34, i64_load32_s) X(0x35, i64_load32_u) X(0x36, i32_store) X(0x37, i64_store) X(0x38, f32_store) \
  X(0x39, f64_store) X(0x3a, i32_store8) X(0x3b, i32_store16) X(0x3c, i64_store8) X(0x3d, i64_store16) \
  X(0x3e, i64_store32) X(0x3f, memory_size) X(0x40, memory_grow) X(0x41, i32_const) X(0x42, i64_const) \
  X(0x45, i32_eqz) \
             \
  X(0x50, i64_eqz) \
             \
       \
       \
  X(0x67, i32_clz) X(0x68, i32_ctz) X(0x69, i32_popcnt)              \
          \
                 \
  X(0x79, i64_clz) X(0x7a, i64_ctz)             \
  X(0x7b, i64_popcnt)            \
             \
             \
  X(0x8b, f32_abs) X(0x8c, f32_neg) X(0x8d, f32_ceil) X(0x8e, f32_floor)             \
  X(0x8f, f32_trunc) X(0x90, f32_nearest) X(0x91, f32_sqrt)          \
             \
  X(0x99, f64_abs) X(0x9a, f64_neg) X(0x9b, f64_ceil) X(0x9c, f64_floor) X(0x9d, f64_trunc)            \
  X(0x9e, f64_nearest) X(0x9f, f64_sqrt)            \
  X(0xa7, i32_wrap_i64)       \
  X(0xa8, i32_trunc_f32_s) X(0xa9, i32_trunc_f32_u) X(0xaa, i32_trunc_f64_s) X(0xab, i32_trunc_f64_u)  \
  X(0xac, i64_extend_i32_s) X(0xad, i64_extend_i32_u) X(0xae, i64_trunc_f32_s) X(0xaf, i64_trunc_f32_u) \
  X(0xb0, i64_trunc_f64_s) X(0xb1, i64_trunc_f64_u) X(0xb2, f32_convert_i32_s)                         \
  X(0xb3, f32_convert_i32_u) X(0xb4, f32_convert_i64_s) X(0xb5, f32_convert_i64_u)                     \
  X(0xb6, f32_demote_f64) X(0xb7, f64_convert_i32_s) X(0xb8, f64_convert_i32_u)                        \
  X(0xb9, f64_convert_i64_s) X(0xba, f64_convert_i64_u) X(0xbb, f64_promote_f32) X(0xbc, reinterpret)  \
  X(0xbd, reinterpret2) X(0xbe, reinterpret3) X(0xbf, reinterpret4) X(0xc0, i32_extend8_s)             \
  X(0xc1, i32_extend16_s) X(0xc2, i64_extend8_s) X(0xc3, i64_extend16_s) X(0xc4, i64_extend32_s)       \
  X(0xd0, ref_null) X(0xd1, ref_is_null) X(0xd2, ref_func) X(0xd3, i32_add_imm) X(0xd4, local_get2)    \
  X(0xd5, local_add_imm) X(0xd6, local_i32_load) X(0xd7, local_set_get) X(0xe0, br_kd)                                      \
  X(0xe1, br_if_kd) X(0xe2, br_if_eqz) X(0xe3, br_if_eq) X(0xe4, br_if_ne) X(0xe5, br_if_lt_s)         \
  X(0xe6, br_if_lt_u) X(0xe7, br_if_gt_s) X(0xe8, br_if_gt_u) X(0xe9, br_if_le_s) X(0xea, br_if_le_u)  \
  X(0xeb, br_if_ge_s) X(0xec, br_if_ge_u) X(0xf0, if_eqz) X(0xf1, if_eq) X(0xf2, if_ne)               \
  X(0xf3, if_lt_s) X(0xf4, if_lt_u) X(0xf5, if_gt_s) X(0xf6, if_gt_u) X(0xf7, if_le_s)                \
  X(0xf8, if_le_u) X(0xf9, if_ge_s) X(0xfa, if_ge_u)                                                  \
  X(0x100, i32_trunc_sat_f32_s) X(0x101, i32_trunc_sat_f32_u) X(0x102, i32_trunc_sat_f64_s)            \
  X(0x103, i32_trunc_sat_f64_u) X(0x104, i64_trunc_sat_f32_s) X(0x105, i64_trunc_sat_f32_u)            \
  X(0x106, i64_trunc_sat_f64_s) X(0x107, i64_trunc_sat_f64_u) X(0x108, memory_init) X(0x109, data_drop) \
  X(0x10a, memory_copy) X(0x10b, memory_fill) X(0x10c, table_init) X(0x10d, elem_drop)                 \
  X(0x10e, table_copy) X(0x10f, table_grow) X(0x110, table_size) X(0x111, table_fill)


  // Binary operators with operand forms: (opcode, name, operand type,
  // result type, immediate words, statement computing r from a and b).
#define BINOPS(X) \
  X(0x46, i32_eq, i32, i32, 1, auto r = a == b) \
  X(0x47, i32_ne, i32, i32, 1, auto r = a != b) \
  X(0x48, i32_lt_s, i32, i32, 1, auto r = static_cast<std::int32_t>(a) < static_cast<std::int32_t>(b)) \
  X(0x49, i32_lt_u, i32, i32, 1, auto r = a < b) \
  X(0x4a, i32_gt_s, i32, i32, 1, auto r = static_cast<std::int32_t>(a) > static_cast<std::int32_t>(b)) \
  X(0x4b, i32_gt_u, i32, i32, 1, auto r = a > b) \
  X(0x4c, i32_le_s, i32, i32, 1, auto r = static_cast<std::int32_t>(a) <= static_cast<std::int32_t>(b)) \
  X(0x4d, i32_le_u, i32, i32, 1, auto r = a <= b) \
  X(0x4e, i32_ge_s, i32, i32, 1, auto r = static_cast<std::int32_t>(a) >= static_cast<std::int32_t>(b)) \
  X(0x4f, i32_ge_u, i32, i32, 1, auto r = a >= b) \
  X(0x51, i64_eq, i64, i32, 2, auto r = a == b) \
  X(0x52, i64_ne, i64, i32, 2, auto r = a != b) \
  X(0x53, i64_lt_s, i64, i32, 2, auto r = static_cast<std::int64_t>(a) < static_cast<std::int64_t>(b)) \
  X(0x54, i64_lt_u, i64, i32, 2, auto r = a < b) \
  X(0x55, i64_gt_s, i64, i32, 2, auto r = static_cast<std::int64_t>(a) > static_cast<std::int64_t>(b)) \
  X(0x56, i64_gt_u, i64, i32, 2, auto r = a > b) \
  X(0x57, i64_le_s, i64, i32, 2, auto r = static_cast<std::int64_t>(a) <= static_cast<std::int64_t>(b)) \
  X(0x58, i64_le_u, i64, i32, 2, auto r = a <= b) \
  X(0x59, i64_ge_s, i64, i32, 2, auto r = static_cast<std::int64_t>(a) >= static_cast<std::int64_t>(b)) \
  X(0x5a, i64_ge_u, i64, i32, 2, auto r = a >= b) \
  X(0x5b, f32_eq, f32, i32, 1, auto r = a == b) \
  X(0x5c, f32_ne, f32, i32, 1, auto r = a != b) \
  X(0x5d, f32_lt, f32, i32, 1, auto r = a < b) \
  X(0x5e, f32_gt, f32, i32, 1, auto r = a > b) \
  X(0x5f, f32_le, f32, i32, 1, auto r = a <= b) \
  X(0x60, f32_ge, f32, i32, 1, auto r = a >= b) \
  X(0x61, f64_eq, f64, i32, 2, auto r = a == b) \
  X(0x62, f64_ne, f64, i32, 2, auto r = a != b) \
  X(0x63, f64_lt, f64, i32, 2, auto r = a < b) \
  X(0x64, f64_gt, f64, i32, 2, auto r = a > b) \
  X(0x65, f64_le, f64, i32, 2, auto r = a <= b) \
  X(0x66, f64_ge, f64, i32, 2, auto r = a >= b) \
  X(0x6a, i32_add, i32, i32, 1, auto r = a + b) \
  X(0x6b, i32_sub, i32, i32, 1, auto r = a - b) \
  X(0x6c, i32_mul, i32, i32, 1, auto r = a * b) \
  X(0x6d, i32_div_s, i32, i32, 1, if (b == 0) TRAP(kTrapDivideByZero); if (a == 0x80000000ull && b == 0xffffffffull) TRAP(kTrapIntegerOverflow); auto r = static_cast<std::uint32_t>(static_cast<std::int32_t>(a) / static_cast<std::int32_t>(b))) \
  X(0x6e, i32_div_u, i32, i32, 1, if (b == 0) TRAP(kTrapDivideByZero); auto r = a / b) \
  X(0x6f, i32_rem_s, i32, i32, 1, if (b == 0) TRAP(kTrapDivideByZero); auto r = b == 0xffffffffull ? std::uint32_t(0) : static_cast<std::uint32_t>(static_cast<std::int32_t>(a) % static_cast<std::int32_t>(b))) \
  X(0x70, i32_rem_u, i32, i32, 1, if (b == 0) TRAP(kTrapDivideByZero); auto r = a % b) \
  X(0x71, i32_and, i32, i32, 1, auto r = a & b) \
  X(0x72, i32_or, i32, i32, 1, auto r = a | b) \
  X(0x73, i32_xor, i32, i32, 1, auto r = a ^ b) \
  X(0x74, i32_shl, i32, i32, 1, auto r = a << (b & 31)) \
  X(0x75, i32_shr_s, i32, i32, 1, auto r = static_cast<std::uint32_t>(static_cast<std::int32_t>(a) >> (b & 31))) \
  X(0x76, i32_shr_u, i32, i32, 1, auto r = a >> (b & 31)) \
  X(0x77, i32_rotl, i32, i32, 1, auto r = std::rotl(a, static_cast<int>(b & 31))) \
  X(0x78, i32_rotr, i32, i32, 1, auto r = std::rotr(a, static_cast<int>(b & 31))) \
  X(0x7c, i64_add, i64, i64, 2, auto r = a + b) \
  X(0x7d, i64_sub, i64, i64, 2, auto r = a - b) \
  X(0x7e, i64_mul, i64, i64, 2, auto r = a * b) \
  X(0x7f, i64_div_s, i64, i64, 2, if (b == 0) TRAP(kTrapDivideByZero); if (a == 0x8000000000000000ull && b == 0xffffffffffffffffull) TRAP(kTrapIntegerOverflow); auto r = static_cast<std::uint64_t>(static_cast<std::int64_t>(a) / static_cast<std::int64_t>(b))) \
  X(0x80, i64_div_u, i64, i64, 2, if (b == 0) TRAP(kTrapDivideByZero); auto r = a / b) \
  X(0x81, i64_rem_s, i64, i64, 2, if (b == 0) TRAP(kTrapDivideByZero); auto r = b == 0xffffffffffffffffull ? std::uint64_t(0) : static_cast<std::uint64_t>(static_cast<std::int64_t>(a) % static_cast<std::int64_t>(b))) \
  X(0x82, i64_rem_u, i64, i64, 2, if (b == 0) TRAP(kTrapDivideByZero); auto r = a % b) \
  X(0x83, i64_and, i64, i64, 2, auto r = a & b) \
  X(0x84, i64_or, i64, i64, 2, auto r = a | b) \
  X(0x85, i64_xor, i64, i64, 2, auto r = a ^ b) \
  X(0x86, i64_shl, i64, i64, 2, auto r = a << (b & 63)) \
  X(0x87, i64_shr_s, i64, i64, 2, auto r = static_cast<std::uint64_t>(static_cast<std::int64_t>(a) >> (b & 63))) \
  X(0x88, i64_shr_u, i64, i64, 2, auto r = a >> (b & 63)) \
  X(0x89, i64_rotl, i64, i64, 2, auto r = std::rotl(a, static_cast<int>(b & 63))) \
  X(0x8a, i64_rotr, i64, i64, 2, auto r = std::rotr(a, static_cast<int>(b & 63))) \
  X(0x92, f32_add, f32, f32, 1, auto r = fadd(a, b)) \
  X(0x93, f32_sub, f32, f32, 1, auto r = fsub(a, b)) \
  X(0x94, f32_mul, f32, f32, 1, auto r = fmul(a, b)) \
  X(0x95, f32_div, f32, f32, 1, auto r = fdiv(a, b)) \
  X(0x96, f32_min, f32, f32, 1, auto r = wasm_min(a, b)) \
  X(0x97, f32_max, f32, f32, 1, auto r = wasm_max(a, b)) \
  X(0x98, f32_copysign, f32, f32, 1, auto r = std::copysign(a, b)) \
  X(0xa0, f64_add, f64, f64, 2, auto r = fadd(a, b)) \
  X(0xa1, f64_sub, f64, f64, 2, auto r = fsub(a, b)) \
  X(0xa2, f64_mul, f64, f64, 2, auto r = fmul(a, b)) \
  X(0xa3, f64_div, f64, f64, 2, auto r = fdiv(a, b)) \
  X(0xa4, f64_min, f64, f64, 2, auto r = wasm_min(a, b)) \
  X(0xa5, f64_max, f64, f64, 2, auto r = wasm_max(a, b)) \
  X(0xa6, f64_copysign, f64, f64, 2, auto r = std::copysign(a, b))
  // The i32 compares, for the fused compare-and-branch forms.
#define CMPS(X)                                                                                   \
  X(0x46, eq, std::uint32_t, a == b) X(0x47, ne, std::uint32_t, a != b)                           \
  X(0x48, lt_s, std::int32_t, a < b) X(0x49, lt_u, std::uint32_t, a < b)                          \
  X(0x4a, gt_s, std::int32_t, a > b) X(0x4b, gt_u, std::uint32_t, a > b)                          \
  X(0x4c, le_s, std::int32_t, a <= b) X(0x4d, le_u, std::uint32_t, a <= b)                        \
  X(0x4e, ge_s, std::int32_t, a >= b) X(0x4f, ge_u, std::uint32_t, a >= b)
  // Loads by index (opcode - 0x28): the memory type and the slot value.
#define LOADS(X)                                                                                  \
  X(0, std::uint32_t, v) X(1, std::uint64_t, v) X(2, std::uint32_t, v) X(3, std::uint64_t, v)     \
  X(4, std::int8_t, put_i32(static_cast<std::uint32_t>(static_cast<std::int32_t>(v))))            \
  X(5, std::uint8_t, v)                                                                           \
  X(6, std::int16_t, put_i32(static_cast<std::uint32_t>(static_cast<std::int32_t>(v))))           \
  X(7, std::uint16_t, v) X(8, std::int8_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v))) \
  X(9, std::uint8_t, v) X(10, std::int16_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v))) \
  X(11, std::uint16_t, v) X(12, std::int32_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v))) \
  X(13, std::uint32_t, v)
  // Stores by index (opcode - 0x36): the memory type and immediate words.
#define STORES(X)                                                                                 \
  X(0, std::uint32_t, 1) X(1, std::uint64_t, 2) X(2, std::uint32_t, 1) X(3, std::uint64_t, 2)     \
  X(4, std::uint8_t, 1) X(5, std::uint16_t, 1) X(6, std::uint8_t, 2) X(7, std::uint16_t, 2)       \
  X(8, std::uint32_t, 2)

  // The superinstructions of kPairs, by index.
#define PAIRS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) \
  X(17) X(18) X(19) X(20) X(21) X(22) X(23) X(24) X(25) X(26)
  // PAIRS lists plain numbers, and L_pair_n has to implement entry n of kPairs. The assertion
  // catches a changed length but not a changed order, so moving entries in kPairs means
  // renumbering the handlers too.
  static_assert(std::size(kPairs) == 27);

  // Label addresses exist only inside this function, so the table is filled by the first thread to
  // get here. The acquire load pairs with the release store after filling: a thread that sees
  // `ready` also sees the whole table. A thread that loses the race waits on the mutex, finds
  // `ready` set and skips the work; the mutex already orders that second load, so relaxed is
  // enough.
  if (!ready.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(ready_mu);
    if (!ready.load(std::memory_order_relaxed)) {
      // Slots without a handler get the unreachable label, so such an opcode traps instead of
      // jumping through a null entry. It also means that a handler left out of the fill lists
      // shows up as an "unreachable" trap at run time, not as a build error.
      for (auto& e : tbl) e = &&L_unreachable;
// The name is pasted into the label, so OPS entry (0x45, i32_eqz) becomes tbl[0x45] = &&L_i32_eqz.
// The fill macros after it work the same way, adding a form's base opcode and label suffix.
#define FILL(code, name) tbl[code] = &&L_##name;
      OPS(FILL)
#undef FILL

#define FILL_BIN(code, name, IN, OUT, W, ...)  \
  tbl[code] = &&L_##name;                      \
  tbl[kFormSL + code] = &&L_##name##_sl;       \
  tbl[kFormSI + code] = &&L_##name##_si;       \
  tbl[kFormLL + code] = &&L_##name##_ll;       \
  tbl[kFormLI + code] = &&L_##name##_li;       \
  tbl[kFormXSL + code] = &&L_##name##_xsl;     \
  tbl[kFormXSI + code] = &&L_##name##_xsi;     \
  tbl[kFormXLL + code] = &&L_##name##_xll;     \
  tbl[kFormXLI + code] = &&L_##name##_xli;     \
  tbl[kFormXSS + code] = &&L_##name##_xss;     \
  tbl[kFormLS + code] = &&L_##name##_ls;       \
  tbl[kFormIS + code] = &&L_##name##_is;       \
  tbl[kFormXLS + code] = &&L_##name##_xls;     \
  tbl[kFormXIS + code] = &&L_##name##_xis;
      BINOPS(FILL_BIN)
#undef FILL_BIN
#define FILL_CMP(code, name, S, expr)                                   \
  tbl[kBrIfCmpForm + 0 * 16 + (code - 0x45)] = &&L_br_if_##name##_sl;  \
  tbl[kBrIfCmpForm + 1 * 16 + (code - 0x45)] = &&L_br_if_##name##_si;  \
  tbl[kBrIfCmpForm + 2 * 16 + (code - 0x45)] = &&L_br_if_##name##_ll;  \
  tbl[kBrIfCmpForm + 3 * 16 + (code - 0x45)] = &&L_br_if_##name##_li;  \
  tbl[kIfCmpForm + 0 * 16 + (code - 0x45)] = &&L_if_##name##_sl;       \
  tbl[kIfCmpForm + 1 * 16 + (code - 0x45)] = &&L_if_##name##_si;       \
  tbl[kIfCmpForm + 2 * 16 + (code - 0x45)] = &&L_if_##name##_ll;       \
  tbl[kIfCmpForm + 3 * 16 + (code - 0x45)] = &&L_if_##name##_li;
      CMPS(FILL_CMP)
#undef FILL_CMP
#define FILL_LOAD(i, CT, expr)                    \
  tbl[kLoadL + i] = &&L_load_l_##i;               \
  tbl[kLoadAddSS + i] = &&L_load_add_ss_##i;      \
  tbl[kLoadAddSL + i] = &&L_load_add_sl_##i;      \
  tbl[kLoadAddSI + i] = &&L_load_add_si_##i;      \
  tbl[kLoadAddLL + i] = &&L_load_add_ll_##i;      \
  tbl[kLoadAddLI + i] = &&L_load_add_li_##i;      \
  tbl[kLoadXS + i] = &&L_load_xs_##i;             \
  tbl[kLoadXL + i] = &&L_load_xl_##i;             \
  tbl[kLoadI + i] = &&L_load_i_##i;               \
  tbl[kLoadXI + i] = &&L_load_xi_##i;
      LOADS(FILL_LOAD)
#undef FILL_LOAD
#define FILL_STORE(i, CT, W)                    \
  tbl[kStoreSL + i] = &&L_store_sl_##i;         \
  tbl[kStoreSI + i] = &&L_store_si_##i;         \
  tbl[kStoreLL + i] = &&L_store_ll_##i;         \
  tbl[kStoreLI + i] = &&L_store_li_##i;         \
  tbl[kStoreLS + i] = &&L_store_ls_##i;         \
  tbl[kStoreIS + i] = &&L_store_is_##i;         \
  tbl[kStoreIL + i] = &&L_store_il_##i;
      STORES(FILL_STORE)
#undef FILL_STORE
      tbl[kBrTable0] = &&L_br_table0;
      // These forms are filled by hand because they belong to none of the lists. A new single
      // opcode needs its line here or in OPS as well as its label.
      tbl[kBrIfL] = &&L_br_if_l;
      tbl[kIfL] = &&L_if_l;
      tbl[kCopy] = &&L_copy;
      tbl[kEqzL] = &&L_eqz_l;
      tbl[kInsertLocal] = &&L_insert_local;
      tbl[kInsertConst32] = &&L_insert_const32;
      tbl[kInsertConst64] = &&L_insert_const64;
      tbl[kSetConst32] = &&L_set_const32;
      tbl[kSetConst64] = &&L_set_const64;
// A fused pair has one opcode, kPair + n. The _b labels of the second halves get no table entry,
// as they are reached by goto from the first half.
#define FILL_PAIR(n) tbl[kPair + n] = &&L_pair_##n;
      PAIRS(FILL_PAIR)
#undef FILL_PAIR
      ready.store(true, std::memory_order_release);
    }
  }

  // The table's address in a register: the compiler would otherwise
  // rematerialise it in every handler, one instruction per dispatch.
  void* const* handlers = tbl;
  // The empty asm names `handlers` as both input and output, so the compiler must assume that its
  // value changed and can no longer replace it with the known address of tbl.
  asm("" : "+r"(handlers));
  // The memory registers are not part of the saved Thread state, so they are loaded on each entry,
  // including a resume after which the memory may have another base or size.
  LOAD_MEMORY();
  NEXT();

L_unreachable:
  TRAP(kTrapUnreachable);
// The operand word is a signed distance counted from that word itself. If it is word 10 and holds
// 6, a zero condition continues at word 16 and a non-zero one at word 11. The jump out of an `if`
// goes forward, so it is not charged.
L_if_z:
  if (get_i32(*--sp) == 0) {
    pc += static_cast<std::int32_t>(*pc);
    NEXT();
  }
  ++pc;
  NEXT();
L_br:
  BRANCH();
  NEXT();
// The condition is popped on both paths. A branch not taken steps over the target word and costs
// no fuel.
L_br_if:
  if (get_i32(*--sp) != 0) {
    BRANCH();
    NEXT();
  }
  ++pc;
  NEXT();
// A branch that carries `keep` values and discards `drop` below them; the operand words are keep,
// drop, target. With the stack a b c d, keep 1 and drop 2, d is copied over b and the stack
// becomes a d. Copying upward is right even when the ranges overlap, because the destination lies
// below the source.
L_br_kd : {
  std::uint32_t keep = pc[0];
  std::uint32_t drop = pc[1];
  std::uint64_t* src = sp - keep;
  std::uint64_t* dst = src - drop;
  for (std::uint32_t i = 0; i < keep; ++i) dst[i] = src[i];
  sp -= drop;
  // BRANCH reads the word under pc and counts the distance from it, so pc must be on the target
  // word first.
  pc += 2;
  BRANCH();
  NEXT();
}
// The condition is popped before the shared code runs, so keep and drop count from the operands
// beneath it. When the branch is not taken, the three operand words are skipped.
L_br_if_kd:
  if (get_i32(*--sp) != 0) goto L_br_kd;
  pc += 3;
  NEXT();
// The words are n, keep, then n + 1 pairs of drop and target, the last pair being the default. An
// index of n or more is clamped to n: with n = 2 and index 7 the entry is pc + 6. The clamp is
// done on unsigned values, so a negative guest index also goes to the default.
L_br_table : {
  std::uint32_t n = pc[0];
  std::uint32_t keep = pc[1];
  std::uint32_t i = std::min(get_i32(*--sp), n);
  const std::uint32_t* entry = pc + 2 + 2 * i;
  std::uint32_t drop = entry[0];
  // An all-ones drop marks an entry that leaves the function. No stack shuffle is needed there,
  // since the return copies its values straight to the frame base.
  if (drop == 0xffffffffu) {
    pc = &pc[1];  // Return reads its keep count from *pc
    goto L_ret;
  }
  std::uint64_t* src = sp - keep;
  std::uint64_t* dst = src - drop;
  for (std::uint32_t k = 0; k < keep; ++k) dst[k] = src[k];
  sp -= drop;
  pc = entry + 1;
  BRANCH();
  NEXT();
}
// The short table form for branches that move no values: n, then n + 1 target words. With n = 3 an
// index of 1 selects word pc + 2 and an index of 9 the default at pc + 4. The distance is relative
// to the selected word.
L_br_table0 : {
  std::uint32_t i = get_i32(*--sp);
  std::uint32_t n = pc[0];
  pc += 1 + (i < n ? i : n);
  BRANCH();
  NEXT();
}
// Moves the results down to the frame base, which is where the caller had pushed the first
// argument, so the caller finds its arguments replaced by the results. One result is the common
// case and avoids the loop. The upward copy is correct under overlap because the base is not above
// the source.
L_ret : {
  std::uint32_t keep = *pc;
  if (keep == 1) {
    fp[0] = sp[-1];
  } else {
    std::uint64_t* src = sp - keep;
    for (std::uint32_t i = 0; i < keep; ++i) fp[i] = src[i];
  }
  sp = fp + keep;
  // The entry activation pushed no Frame, so an empty frame list means the whole call is finished.
  // fp still points at the entry's base, where `done` reads the results.
  if (depth == 0) goto done;
  const Frame& fr = frames[--depth];
  pc = fr.pc;
  fp = fr.fp;
  // mem/msize already follow any growth the callee made through this
  // instance (memory.grow and host calls reload them); only a change of
  // instance needs a reload.
  if (fr.inst != inst) {
    inst = fr.inst;
    LOAD_MEMORY();
  }
  NEXT();
}
// The index covers imported and defined functions alike; do_call sorts out host functions,
// compiled ones and those of another instance. pc is already past the operand when the Frame saves
// it.
L_call:
  callee = inst->funcs_[*pc++];
  goto do_call;
L_call_indirect : {
  std::uint32_t type_index = *pc++;
  Table* table = inst->tables_[*pc++];
  std::uint32_t i = get_i32(*--sp);
  // The checks run in this order so that the trap text matches the cause: index out of range, then
  // a null entry, then a wrong type. Reading the type before the null test would dereference a
  // null pointer.
  if (i >= table->elems_.size()) TRAP(kTrapUndefinedElement);
  callee = reinterpret_cast<Func*>(table->elems_[i]);
  if (callee == nullptr) TRAP(kTrapUninitializedElement);
  const FuncType* want = inst->types_[type_index];
  // Equal pointers settle the usual case cheaply. Functions from another module have their own
  // FuncType objects, so differing pointers still need a compare by value.
  if (callee->type_ != want && *callee->type_ != *want) TRAP(kTrapIndirectCallType);
  goto do_call;
}
do_call : {
  // This has to come before INTERRUPT_CHECK: the compiled entry charges the call's fuel itself,
  // and checking here first would charge it twice.
  if (callee->jit_entry_ && jit_allowed) goto do_jit_call;
  INTERRUPT_CHECK();
  // A null instance marks a host function. It has paid one unit of fuel above, but takes no Frame
  // and no guest stack, so the depth and stack checks below are skipped.
  if (callee->instance_ == nullptr) goto do_host_call;
  // The entry activation has no Frame, hence + 1.
  if (depth + 1 >= max_depth) TRAP(kTrapCallStackExhausted);
  // depth is stored first because grow_frames copies that many entries, and the local pointer is
  // fetched again because the array has moved.
  if (depth == frame_capacity) [[unlikely]] {
    t.depth = depth;
    t.grow_frames();
    frames = t.frames.get();
    frame_capacity = t.frame_capacity;
  }
  // Frames overlap: the arguments on top of the caller's operand stack become the callee's first
  // locals without a copy. With sp at slot 20 and two parameters the new frame starts at slot 18.
  std::uint64_t* nfp = sp - callee->num_params_;
  // sp and fp are kept as offsets because growing frees the block they point into, while the saved
  // frames are rebased inside grow_stack through t.depth. The request counts frame_slots_ from sp,
  // although the arguments are already below it: with sp at slot 20, two parameters and ten slots
  // it asks for 30 where 28 would do.
  if (nfp + callee->frame_slots_ > stack_end) [[unlikely]] {
    t.depth = depth;
    std::ptrdiff_t sp_off = sp - t.stack.get();
    std::ptrdiff_t fp_off = fp - t.stack.get();
    if (!t.grow_stack(static_cast<std::size_t>(sp_off), callee->frame_slots_)) TRAP(kTrapCallStackExhausted);
    sp = t.stack.get() + sp_off;
    fp = t.stack.get() + fp_off;
    stack_end = t.stack.get() + t.capacity;
    nfp = sp - callee->num_params_;
  }
  // sp is not saved, because the return rebuilds it from the callee's frame base and result count.
  // This must run before fp, pc and inst change, since it records the caller's values.
  frames[depth++] = Frame{pc, fp, inst};
  {
    // Most functions have few locals; frame_slots_ reserves kLocalSlack
    // slots so these stores stay inside the frame (and the library memset
    // call is kept off the common path).
    std::uint32_t n = callee->num_locals_;
    // The four stores run whatever the number of locals is. For a function with one local, the
    // other three land in slots that the operand stack overwrites later. With six locals the
    // memset clears the remaining two.
    sp[0] = 0;
    sp[1] = 0;
    sp[2] = 0;
    sp[3] = 0;
    if (n > kLocalSlack) [[unlikely]]
      std::memset(sp + kLocalSlack, 0, (n - kLocalSlack) * sizeof(std::uint64_t));
    sp += n;
  }
  fp = nfp;
  pc = callee->code_;
  // A callee from another instance has its own memory 0. Within one instance the registers are
  // still right and the reload is skipped; L_ret makes the same test on the way back.
  if (callee->instance_ != inst) {
    inst = callee->instance_;
    LOAD_MEMORY();
  }
  NEXT();
}
// Runs a compiled callee to completion from the loop. No Frame is pushed, because control comes
// back here when run() returns. Positions are held as offsets, since the run may replace the stack
// block, and the pointers are rebuilt from the new base afterwards.
do_jit_call : {
  // The compiled entry makes the call's checks itself.
  std::uint64_t* base = t.stack.get();
  std::ptrdiff_t nfp_off = sp - callee->num_params_ - base;
  std::ptrdiff_t fp_off = fp - base;
  JitCtx ctx = jit_ctx(t, *callee, fuel, depth);
  // Stored so that a stack growth during the run rebases exactly the interpreter frames that are
  // live.
  t.depth = depth;
  JitStatus s = callee->jit_->run(ctx, base + nfp_off, callee->jit_entry_);
  // Copied before the status test, because the trap path writes this register to the store.
  fuel = ctx.fuel;
  base = t.stack.get();
  fp = base + fp_off;
  stack_end = base + t.capacity;
  if (s != JitStatus::Ok) TRAP(jit_trap_text(s));
  // The results start at the callee's frame base, as after an interpreted return. A call with two
  // parameters and one result therefore leaves sp one slot lower than before.
  sp = base + nfp_off + callee->type_->results.size();
  LOAD_MEMORY();  // compiled code may have grown it
  NEXT();
}
// Calls out of the loop. All registers are written back first, since after a suspension the Thread
// is the only place they survive.
do_host_call : {
  const FuncType& type = *callee->type_;
  std::size_t np = type.params.size();
  t.host_args.resize(np);
  // i - np wraps as an unsigned value, and the cast turns it into the negative offset that is
  // meant: with three parameters the indices are -3, -2 and -1, first argument first.
  for (std::size_t i = 0; i < np; ++i) t.host_args[i] = Value{type.params[i], sp[static_cast<std::ptrdiff_t>(i - np)]};
  // The arguments are popped before sp is saved, so that a later resume() can push the results at
  // t.sp.
  sp -= np;
  t.pc = pc;
  t.sp = sp;
  t.fp = fp;
  t.inst = inst;
  t.depth = depth;
  // The host sees the exact remaining fuel and may change fuel, epoch or deadline through the
  // store, so all three are read back after the call. Skipping the reload would undo such a change
  // when the loop next writes its fuel.
  store->fuel_ = fuel;
  bool ok = call_host(t, *callee, t.host_args, inst);
  fuel = store->fuel_;
  epoch = store->epoch_;
  deadline = store->deadline_;
  if (!ok) {
    // A suspension keeps depth, frames and stack for resume(). A trap drops the frames by setting
    // the depth to 0. Neither goes through the trap label, because call_host has set the state and
    // the store's fuel is already current.
    if (t.state == CallState::Suspended) return t.state;
    t.depth = 0;
    return t.state;
  }
  for (const auto& v : t.host_results) *sp++ = v.bits;
  LOAD_MEMORY();
  NEXT();
}
L_drop:
  --sp;
  NEXT();
// After two slots are popped, the first value is sp[-1] and the second sp[0], just above the top.
// A non-zero condition leaves the first in place; zero copies the second over it. Whole slots are
// copied, so one handler serves each value type.
L_select : {
  std::uint32_t c = get_i32(sp[-1]);
  sp -= 2;
  if (c == 0) sp[-1] = sp[0];
  NEXT();
}
L_local_get:
  *sp++ = fp[*pc++];
  NEXT();
L_local_set:
  fp[*pc++] = *--sp;
  NEXT();
// The store comes before the load, so when both indices name the same local the value read back is
// the one just written. sp does not move.
L_local_set_get:
  fp[pc[0]] = sp[-1];
  sp[-1] = fp[pc[1]];
  pc += 2;
  NEXT();
L_local_tee:
  fp[*pc++] = sp[-1];
  NEXT();
// The sum is computed in 32 bits and wraps: 0xffffffff plus 1 gives 0, with the upper half of the
// slot zero.
L_i32_add_imm:
  sp[-1] = put_i32(get_i32(sp[-1]) + *pc++);
  NEXT();
L_local_get2:
  sp[0] = fp[pc[0]];
  sp[1] = fp[pc[1]];
  sp += 2;
  pc += 2;
  NEXT();
L_local_add_imm:
  *sp++ = put_i32(get_i32(fp[pc[0]]) + pc[1]);
  pc += 2;
  NEXT();
L_local_i32_load : {
  // The same address rule as LOAD, with the index taken from a local: a 64-bit sum of a 32-bit
  // index and the offset.
  std::uint64_t ea = static_cast<std::uint64_t>(get_i32(fp[pc[0]])) + pc[1];
  pc += 2;
  if (ea + 4 > msize) [[unlikely]]
    TRAP(kTrapMemoryOutOfBounds);
  std::uint32_t v;
  std::memcpy(&v, mem + ea, 4);
  *sp++ = v;
  NEXT();
}
// i32.eqz followed by br_if in one step. The target may lie behind, so it goes through BRANCH and
// pays for a loop iteration.
L_br_if_eqz:
  if (get_i32(*--sp) == 0) {
    BRANCH();
    NEXT();
  }
  ++pc;
  NEXT();
// i32.eqz followed by `if`: the body runs when the operand is zero, so a non-zero operand jumps
// over it. The direction is the reverse of L_if_z.
L_if_eqz:
  if (get_i32(*--sp) != 0) {
    pc += static_cast<std::int32_t>(*pc);
    NEXT();
  }
  ++pc;
  NEXT();
// Fused compare and branch: `taken` is the compare's result for br_if, its
// negation for if.
#define CMP_JUMP(name, S, expr, taken)     \
  L_##name : {                             \
    auto b = static_cast<S>(get_i32(sp[-1])); \
    auto a = static_cast<S>(get_i32(sp[-2])); \
    sp -= 2;                               \
    if ((expr) == (taken)) {               \
      BRANCH(); \
      NEXT();                              \
    }                                      \
    ++pc;                                  \
    NEXT();                                \
  }
#define CMP_PAIR(suffix, S, expr)            \
  CMP_JUMP(br_if_##suffix, S, expr, true)    \
  CMP_JUMP(if_##suffix, S, expr, false)
  // S decides the signedness. For operands 0xffffffff and 1, lt_s compares -1 with 1 and is true,
  // while lt_u compares 4294967295 with 1 and is false.
  CMP_PAIR(eq, std::uint32_t, a == b)
  CMP_PAIR(ne, std::uint32_t, a != b)
  CMP_PAIR(lt_s, std::int32_t, a < b)
  CMP_PAIR(lt_u, std::uint32_t, a < b)
  CMP_PAIR(gt_s, std::int32_t, a > b)
  CMP_PAIR(gt_u, std::uint32_t, a > b)
  CMP_PAIR(le_s, std::int32_t, a <= b)
  CMP_PAIR(le_u, std::uint32_t, a <= b)
  CMP_PAIR(ge_s, std::int32_t, a >= b)
  CMP_PAIR(ge_u, std::uint32_t, a >= b)
#undef CMP_PAIR
#undef CMP_JUMP
L_global_get:
  *sp++ = inst->globals_[*pc++]->bits_;
  NEXT();
L_global_set:
  // The instance holds pointers to globals, so a write is visible through every reference to that
  // same Global object. The bits come from an engine slot and need no cutting, unlike a value
  // written by the host.
  inst->globals_[*pc++]->bits_ = *--sp;
  NEXT();
L_table_get : {
  Table* table = inst->tables_[*pc++];
  std::uint32_t i = get_i32(sp[-1]);
  if (i >= table->elems_.size()) TRAP(kTrapTableOutOfBounds);
  sp[-1] = table->elems_[i];
  NEXT();
}
// The value is above the index. A failed bounds check leaves the table as it was.
L_table_set : {
  Table* table = inst->tables_[*pc++];
  std::uint64_t v = sp[-1];
  std::uint32_t i = get_i32(sp[-2]);
  sp -= 2;
  if (i >= table->elems_.size()) TRAP(kTrapTableOutOfBounds);
  table->elems_[i] = v;
  NEXT();
}
// Float loads use integer types, so the bits reach the slot unchanged and a signalling NaN is not
// altered on the way. Signed narrow loads widen to the result type and no further: byte 0x80
// becomes 0xffffff80 with a zero upper half for i32.load8_s, but 0xffffffffffffff80 for
// i64.load8_s.
L_i32_load: LOAD(std::uint32_t, v)
L_i64_load: LOAD(std::uint64_t, v)
L_f32_load: LOAD(std::uint32_t, v)
L_f64_load: LOAD(std::uint64_t, v)
L_i32_load8_s: LOAD(std::int8_t, put_i32(static_cast<std::uint32_t>(static_cast<std::int32_t>(v))))
L_i32_load8_u: LOAD(std::uint8_t, v)
L_i32_load16_s: LOAD(std::int16_t, put_i32(static_cast<std::uint32_t>(static_cast<std::int32_t>(v))))
L_i32_load16_u: LOAD(std::uint16_t, v)
L_i64_load8_s: LOAD(std::int8_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
L_i64_load8_u: LOAD(std::uint8_t, v)
L_i64_load16_s: LOAD(std::int16_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
L_i64_load16_u: LOAD(std::uint16_t, v)
L_i64_load32_s: LOAD(std::int32_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
L_i64_load32_u: LOAD(std::uint32_t, v)
L_i32_store: STORE(std::uint32_t)
L_i64_store: STORE(std::uint64_t)
L_f32_store: STORE(std::uint32_t)
L_f64_store: STORE(std::uint64_t)
L_i32_store8: STORE(std::uint8_t)
L_i32_store16: STORE(std::uint16_t)
L_i64_store8: STORE(std::uint8_t)
L_i64_store16: STORE(std::uint16_t)
L_i64_store32: STORE(std::uint32_t)
L_memory_size:
  *sp++ = put_i32(static_cast<std::uint32_t>(msize / kPageSize));
  NEXT();
// The old size replaces the requested growth on the stack, or 0xffffffff (an i32 -1) when growing
// fails, which is a result and not a trap. The registers are reloaded because growing may move the
// data.
L_memory_grow : {
  Memory* m = inst->memories_[0];
  auto old = m->grow(get_i32(sp[-1]));
  sp[-1] = put_i32(old ? *old : 0xffffffffu);
  LOAD_MEMORY();
  NEXT();
}
L_i32_const:
  *sp++ = *pc++;
  NEXT();
// The low half comes first: words 1 and 2 give 0x0000000200000001. Code words are 32 bits wide, so
// the value is assembled rather than read through a 64-bit pointer that might be misaligned.
L_i64_const:
  *sp++ = static_cast<std::uint64_t>(pc[0]) | (static_cast<std::uint64_t>(pc[1]) << 32);
  pc += 2;
  NEXT();

// The count operators need no special case for zero: std::countl_zero and std::countr_zero return
// the operand's width, 32 or 64, as WebAssembly requires. get_i32 supplies a 32-bit operand, so
// the empty upper half of the slot is not counted.
L_i32_eqz: UN(i32, i32, a == 0)
L_i64_eqz: UN(i64, i32, a == 0)
L_i32_clz: UN(i32, i32, static_cast<std::uint32_t>(std::countl_zero(a)))
L_i32_ctz: UN(i32, i32, static_cast<std::uint32_t>(std::countr_zero(a)))
L_i32_popcnt: UN(i32, i32, static_cast<std::uint32_t>(std::popcount(a)))
L_i64_clz: UN(i64, i64, static_cast<std::uint64_t>(std::countl_zero(a)))
L_i64_ctz: UN(i64, i64, static_cast<std::uint64_t>(std::countr_zero(a)))
L_i64_popcnt: UN(i64, i64, static_cast<std::uint64_t>(std::popcount(a)))
L_f32_abs:
  // Working on the sign bit in the slot keeps a NaN's payload as it was; abs and neg are bit
  // operations in WebAssembly and do not quiet a NaN.
  sp[-1] &= ~kF32Sign;
  NEXT();
L_f32_neg:
  sp[-1] ^= kF32Sign;
  NEXT();
// `nearest` uses nearbyint, which follows the current rounding mode. In the default mode ties go
// to even, as WebAssembly requires: 2.5 gives 2 and 3.5 gives 4. Code that changed the mode on
// this thread would change the result.
L_f32_ceil: UN(f32, f32, rounding(a, [](auto x) { return std::ceil(x); }))
L_f32_floor: UN(f32, f32, rounding(a, [](auto x) { return std::floor(x); }))
L_f32_trunc: UN(f32, f32, rounding(a, [](auto x) { return std::trunc(x); }))
L_f32_nearest: UN(f32, f32, rounding(a, [](auto x) { return std::nearbyint(x); }))
L_f32_sqrt: UN(f32, f32, std::sqrt(a))
L_f64_abs:
  sp[-1] &= ~kF64Sign;
  NEXT();
L_f64_neg:
  sp[-1] ^= kF64Sign;
  NEXT();
L_f64_ceil: UN(f64, f64, rounding(a, [](auto x) { return std::ceil(x); }))
L_f64_floor: UN(f64, f64, rounding(a, [](auto x) { return std::floor(x); }))
L_f64_trunc: UN(f64, f64, rounding(a, [](auto x) { return std::trunc(x); }))
L_f64_nearest: UN(f64, f64, rounding(a, [](auto x) { return std::nearbyint(x); }))
L_f64_sqrt: UN(f64, f64, std::sqrt(a))
L_i32_wrap_i64: UN(i64, i32, static_cast<std::uint32_t>(a))
L_i32_trunc_f32_s: TRUNC(f32, std::int32_t, i32, a >= -2147483648.0f, a < 2147483648.0f)
L_i32_trunc_f32_u: TRUNC(f32, std::uint32_t, i32, a > -1.0f, a < 4294967296.0f)
L_i32_trunc_f64_s: TRUNC(f64, std::int32_t, i32, a > -2147483649.0, a < 2147483648.0)
L_i32_trunc_f64_u: TRUNC(f64, std::uint32_t, i32, a > -1.0, a < 4294967296.0)
L_i64_extend_i32_s: UN(i32, i64, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(a))))
L_i64_extend_i32_u: UN(i32, i64, static_cast<std::uint64_t>(a))
L_i64_trunc_f32_s: TRUNC(f32, std::int64_t, i64, a >= -9223372036854775808.0f, a < 9223372036854775808.0f)
L_i64_trunc_f32_u: TRUNC(f32, std::uint64_t, i64, a > -1.0f, a < 18446744073709551616.0f)
L_i64_trunc_f64_s: TRUNC(f64, std::int64_t, i64, a >= -9223372036854775808.0, a < 9223372036854775808.0)
L_i64_trunc_f64_u: TRUNC(f64, std::uint64_t, i64, a > -1.0, a < 18446744073709551616.0)
L_f32_convert_i32_s: UN(i32, f32, static_cast<float>(static_cast<std::int32_t>(a)))
L_f32_convert_i32_u: UN(i32, f32, static_cast<float>(a))
L_f32_convert_i64_s: UN(i64, f32, static_cast<float>(static_cast<std::int64_t>(a)))
L_f32_convert_i64_u: UN(i64, f32, static_cast<float>(a))
L_f32_demote_f64: UN(f64, f32, static_cast<float>(a))
L_f64_convert_i32_s: UN(i32, f64, static_cast<double>(static_cast<std::int32_t>(a)))
L_f64_convert_i32_u: UN(i32, f64, static_cast<double>(a))
L_f64_convert_i64_s: UN(i64, f64, static_cast<double>(static_cast<std::int64_t>(a)))
L_f64_convert_i64_u: UN(i64, f64, static_cast<double>(a))
L_f64_promote_f32: UN(f32, f64, static_cast<double>(a))
L_reinterpret:
L_reinterpret2:
L_reinterpret3:
L_reinterpret4:
  // Slots hold raw bits whatever the type is, and 32-bit values share one layout with a zero upper
  // half, so reinterpreting needs no work.
  NEXT();
// The casts narrow, then sign-extend, then go back to unsigned: 0x80 becomes -128 and then
// 0xffffff80. The last unsigned step matters for i32, because a signed value widened to the slot
// would fill the upper half with ones.
L_i32_extend8_s: UN(i32, i32, static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(a))))
L_i32_extend16_s: UN(i32, i32, static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(a))))
L_i64_extend8_s: UN(i64, i64, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(a))))
L_i64_extend16_s: UN(i64, i64, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(a))))
L_i64_extend32_s: UN(i64, i64, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(a))))
L_ref_null:
  *sp++ = 0;
  NEXT();
L_ref_is_null:
  // A null reference is a zero slot, so one test covers function and other references. ref.func
  // pushes the address of the Func, the same encoding call_indirect reads from a table.
  sp[-1] = sp[-1] == 0 ? 1 : 0;
  NEXT();
L_ref_func:
  *sp++ = reinterpret_cast<std::uint64_t>(inst->funcs_[*pc++]);
  NEXT();
// The bounds given to saturate() are exclusive, so the lower one is the next f32 below -2^31,
// which is -2147483904. That lets -2147483648.0f itself through to the cast, while lower values
// become the minimum. The f64 form uses -2147483649.0, so -2147483648.5 still truncates normally.
// NaN gives 0.
L_i32_trunc_sat_f32_s: UN(f32, i32, static_cast<std::uint32_t>(saturate<std::int32_t>(a, -2147483904.0f, 2147483648.0f)))
L_i32_trunc_sat_f32_u: UN(f32, i32, saturate<std::uint32_t>(a, -1.0f, 4294967296.0f))
L_i32_trunc_sat_f64_s: UN(f64, i32, static_cast<std::uint32_t>(saturate<std::int32_t>(a, -2147483649.0, 2147483648.0)))
L_i32_trunc_sat_f64_u: UN(f64, i32, saturate<std::uint32_t>(a, -1.0, 4294967296.0))
L_i64_trunc_sat_f32_s:
  // Spacing of f32 values just below -2^63 is 2^40, which gives this lower bound:
  // 9223372036854775808 + 1099511627776.
  UN(f32, i64, static_cast<std::uint64_t>(saturate<std::int64_t>(a, -9223373136366403584.0f, 9223372036854775808.0f)))
L_i64_trunc_sat_f32_u: UN(f32, i64, saturate<std::uint64_t>(a, -1.0f, 18446744073709551616.0f))
L_i64_trunc_sat_f64_s:
  // The f64 spacing just below -2^63 is 2048, so this bound is the next f64 after it.
  UN(f64, i64, static_cast<std::uint64_t>(saturate<std::int64_t>(a, -9223372036854777856.0, 9223372036854775808.0)))
L_i64_trunc_sat_f64_u: UN(f64, i64, saturate<std::uint64_t>(a, -1.0, 18446744073709551616.0))
L_memory_init : {
  std::uint32_t seg = *pc++;
  std::uint64_t n = get_i32(sp[-1]);
  std::uint64_t s = get_i32(sp[-2]);
  std::uint64_t d = get_i32(sp[-3]);
  sp -= 3;
  const auto& bytes = inst->module_->data().datas[seg].bytes;
  // A dropped segment counts as empty, so memory.init on it passes the bounds check only for
  // source 0 and length 0.
  std::uint64_t len = inst->data_dropped_[seg] ? 0 : bytes.size();
  // The operands are 32-bit values held in 64 bits, so the sums cannot wrap. Both ranges are
  // checked before fuel is charged or a byte is written; an end equal to the size is allowed,
  // including for length 0.
  if (s + n > len || d + n > msize) TRAP(kTrapMemoryOutOfBounds);
  // The charge is the length divided by 4096, rounded down: 4095 bytes cost nothing beyond the
  // loop's own charges, 4096 cost one unit and 1 MiB costs 256.
  BULK_CHARGE(n);
  const std::uint8_t* from = bytes.data() + s;
  std::uint8_t* to = mem + d;
  // A deadline that passes between chunks traps with the earlier chunks already copied, so partial
  // effects stay in memory. memcpy is enough here because a segment's bytes and the guest memory
  // are separate buffers.
  if (!chunked(n, false, epoch, deadline, [&](std::uint64_t o, std::uint64_t l) { std::memcpy(to + o, from + o, l); }))
    TRAP(kTrapDeadline);
  NEXT();
}
L_data_drop:
  // Only a flag on the instance is set. The bytes belong to the module, which other instances may
  // still be using.
  inst->data_dropped_[*pc++] = true;
  NEXT();
L_memory_copy : {
  std::uint64_t n = get_i32(sp[-1]);
  std::uint64_t s = get_i32(sp[-2]);
  std::uint64_t d = get_i32(sp[-3]);
  sp -= 3;
  if (s + n > msize || d + n > msize) TRAP(kTrapMemoryOutOfBounds);
  BULK_CHARGE(n);
  // The lambda captures this copy by reference instead of `mem`, so the address of the `mem`
  // register is not taken.
  std::uint8_t* base = mem;
  // memmove handles overlap within a chunk, and the chunk order handles it between chunks. When
  // the destination is higher, going first to last would overwrite source bytes that a later chunk
  // still has to read, so the last chunk goes first.
  if (!chunked(n, d > s, epoch, deadline,
               [&](std::uint64_t o, std::uint64_t l) { std::memmove(base + d + o, base + s + o, l); }))
    TRAP(kTrapDeadline);
  NEXT();
}
L_memory_fill : {
  std::uint64_t n = get_i32(sp[-1]);
  // The fill value is an i32 of which the low byte counts: 0x1ff fills with 0xff.
  auto v = static_cast<std::uint8_t>(sp[-2]);
  std::uint64_t d = get_i32(sp[-3]);
  sp -= 3;
  if (d + n > msize) TRAP(kTrapMemoryOutOfBounds);
  BULK_CHARGE(n);
  std::uint8_t* to = mem + d;
  if (!chunked(n, false, epoch, deadline, [&](std::uint64_t o, std::uint64_t l) { std::memset(to + o, v, l); }))
    TRAP(kTrapDeadline);
  NEXT();
}
L_table_init : {
  Table* table = inst->tables_[pc[0]];
  // These are this instance's already evaluated references. elem.drop empties the vector, so a
  // dropped segment fails the bounds check below for a non-zero length.
  const auto& elems = inst->elem_values_[pc[1]];
  pc += 2;
  std::uint64_t n = get_i32(sp[-1]);
  std::uint64_t s = get_i32(sp[-2]);
  std::uint64_t d = get_i32(sp[-3]);
  sp -= 3;
  if (s + n > elems.size() || d + n > table->elems_.size()) TRAP(kTrapTableOutOfBounds);
  // Table work is charged by bytes at eight per slot, so 512 entries cost one unit. The chunk size
  // of 1 MiB is a multiple of eight, so a chunk boundary does not split a slot.
  BULK_CHARGE(n * sizeof(std::uint64_t));
  const std::uint8_t* from = reinterpret_cast<const std::uint8_t*>(elems.data() + s);
  auto* to = reinterpret_cast<std::uint8_t*>(table->elems_.data() + d);
  if (!chunked(n * sizeof(std::uint64_t), false, epoch, deadline,
               [&](std::uint64_t o, std::uint64_t l) { std::memcpy(to + o, from + o, l); }))
    TRAP(kTrapDeadline);
  NEXT();
}
L_elem_drop:
  inst->elem_values_[*pc++].clear();
  NEXT();
L_table_copy : {
  Table* dst = inst->tables_[pc[0]];
  Table* src = inst->tables_[pc[1]];
  pc += 2;
  std::uint64_t n = get_i32(sp[-1]);
  std::uint64_t s = get_i32(sp[-2]);
  std::uint64_t d = get_i32(sp[-3]);
  sp -= 3;
  if (s + n > src->elems_.size() || d + n > dst->elems_.size()) TRAP(kTrapTableOutOfBounds);
  BULK_CHARGE(n * sizeof(std::uint64_t));
  auto* to = reinterpret_cast<std::uint8_t*>(dst->elems_.data() + d);
  const auto* from = reinterpret_cast<const std::uint8_t*>(src->elems_.data() + s);
  // Backward order is needed only when both operands are the same table and the destination is
  // higher. Two different tables cannot overlap, so they are copied first to last.
  if (!chunked(n * sizeof(std::uint64_t), dst == src && d > s, epoch, deadline,
               [&](std::uint64_t o, std::uint64_t l) { std::memmove(to + o, from + o, l); }))
    TRAP(kTrapDeadline);
  NEXT();
}
// The count is on top and the initial reference below it; the result takes the reference's slot.
// Fuel is charged before the attempt, so a grow that fails is paid for as well. Failure pushes
// 0xffffffff rather than trapping.
L_table_grow : {
  Table* table = inst->tables_[*pc++];
  std::uint32_t n = get_i32(sp[-1]);
  std::uint64_t init = sp[-2];
  --sp;
  BULK_CHARGE(static_cast<std::uint64_t>(n) * sizeof(std::uint64_t));
  auto old = table->grow_unchecked(n, init);
  sp[-1] = put_i32(old ? *old : 0xffffffffu);
  NEXT();
}
L_table_size:
  *sp++ = put_i32(inst->tables_[*pc++]->size());
  NEXT();
L_table_fill : {
  Table* table = inst->tables_[*pc++];
  std::uint64_t n = get_i32(sp[-1]);
  std::uint64_t v = sp[-2];
  std::uint64_t i = get_i32(sp[-3]);
  sp -= 3;
  if (i + n > table->elems_.size()) TRAP(kTrapTableOutOfBounds);
  BULK_CHARGE(n * sizeof(std::uint64_t));
  std::uint64_t* to = table->elems_.data() + i;
  // chunked() counts in bytes, while fill_n counts slots, hence the divisions by 8. A full chunk
  // is 131072 slots, and the divisions are exact because both the total and the chunk size are
  // multiples of eight.
  if (!chunked(n * sizeof(std::uint64_t), false, epoch, deadline,
               [&](std::uint64_t o, std::uint64_t l) { std::fill_n(to + o / 8, l / 8, v); }))
    TRAP(kTrapDeadline);
  NEXT();
}


  // ---- binary operators in every operand form (see internal/code.h) ----
#define IMM(p, W) ((W) == 1 ? static_cast<std::uint64_t>((p)[0]) \
                            : (static_cast<std::uint64_t>((p)[0]) | (static_cast<std::uint64_t>((p)[(W) - 1]) << 32)))
  // One form: operands from a_src and b_src, then `pre` (moves sp), the
  // result into dst, pc past the operand words.
#define BIN_ONE(label, IN, OUT, a_src, b_src, pre, dst, words, ...) \
  label : {                                                         \
    auto a = get_##IN(a_src);                                       \
    auto b = get_##IN(b_src);                                       \
    __VA_ARGS__;                                                    \
    pre;                                                            \
    dst = put_##OUT(r);                                             \
    pc += (words);                                                  \
    NEXT();                                                         \
  }
  // The operand forms' arguments to BIN_ONE: (a, b, pre, dst, words).
#define F_SS(W) sp[-2], sp[-1], --sp, sp[-1], 0
#define F_SL(W) sp[-1], fp[pc[0]], (void)0, sp[-1], 1
// An immediate takes W words, one for 32-bit operands and two for 64-bit ones, so pc advances by
// W.
#define F_SI(W) sp[-1], IMM(pc, W), (void)0, sp[-1], W
// Neither operand is on the stack, so the result is a push. BIN_ONE assigns dst after computing r,
// so a trap in the statement pushes nothing.
#define F_LL(W) fp[pc[0]], fp[pc[1]], (void)0, *sp++, 2
#define F_LI(W) fp[pc[0]], IMM(pc + 1, W), (void)0, *sp++, 1 + W
// The local is the left operand here, so `local - stack` keeps its order. F_SL covers the opposite
// order; for subtraction, division and shifts the two are not interchangeable.
#define F_LS(W) fp[pc[0]], sp[-1], (void)0, sp[-1], 1
#define F_IS(W) IMM(pc, W), sp[-1], (void)0, sp[-1], W
// The destination local is the last operand word. a and b are copied into variables before the pop
// and the store, so the destination may be the same local as an operand.
#define F_XSL(W) sp[-1], fp[pc[0]], --sp, fp[pc[1]], 2
// The destination word follows the immediate. For an i64 operator words 0 and 1 hold the value and
// word 2 the local, three words in all.
#define F_XSI(W) sp[-1], IMM(pc, W), --sp, fp[pc[W]], W + 1
#define F_XLL(W) fp[pc[0]], fp[pc[1]], (void)0, fp[pc[2]], 3
// For an i32 add of 1 to local x with the result in local y, the words are x, 1, y. This is the
// usual shape of a loop counter's step, with x equal to y.
#define F_XLI(W) fp[pc[0]], IMM(pc + 1, W), (void)0, fp[pc[1 + W]], 2 + W
#define F_XLS(W) fp[pc[0]], sp[-1], --sp, fp[pc[1]], 2
#define F_XIS(W) IMM(pc, W), sp[-1], --sp, fp[pc[W]], W + 1
#define F_XSS(W) sp[-2], sp[-1], sp -= 2, fp[pc[0]], 1
  // BIN_FORM(label, IN, OUT, F_xx(W), statement): the form's arguments
  // expanded before BIN_ONE splits them.
#define BIN_FORM(...) BIN_ONE(__VA_ARGS__)
// One operator expands to a handler per operand form, with labels that must match the suffixes
// FILL_BIN uses. A form added here also needs its line there, or its opcode keeps the default
// unreachable handler.
#define BIN_FORMS(code, name, IN, OUT, W, ...)                      \
  BIN_FORM(L_##name, IN, OUT, F_SS(W), __VA_ARGS__)                 \
  BIN_FORM(L_##name##_sl, IN, OUT, F_SL(W), __VA_ARGS__)            \
  BIN_FORM(L_##name##_si, IN, OUT, F_SI(W), __VA_ARGS__)            \
  BIN_FORM(L_##name##_ll, IN, OUT, F_LL(W), __VA_ARGS__)            \
  BIN_FORM(L_##name##_li, IN, OUT, F_LI(W), __VA_ARGS__)            \
  BIN_FORM(L_##name##_ls, IN, OUT, F_LS(W), __VA_ARGS__)            \
  BIN_FORM(L_##name##_is, IN, OUT, F_IS(W), __VA_ARGS__)            \
  BIN_FORM(L_##name##_xsl, IN, OUT, F_XSL(W), __VA_ARGS__)          \
  BIN_FORM(L_##name##_xsi, IN, OUT, F_XSI(W), __VA_ARGS__)          \
  BIN_FORM(L_##name##_xll, IN, OUT, F_XLL(W), __VA_ARGS__)          \
  BIN_FORM(L_##name##_xli, IN, OUT, F_XLI(W), __VA_ARGS__)          \
  BIN_FORM(L_##name##_xls, IN, OUT, F_XLS(W), __VA_ARGS__)          \
  BIN_FORM(L_##name##_xis, IN, OUT, F_XIS(W), __VA_ARGS__)          \
  BIN_FORM(L_##name##_xss, IN, OUT, F_XSS(W), __VA_ARGS__)
  // The statements in BINOPS run before sp and pc move. Signed division traps on the minimum value
  // over -1, while the remainder gives 0 for a divisor of -1, because the C++ operators are
  // undefined there. Shift counts are masked because WebAssembly takes them modulo the width, so
  // an i32 shift by 33 shifts by 1, and C++ leaves a count of 32 or more undefined.
  BINOPS(BIN_FORMS)
#undef BIN_FORMS

  // ---- fused i32 compare-and-branch in the operand forms ----
  // `taken`: the compare's result that branches (true for br_if, false for
  // if). pc is left on the target word.
#define JUMP_IF(cond)                         \
  if (cond) {                                 \
    BRANCH();     \
    NEXT();                                   \
  }                                           \
  ++pc;                                       \
  NEXT();
#define CMP_FORMS(name, S, expr, taken, prefix)                                          \
  L_##prefix##name##_sl : {                                                              \
    auto a = static_cast<S>(get_i32(sp[-1]));                                            \
    auto b = static_cast<S>(get_i32(fp[pc[0]]));                                         \
    --sp;                                                                                \
    pc += 1;                                                                             \
    JUMP_IF((expr) == (taken))                                                           \
  }                                                                                      \
  L_##prefix##name##_si : {                                                              \
    auto a = static_cast<S>(get_i32(sp[-1]));                                            \
    auto b = static_cast<S>(pc[0]);                                                      \
    --sp;                                                                                \
    pc += 1;                                                                             \
    JUMP_IF((expr) == (taken))                                                           \
  }                                                                                      \
  L_##prefix##name##_ll : {                                                              \
    auto a = static_cast<S>(get_i32(fp[pc[0]]));                                         \
    auto b = static_cast<S>(get_i32(fp[pc[1]]));                                         \
    pc += 2;                                                                             \
    JUMP_IF((expr) == (taken))                                                           \
  }                                                                                      \
  L_##prefix##name##_li : {                                                              \
    auto a = static_cast<S>(get_i32(fp[pc[0]]));                                         \
    auto b = static_cast<S>(pc[1]);                                                      \
    pc += 2;                                                                             \
    JUMP_IF((expr) == (taken))                                                           \
  }
#define CMP_FORM_PAIR(code, name, S, expr) \
  CMP_FORMS(name, S, expr, true, br_if_)   \
  CMP_FORMS(name, S, expr, false, if_)
  CMPS(CMP_FORM_PAIR)
#undef CMP_FORM_PAIR
#undef CMP_FORMS

  // ---- loads and stores with operands in locals or immediates ----
  // One load: the address `addr` (an i32) plus `off`, the value into
  // `out`, then `post` (moves sp and pc).
#define LOAD_ONE(label, CT, expr, addr, off, out, post)                      \
  label : {                                                                  \
    std::uint64_t ea = static_cast<std::uint64_t>(addr) + (off);             \
    if (ea + sizeof(CT) > msize) [[unlikely]]                                \
      TRAP(kTrapMemoryOutOfBounds);                                          \
    CT v;                                                                    \
    std::memcpy(&v, mem + ea, sizeof(CT));                                   \
    out = (expr);                                                            \
    post;                                                                    \
    NEXT();                                                                  \
  }
  // The load forms' arguments to LOAD_ONE: (addr, off, out, post). ADD_*:
  // the address an i32.add (in that operand form) just computed.
#define LF_L get_i32(fp[pc[0]]), pc[1], sp[0], (++sp, pc += 2)
#define LF_ADD_SS get_i32(sp[-2]) + get_i32(sp[-1]), pc[0], sp[-2], (--sp, pc += 1)
#define LF_ADD_SL get_i32(sp[-1]) + get_i32(fp[pc[0]]), pc[1], sp[-1], pc += 2
#define LF_ADD_SI get_i32(sp[-1]) + pc[0], pc[1], sp[-1], pc += 2
#define LF_ADD_LL get_i32(fp[pc[0]]) + get_i32(fp[pc[1]]), pc[2], sp[0], (++sp, pc += 3)
#define LF_ADD_LI get_i32(fp[pc[0]]) + pc[1], pc[2], sp[0], (++sp, pc += 3)
#define LF_XS get_i32(sp[-1]), pc[0], fp[pc[1]], (--sp, pc += 2)
#define LF_I pc[0], pc[1], sp[0], (++sp, pc += 2)
#define LF_XL get_i32(fp[pc[0]]), pc[1], fp[pc[2]], pc += 3
#define LF_XI pc[0], pc[1], fp[pc[2]], pc += 3
#define LOAD_FORM(...) LOAD_ONE(__VA_ARGS__)
#define LOAD_FORMS(i, CT, expr)                             \
  LOAD_FORM(L_load_l_##i, CT, expr, LF_L)                   \
  LOAD_FORM(L_load_add_ss_##i, CT, expr, LF_ADD_SS)         \
  LOAD_FORM(L_load_add_sl_##i, CT, expr, LF_ADD_SL)         \
  LOAD_FORM(L_load_add_si_##i, CT, expr, LF_ADD_SI)         \
  LOAD_FORM(L_load_add_ll_##i, CT, expr, LF_ADD_LL)         \
  LOAD_FORM(L_load_add_li_##i, CT, expr, LF_ADD_LI)         \
  LOAD_FORM(L_load_xs_##i, CT, expr, LF_XS)                 \
  LOAD_FORM(L_load_i_##i, CT, expr, LF_I)                   \
  LOAD_FORM(L_load_xl_##i, CT, expr, LF_XL)                 \
  LOAD_FORM(L_load_xi_##i, CT, expr, LF_XI)
  LOADS(LOAD_FORMS)
#undef LOAD_FORMS
  // One store: `value` to the address `addr` (an i32) plus `off`, then
  // `post` (moves sp and pc).
#define STORE_ONE(label, CT, value, addr, off, post)                        \
  label : {                                                                 \
    CT v = static_cast<CT>(value);                                          \
    std::uint64_t ea = static_cast<std::uint64_t>(get_i32(addr)) + (off);   \
    if (ea + sizeof(CT) > msize) [[unlikely]]                               \
      TRAP(kTrapMemoryOutOfBounds);                                         \
    std::memcpy(mem + ea, &v, sizeof(CT));                                  \
    post;                                                                   \
    NEXT();                                                                 \
  }
  // The store forms' arguments to STORE_ONE: (value, addr, off, post).
#define SF_SS(W) sp[-1], sp[-2], pc[0], (sp -= 2, pc += 1)
#define SF_SL(W) fp[pc[0]], sp[-1], pc[1], (--sp, pc += 2)
#define SF_SI(W) IMM(pc, W), sp[-1], pc[W], (--sp, pc += W + 1)
#define SF_LL(W) fp[pc[1]], fp[pc[0]], pc[2], pc += 3
#define SF_LS(W) sp[-1], fp[pc[0]], pc[1], (--sp, pc += 2)
#define SF_IS(W) sp[-1], static_cast<std::uint64_t>(pc[0]), pc[1], (--sp, pc += 2)
#define SF_LI(W) IMM(pc + 1, W), fp[pc[0]], pc[1 + W], pc += 2 + W
#define SF_IL(W) fp[pc[1]], static_cast<std::uint64_t>(pc[0]), pc[2], pc += 3
#define STORE_FORM(...) STORE_ONE(__VA_ARGS__)
#define STORE_FORMS(i, CT, W)                             \
  STORE_FORM(L_store_sl_##i, CT, SF_SL(W))                \
  STORE_FORM(L_store_si_##i, CT, SF_SI(W))                \
  STORE_FORM(L_store_ll_##i, CT, SF_LL(W))                \
  STORE_FORM(L_store_ls_##i, CT, SF_LS(W))                \
  STORE_FORM(L_store_is_##i, CT, SF_IS(W))                \
  STORE_FORM(L_store_li_##i, CT, SF_LI(W))                \
  STORE_FORM(L_store_il_##i, CT, SF_IL(W))
  STORES(STORE_FORMS)
#undef STORE_FORMS

L_br_if_l:
  // The condition is a local, so the stack is untouched. The words are the local and the target: a
  // taken branch moves pc to the target word first, and the other path skips both.
  if (get_i32(fp[pc[0]]) != 0) {
    ++pc;
    BRANCH();
    NEXT();
  }
  pc += 2;
  NEXT();
L_if_l:  // also br_if (i32.eqz (local.get x)), which may be a loop's branch back
  // Unlike L_if_z this goes through BRANCH, so a backward target is charged as a loop iteration. A
  // forward distance costs nothing extra.
  if (get_i32(fp[pc[0]]) == 0) {
    ++pc;
    BRANCH();
    NEXT();
  }
  pc += 2;
  NEXT();
  // Materialising a deferred operand under the top n entries (n is at
  // most a few: a loop beats the library call).
#define INSERT(value, words)                               \
  {                                                        \
    std::uint32_t n = pc[0];                               \
    std::uint64_t v = (value);                             \
    for (std::ptrdiff_t k = 0; k < static_cast<std::ptrdiff_t>(n); ++k) sp[-k] = sp[-1 - k]; \
    sp[-static_cast<std::ptrdiff_t>(n)] = v;               \
    ++sp;                                                  \
    pc += 1 + (words);                                     \
    NEXT();                                                \
  }
// With n = 2 and the stack a b, the loop moves b up, then a, and writes v beneath them: v a b. It
// has to start at the top, or a would overwrite b. n = 0 is a plain push.
L_insert_local: INSERT(fp[pc[1]], 1)
L_insert_const32: INSERT(pc[1], 1)
L_insert_const64: INSERT(IMM(pc + 1, 2), 2)
#undef INSERT
L_eqz_l:
  *sp++ = get_i32(fp[*pc++]) == 0 ? 1 : 0;
  NEXT();
// The destination comes first and the source second in the operand words. It is a macro so that
// the superinstructions can use the same body with their own NEXT.
#define COPY_ONE(label)  \
  label:                 \
  fp[pc[0]] = fp[pc[1]]; \
  pc += 2;               \
  NEXT();
  COPY_ONE(L_copy)
L_set_const32:
  // The code word is unsigned, so widening it leaves the upper half of the slot zero, as an i32 or
  // f32 needs.
  fp[pc[0]] = pc[1];
  pc += 2;
  NEXT();
L_set_const64:
  // Three operand words: the local, then the low and high halves of the value.
  fp[pc[0]] = IMM(pc + 1, 2);
  pc += 3;
  NEXT();
  // ---- superinstructions (kPairs in internal/code.h) ----
  // The first instruction's body ends by skipping the second's opcode word
  // and falling into the second's body, which dispatches as usual.
#define THEN(n) \
  do {          \
    ++pc;       \
    goto L_pair_##n##_b; \
  } while (0)
// Jumps into a complete handler instead of a _b half. After the ++pc, pc is on that handler's
// first operand word, exactly as after a dispatch.
#define THEN_TO(label) \
  do {                 \
    ++pc;              \
    goto label;        \
  } while (0)
// These repeat the statements of the matching BINOPS entries and define `r` from a and b as
// BIN_ONE expects. If an operator's statement changes there, it must change here too, or the fused
// form gives another result than the plain one.
#define I32_ADD auto r = a + b
#define I32_SHL auto r = a << (b & 31)
// The f64 statements go through the same NaN helpers as the plain handlers, so fusing does not
// change which payload survives.
#define F64_ADD auto r = fadd(a, b)
#define F64_SUB auto r = fsub(a, b)
#define F64_MUL auto r = fmul(a, b)
// Each of these holds two macro arguments, the memory type and the slot expression; LOAD_FORM
// expands them before LOAD_ONE splits its arguments.
#define I32_LOAD8_U std::uint8_t, v
#define I32_LOAD std::uint32_t, v
#define F64_LOAD std::uint64_t, v
#undef NEXT
// NEXT is expanded where a body is used, so redefining it changes where that body goes when it
// finishes. The pattern below repeats: THEN(n) for the first half, DISPATCH for the second.
#define NEXT() THEN(0)
  // Adds a constant to a local and stores the sum in a local, then copies one local to another.
  // The copy sees the new value if it reads the local just written.
  BIN_FORM(L_pair_0, i32, i32, F_XLI(1), I32_ADD)
#undef NEXT
#define NEXT() DISPATCH()
  COPY_ONE(L_pair_0_b)
#undef NEXT
  // A switch on a loaded byte: the index goes straight to the table
  // instead of through the stack.
#define NEXT() DISPATCH()
L_pair_1 : {
  // The inner addition is the guest's i32.add and must wrap in 32 bits before the offset is added
  // in 64. With the local 0xffffffff, immediate 1 and offset 8 the address is 8; widening first
  // would give 0x100000008 and a false trap.
  std::uint64_t ea = static_cast<std::uint64_t>(get_i32(fp[pc[0]]) + pc[1]) + pc[2];
  if (ea + 1 > msize) [[unlikely]]
    TRAP(kTrapMemoryOutOfBounds);
  std::uint32_t i = mem[ea];
  // The load has three operand words: the local, the immediate and the offset. The fourth word
  // skipped is the opcode of the table branch, which leaves pc on n.
  pc += 4;  // the load's operands and the table's opcode
  std::uint32_t n = pc[0];
  // The same clamp as in L_br_table0: an index of n or more takes the default, which is the last
  // target word.
  pc += 1 + (i < n ? i : n);
  BRANCH();
  NEXT();
}
#undef NEXT
// A local copy, then a byte load whose address is a local plus a constant. The halves run in
// program order, so the load may use the local that the copy has just set.
#define NEXT() THEN(2)
  COPY_ONE(L_pair_2)
#undef NEXT
#define NEXT() DISPATCH()
  LOAD_FORM(L_pair_2_b, I32_LOAD8_U, LF_ADD_LI)
#undef NEXT
#define NEXT() THEN(3)
  COPY_ONE(L_pair_3)
#undef NEXT
#define NEXT() DISPATCH()
  BIN_FORM(L_pair_3_b, i32, i32, F_XLI(1), I32_ADD)
#undef NEXT
#define NEXT() THEN_TO(L_br)
  BIN_FORM(L_pair_4, i32, i32, F_XLI(1), I32_ADD)
#undef NEXT
#define NEXT() THEN(5)
  BIN_FORM(L_pair_5, i32, i32, F_LI(1), I32_ADD)
#undef NEXT
#define NEXT() DISPATCH()
  BIN_FORM(L_pair_5_b, i32, i32, F_LI(1), I32_SHL)
#undef NEXT
#define NEXT() DISPATCH()
L_pair_6 : {  // i32.load at (stack + (local << imm)) + offset
  // The words are the local, the shift count, the second instruction's opcode at pc[2], and the
  // offset at pc[3]. The shifted value stays in r and is not pushed.
  std::uint32_t r = get_i32(fp[pc[0]]) << (pc[1] & 31);
  std::uint64_t ea = static_cast<std::uint64_t>(get_i32(sp[-1]) + r) + pc[3];
  if (ea + 4 > msize) [[unlikely]]
    TRAP(kTrapMemoryOutOfBounds);
  std::uint32_t v;
  std::memcpy(&v, mem + ea, 4);
  // The loaded value replaces the base address, so sp is unchanged overall.
  sp[-1] = v;
  pc += 4;
  NEXT();
}
#undef NEXT
// Two such additions in a row, as when a loop steps two counters. The second reads its operand
// after the first has stored its result.
#define NEXT() THEN(7)
  BIN_FORM(L_pair_7, i32, i32, F_XLI(1), I32_ADD)
#undef NEXT
#define NEXT() DISPATCH()
  BIN_FORM(L_pair_7_b, i32, i32, F_XLI(1), I32_ADD)
#undef NEXT
#define NEXT() DISPATCH()
L_pair_8 :  // stack + (local << imm)
  // The sum wraps in 32 bits like the separate shl and add. The three words skipped are the local,
  // the shift count and the opcode of the add.
  sp[-1] = put_i32(get_i32(sp[-1]) + (get_i32(fp[pc[0]]) << (pc[1] & 31)));
  pc += 3;
  NEXT();
#undef NEXT
// STORE consumes its offset word, and THEN_TO then skips the branch's opcode. L_br does the rest,
// including the charge for a backward branch. If the store traps, the branch is not reached.
#define NEXT() THEN_TO(L_br)
L_pair_9:
  STORE(std::uint32_t)
#undef NEXT
#define NEXT() THEN(10)
  BIN_FORM(L_pair_10, i32, i32, F_SS(1), I32_ADD)
#undef NEXT
#define NEXT() DISPATCH()
  LOAD_FORM(L_pair_10_b, I32_LOAD8_U, LF_ADD_LI)
#undef NEXT
#define NEXT() THEN_TO(L_br)
  COPY_ONE(L_pair_11)
#undef NEXT
#define NEXT() THEN(12)
  STORE_FORM(L_pair_12, std::uint64_t, SF_LS(2))
#undef NEXT
#define NEXT() DISPATCH()
  BIN_FORM(L_pair_12_b, i32, i32, F_XLI(1), I32_ADD)
#undef NEXT
#define NEXT() DISPATCH()
L_pair_13 : {  // local - f64.load at (local + imm) + offset, into a local
  // The address is a wrapped i32 sum widened before the offset is added, as in L_pair_1.
  std::uint64_t ea = static_cast<std::uint64_t>(get_i32(fp[pc[0]]) + pc[1]) + pc[2];
  if (ea + 8 > msize) [[unlikely]]
    TRAP(kTrapMemoryOutOfBounds);
  std::uint64_t v;
  std::memcpy(&v, mem + ea, 8);
  // pc[3] is the opcode of the subtraction, so its operands start at pc[4]: the local on the left,
  // then the destination local. The loaded value is the right operand.
  fp[pc[5]] = put_f64(fsub(get_f64(fp[pc[4]]), get_f64(v)));
  pc += 6;
  NEXT();
}
#undef NEXT
#define NEXT() DISPATCH()
L_pair_14 : {  // stack + f64.load at local + offset
  // No i32.add is involved here, so the local is the index itself. The words are the local, the
  // offset and the opcode of the addition.
  std::uint64_t ea = static_cast<std::uint64_t>(get_i32(fp[pc[0]])) + pc[1];
  if (ea + 8 > msize) [[unlikely]]
    TRAP(kTrapMemoryOutOfBounds);
  std::uint64_t v;
  std::memcpy(&v, mem + ea, 8);
  // The stack value is passed first, since with two NaN operands the first one's payload is the
  // result.
  sp[-1] = put_f64(fadd(get_f64(sp[-1]), get_f64(v)));
  pc += 3;
  NEXT();
}
#undef NEXT
// A local is stepped by a constant, then the product of two f64 locals is pushed.
#define NEXT() THEN(15)
  BIN_FORM(L_pair_15, i32, i32, F_XLI(1), I32_ADD)
#undef NEXT
#define NEXT() DISPATCH()
  BIN_FORM(L_pair_15_b, f64, f64, F_LL(2), F64_MUL)
#undef NEXT
#define NEXT() THEN(16)
  BIN_FORM(L_pair_16, f64, f64, F_LL(2), F64_MUL)
#undef NEXT
#define NEXT() DISPATCH()
  LOAD_FORM(L_pair_16_b, F64_LOAD, LF_L)
#undef NEXT
#define NEXT() DISPATCH()
L_pair_17 :  // stack - local * local
  // The product is computed with its own NaN rule and then subtracted from the stack value, whose
  // NaN takes precedence. The third word skipped is the opcode of the subtraction.
  sp[-1] = put_f64(fsub(get_f64(sp[-1]), fmul(get_f64(fp[pc[0]]), get_f64(fp[pc[1]]))));
  pc += 3;
  NEXT();
#undef NEXT
#define NEXT() DISPATCH()
  // f64.store of (stack op stack) at local + offset.
#define F64_STORE_OF(label, op)                                              \
  label : {                                                                  \
    std::uint64_t v = put_f64(op(get_f64(sp[-2]), get_f64(sp[-1])));        \
    std::uint64_t ea = static_cast<std::uint64_t>(get_i32(fp[pc[1]])) + pc[2]; \
    sp -= 2;                                                                 \
    if (ea + 8 > msize) [[unlikely]]                                         \
      TRAP(kTrapMemoryOutOfBounds);                                          \
    std::memcpy(mem + ea, &v, 8);                                            \
    pc += 3;                                                                 \
    NEXT();                                                                  \
  }
  // The arithmetic half has no operand words, so pc[0] is the store's opcode, pc[1] the address
  // local and pc[2] the offset. The operation goes through fsub or fadd, with the deeper stack
  // entry as its first operand.
  F64_STORE_OF(L_pair_18, fsub)
#undef NEXT
#define NEXT() DISPATCH()
  F64_STORE_OF(L_pair_19, fadd)
#undef F64_STORE_OF
#undef NEXT
#define NEXT() THEN(20)
  STORE_FORM(L_pair_20, std::uint64_t, SF_LS(2))
#undef NEXT
#define NEXT() DISPATCH()
  LOAD_FORM(L_pair_20_b, F64_LOAD, LF_L)
#undef NEXT
#define NEXT() THEN(21)
  BIN_FORM(L_pair_21, f64, f64, F_XLS(2), F64_SUB)
#undef NEXT
#define NEXT() DISPATCH()
  BIN_FORM(L_pair_21_b, f64, f64, F_LL(2), F64_MUL)
#undef NEXT
#define NEXT() THEN(22)
  LOAD_FORM(L_pair_22, F64_LOAD, LF_L)
#undef NEXT
#define NEXT() DISPATCH()
  LOAD_FORM(L_pair_22_b, F64_LOAD, LF_ADD_LI)
#undef NEXT
#define NEXT() THEN(23)
  LOAD_FORM(L_pair_23, F64_LOAD, LF_L)
#undef NEXT
#define NEXT() DISPATCH()
  BIN_FORM(L_pair_23_b, f64, f64, F_LL(2), F64_MUL)
#undef NEXT
#define NEXT() THEN(24)
  BIN_FORM(L_pair_24, f64, f64, F_XSI(2), F64_MUL)
#undef NEXT
#define NEXT() DISPATCH()
  BIN_FORM(L_pair_24_b, f64, f64, F_LL(2), F64_MUL)
#undef NEXT
#define NEXT() THEN_TO(L_pair_1)
  COPY_ONE(L_pair_25)
#undef NEXT
#define NEXT() THEN_TO(L_pair_4)
  BIN_FORM(L_pair_26, i32, i32, F_XLI(1), I32_ADD)
#undef NEXT
#define NEXT() DISPATCH()
#undef THEN
#undef THEN_TO
#undef I32_ADD
#undef I32_SHL
#undef F64_ADD
#undef F64_SUB
#undef F64_MUL
#undef I32_LOAD8_U
#undef I32_LOAD
#undef F64_LOAD
#undef COPY_ONE
#undef BIN_FORM
#undef BIN_ONE
#undef LOAD_FORM
#undef LOAD_ONE
#undef STORE_FORM
#undef STORE_ONE
#undef F_SS
#undef F_SL
#undef F_SI
#undef F_LL
#undef F_LI
#undef F_LS
#undef F_IS
#undef F_XSL
#undef F_XSI
#undef F_XLL
#undef F_XLI
#undef F_XLS
#undef F_XIS
#undef F_XSS
#undef LF_L
#undef LF_ADD_SS
#undef LF_ADD_SL
#undef LF_ADD_SI
#undef LF_ADD_LL
#undef LF_ADD_LI
#undef LF_XS
#undef LF_I
#undef LF_XL
#undef LF_XI
#undef SF_SS
#undef SF_SL
#undef SF_SI
#undef SF_LL
#undef SF_LS
#undef SF_IS
#undef SF_LI
#undef SF_IL
#undef IMM
#undef JUMP_IF

trap:
  // The fuel checks set the register to 0 before they come here, so running out does not leave a
  // negative count in the store. Setting the depth to 0 abandons the guest frames. Writes the
  // guest made to memory, tables and globals before the trap are not undone.
  store->fuel_ = fuel;
  t.state = CallState::Trapped;
  t.trap = std::string(trap_msg);
  t.depth = 0;
  return t.state;

done : {
  // Reached from L_ret in the entry activation, after it has moved the results to the frame base.
  // The declared types label the raw slots; no cutting is needed, because engine slots already
  // hold 32-bit values with a zero upper half.
  store->fuel_ = fuel;
  t.depth = 0;
  const FuncType& type = *t.entry->type_;
  t.results.resize(type.results.size());
  for (std::size_t i = 0; i < type.results.size(); ++i) t.results[i] = Value{type.results[i], fp[i]};
  t.state = CallState::Done;
  return t.state;
}

#undef NEXT
#undef DISPATCH
#undef PAIRS
#undef LOAD_MEMORY
#undef TRAP
#undef INTERRUPT_CHECK
#undef BRANCH
#undef BULK_CHARGE
#undef UN
#undef BIN
#undef LOAD
#undef STORE
#undef TRUNC
#undef OPS
#undef BINOPS
#undef CMPS
#undef LOADS
#undef STORES
}

}  // namespace zelm::wasm::internal
