// wasm/core/internal/jit.h: the baseline compiler tier (x86-64 only).
//
// At load, every defined function that the tier can compile whole, and
// that cannot reach a host function (it calls only other such functions;
// call_indirect only through tables that hold nothing but the module's own
// functions; no imports), is compiled to machine code from its
// validated body: one template per instruction, operand-stack values
// cached in scratch registers between instructions and written to their
// frame slots at every label, call and branch. The frame layout is the
// interpreter's (locals, then the operand stack, in the Thread's value
// stack), so the interpreter enters compiled code with the arguments where
// its own call would leave them. Compiled code never suspends: it cannot
// reach a host call, so it is never on the native stack when a guest
// parks.
//
// Instructions without inline code (bulk memory and table operations,
// references, calls through tables whose contents change, the rarer
// numeric operators) call helpers with the stack flushed; they share the
// interpreter's checks and numeric functions. Module::tier_stats() says
// how many functions compiled and why the others did not.
//
// Semantics are the interpreter's: the same trap texts, bounds checks on
// every memory access, one unit of fuel per call and per backward branch,
// the epoch read whenever the fuel count passes a multiple of the
// interpreter's stride, the same call-depth and value-stack limits. A trap
// leaves compiled code by restoring the native stack pointer saved at
// entry and returning a status from the entry stub (all frames in between
// are compiled code; no C++ frame is skipped).
//
// The code of one module lives in one mapping: written while read-write,
// then made read-execute; unmapped with the module. Instances share it.
// `ZELM_WASM_JIT=0` in the environment (read once per load) turns the tier
// off; the build option ZELM_WASM_JIT=OFF, or another architecture,
// removes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace zelm::wasm {
class Global;
class Instance;
}

namespace zelm::wasm::internal {

struct ModuleData;
struct Thread;

// The state compiled code reads and writes, at fixed offsets (the code
// generator hard-codes them; static_asserts in the .cpp keep them).
struct JitCtx {
  std::uint64_t* stack_base = nullptr;  // 0: the Thread's value stack
  std::uint64_t* stack_end = nullptr;   // 8
  std::int64_t fuel = 0;                // 16
  const std::atomic<std::uint64_t>* epoch = nullptr;  // 24
  std::uint64_t deadline = 0;           // 32
  std::uint8_t* mem = nullptr;          // 40: memory 0
  std::uint64_t msize = 0;              // 48
  Global* const* globals = nullptr;     // 56
  std::uint64_t entry_rsp = 0;          // 64: native stack at entry
  std::uint64_t helper_rsp = 0;         // 72: around helper calls
  std::uint32_t depth = 0;              // 80: the caller's call depth
  std::uint32_t max_depth = 0;          // 84
  Thread* thread = nullptr;             // 88
  Instance* instance = nullptr;         // 96: the instance whose code runs
};

// Status of a run of compiled code: 0 done, else the trap.
enum class JitStatus : std::uint32_t {
  Ok = 0,
  Unreachable,
  DivideByZero,
  IntegerOverflow,
  InvalidConversion,
  MemoryOutOfBounds,
  CallStackExhausted,
  OutOfFuel,
  Deadline,
  UndefinedElement,
  UninitializedElement,
  IndirectCallType,
  TableOutOfBounds,
};
inline constexpr int kJitStatusCount = static_cast<int>(JitStatus::TableOutOfBounds) + 1;
[[nodiscard]] std::string_view jit_trap_text(JitStatus s);

class JitModule {
 public:
  ~JitModule();
  JitModule(const JitModule&) = delete;
  JitModule& operator=(const JitModule&) = delete;

  // Entry with the call checks (fuel, depth, stack room) a call makes, or
  // null when defined function `i` is interpreted.
  [[nodiscard]] const void* entry(std::uint32_t i) const { return entries_[i]; }
  // Entry past those checks (the interpreter's start of a call made them).
  [[nodiscard]] const void* body(std::uint32_t i) const { return bodies_[i]; }
  // Value-stack slots the compiled function's frame needs.
  [[nodiscard]] std::uint32_t frame_slots(std::uint32_t i) const { return frame_slots_[i]; }
  [[nodiscard]] std::size_t compiled_count() const;
  // Why defined function `i` runs as it does.
  enum class Tier : std::uint8_t {
    Compiled,
    ReachesHost,   // it may call a host function (which may suspend)
    OverBudget,    // the module's or the function's compile budget ran out
    Unsupported,   // a shape the compiler does not take: a fault to fix
  };
  [[nodiscard]] Tier tier(std::uint32_t i) const { return tiers_[i]; }

  // Runs compiled code at `code` with frame `fp` (inside ctx's stack).
  // Fuel, depth and the stack pointers in ctx are updated; the frame base
  // may have moved (the stack grows): the results are at
  // ctx.stack_base + (fp - the base at entry).
  JitStatus run(JitCtx& ctx, std::uint64_t* fp, const void* code) const;

  JitModule() = default;
  std::uint8_t* map_ = nullptr;
  std::size_t map_size_ = 0;
  const void* enter_ = nullptr;
  std::vector<const void*> entries_;
  std::vector<const void*> bodies_;
  std::vector<std::uint32_t> frame_slots_;
  std::vector<Tier> tiers_;
};

// Compiles what it can of `m`'s defined functions, whose validated bodies
// are bytes[body_ranges[i].first, +second). Null when the tier is off;
// without code (every entry null, tier() saying why) when nothing compiled.
[[nodiscard]] std::unique_ptr<JitModule> jit_compile(const ModuleData& m, std::span<const std::uint8_t> bytes,
                                                     std::span<const std::pair<std::uint32_t, std::uint32_t>> body_ranges);

// The tier runs only where the call-depth limit is at most this: each
// compiled call takes 16 bytes of native stack (return address and the
// caller's frame offset), so at most 1.6 MB.
inline constexpr std::uint32_t kJitMaxDepth = 100'000;

// True when the calling thread's native stack, below the current frame, has
// room for `max_depth` compiled calls plus a reserve for the helpers they
// call. The thread's stack size is the platform's choice (a small
// RLIMIT_STACK makes small thread stacks), so a deep guest recursion must
// not be able to run compiled code off the end of it; where the room cannot
// be known (a stack the thread library did not make), the answer is false
// and the interpreter runs the call.
[[nodiscard]] bool jit_native_stack_allows(std::uint32_t max_depth);

}  // namespace zelm::wasm::internal
