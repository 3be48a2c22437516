// The compiled tier against the interpreter: every case runs in both tiers
// (ZELM_WASM_JIT set before each load) and must give the same results, the
// same trap text and the same remaining fuel; the cases also state the
// expected values. Each case also checks that the tier compiled the
// functions it is about. Modules are written in the text format and
// converted with wat2wasm at test time.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "wasm/core/internal/jit.h"
#include "wasm/core/internal/module_data.h"
#include "wasm/core/module.h"
#include "wasm/core/runtime.h"
#include "wasm/core/testing/module_builder.h"
#include "wasm/core/testing/wat.h"

namespace zelm::wasm {
namespace {

using testing::wat;

// Loads `bytes` with the tier picked through the environment. The variable must be in place before
// load_module, because the tier is settled at load and stays with the module. A failed load
// records a non-fatal failure and returns null, so callers have to test the pointer before using
// it. setenv and unsetenv change the whole process, so loads should not overlap with other threads
// that read the environment.
std::shared_ptr<const Module> load_tier(const std::vector<std::uint8_t>& bytes, bool jit) {
  setenv("ZELM_WASM_JIT", jit ? "1" : "0", 1);
  auto m = load_module(bytes);
  // Removed and not restored: a ZELM_WASM_JIT value the process was started with is gone after the
  // first call, and later loads outside this helper see none.
  unsetenv("ZELM_WASM_JIT");
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
  return m ? *m : nullptr;
}

// A module loaded for the interpreter holds no JitModule at all, which counts as zero compiled
// functions.
std::size_t compiled_count(const Module& m) {
  const auto& jit = m.data().jit;
  return jit ? jit->compiled_count() : 0;
}

// Tells whether the export `name` has compiled code. A misspelled name also gives false, so a
// false answer alone does not prove that the function exists and is interpreted.
bool compiled(const Module& m, std::string_view name) {
  const auto& jit = m.data().jit;
  auto e = m.find_export(name);
  if (!jit || !e) return false;
  // Export indices count the imported functions first, while the compiled table starts at the
  // module's own functions. With one import, the first defined function has index 1 and entry 0.
  // The name must therefore belong to a function the module defines.
  return jit->entry(e->index - m.data().num_imported_funcs) != nullptr;
}

// What one run leaves behind, in a form that can be compared. The defaulted equality covers all
// four fields, so a difference in fuel or in `extra` fails a case just as a wrong result does.
struct Outcome {
  // Raw bits, not numbers: two NaNs match only with the same payload and sign, and -0.0 differs
  // from 0.0. 32-bit values appear zero-extended, so an i32 of -3 is 0xfffffffd.
  std::vector<std::uint64_t> results;
  // Empty when the call returned normally, so comparing it with an empty text also asserts that
  // nothing trapped.
  std::string trap;
  std::uint64_t fuel = 0;
  std::string extra;  // whatever the case reads after the call
  bool operator==(const Outcome&) const = default;
};

// gtest finds this operator by argument lookup and prints both outcomes when an EXPECT_EQ on them
// fails; without it the message would show raw object bytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{results:";
  for (auto r : o.results) os << " " << r;
  return os << ", trap: \"" << o.trap << "\", fuel: " << o.fuel << ", extra: " << o.extra << "}";
}

using Imports = std::function<std::vector<Extern>(Store&)>;
// One call to make in each tier: the export's name, its arguments and the store set-up. It holds
// recipes and no live objects, because run_one builds a new store each time it is used.
struct Case {
  // The parameters after the name have defaults, so a case states only what it needs. Arguments go
  // by position: `{}` in the fuel place means no fuel limit, which is different from a limit of 0.
  Case(std::string n, std::vector<Value> a = {}, std::optional<std::uint64_t> f = {}, StoreLimits l = {},
       Imports i = {}, std::function<std::string(Instance&)> r = {})
      : name(std::move(n)), args(std::move(a)), fuel(f), limits(l), imports(std::move(i)), after(std::move(r)) {}
  std::string name;
  std::vector<Value> args;
  std::optional<std::uint64_t> fuel;
  StoreLimits limits;
  // Called with the run's own store, because host functions and globals are created in a store and
  // then handed to an instance of that same store.
  Imports imports;
  std::function<std::string(Instance&)> after;
};

// Runs the case once on a new store, so memory, globals and dropped segments start fresh and one
// tier's run cannot influence the other's. The steps are fuel, imports, instantiation, call, and
// then the reading of fuel and `extra`.
Outcome run_one(const std::shared_ptr<const Module>& m, const Case& c) {
  Store store(c.limits);
  // Set before instantiation, so the limit is already in force for anything that runs from here
  // on.
  if (c.fuel) store.set_fuel(*c.fuel);
  std::vector<Extern> imports = c.imports ? c.imports(store) : std::vector<Extern>{};
  auto inst = store.instantiate(m, imports);
  EXPECT_TRUE(inst.has_value()) << (inst ? "" : inst.error().message);
  // The failure is already recorded; returning here keeps the error value from being dereferenced
  // below.
  if (!inst) return {};
  Outcome o;
  // The looked-up function is dereferenced without a test, so `c.name` has to be an exported
  // function of the module.
  auto r = invoke(store, *(*inst)->func(c.name), c.args);
  if (r) {
    for (const auto& v : *r) o.results.push_back(v.bits);
  } else {
    o.trap = r.error();
  }
  // Without a limit the field stays 0 in both tiers, and the comparison of fuel then says nothing.
  o.fuel = c.fuel ? store.fuel() : 0;
  // Runs after a trap too. The depth and fuel tests rely on this to learn how far the guest got
  // before it stopped.
  if (c.after) o.extra = c.after(**inst);
  return o;
}

// Runs `c` in both tiers; returns the compiled tier's outcome.
Outcome both(const std::string& text, const Case& c, bool expect_compiled = true) {
  // The text is converted once, so both tiers load the same bytes.
  auto bytes = wat(text);
  auto jm = load_tier(bytes, true);
  auto im = load_tier(bytes, false);
  if (!jm || !im) return {};
  // Guards the comparison itself: if the switch were ignored, the same tier would run twice and
  // the outcomes would agree without testing anything.
  EXPECT_EQ(compiled_count(*im), 0u);
  // The same guard for the other side: a function that silently fell back to the interpreter would
  // also compare equal.
  EXPECT_EQ(compiled(*jm, c.name), expect_compiled) << c.name;
  Outcome j = run_one(jm, c);
  Outcome i = run_one(im, c);
  EXPECT_EQ(j, i) << c.name;
  // As the two outcomes have just been compared, a caller that checks this one against expected
  // values has checked both tiers.
  return j;
}

// Takes an unsigned value so that cases can write bit patterns such as 0x80000001u directly; the
// cast keeps the bits and only changes the type.
Value i32(std::uint32_t v) { return Value::i32(static_cast<std::int32_t>(v)); }
Value i64(std::uint64_t v) { return Value::i64(static_cast<std::int64_t>(v)); }
Value f64(double d) { return Value::f64(d); }
Value f32(float f) { return Value::f32(f); }

// Some counts are constants and others come from a local: the 33 in "shifts" acts as 1 for an i32,
// and the 65 in "shifts64" acts as 1 for an i64. "consts" takes no arguments, so its addition has
// two constant operands and overflows the signed range on purpose.
const char* const kArith = R"((module
  (func (export "div_s") (param i32 i32) (result i32) (i32.div_s (local.get 0) (local.get 1)))
  (func (export "div_u") (param i32 i32) (result i32) (i32.div_u (local.get 0) (local.get 1)))
  (func (export "rem_s") (param i32 i32) (result i32) (i32.rem_s (local.get 0) (local.get 1)))
  (func (export "rem_u") (param i32 i32) (result i32) (i32.rem_u (local.get 0) (local.get 1)))
  (func (export "div_s64") (param i64 i64) (result i64) (i64.div_s (local.get 0) (local.get 1)))
  (func (export "rem_s64") (param i64 i64) (result i64) (i64.rem_s (local.get 0) (local.get 1)))
  (func (export "div_u64") (param i64 i64) (result i64) (i64.div_u (local.get 0) (local.get 1)))
  (func (export "shifts") (param i32 i32) (result i32)
    (i32.xor (i32.shl (local.get 0) (local.get 1))
      (i32.xor (i32.shr_s (local.get 0) (local.get 1))
        (i32.xor (i32.shr_u (local.get 0) (i32.const 33)) (i32.rotl (local.get 0) (local.get 1))))))
  (func (export "shifts64") (param i64 i64) (result i64)
    (i64.xor (i64.shl (local.get 0) (local.get 1))
      (i64.xor (i64.shr_s (local.get 0) (local.get 1)) (i64.rotr (local.get 0) (i64.const 65)))))
  (func (export "wrap") (param i64) (result i32 i64 i64)
    (i32.wrap_i64 (local.get 0))
    (i64.extend_i32_s (i32.wrap_i64 (local.get 0)))
    (i64.extend_i32_u (i32.wrap_i64 (local.get 0))))
  (func (export "consts") (result i32 i64 i32)
    (i32.const -1) (i64.const -2) (i32.add (i32.const 0x7fffffff) (i32.const 0x7fffffff)))
  (func (export "trunc_s") (param f64) (result i32) (i32.trunc_f64_s (local.get 0)))
  (func (export "trunc_u") (param f64) (result i32) (i32.trunc_f64_u (local.get 0)))
  (func (export "trunc_f32") (param f32) (result i32) (i32.trunc_f32_s (local.get 0)))
  (func (export "trunc_64") (param f64) (result i64) (i64.trunc_f64_s (local.get 0)))
  (func (export "convert") (param i32 i64) (result f64 f64 f32 f64)
    (f64.convert_i32_s (local.get 0)) (f64.convert_i32_u (local.get 0))
    (f32.convert_i64_s (local.get 1)) (f64.promote_f32 (f32.demote_f64 (f64.convert_i64_s (local.get 1)))))
))";

// Runs each row in both tiers and then against its stated value. The later calls cover shifts,
// wrapping, constants and conversions.
TEST(WasmJit, DivisionTrapsAndEdgeValues) {
  // The one i32 dividend whose quotient by -1 does not fit: the result would be 2147483648.
  // Division must trap on it, while the remainder is defined as 0, although the x86 divide
  // instruction faults for both.
  constexpr std::uint32_t kMin = 0x80000000u;
  struct Row {
    const char* f;
    std::vector<Value> args;
    // Empty means the row expects a trap. A 0 here is a real expected result, not an absence of
    // one.
    std::optional<std::uint64_t> result;
    std::string_view trap;
  };
  // The same bits serve signed and unsigned rows: 0xfffffff9 is -7 signed, giving -3 remainder -1
  // by 2, and 4294967289 unsigned, giving 0x7ffffffc remainder 1. Truncation drops the fraction
  // before the range check, so -2147483648.9 becomes the smallest i32 and is valid, while
  // -2147483649.0 overflows. For the unsigned form, -0.9 becomes 0 and -1.0 overflows.
  const Row rows[] = {
      {"div_s", {i32(7), i32(0)}, {}, kTrapDivideByZero},
      {"div_u", {i32(7), i32(0)}, {}, kTrapDivideByZero},
      {"rem_s", {i32(7), i32(0)}, {}, kTrapDivideByZero},
      {"rem_u", {i32(7), i32(0)}, {}, kTrapDivideByZero},
      {"div_s", {i32(kMin), i32(0xffffffffu)}, {}, kTrapIntegerOverflow},
      {"rem_s", {i32(kMin), i32(0xffffffffu)}, 0, {}},
      {"div_s", {i32(static_cast<std::uint32_t>(-7)), i32(2)}, static_cast<std::uint32_t>(-3), {}},
      {"rem_s", {i32(static_cast<std::uint32_t>(-7)), i32(2)}, static_cast<std::uint32_t>(-1), {}},
      {"div_u", {i32(0xfffffff9u), i32(2)}, 0x7ffffffcu, {}},
      {"rem_u", {i32(0xfffffff9u), i32(2)}, 1, {}},
      {"div_s64", {i64(0x8000000000000000ull), i64(~0ull)}, {}, kTrapIntegerOverflow},
      {"div_s64", {i64(5), i64(0)}, {}, kTrapDivideByZero},
      {"rem_s64", {i64(0x8000000000000000ull), i64(~0ull)}, 0, {}},
      {"div_u64", {i64(~0ull), i64(3)}, 0x5555555555555555ull, {}},
      {"trunc_s", {f64(std::nan(""))}, {}, kTrapInvalidConversion},
      {"trunc_s", {f64(2147483648.0)}, {}, kTrapIntegerOverflow},
      {"trunc_s", {f64(-2147483649.0)}, {}, kTrapIntegerOverflow},
      {"trunc_s", {f64(-2147483648.9)}, kMin, {}},
      {"trunc_s", {f64(2147483647.9)}, 0x7fffffffu, {}},
      {"trunc_u", {f64(-0.9)}, 0, {}},
      {"trunc_u", {f64(-1.0)}, {}, kTrapIntegerOverflow},
      {"trunc_u", {f64(4294967295.5)}, 0xffffffffu, {}},
      {"trunc_u", {f64(4294967296.0)}, {}, kTrapIntegerOverflow},
      {"trunc_f32", {f32(-2147483648.0f)}, kMin, {}},
      {"trunc_f32", {f32(2147483648.0f)}, {}, kTrapIntegerOverflow},
      {"trunc_64", {f64(-9223372036854775808.0)}, 0x8000000000000000ull, {}},
      {"trunc_64", {f64(9223372036854775808.0)}, {}, kTrapIntegerOverflow},
  };
  for (const auto& row : rows) {
    Outcome o = both(kArith, Case{row.f, row.args});
    // Checked on rows with a result as well, where the expected text is empty, so an unexpected
    // trap is reported as such.
    EXPECT_EQ(o.trap, row.trap) << row.f;
    if (row.result) {
      // Fatal, because the next line indexes the first result and a trapped call has none.
      ASSERT_EQ(o.results.size(), 1u) << row.f;
      EXPECT_EQ(o.results[0], *row.result) << row.f;
    }
  }
  // Masked shift counts, and values kept zero-extended.
  both(kArith, Case{"shifts", {i32(0x80000001u), i32(35)}});
  // A count of 67 is taken modulo 64 and shifts by 3, just as 35 modulo 32 does in the i32 case
  // before it. No value is stated for either; the check is that the tiers agree.
  both(kArith, Case{"shifts64", {i64(0x8000000000000001ull), i64(67)}});
  // Only the low half, 0xdeadbeef, survives the wrap. Its top bit is set, so the signed extension
  // fills the upper half with ones and the unsigned one with zeros, which makes the two i64
  // results differ.
  Outcome w = both(kArith, Case{"wrap", {i64(0x12345678deadbeefull)}});
  EXPECT_EQ(w.results, (std::vector<std::uint64_t>{0xdeadbeefu, 0xffffffffdeadbeefull, 0xdeadbeefu}));
  // ~1ull is -2 as an i64, and 0x7fffffff added to itself wraps to 0xfffffffe, which must come
  // back without ones in its upper half.
  Outcome c = both(kArith, Case{"consts"});
  EXPECT_EQ(c.results, (std::vector<std::uint64_t>{0xffffffffu, ~1ull, 0xfffffffeu}));
  // 0xfffffff0 is -16 through the signed conversion and 4294967280 through the unsigned one. The
  // i64 is -(2^52 - 1), which a double holds exactly but a float must round, so the rounding of
  // both tiers is compared too.
  both(kArith, Case{"convert", {i32(0xfffffff0u), i64(0xfff0000000000001ull)}});
}

// The two comparison functions pack six answers into one i32: eq is bit 0, then ne, lt, gt, le and
// ge up to bit 5. "branch_lt" instead uses the comparison directly as the condition of an if,
// where an unordered result has to take the else arm.
const char* const kFloat = R"((module
  (func (export "cmp64") (param f64 f64) (result i32)
    (i32.or (i32.shl (f64.eq (local.get 0) (local.get 1)) (i32.const 0))
    (i32.or (i32.shl (f64.ne (local.get 0) (local.get 1)) (i32.const 1))
    (i32.or (i32.shl (f64.lt (local.get 0) (local.get 1)) (i32.const 2))
    (i32.or (i32.shl (f64.gt (local.get 0) (local.get 1)) (i32.const 3))
    (i32.or (i32.shl (f64.le (local.get 0) (local.get 1)) (i32.const 4))
            (i32.shl (f64.ge (local.get 0) (local.get 1)) (i32.const 5))))))))
  (func (export "cmp32") (param f32 f32) (result i32)
    (i32.or (i32.shl (f32.eq (local.get 0) (local.get 1)) (i32.const 0))
    (i32.or (i32.shl (f32.ne (local.get 0) (local.get 1)) (i32.const 1))
    (i32.or (i32.shl (f32.lt (local.get 0) (local.get 1)) (i32.const 2))
    (i32.or (i32.shl (f32.gt (local.get 0) (local.get 1)) (i32.const 3))
    (i32.or (i32.shl (f32.le (local.get 0) (local.get 1)) (i32.const 4))
            (i32.shl (f32.ge (local.get 0) (local.get 1)) (i32.const 5))))))))
  (func (export "branch_lt") (param f64 f64) (result i32)
    (if (result i32) (f64.lt (local.get 0) (local.get 1)) (then (i32.const 1)) (else (i32.const 0))))
  (func (export "arith") (param f64 f64) (result f64 f64 f64 f64 f64 f64 f64)
    (f64.add (local.get 0) (local.get 1)) (f64.sub (local.get 0) (local.get 1))
    (f64.mul (local.get 0) (local.get 1)) (f64.div (local.get 0) (local.get 1))
    (f64.sqrt (local.get 0)) (f64.neg (local.get 0)) (f64.abs (local.get 1)))
  (func (export "arith32") (param f32 f32) (result f32 f32 f32 f32)
    (f32.add (local.get 0) (local.get 1)) (f32.div (local.get 0) (local.get 1))
    (f32.neg (local.get 1)) (f32.sqrt (local.get 0)))
))";

// Checks the comparisons against stated bit masks, then runs the arithmetic over pairs with NaNs
// and signed zeros, comparing only the tiers with each other.
TEST(WasmJit, FloatCompareAndNanSemantics) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  float nanf = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    double a, b;
    std::uint64_t bits;  // eq ne lt gt le ge, low bit first
  };
  // For 1 and 2 the true answers are ne, lt and le, which are bits 1, 2 and 4: 0b010110. With a
  // NaN on either side only ne holds, even when both operands are the same NaN. -0.0 and 0.0 count
  // as equal, so that row has the mask of 1 and 1.
  const Row rows[] = {{1, 2, 0b010110}, {2, 1, 0b101010}, {1, 1, 0b110001}, {nan, 1, 0b000010},
                      {1, nan, 0b000010}, {nan, nan, 0b000010}, {-0.0, 0.0, 0b110001}};
  for (const auto& row : rows) {
    Outcome o = both(kFloat, Case{"cmp64", {f64(row.a), f64(row.b)}});
    ASSERT_EQ(o.results.size(), 1u);
    EXPECT_EQ(o.results[0], row.bits) << row.a << " " << row.b;
    // The values in the table convert to float without loss, so the same mask is expected from the
    // 32-bit operators.
    o = both(kFloat, Case{"cmp32", {f32(static_cast<float>(row.a)), f32(static_cast<float>(row.b))}});
    ASSERT_EQ(o.results.size(), 1u);
    EXPECT_EQ(o.results[0], row.bits) << row.a << " " << row.b;
    o = both(kFloat, Case{"branch_lt", {f64(row.a), f64(row.b)}});
    // Bit 2 of the mask is lt, so the expected branch comes from the same row. For 2 and 1 the
    // mask 0b101010 has that bit clear, and the else arm gives 0.
    EXPECT_EQ(o.results, std::vector<std::uint64_t>{(row.bits >> 2) & 1});
  }
  both(kFloat, Case{"cmp32", {f32(nanf), f32(nanf)}});
  // NaN operands give the same quiet NaN in both tiers, like every other result.
  for (double a : {nan, -nan, 4.0, -1.0, 0.0, -0.0})
    for (double b : {nan, 2.0, 0.0, -0.0}) {
      // Some pairs create a NaN from ordinary operands: the square root of -1.0, and zero divided
      // by zero. The outcomes hold raw bits, so the sign and payload of these new NaNs must agree
      // as well.
      both(kFloat, Case{"arith", {f64(a), f64(b)}});
      both(kFloat, Case{"arith32", {f32(static_cast<float>(a)), f32(static_cast<float>(b))}});
    }
}

// One page is 65536 bytes. An access is in bounds when index plus offset plus width is at most
// 65536, so the last valid index differs from function to function: 65532 for the 2-byte load with
// offset 2, 65520 for the 8-byte load with offset 8, and only 0 for "far".
const char* const kMemory = R"((module
  (memory 1)
  (func (export "load8") (param i32) (result i32) (i32.load8_u (local.get 0)))
  (func (export "load8s") (param i32) (result i64) (i64.load8_s (local.get 0)))
  (func (export "load16") (param i32) (result i32) (i32.load16_s offset=2 (local.get 0)))
  (func (export "load32") (param i32) (result i32) (i32.load (local.get 0)))
  (func (export "load64") (param i32) (result i64) (i64.load offset=8 (local.get 0)))
  (func (export "loadf") (param i32) (result f64) (f64.load (local.get 0)))
  (func (export "store8") (param i32 i32) (i32.store8 (local.get 0) (local.get 1)))
  (func (export "store16") (param i32 i32) (i32.store16 offset=1 (local.get 0) (local.get 1)))
  (func (export "store32") (param i32 i32) (i32.store (local.get 0) (local.get 1)))
  (func (export "store64") (param i32 i64) (i64.store (local.get 0) (local.get 1)))
  (func (export "far") (param i32) (result i32) (i32.load offset=65532 (local.get 0)))
  (func (export "size") (result i32) (memory.size))
  ;; A store that traps writes nothing: the last bytes stay as they were.
  (func (export "tail") (result i64)
    (i64.store (i32.const 65528) (i64.const 0x0102030405060708))
    (i64.load (i32.const 65528)))
))";

// Pairs the last index in bounds with the first one past it for each kind of access, then checks
// that stored values read back with the right extension.
TEST(WasmJit, BoundsAtTheLastByteAndPastIt) {
  struct Row {
    const char* f;
    std::vector<Value> args;
    bool traps;
  };
  // The very large indices test that the address sum is not cut to 32 bits. For "far", 0xffffffff
  // plus 65532 would wrap to 65531, and four bytes from there would pass the check. For the 8-byte
  // store, 0xfffffff8 plus its width would wrap to 0.
  const Row rows[] = {
      {"load8", {i32(65535)}, false},        {"load8", {i32(65536)}, true},
      {"load8s", {i32(65535)}, false},       {"load8s", {i32(0xffffffffu)}, true},
      {"load16", {i32(65532)}, false},       {"load16", {i32(65533)}, true},
      {"load32", {i32(65532)}, false},       {"load32", {i32(65533)}, true},
      {"load64", {i32(65520)}, false},       {"load64", {i32(65521)}, true},
      {"loadf", {i32(65528)}, false},        {"loadf", {i32(65529)}, true},
      {"store8", {i32(65535), i32(7)}, false}, {"store8", {i32(65536), i32(7)}, true},
      {"store16", {i32(65533), i32(7)}, false}, {"store16", {i32(65534), i32(7)}, true},
      {"store32", {i32(65532), i32(7)}, false}, {"store32", {i32(65533), i32(7)}, true},
      {"store64", {i32(65528), i64(7)}, false}, {"store64", {i32(65529), i64(7)}, true},
      {"store64", {i32(0xfffffff8u), i64(7)}, true},
      {"far", {i32(0)}, false},              {"far", {i32(1)}, true},
      {"far", {i32(0xffffffffu)}, true},
  };
  for (const auto& row : rows) {
    Outcome o = both(kMemory, Case{row.f, row.args});
    // The index is part of the message because each function name occurs in several rows.
    EXPECT_EQ(o.trap, row.traps ? kTrapMemoryOutOfBounds : "") << row.f << " " << row.args[0].bits;
  }
  // The size is counted in pages, not bytes, hence 1.
  Outcome s = both(kMemory, Case{"size"});
  EXPECT_EQ(s.results, std::vector<std::uint64_t>{1});
  // Stored values read back, sign- and zero-extended.
  const char* const kRoundTrip = R"((module (memory 1)
    (func (export "rt") (param i32) (result i32 i64 i32 i64)
      (i32.store16 (i32.const 100) (local.get 0))
      (i64.store32 (i32.const 200) (i64.extend_i32_u (local.get 0)))
      (i32.load16_s (i32.const 100)) (i64.load16_u (i32.const 100))
      (i32.load8_s (i32.const 100)) (i64.load32_s (i32.const 200)))))";
  // The low 16 bits, 0xf3f4, go to address 100 and the whole value to 200. The first three loads
  // give 0xfffff3f4 signed, 0xf3f4 unsigned, and 0xfffffff4 from the byte at 100, which is 0xf4
  // because memory is little-endian. The last load extends 0x8182f3f4 by its set top bit.
  Outcome rt = both(kRoundTrip, Case{"rt", {i32(0x8182f3f4u)}});
  EXPECT_EQ(rt.results, (std::vector<std::uint64_t>{0xfffff3f4u, 0xf3f4u, 0xfffffff4u, 0xffffffff8182f3f4ull}));
}

// Each function aims at one control-flow shape. In "table", the 100 is carried by the branch, and
// each landing point adds its own amount before it leaves. In "dead", the code after the branch
// cannot be reached but still has to be accepted and compiled without upsetting the value stack.
const char* const kControl = R"((module
  (func (export "table") (param i32) (result i32)
    (block $d (result i32)
      (block $c (result i32)
        (block $b (result i32)
          (block $a (result i32)
            (i32.const 100) (local.get 0) (br_table $a $b $c $d))
          (i32.add (i32.const 1)) (br $d))
        (i32.add (i32.const 2)) (br $d))
      (i32.add (i32.const 3))))
  (func (export "loop_table") (param i32) (result i32) (local i32)
    ;; counts down through a table whose first entry is the loop
    (block $out
      (loop $top
        (local.set 1 (i32.add (local.get 1) (i32.const 1)))
        (local.set 0 (i32.sub (local.get 0) (i32.const 1)))
        (br_table $top $out (i32.eqz (local.get 0)))))
    (local.get 1))
  (func (export "select") (param i32 i64 i64) (result i64 i32)
    (select (local.get 1) (local.get 2) (local.get 0))
    (select (i32.const 5) (i32.const 6) (i32.lt_s (local.get 0) (i32.const 3))))
  (func (export "multi") (param i32) (result i32 i32 i32)
    (call $three (local.get 0)))
  (func $three (param i32) (result i32 i32 i32)
    (if (i32.gt_u (local.get 0) (i32.const 10))
      (then (return (i32.const 1) (i32.const 2) (i32.const 3))))
    (block (result i32 i32 i32)
      (local.get 0) (i32.add (local.get 0) (i32.const 1)) (local.get 0)
      (br 1 (i32.const 4) (i32.const 5) (i32.const 6))))
  (func (export "swap") (param i32 i32) (result i32 i32)
    (local.get 1) (local.get 0))
  (func (export "tee") (param i32) (result i32) (local i32)
    (i32.add (local.tee 1 (i32.mul (local.get 0) (i32.const 3)))
      (local.get 1) (local.set 0 (i32.const 1000)) (local.get 0) (i32.add)))
  (func (export "pending") (param i32) (result i32)
    ;; a read of local 0 pending on the stack across a write to it
    (local.get 0) (local.set 0 (i32.const 9)) (local.get 0) (i32.sub))
  (func $fib (export "fib") (param i32) (result i32)
    (if (result i32) (i32.lt_u (local.get 0) (i32.const 2))
      (then (local.get 0))
      (else (i32.add (call $fib (i32.sub (local.get 0) (i32.const 1)))
                     (call $fib (i32.sub (local.get 0) (i32.const 2)))))))
  (func (export "dead") (param i32) (result i32)
    (block (result i32)
      (br 0 (local.get 0))
      (i32.add (i32.const 1) (i32.const 2)) (drop)
      (block (loop (br 0))) (unreachable)))
  (func (export "unreach") (unreachable))
))";

// Each call here has an expected value worked out by hand, so an error shared by both tiers would
// also show.
TEST(WasmJit, BranchTablesSelectsAndCalls) {
  // Indices 0 to 2 land on the arms that add 1, 2 and 3. Index 3 and the larger ones take the
  // default and return the plain 100. 0xffffffff checks that the index is compared as unsigned: as
  // -1 it would pass a signed test against the table size.
  for (std::uint32_t i : {0u, 1u, 2u, 3u, 4u, 1000u, 0xffffffffu}) {
    Outcome o = both(kControl, Case{"table", {i32(i)}});
    std::uint32_t want = i == 0 ? 101 : i == 1 ? 102 : i == 2 ? 103 : 100;
    EXPECT_EQ(o.results, std::vector<std::uint64_t>{want}) << i;
  }
  // The branch index is 0, back to the loop, until the counter reaches zero, and then 1, out of
  // the block: ten passes for an argument of 10. Fuel is set so that backward branches made
  // through a table are compared in cost as well.
  Outcome lt = both(kControl, Case{"loop_table", {i32(10)}, 1000});
  EXPECT_EQ(lt.results, std::vector<std::uint64_t>{10});
  // With 0 as the condition the first select takes its second value, 2. The other select has a
  // comparison as its condition, and 0 < 3 gives 5.
  Outcome s = both(kControl, Case{"select", {i32(0), i64(1), i64(2)}});
  EXPECT_EQ(s.results, (std::vector<std::uint64_t>{2, 5}));
  s = both(kControl, Case{"select", {i32(7), i64(1), i64(2)}});
  EXPECT_EQ(s.results, (std::vector<std::uint64_t>{1, 6}));
  // For 3, the branch leaves the inner block and the function with 4, 5, 6, and the three values
  // pushed before them have to be discarded. For 30, the early return gives 1, 2, 3.
  Outcome m = both(kControl, Case{"multi", {i32(3)}});
  EXPECT_EQ(m.results, (std::vector<std::uint64_t>{4, 5, 6}));
  m = both(kControl, Case{"multi", {i32(30)}});
  EXPECT_EQ(m.results, (std::vector<std::uint64_t>{1, 2, 3}));
  // Both results are parameters in exchanged order, so writing them back one after the other
  // without a temporary would return the same value twice.
  Outcome sw = both(kControl, Case{"swap", {i32(1), i32(2)}});
  EXPECT_EQ(sw.results, (std::vector<std::uint64_t>{2, 1}));
  // 5 * 3 = 15 is pushed by the tee and again by the read of local 1. Then local 0 becomes 1000,
  // and 15 + (15 + 1000) gives 1030.
  Outcome t = both(kControl, Case{"tee", {i32(5)}});
  EXPECT_EQ(t.results, std::vector<std::uint64_t>{1030});
  // The first read must keep the old value although local 0 is overwritten before the subtraction:
  // 20 - 9 = 11. Reading the local late would give 0.
  Outcome p = both(kControl, Case{"pending", {i32(20)}});
  EXPECT_EQ(p.results, std::vector<std::uint64_t>{11});
  // fib(20) makes 21 891 calls at one unit of fuel each, well inside the 100 000 given, so the
  // case compares the cost of many nested calls.
  Outcome f = both(kControl, Case{"fib", {i32(20)}, 100'000});
  EXPECT_EQ(f.results, std::vector<std::uint64_t>{6765});
  Outcome d = both(kControl, Case{"dead", {i32(8)}});
  EXPECT_EQ(d.results, std::vector<std::uint64_t>{8});
  Outcome u = both(kControl, Case{"unreach"});
  EXPECT_EQ(u.trap, kTrapUnreachable);
}

// The mutable global `n` counts how often a function or loop body was entered, and the host can
// read it after a trap, when there is no result. In "wide", local 5 keeps the argument across the
// recursive call, so a frame lost when the stack moves would change the sum.
const char* const kLimits = R"((module
  (global $n (export "n") (mut i32) (i32.const 0))
  (func $deep (export "deep") (param i32) (result i32)
    (global.set $n (i32.add (global.get $n) (i32.const 1)))
    (if (result i32) (i32.eqz (local.get 0)) (then (i32.const 0))
      (else (i32.add (i32.const 1) (call $deep (i32.sub (local.get 0) (i32.const 1)))))))
  ;; many locals: the value stack grows under compiled frames
  (func $wide (export "wide") (param i32) (result i32)
    (local i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64)
    (local.set 5 (i64.extend_i32_u (local.get 0)))
    (if (result i32) (i32.eqz (local.get 0)) (then (i32.const 0))
      (else (i32.add (i32.wrap_i64 (local.get 5))
                     (call $wide (i32.sub (local.get 0) (i32.const 1)))))))
  (func (export "spin") (result i32) (local i32)
    (loop $l
      (global.set $n (i32.add (global.get $n) (i32.const 1)))
      (local.set 0 (i32.add (local.get 0) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get 0) (i32.const 1000000))))
    (local.get 0))
  (func (export "forever") (loop (br 0)))
))";

// Returned as text because it fills the `extra` field, which lets the comparison of outcomes cover
// the counter too.
std::function<std::string(Instance&)> read_n() {
  return [](Instance& inst) { return std::to_string(inst.global("n")->get().as_i32()); };
}

// Covers the limits on call depth, stack slots and fuel. In each case the two tiers must stop at
// the same point, not merely with the same text.
TEST(WasmJit, CallDepthStackGrowthAndFuel) {
  StoreLimits shallow;
  shallow.max_call_depth = 300;
  Outcome o = both(kLimits, Case{"deep", {i32(10'000)}, {}, shallow, nullptr, read_n()});
  EXPECT_EQ(o.trap, kTrapCallStackExhausted);
  EXPECT_EQ(o.extra, "300");  // activations, the entry's included
  // 298 down to 0 makes 299 activations, which fits under the limit of 300.
  o = both(kLimits, Case{"deep", {i32(298)}, {}, shallow, nullptr, read_n()});
  EXPECT_EQ(o.results, std::vector<std::uint64_t>{298});
  // The stack starts at 1024 slots; 2000 frames of about 30 slots grow it
  // many times under compiled code.
  o = both(kLimits, Case{"wide", {i32(2000)}, 1'000'000});
  // The sum of 1 to 2000, built from a value that each frame kept in a local: 2000 * 2001 / 2.
  EXPECT_EQ(o.results, std::vector<std::uint64_t>{2001000});
  StoreLimits few_slots;
  // At about 30 slots a frame, 3000 slots are used up after roughly a hundred calls, long before
  // the recursion ends. The trap text is the same as for the depth limit.
  few_slots.max_stack_slots = 3000;
  o = both(kLimits, Case{"wide", {i32(2000)}, {}, few_slots});
  EXPECT_EQ(o.trap, kTrapCallStackExhausted);
  // Fuel: one unit per call and per iteration, exact in both tiers.
  for (std::uint64_t fuel : {1u, 2u, 255u, 256u, 257u, 5000u, 999'999u, 1'000'000u, 1'000'001u}) {
    // The entry costs one unit and each of the 999 999 backward branches another, so exactly 1 000
    // 000 is enough. The counter is compared as well, which shows that both tiers stop in the same
    // iteration. 255 to 257 lie around a step of 256, where code that checks fuel in batches would
    // go wrong.
    o = both(kLimits, Case{"spin", {}, fuel, {}, nullptr, read_n()});
    if (fuel < 1'000'000) {  // the call and 999 999 backward branches
      EXPECT_EQ(o.trap, kTrapOutOfFuel) << fuel;
      // Running out leaves exactly nothing: neither tier may stop early with units left over.
      EXPECT_EQ(o.fuel, 0u);
    } else {
      EXPECT_EQ(o.results, std::vector<std::uint64_t>{1'000'000});
    }
  }
  // Each activation pays before its body runs, so 20 units give 20 increments and the 21st call
  // traps without touching the counter.
  o = both(kLimits, Case{"deep", {i32(50)}, 20, {}, nullptr, read_n()});
  EXPECT_EQ(o.trap, kTrapOutOfFuel);
  EXPECT_EQ(o.extra, "20");
}

// Runs `body` on a new thread whose native stack is `stack_bytes` long.
void on_small_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  // The assertions below return from this helper when a step fails, so `body` may not have run at
  // all. Callers start their variables at values that their later checks would reject.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes;
  // the work itself arrives through the argument.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // pthread_create takes a non-const pointer, so the const is removed here and put back in `run`;
  // the function object is not modified.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  // Joining before returning keeps `body`, and the caller's variables it refers to, alive while
  // the thread uses them. It also makes the thread's writes visible to the caller.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Runs the same compiled module where the native stack is too small for the allowed depth. The
// module still has its compiled code, so the choice of tier has to be made at the call and not at
// load.
TEST(WasmJit, ASmallNativeStackRunsDeepCallsInterpreted) {
  // 90 000 compiled calls need about 1.4 MB of native stack; on a 512 KiB
  // thread stack the interpreter must run them (its frames live on the
  // heap), or the guest would crash the process.
  auto m = load_tier(wat(kLimits), true);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(compiled(*m, "deep"));
  StoreLimits deep;
  deep.max_call_depth = internal::kJitMaxDepth;
  // Raised along with the depth, so that the interpreter's own stack limit does not end the 90 001
  // activations.
  deep.max_stack_slots = 4'000'000;
  Outcome o;
  // Starts as true so that the check for false can pass only if the thread really ran and got that
  // answer.
  bool allowed = true;
  on_small_stack(512 * 1024, [&] {
    // Asked on the small thread itself: the function is given only a depth, so the stack it weighs
    // that depth against is the calling thread's.
    allowed = internal::jit_native_stack_allows(deep.max_call_depth);
    o = run_one(m, Case{"deep", {i32(90'000)}, {}, deep, nullptr, read_n()});
  });
  EXPECT_FALSE(allowed);
  EXPECT_EQ(o.trap, "");
  EXPECT_EQ(o.results, std::vector<std::uint64_t>{90'000});
  // One more than the argument, as the activation for 0 counts too.
  EXPECT_EQ(o.extra, "90001");
  // A shallow limit fits the same small stack, so the compiled tier runs.
  on_small_stack(512 * 1024, [&] { allowed = internal::jit_native_stack_allows(1000); });
  EXPECT_TRUE(allowed);
}

// Shows that compiled code notices an epoch advanced by another thread while it loops without
// calls or memory accesses.
TEST(WasmJit, EpochDeadlineStopsACompiledLoop) {
  auto bytes = wat(kLimits);
  auto m = load_tier(bytes, true);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(compiled(*m, "forever"));
  // 0 stands for a run without a fuel limit. The other value is so large that the deadline is what
  // ends the loop, which covers the check both with and without fuel counting.
  for (std::uint64_t fuel : {std::uint64_t{0}, std::uint64_t{1} << 40}) {
    Store store;
    if (fuel) store.set_fuel(fuel);
    auto inst = store.instantiate(m, {});
    ASSERT_TRUE(inst.has_value());
    // The thread and the running guest both use this object, so it has to outlive the call and the
    // join.
    Epoch epoch;
    store.set_epoch_deadline(epoch, 1);
    // The loop cannot end on its own: it traps once the advance is seen.
    std::thread ticker([&epoch] { epoch.advance(); });
    // The advance may come before the call starts or while it runs; the expected trap is the same,
    // so the test does not depend on timing.
    auto r = invoke(store, *(*inst)->func("forever"), {});
    // Joined before the first fatal assertion: leaving the scope with a joinable std::thread would
    // end the process through std::terminate.
    ticker.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kTrapDeadline);
  }
}

// A deadline that passes inside a host call stops the compiled loop the
// interpreted caller enters afterwards within 256 iterations, at the same
// iteration in both tiers.
TEST(WasmJit, DeadlineSeenByCompiledCodeAfterAHostCall) {
  // "run" calls the import, so it stays interpreted, while `$loop` has no path to the host and
  // compiles. The deadline therefore passes before the compiled code is entered and has to be
  // noticed from inside it.
  const char* const text = R"((module
    (import "env" "expire" (func $expire))
    (global $n (export "n") (mut i32) (i32.const 0))
    (func $loop (export "loop") (loop (global.set $n (i32.add (global.get $n) (i32.const 1))) (br 0)))
    (func (export "run") (call $expire) (call $loop)))
  )";
  auto bytes = wat(text);
  // The three amounts leave the remainders 232, 209 and 0 modulo 256, so a deadline check tied to
  // the fuel count would fall on a different iteration in each. All are large enough that fuel
  // does not run out within the 256 iterations.
  for (std::uint64_t fuel : {std::uint64_t{1000}, std::uint64_t{77777}, std::uint64_t{1} << 40}) {
    // Index 0 is the interpreter's count and index 1 the compiled tier's.
    std::string counts[2];
    for (int jit = 0; jit < 2; ++jit) {
      auto m = load_tier(bytes, jit == 1);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(compiled(*m, "loop"), jit == 1);
      EXPECT_FALSE(compiled(*m, "run"));
      Store store;
      store.set_fuel(fuel);
      Epoch epoch;
      store.set_epoch_deadline(epoch, 1);
      // Captures the epoch by reference, so the advance happens in the middle of the guest's call
      // and on the same thread, which makes the outcome repeatable.
      Func* expire = store.create_host_func(FuncType{}, [&](HostContext&, std::span<const Value>, std::span<Value>) {
        epoch.advance();
        return HostResult::ok();
      });
      std::vector<Extern> imports{Extern::of(expire)};
      auto inst = store.instantiate(m, imports);
      ASSERT_TRUE(inst.has_value());
      auto r = invoke(store, *(*inst)->func("run"), {});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), kTrapDeadline);
      std::int32_t n = (*inst)->global("n")->get().as_i32();
      // The bound for one tier alone. The comparison after the loop is stricter and asks for the
      // same iteration in both.
      EXPECT_LE(n, 256);
      // Iterations and remaining fuel are joined into one text, so a tier that stops at the right
      // place but charges differently fails too.
      counts[jit] = std::to_string(n) + "/" + std::to_string(store.fuel());
    }
    EXPECT_EQ(counts[0], counts[1]) << fuel;
  }
}

// Functions that can reach a host function, directly or through others,
// stay interpreted; the rest of the module is compiled and called from
// them. A call through a table whose entries are fixed compiled functions
// is compiled too.
TEST(WasmJit, OnlyFunctionsThatCannotReachTheHostAreCompiled) {
  // `$host` calls the import directly and `$above` reaches it only through `$host`, so the
  // property has to spread from callee to caller. "indirect" can compile because its table is
  // private and holds only `$leaf`.
  const char* const text = R"((module
    (import "env" "get" (func $get (result i32)))
    (table 1 funcref) (elem (i32.const 0) $leaf)
    (type $t (func (param i32) (result i32)))
    (func $leaf (export "leaf") (param i32) (result i32) (i32.mul (local.get 0) (i32.const 3)))
    (func $mid (export "mid") (param i32) (result i32) (call $leaf (i32.add (local.get 0) (i32.const 1))))
    (func $host (export "host") (result i32) (call $mid (call $get)))
    (func $above (export "above") (result i32) (call $host))
    (func (export "indirect") (param i32) (result i32) (call_indirect (type $t) (local.get 0) (i32.const 0))))
  )";
  // Built anew for each run, as the function belongs to the store it is created in. It returns 4,
  // from which the values below follow.
  auto imports = [](Store& store) {
    return std::vector<Extern>{Extern::of(store.create_host_func(
        FuncType{{}, {ValType::I32}}, [](HostContext&, std::span<const Value>, std::span<Value> results) {
          results[0] = Value::i32(4);
          return HostResult::ok();
        }))};
  };
  // (2 + 1) * 3 = 9, with a compiled function calling another compiled one.
  Outcome o = both(text, Case{"mid", {i32(2)}, {}, {}, imports});
  EXPECT_EQ(o.results, std::vector<std::uint64_t>{9});
  // The interpreted caller gets 4 from the host and passes it on to compiled code: (4 + 1) * 3 =
  // 15. The final false states that the function must not have been compiled.
  o = both(text, Case{"host", {}, 100, {}, imports}, false);
  EXPECT_EQ(o.results, std::vector<std::uint64_t>{15});
  o = both(text, Case{"above", {}, 100, {}, imports}, false);
  EXPECT_EQ(o.results, std::vector<std::uint64_t>{15});
  o = both(text, Case{"indirect", {i32(5)}, 100, {}, imports});
  EXPECT_EQ(o.results, std::vector<std::uint64_t>{15});
  // One unit for the entry and one for the indirect call, which costs the same as a direct call.
  EXPECT_EQ(o.fuel, 98u);
}

// Uses only the compiled tier and two instances of one module, to show that the code refers to
// globals through the instance it runs for and not through fixed addresses.
TEST(WasmJit, GlobalsAndSharedCode) {
  const char* const text = R"((module
    (global $g (import "env" "g") (mut i64))
    (global $h (mut f64) (f64.const 1.5))
    (func (export "bump") (param i64) (result i64 f64)
      (global.set $g (i64.add (global.get $g) (local.get 0)))
      (global.set $h (f64.mul (global.get $h) (f64.const 2)))
      (global.get $g) (global.get $h)))
  )";
  auto bytes = wat(text);
  auto m = load_tier(bytes, true);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(compiled(*m, "bump"));
  // Two instances share the code and keep their own globals.
  Store store;
  // Created by the host and imported, so the module's writes can be read back through this pointer
  // at the end; `$h` belongs to each instance alone.
  Global* g1 = store.create_global(GlobalType{ValType::I64, true}, Value::i64(10));
  Global* g2 = store.create_global(GlobalType{ValType::I64, true}, Value::i64(-5));
  std::vector<Extern> i1{Extern::of(g1)}, i2{Extern::of(g2)};
  auto a = store.instantiate(m, i1);
  auto b = store.instantiate(m, i2);
  ASSERT_TRUE(a.has_value() && b.has_value());
  std::vector<Value> args{Value::i64(7)};
  auto ra = invoke(store, *(*a)->func("bump"), args);
  // The second call on the same instance replaces the first result and shows that the state is
  // kept between calls: 10 + 7 + 7 = 24, and 1.5 doubled twice is 6.
  ra = invoke(store, *(*a)->func("bump"), args);
  auto rb = invoke(store, *(*b)->func("bump"), args);
  ASSERT_TRUE(ra.has_value() && rb.has_value());
  EXPECT_EQ((*ra)[0].as_i64(), 24);
  EXPECT_EQ((*ra)[1].as_f64(), 6.0);
  // The other instance starts from its own values, -5 and 1.5, and is not affected by the two
  // calls before it: -5 + 7 = 2 and 3.0.
  EXPECT_EQ((*rb)[0].as_i64(), 2);
  EXPECT_EQ((*rb)[1].as_f64(), 3.0);
  EXPECT_EQ(g1->get().as_i64(), 24);
}

// Functions whose code would outgrow the budget (a wide branch table into
// a many-valued block moves a thousand values per entry) or whose operand
// stack is very deep stay interpreted; the rest of the module compiles.
TEST(WasmJit, BudgetsKeepOversizedFunctionsInterpreted) {
  // The module text is assembled from repeated pieces, as the shapes that exceed the budgets are
  // too long to write out.
  std::string ones, table, drops, deep;
  std::string results;
  for (int i = 0; i < 1000; ++i) {
    results += " i32";
    ones += " (i32.const 1)";
    table += " $b";
  }
  // One drop fewer than the block has results, which leaves the lowest of the thousand values as
  // the function's result.
  for (int i = 0; i < 999; ++i) drops += " (drop)";
  for (int i = 0; i < 2000; ++i) deep += " (i32.const 3)";
  // 1999 additions reduce 2000 values to one: 2000 * 3 = 6000. All constants are pushed before the
  // first addition, so the operand stack really gets that deep.
  for (int i = 0; i < 1999; ++i) deep += " (i32.add)";
  // In "wide", a 7 lies under the thousand ones. The branch takes the top thousand values and
  // drops the 7, so they must move down by one slot; if they stayed in place, the function would
  // return 7 and not 1.
  std::string text = "(module (type $t (func (result" + results + ")))\n"
                     "  (func (export \"wide\") (param i32) (result i32)\n"
                     "    (block $b (type $t) (i32.const 7)" + ones + " (br_table" + table + " (local.get 0)))" +
                     drops + ")\n"
                     "  (func (export \"deep\") (result i32)" + deep + ")\n"
                     "  (func (export \"small\") (result i32) (i32.const 5)))";
  Outcome o = both(text, Case{"wide", {i32(3)}}, false);
  EXPECT_EQ(o.results, std::vector<std::uint64_t>{1});
  o = both(text, Case{"deep"}, false);
  EXPECT_EQ(o.results, std::vector<std::uint64_t>{6000});
  // The two oversized neighbours must not cost the rest of the module its compiled code.
  o = both(text, Case{"small"});
  EXPECT_EQ(o.results, std::vector<std::uint64_t>{5});
}


// Host values with bits above a 32-bit value: a sign-extended int as an
// i32, stale upper bits on an f32. Each way a host value comes in (call
// arguments, global writes and initial values, host function results,
// resumed suspensions) cuts them, so a compiled load or store sees the
// i32 the guest sees; in both tiers.
const char* const kDirty = R"((module
  (import "env" "host_i32" (func $host_i32 (result i32)))
  (import "env" "host_f32" (func $host_f32 (result f32)))
  (import "env" "g" (global $g (mut i32)))
  (import "env" "gf" (global $gf (mut f32)))
  (memory 1)
  (data (i32.const 16) "\2a\00\00\00")
  (func $load (export "load") (param i32) (result i32) (i32.load (local.get 0)))
  (func $store (export "store") (param i32) (result i32)
    (i32.store (local.get 0) (i32.const 7)) (i32.load (local.get 0)))
  (func $f32 (export "f32") (param f32) (result f32) (local.get 0))
  (func (export "load_g") (result i32) (i32.load (global.get $g)))
  (func (export "store_g") (result i32) (i32.store (global.get $g) (i32.const 7)) (i32.load (global.get $g)))
  (func (export "f32_g") (result f32) (global.get $gf))
  (func (export "load_h") (result i32) (call $load (call $host_i32)))
  (func (export "store_h") (result i32) (call $store (call $host_i32)))
  (func (export "f32_h") (result f32) (call $f32 (call $host_f32)))
))";

// Sends the same dirty value into the guest along each path in turn. The path decides which
// exported function is called and how the value is planted; the expected outcome comes from the
// row alone.
TEST(WasmJit, DirtyUpperBitsAreCutAtEveryEntry) {
  // The order matters: each value is used as an index into `suffix`.
  enum class Path { Argument, GlobalSet, GlobalInit, HostResult, Resumed };
  struct Row {
    const char* op;  // load, store or f32; the path picks the function
    std::uint64_t bits;
    std::uint64_t result;
    std::string_view trap;
  };
  // The first rows have a valid address in the low half, where byte 16 begins the stored 42, so
  // they must succeed once the upper half is gone. In 0x00000001fffffffc the upper half is not a
  // sign extension, and the low half still lies far past the single page.
  const Row rows[] = {
      {"load", 0xffffffff00000010ull, 42, {}},  // address 16
      {"store", 0xffffffff00000010ull, 7, {}},
      {"load", 0xfffffffffffffff8ull, 0, kTrapMemoryOutOfBounds},  // -8: 2^32 - 8, not 8 below memory
      {"store", 0xfffffffffffffff8ull, 0, kTrapMemoryOutOfBounds},
      {"load", 0x00000001fffffffcull, 0, kTrapMemoryOutOfBounds},
      {"f32", 0xdeadbeef3fc00000ull, 0x3fc00000, {}},
  };
  // Indexed by Path. Both global paths use the functions that read a global, and both host paths
  // use those that call the import; they differ only in how the dirty value gets there.
  const char* const suffix[] = {"", "_g", "_g", "_h", "_h"};
  auto bytes = wat(kDirty);
  for (bool jit : {true, false}) {
    auto m = load_tier(bytes, jit);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(compiled(*m, "load"), jit);
    EXPECT_EQ(compiled(*m, "store_g"), jit);
    // It calls an import and stays interpreted, but the `$load` it calls is compiled, so here the
    // host's value passes from the interpreter into compiled code.
    EXPECT_FALSE(compiled(*m, "load_h"));
    for (const auto& row : rows)
      for (Path path : {Path::Argument, Path::GlobalSet, Path::GlobalInit, Path::HostResult, Path::Resumed}) {
        bool f = std::string_view(row.op) == "f32";
        ValType type = f ? ValType::F32 : ValType::I32;
        // Built from type and bits directly. Value::i32 takes a 32-bit integer, so the upper half
        // is set here by hand.
        Value dirty{type, row.bits};
        Value clean{type, 0};
        Store store;
        bool suspend = path == Path::Resumed;
        auto host = [&](ValType t) {
          return store.create_host_func(FuncType{{}, {t}}, [=](HostContext&, std::span<const Value>,
                                                                std::span<Value> results) {
            // Leaves without writing a result; the value is supplied later, when the call is
            // resumed.
            if (suspend) return HostResult::suspend();
            results[0] = Value{t, row.bits};
            return HostResult::ok();
          });
        };
        // On the initial-value path only the global of the row's type starts dirty. On the other
        // paths both start at zero, so a dirty value cannot come in by a second way.
        Global* g = store.create_global(GlobalType{ValType::I32, true}, path == Path::GlobalInit && !f ? dirty : clean);
        Global* gf = store.create_global(GlobalType{ValType::F32, true}, path == Path::GlobalInit && f ? dirty : clean);
        if (path == Path::GlobalSet) {
          ASSERT_TRUE((f ? gf : g)->set(dirty));
        }
        // In the order of the module's import declarations: the two host functions first, then the
        // i32 global and the f32 global.
        std::vector<Extern> imports{Extern::of(host(ValType::I32)), Extern::of(host(ValType::F32)), Extern::of(g),
                                    Extern::of(gf)};
        auto inst = store.instantiate(m, imports);
        ASSERT_TRUE(inst.has_value());
        // A "load" row on a global path becomes "load_g", and on a host path "load_h".
        std::string name = std::string(row.op) + suffix[static_cast<int>(path)];
        std::vector<Value> args;
        // Only the plain functions take a parameter; on the other paths the value is already in a
        // global or comes from the host.
        if (path == Path::Argument) args.push_back(dirty);
        // A Call is used rather than invoke because the suspended path has to pick up the same
        // activation again.
        Call call(store, *(*inst)->func(name), args);
        CallState state = call.run();
        if (suspend) {
          ASSERT_EQ(state, CallState::Suspended) << name;
          // These become the results of the host function that suspended, so they enter the guest
          // on a different path from results written during the call.
          std::vector<Value> results{dirty};
          state = call.resume(results);
        }
        std::string where = name + " jit=" + std::to_string(jit) + " path=" + std::to_string(static_cast<int>(path));
        if (!row.trap.empty()) {
          EXPECT_EQ(state, CallState::Trapped) << where;
          EXPECT_EQ(call.trap_message(), row.trap) << where;
          // A trapped call has no results to compare, so the checks below are skipped for it.
          continue;
        }
        ASSERT_EQ(state, CallState::Done) << where << " " << call.trap_message();
        ASSERT_EQ(call.results().size(), 1u);
        // Compared as 64 raw bits: a leftover upper half would fail here even though the number in
        // the low half is right.
        EXPECT_EQ(call.results()[0].bits, row.result) << where;
      }
    // What the host reads back is cut as well.
    Store store;
    Global* g = store.create_global(GlobalType{ValType::I32, true}, Value{ValType::I32, 0xffffffff00000005ull});
    EXPECT_EQ(g->get().bits, 5u);
    // Declares an f32 result but writes an i64 with all 64 bits in use. What comes back must have
    // the declared type and only the low half, 0x9abcdef0, so neither the type nor the width is
    // taken from the host's value.
    Func* id = store.create_host_func(FuncType{{}, {ValType::F32}}, [](HostContext&, std::span<const Value>,
                                                                        std::span<Value> results) {
      results[0] = Value{ValType::I64, 0x123456789abcdef0ull};
      return HostResult::ok();
    });
    auto r = invoke(store, *id, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[0], (Value{ValType::F32, 0x9abcdef0u}));
  }
}

// The compiled tier's memory accesses clear the index's upper half
// themselves: entered directly with a dirty slot (as a host bug past the
// entry checks would leave it), an index of -8 sign-extended reaches
// neither the 8 bytes below memory nor past its end.
TEST(WasmJit, CompiledAccessesZeroExtendTheirIndex) {
  // Three functions without imports, so the function indices in the rows below are 0, 1 and 2 in
  // the order written.
  auto m = load_tier(wat(R"((module (memory 1)
    (func (export "load") (param i32) (result i64) (i64.load (local.get 0)))
    (func (export "store") (param i32) (i64.store (local.get 0) (i64.const -1)))
    (func (export "load_at") (param i32) (result i64) (i64.load offset=16 (local.get 0)))))"),
                     true);
  ASSERT_NE(m, nullptr);
  const auto& jit = *m->data().jit;
  // Fills the eight bytes just below the guest's memory, where an index of -8 would land if it
  // were used as a 64-bit number.
  constexpr std::uint64_t kMarker = 0x1122334455667788ull;
  struct Row {
    std::uint32_t func;
    std::uint64_t index;
    internal::JitStatus status;
    std::uint64_t result;
  };
  // With 64-bit arithmetic, -8 plus a width of 8 is 0 and would pass a check against the size. Cut
  // to 32 bits it is 2^32 - 8, far outside. The third row is -24, which reaches the same place by
  // way of the offset 16. The last two have valid low halves, 8 and 0, so the loads see bytes 9 to
  // 16 and 17 to 24 of the pattern.
  const Row rows[] = {
      {0, 0xfffffffffffffff8ull, internal::JitStatus::MemoryOutOfBounds, 0},
      {1, 0xfffffffffffffff8ull, internal::JitStatus::MemoryOutOfBounds, 0},
      {2, 0xffffffffffffffe8ull, internal::JitStatus::MemoryOutOfBounds, 0},
      {0, 0xffffffff00000008ull, internal::JitStatus::Ok, 0x100f0e0d0c0b0a09ull},
      {2, 0xfffffffe00000000ull, internal::JitStatus::Ok, 0x1817161514131211ull},
  };
  for (const auto& row : rows) {
    // Checked first, as the body is passed straight to `run` without the interpreter to fall back
    // on.
    ASSERT_NE(jit.body(row.func), nullptr);
    // Memory with 8 marked bytes before it.
    std::vector<std::uint8_t> buffer(8 + kPageSize);
    std::memcpy(buffer.data(), &kMarker, 8);
    // Guest byte i holds i + 1, so the expected loads can be read off directly: the eight bytes at
    // address 8 are 0x09 to 0x10, the lowest first.
    for (int i = 0; i < 24; ++i) buffer[8 + i] = static_cast<std::uint8_t>(i + 1);
    std::vector<std::uint64_t> stack(64, 0);
    std::atomic<std::uint64_t> epoch{0};
    // Filled in by hand in place of the normal entry, which would cut the argument before the
    // compiled code saw it.
    internal::JitCtx ctx;
    ctx.stack_base = stack.data();
    ctx.stack_end = stack.data() + stack.size();
    ctx.fuel = 1000;
    ctx.epoch = &epoch;
    // The largest value there is, with the epoch staying at 0, so the deadline cannot end the run.
    ctx.deadline = ~std::uint64_t{0};
    // Points eight bytes into the buffer, so an access below memory hits the marker and stays
    // within the allocation. The size is still one page, as the guest should see it.
    ctx.mem = buffer.data() + 8;
    ctx.msize = kPageSize;
    ctx.max_depth = 10;
    // Slot 0 is the function's parameter on entry and its first result on return, which is why the
    // same slot is read after the run.
    stack[0] = row.index;
    internal::JitStatus s = jit.run(ctx, stack.data(), jit.body(row.func));
    EXPECT_EQ(s, row.status) << row.func << " " << row.index;
    std::uint64_t below;
    std::memcpy(&below, buffer.data(), 8);
    // The marker must survive in every row. For the store this is the real check, since it would
    // have overwritten the marker with ones.
    EXPECT_EQ(below, kMarker) << row.func;
    // The store has no result, so its slot 0 says nothing.
    if (s == internal::JitStatus::Ok && row.func != 1) {
      EXPECT_EQ(stack[0], row.result) << row.func;
    }
  }
}


// One NaN rule in both tiers: an operation on NaN operands returns the
// first NaN operand's payload, quieted (what x86's SSE instructions do
// with the first operand as the destination). Every binary operator that
// passes a NaN on, in each shape the tiers build differently: both
// operands locals, one or both computed, the result stored to a local,
// and the fused load, store and multiply-subtract shapes.
TEST(WasmJit, NanPayloadOfTheFirstOperandInBothTiers) {
  // A template for one function body: `T.OP` becomes the operator, `$idT` the identity function
  // and a remaining `T.` the type prefix. The operands are locals 0 and 1.
  struct Shape {
    const char* name;
    const char* body;  // $a and $b stand for the operands
  };
  // In the names, `l` is an operand read straight from a local and `s` one that comes back from a
  // call, so that it has to be on the stack. A leading `x` stores the result into local 2 before
  // returning it. The load and store shapes put an operand or the result through memory.
  const Shape shapes[] = {
      {"ll", "(T.OP (local.get 0) (local.get 1))"},
      {"sl", "(T.OP (call $idT (local.get 0)) (local.get 1))"},
      {"ls", "(T.OP (local.get 0) (call $idT (local.get 1)))"},
      {"ss", "(T.OP (call $idT (local.get 0)) (call $idT (local.get 1)))"},
      {"xll", "(local.set 2 (T.OP (local.get 0) (local.get 1))) (local.get 2)"},
      {"xsl", "(local.set 2 (T.OP (call $idT (local.get 0)) (local.get 1))) (local.get 2)"},
      {"load", "(T.store (i32.const 8) (local.get 1)) (T.OP (call $idT (local.get 0)) (T.load (i32.const 8)))"},
      {"loadl", "(T.store (i32.const 8) (local.get 0)) (T.OP (T.load (i32.const 8)) (local.get 1))"},
      {"store",
       "(T.store (i32.const 16) (T.OP (call $idT (local.get 0)) (call $idT (local.get 1)))) (T.load (i32.const 16))"},
  };
  // Two types, six operators and nine shapes make 108 functions, all in one module.
  const char* const ops[] = {"add", "sub", "mul", "div", "min", "max"};
  std::string text = "(module (memory 1)\n"
                     "  (func $idf32 (param f32) (result f32) (local.get 0))\n"
                     "  (func $idf64 (param f64) (result f64) (local.get 0))\n";
  // Replaces every occurrence and goes on after the inserted text, so a replacement is not
  // searched again.
  auto subst = [](std::string t, const std::string& from, const std::string& to) {
    for (std::size_t at = t.find(from); at != std::string::npos; at = t.find(from, at + to.size()))
      t.replace(at, from.size(), to);
    return t;
  };
  for (std::string type : {"f32", "f64"})
    for (std::string op : ops)
      for (const auto& shape : shapes) {
        // The operator has to be replaced before the bare prefix: `T.` is also the start of
        // `T.OP`, and the other order would leave names such as `f32.OP` in the text.
        std::string body = subst(subst(subst(shape.body, "T.OP", type + "." + op), "$idT", "$id" + type), "T.", type + ".");
        text += "  (func (export \"" + type + "." + op + "/" + shape.name + "\") (param " + type + " " + type +
                ") (result " + type + ") (local " + type + ")\n    " + body + ")\n";
      }
  // The stack minus a product of locals, fused into one instruction by the interpreter.
  text += "  (func (export \"f64.mulsub/sll\") (param f64 f64) (result f64)\n"
          "    (f64.sub (call $idf64 (local.get 0)) (f64.mul (local.get 1) (local.get 1))))\n)";
  struct Row {
    std::uint64_t a, b, nan;  // operands, and the NaN every operator gives
  };
  // Quieting sets the top mantissa bit: the signalling 0x7ff0000000000001 comes back as
  // 0x7ff8000000000001 with its payload intact. The second operand's payload appears only in the
  // fifth row, where the first operand is 1.0 and not a NaN.
  const Row rows64[] = {
      {0x7ff8000000000001ull, 0x7ff8000000000002ull, 0x7ff8000000000001ull},  // two quiet NaNs
      {0x7ff0000000000001ull, 0x7ff8000000000002ull, 0x7ff8000000000001ull},  // signalling first
      {0x7ff8000000000003ull, 0x7ff4000000000000ull, 0x7ff8000000000003ull},  // signalling second
      {0xfff8000000000004ull, 0x7ff8000000000005ull, 0xfff8000000000004ull},  // the sign comes along
      {0x3ff0000000000000ull, 0x7ff0000000000006ull, 0x7ff8000000000006ull},  // 1.0 and a NaN
      {0x7ff8000000000007ull, 0xbff0000000000000ull, 0x7ff8000000000007ull},  // a NaN and -1.0
  };
  // The same six situations for single precision, where the quiet bit is 0x00400000: 0x7f800001
  // becomes 0x7fc00001.
  const Row rows32[] = {
      {0x7fc00001u, 0x7fc00002u, 0x7fc00001u}, {0x7f800001u, 0x7fc00002u, 0x7fc00001u},
      {0x7fc00003u, 0x7fa00000u, 0x7fc00003u}, {0xffc00004u, 0x7fc00005u, 0xffc00004u},
      {0x3f800000u, 0x7f800006u, 0x7fc00006u}, {0x7fc00007u, 0xbf800000u, 0x7fc00007u},
  };
  auto bytes = wat(text);
  // Loaded once per tier and shared by all rows; going through `both` would convert and load this
  // large module again for each of several hundred calls.
  auto jm = load_tier(bytes, true);
  auto im = load_tier(bytes, false);
  ASSERT_TRUE(jm && im);
  auto check = [&](const std::string& name, ValType t, const Row& row, std::uint64_t want) {
    Case c{name, {Value{t, row.a}, Value{t, row.b}}};
    // Both tiers are held to the stated bits, not only to each other, so a rule that both got
    // wrong in the same way would be noticed.
    for (const auto& m : {jm, im})
      EXPECT_EQ(run_one(m, c).results, std::vector<std::uint64_t>{want})
          << name << (m == jm ? " compiled " : " interpreted ") << std::hex << row.a << " " << row.b;
  };
  for (std::string type : {"f32", "f64"})
    for (std::string op : ops)
      for (const auto& shape : shapes) {
        // Must be put together exactly as in the export names above.
        std::string name = type + "." + op + "/" + shape.name;
        // min and max call out to the interpreter's own functions.
        EXPECT_TRUE(compiled(*jm, name)) << name;
        bool dbl = type == "f64";
        for (const Row& row : dbl ? std::span<const Row>(rows64) : std::span<const Row>(rows32))
          check(name, dbl ? ValType::F64 : ValType::F32, row, row.nan);
      }
  EXPECT_TRUE(compiled(*jm, "f64.mulsub/sll"));
  for (const Row& row : rows64) {
    // a - b * b: the product's NaN is b's, so a NaN a wins, else b's.
    bool a_nan = (row.a & 0x7fffffffffffffffull) > 0x7ff0000000000000ull;
    // With a = 1.0 and a NaN b, the product carries b's payload and the subtraction passes it on.
    // With a signalling a, its own payload wins. The OR sets the quiet bit, which the raw operand
    // may lack.
    check("f64.mulsub/sll", ValType::F64, row, (a_nan ? row.a : row.b) | 0x0008000000000000ull);
  }
}


// Bodies built to make compiling slow: a thousand values left on the
// operand stack, then a long run of instructions that once made the
// compiler pass over all of them (an empty block and its end flush the
// stack; a local.tee must look for pending reads of its local). A flush
// now costs only what was pushed since the last one and a write looks only
// when a read of a local is pending, so they compile in time linear in
// their size like the same run of blocks over a shallow stack; all give
// the same results in both tiers.
TEST(WasmJit, CompileWorkIsBoundedPerFunction) {
  using namespace testing;
  // The pending values and the run multiply if each block costs a pass over the whole stack: about
  // a hundred million steps, against roughly a hundred thousand when the cost is linear.
  constexpr std::size_t kPending = 1020, kRun = 100'000;
  Bytes blocks;  // () -> i32
  put_repeated(blocks, {0x41, 0x01}, kPending);
  put_repeated(blocks, {0x02, 0x40, 0x0b}, kRun);
  // One value fewer than was pushed, so a single 1 is left as the result.
  put_repeated(blocks, {0x1a}, kPending - 1);
  put(blocks, {0x0b});
  // The same idea for writes to a local: the pushed values are constants, so none of them is a
  // pending read that a write would have to save.
  Bytes tees;  // (i32) -> i32
  put_repeated(tees, {0x41, 0x01}, kPending);
  put(tees, {0x41, 0x07});
  put_repeated(tees, {0x22, 0x00}, kRun);
  put(tees, {0x21, 0x00});
  put_repeated(tees, {0x1a}, kPending);
  put(tees, {0x20, 0x00, 0x0b});
  // The control: the same run of blocks over a stack of one value, to show that the run alone is
  // no obstacle.
  Bytes shallow;  // () -> i32
  put(shallow, {0x41, 0x01});
  put_repeated(shallow, {0x02, 0x40, 0x0b}, kRun);
  put(shallow, {0x0b});
  // The two types are () -> i32 as number 0 and (i32) -> i32 as number 1. The type list, the
  // export indices and the bodies must keep the same order, which is why the second function alone
  // has type 1.
  ModuleBuilder b;
  b.types({func_type({}, {0x7f}), func_type({0x7f}, {0x7f})})
      .functions({0, 1, 0, 0})
      .export_funcs({{"blocks", 0}, {"tees", 1}, {"shallow", 2}, {"small", 3}})
      .code({blocks, tees, shallow, {0x41, 0x05, 0x0b}});
  auto jm = load_tier(b.bytes(), true);
  auto im = load_tier(b.bytes(), false);
  ASSERT_TRUE(jm && im);
  EXPECT_TRUE(compiled(*jm, "blocks"));
  EXPECT_TRUE(compiled(*jm, "tees"));
  EXPECT_TRUE(compiled(*jm, "shallow"));
  EXPECT_TRUE(compiled(*jm, "small"));
  const std::pair<const char*, std::vector<std::uint64_t>> calls[] = {
      {"blocks", {1}}, {"tees", {7}}, {"shallow", {1}}, {"small", {5}}};
  for (const auto& [name, want] : calls) {
    // Only "tees" takes a parameter. It gets 9 and must return 7, the value its body wrote, which
    // shows that the argument was really overwritten.
    Case c{name, std::string_view(name) == "tees" ? std::vector<Value>{i32(9)} : std::vector<Value>{}};
    EXPECT_EQ(run_one(jm, c).results, want) << name;
    EXPECT_EQ(run_one(im, c).results, want) << name;
  }
}

// Many bodies that each flushed a thousand pending values at every block
// once spent the module's compile budget, and the rest of the module loaded
// interpreted; with flushes that cost what they write, all of it compiles.
TEST(WasmJit, CompileWorkIsBoundedPerModule) {
  using namespace testing;
  // Each body: a thousand pending values, then blocks.
  Bytes heavy;
  // Pushes a thousand values, runs 24 blocks above them and drops all but one, so each body
  // returns 1.
  put_repeated(heavy, {0x41, 0x01}, 1000);
  put_repeated(heavy, {0x02, 0x40, 0x0b}, 24);
  put_repeated(heavy, {0x1a}, 999);
  put(heavy, {0x0b});
  std::vector<Bytes> bodies(200, heavy);
  std::vector<std::uint32_t> types(200, 0);
  // A trivial function placed last: if the bodies before it used up a budget for the whole module,
  // this is the one that would be left interpreted.
  bodies.push_back({0x41, 0x05, 0x0b});
  types.push_back(0);
  ModuleBuilder b;
  b.types({func_type({}, {0x7f})}).functions(types).export_funcs({{"first", 0}, {"last", 200}}).code(bodies);
  auto jm = load_tier(b.bytes(), true);
  ASSERT_NE(jm, nullptr);
  // The first function would compile even with a budget that runs out later, so the last one and
  // the count of interpreted functions carry the test.
  EXPECT_TRUE(compiled(*jm, "first"));
  EXPECT_TRUE(compiled(*jm, "last"));
  EXPECT_EQ(jm->tier_stats().interpreted, 0u);
  EXPECT_EQ(run_one(jm, Case{"first"}).results, std::vector<std::uint64_t>{1});
  EXPECT_EQ(run_one(jm, Case{"last"}).results, std::vector<std::uint64_t>{5});
}


// call_indirect in compiled code, through a table whose entries are fixed
// at load: every outcome of the interpreter's checks (index past the end,
// a null entry, another type), in its order and with its texts, and calls
// that land; fuel as in the interpreter. A table the host can reach, or
// one a body writes, keeps the caller interpreted.
TEST(WasmJit, CallIndirectThroughAFixedTable) {
  // The segments fill entries 0, 1, 2 and 4 and leave 3 and 5 null. Entry 2 has a different
  // signature from the one the caller names, which gives the type check something to reject.
  const char* const fixed = R"((module
    (type $bin (func (param i32 i32) (result i32)))
    (type $un (func (param i32) (result i32)))
    (table 6 funcref)
    (elem (i32.const 0) $add $sub $neg)
    (elem (i32.const 4) $add)
    (func $add (param i32 i32) (result i32) (i32.add (local.get 0) (local.get 1)))
    (func $sub (param i32 i32) (result i32) (i32.sub (local.get 0) (local.get 1)))
    (func $neg (param i32) (result i32) (i32.sub (i32.const 0) (local.get 0)))
    (func (export "call") (param i32 i32 i32) (result i32)
      (call_indirect (type $bin) (local.get 1) (local.get 2) (local.get 0)))
    (func (export "loop") (param i32) (result i32) (local i32 i32)
      (loop $l
        (local.set 2 (call_indirect (type $bin) (local.get 2) (local.get 1)
                        (i32.and (local.get 1) (i32.const 1))))
        (br_if $l (i32.lt_u (local.tee 1 (i32.add (local.get 1) (i32.const 1))) (local.get 0))))
      (local.get 2)))
  )";
  // `result` is meaningful only when `trap` is empty.
  struct Row {
    std::uint32_t index;
    std::uint64_t result;
    std::string_view trap;
  };
  // With 7 and 5 the sum is 12 and the difference 2. The null entries give their own text,
  // distinct from the wrong type at 2, and 6 is the first index past the end. 0xffffffff must
  // count as a large unsigned index and not as -1.
  const Row rows[] = {
      {0, 12, {}}, {1, 2, {}}, {4, 12, {}},
      {2, 0, kTrapIndirectCallType}, {3, 0, kTrapUninitializedElement}, {5, 0, kTrapUninitializedElement},
      {6, 0, kTrapUndefinedElement}, {0xffffffff, 0, kTrapUndefinedElement},
  };
  for (const auto& row : rows) {
    Outcome o = both(fixed, Case{"call", {i32(row.index), i32(7), i32(5)}, 50});
    EXPECT_EQ(o.trap, row.trap) << row.index;
    if (row.trap.empty()) {
      EXPECT_EQ(o.results, std::vector<std::uint64_t>{row.result}) << row.index;
      // 50 less one unit for the entry and one for the indirect call.
      EXPECT_EQ(o.fuel, 48u);
    }
  }
  Outcome o = both(fixed, Case{"loop", {i32(1000)}, 100'000});
  // Even counters are added and odd ones subtracted: 249 500 - 250 000 = -500 over 0 to 999. The
  // mask gives the zero-extended form in which i32 results are kept.
  EXPECT_EQ(o.results, std::vector<std::uint64_t>{static_cast<std::uint64_t>(-500) & 0xffffffffu});
  // The full run costs 2000 units: the entry, 1000 calls and 999 backward branches. With 1500 it
  // has to stop in the middle, at the same point in both tiers.
  o = both(fixed, Case{"loop", {i32(1000)}, 1500});
  EXPECT_EQ(o.trap, kTrapOutOfFuel);
  // Exported, or written by code: the entries may change, so the caller stays interpreted.
  std::string exported = fixed;
  // 17 is the length of the text being replaced, and the two must be changed together.
  exported.replace(exported.find("(table 6 funcref)"), 17, "(table (export \"t\") 6 funcref)");
  both(exported, Case{"call", {i32(0), i32(7), i32(5)}}, false);
  // Written by code, but private: the entries can only be the module's
  // own functions, so the caller compiles and calls through the table.
  std::string written = fixed;
  // The last parenthesis closes the module, so it is replaced by the new function and a new
  // closing one. The declarative segment is needed because a function may be named by ref.func
  // only if the module mentions it outside the bodies. "set" is not called, so the results stay
  // those of the fixed table.
  written.replace(written.rfind(")"), 1, "(func (export \"set\") (table.set 0 (i32.const 3) (ref.func $add))) (elem declare func $add))");
  both(written, Case{"call", {i32(0), i32(7), i32(5)}});
}

// One small module per shape the compiled tier once left to the
// interpreter: each row must compile (its function and all it calls) and
// match the interpreter in results, trap and fuel.
TEST(WasmJit, EveryShapeCompilesAndMatchesTheInterpreter) {
  // `shape` is more than a label: the loop below derives the name of the export from it.
  struct Row {
    const char* shape;
    const char* module;
    std::vector<Value> args;
    std::vector<std::uint64_t> results;
    // When this is set, `results` is not compared with the outcome.
    std::string_view trap = {};
    StoreLimits limits = {};
  };
  // For (8, 16, 10), the fill writes 0x5a to bytes 8 to 23 and the overlapping copy within that
  // area changes nothing. The init puts "bcdefg" at 100, read back as 0x0000676665646362, and "go"
  // returns the sum of the two loads.
  const char* const bulk = R"((module (memory 1 2)
    (data $d "abcdefgh")
    (func (export "go") (param i32 i32 i32) (result i64)
      (memory.fill (local.get 0) (i32.const 0x5a) (local.get 1))
      (memory.copy (i32.add (local.get 0) (i32.const 2)) (local.get 0) (local.get 2))
      (memory.init $d (i32.const 100) (i32.const 1) (i32.const 6))
      (i64.add (i64.load (local.get 0)) (i64.load (i32.const 100))))
    (func (export "dropped") (param i32) (result i32)
      (data.drop $d)
      (memory.init $d (i32.const 0) (i32.const 0) (local.get 0))
      (i32.const 1))
    (func (export "grow") (param i32) (result i32 i32 i32)
      (memory.grow (local.get 0))
      (memory.size)
      (i32.store offset=65536 (i32.const 12) (i32.const 7))
      (i32.load offset=65536 (i32.const 12)))))";
  // For 20, entry 0 of `$b` is `$inc` and gives 21, while entry 1 of `$a` was overwritten with
  // `$dbl` and gives 40. Growing `$b` by 3 returns its old size, 4, and the new size 7 plus the
  // single entry of `$x` makes 8. "grow_cap" asks for 11 entries where 10 are allowed and gets -1
  // without a trap.
  const char* const tables = R"((module
    (type $un (func (param i32) (result i32)))
    (type $none (func (result i32)))
    (table $a 2 funcref) (table $b 4 10 funcref) (table $x 1 externref)
    (elem $e func $inc $dbl)
    (func $inc (param i32) (result i32) (i32.add (local.get 0) (i32.const 1)))
    (func $dbl (param i32) (result i32) (i32.shl (local.get 0) (i32.const 1)))
    (func (export "go") (param i32) (result i32 i32 i32 i32)
      (table.init $b $e (i32.const 0) (i32.const 0) (i32.const 2))
      (elem.drop $e)
      (table.copy $a $b (i32.const 0) (i32.const 0) (i32.const 2))
      (table.fill $b (i32.const 2) (ref.func $dbl) (i32.const 2))
      (table.set $a (i32.const 1) (table.get $b (i32.const 3)))
      (call_indirect $b (type $un) (local.get 0) (i32.const 0))
      (call_indirect $a (type $un) (local.get 0) (i32.const 1))
      (table.grow $b (ref.null func) (i32.const 3))
      (i32.add (table.size $b) (table.size $x)))
    (func (export "null") (result i32)
      (call_indirect $b (type $un) (i32.const 1) (i32.const 2)))
    (func (export "oob") (param i32) (result i32)
      (table.fill $b (local.get 0) (ref.null func) (i32.const 2)) (i32.const 0))
    (func (export "dropped") (result i32)
      (elem.drop $e) (table.init $b $e (i32.const 0) (i32.const 0) (i32.const 1)) (i32.const 0))
    (func (export "type") (result i32)
      (table.set $b (i32.const 0) (ref.func $inc))
      (call_indirect $b (type $none) (i32.const 0)))
    (func (export "grow_cap") (result i32)
      (table.grow $b (ref.func $inc) (i32.const 7))))
  )";
  const char* const refs = R"((module
    (func $f (result i32) (i32.const 5))
    (elem declare func $f)
    (func $pick (param funcref funcref i32) (result funcref)
      (select (result funcref) (local.get 0) (local.get 1) (local.get 2)))
    (func (export "go") (param i32) (result i32 i32) (local funcref)
      (local.set 1 (call $pick (ref.func $f) (ref.null func) (local.get 0)))
      (ref.is_null (local.get 1))
      (ref.is_null (ref.null extern))))
  )";
  // The loop adds one per pass until local 0 reaches 20, so any small argument leaves 10 + n + (20
  // - n) = 30. For 6, the else arm makes 230, bit 1 doubles it to 460 and bit 2 branches out with
  // it. For 3, the steps are 130 and 260, then the branch is not taken and 9 replaces the value.
  const char* const blocks = R"((module
    (func (export "go") (param i32) (result i32 i32) (local i32)
      (local.set 1 (local.get 0))
      (i32.const 10) (local.get 0)
      (block (param i32 i32) (result i32) (i32.add))
      (loop $l (param i32) (result i32)
        (i32.add (i32.const 1))
        (br_if $l (i32.lt_u (local.tee 0 (i32.add (local.get 0) (i32.const 1))) (i32.const 20))))
      (if (param i32) (result i32 i32) (i32.and (local.get 1) (i32.const 1))
        (then (i32.const 100))
        (else (i32.const 200)))
      (i32.add)
      (if (param i32) (result i32) (i32.and (local.get 1) (i32.const 2))
        (then (i32.mul (i32.const 2))))
      (block (param i32) (result i32) (br_if 0 (i32.and (local.get 1) (i32.const 4))) (drop) (i32.const 9))
      (local.get 1)))
  )";
  // One function for each group of operators. An argument therefore goes through all operators of
  // its group at once, and one trapping conversion ends the whole call.
  const char* const numeric = R"((module
    (func (export "int") (param i32 i64) (result i32 i32 i32 i64 i64 i64)
      (i32.clz (local.get 0)) (i32.ctz (local.get 0)) (i32.popcnt (local.get 0))
      (i64.clz (local.get 1)) (i64.ctz (local.get 1)) (i64.popcnt (local.get 1)))
    (func (export "float") (param f32 f64) (result f32 f32 f32 f32 f32 f32 f32 f64 f64 f64 f64 f64 f64 f64)
      (f32.ceil (local.get 0)) (f32.floor (local.get 0)) (f32.trunc (local.get 0)) (f32.nearest (local.get 0))
      (f32.min (local.get 0) (f32.const -0)) (f32.max (local.get 0) (f32.const nan)) (f32.copysign (f32.const 2) (local.get 0))
      (f64.ceil (local.get 1)) (f64.floor (local.get 1)) (f64.trunc (local.get 1)) (f64.nearest (local.get 1))
      (f64.min (local.get 1) (f64.const 0)) (f64.max (f64.const -0) (local.get 1)) (f64.copysign (local.get 1) (f64.const -1)))
    (func (export "conv") (param f32 f64 i64) (result i64 i64 f32 f64)
      (i64.trunc_f32_u (local.get 0)) (i64.trunc_f64_u (local.get 1))
      (f32.convert_i64_u (local.get 2)) (f64.convert_i64_u (local.get 2)))
    (func (export "sat") (param f32 f64) (result i32 i32 i32 i32 i64 i64 i64 i64)
      (i32.trunc_sat_f32_s (local.get 0)) (i32.trunc_sat_f32_u (local.get 0))
      (i32.trunc_sat_f64_s (local.get 1)) (i32.trunc_sat_f64_u (local.get 1))
      (i64.trunc_sat_f32_s (local.get 0)) (i64.trunc_sat_f32_u (local.get 0))
      (i64.trunc_sat_f64_s (local.get 1)) (i64.trunc_sat_f64_u (local.get 1))))
  )";
  // 32 769 pages are 2 GiB and one page more, so an offset of 0x80000000 lands in the last page,
  // although it would be negative as a signed 32-bit number. In "past", 0xfffffff0 + 0x20 wraps to
  // 0x10 in 32 bits, which would wrongly be in bounds.
  const char* const offsets = R"((module (memory 32769)
    (func (export "go") (param i32) (result i32)
      (i32.store offset=0x80000000 (local.get 0) (i32.const 77))
      (i32.load8_u offset=0x80000000 (local.get 0)))
    (func (export "past") (param i32) (result i64)
      (i64.load offset=0xfffffff0 (local.get 0))))
  )";
  // Goes through the 32-bit pattern so that the upper half is zero, as in the results the runtime
  // returns.
  auto bits32 = [](float f) { return static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(f)); };
  auto bits64 = [](double d) { return std::bit_cast<std::uint64_t>(d); };
  StoreLimits big;
  // Exactly the size the module starts with; a smaller limit would not admit its memory.
  big.max_memory_pages = 32769;
  // Halves round to even, so 2.5 and -2.5 become 2 and -2. 2^64 - 1 has no exact form in either
  // float type and rounds up to 2^64. After a data.drop the segment counts as empty, so an init of
  // one byte traps while an init of none succeeds.
  const Row rows[] = {
      {"bulk memory", bulk, {i32(8), i32(16), i32(10)}, {0x5a5a5a5a5a5a5a5aull + 0x0000676665646362ull}},
      {"fill out of bounds", bulk, {i32(65530), i32(7), i32(0)}, {}, kTrapMemoryOutOfBounds},
      {"copy out of bounds", bulk, {i32(0), i32(0), i32(65535)}, {}, kTrapMemoryOutOfBounds},
      {"init after drop", bulk, {i32(1)}, {}, kTrapMemoryOutOfBounds},
      {"empty init after drop", bulk, {i32(0)}, {1}},
      {"memory.grow", bulk, {i32(1)}, {1, 2, 7}},
      {"memory.grow past the max", bulk, {i32(2)}, {0xffffffffu, 1, 0}, kTrapMemoryOutOfBounds},
      {"tables", tables, {i32(20)}, {21, 40, 4, 8}},
      {"null entry", tables, {}, {}, kTrapUninitializedElement},
      {"table out of bounds", tables, {i32(3)}, {}, kTrapTableOutOfBounds},
      {"table.init after drop", tables, {}, {}, kTrapTableOutOfBounds},
      {"indirect type", tables, {}, {}, kTrapIndirectCallType},
      {"table.grow past the max", tables, {}, {0xffffffffu}},
      {"references", refs, {i32(1)}, {0, 1}},
      {"null reference", refs, {i32(0)}, {1, 1}},
      {"block params", blocks, {i32(3)}, {9, 3}},
      {"block params, other arms", blocks, {i32(6)}, {460, 6}},
      {"block params, an if without else", blocks, {i32(5)}, {130, 5}},
      {"bit counts", numeric, {i32(0x00f0), i64(0)}, {24, 4, 4, 64, 64, 0}},
      {"rounding, min, max, copysign", numeric, {f32(-2.5f), f64(2.5)},
       {bits32(-2.0f), bits32(-3.0f), bits32(-2.0f), bits32(-2.0f), bits32(-2.5f), bits32(std::nanf("")) | 0x400000,
        bits32(-2.0f), bits64(3.0), bits64(2.0), bits64(2.0), bits64(2.0), bits64(0.0), bits64(2.5), bits64(-2.5)}},
      {"unsigned conversions", numeric, {f32(3e9f), f64(1.8e19), i64(0xffffffffffffffffull)},
       {3000000000ull, 18000000000000000000ull, bits32(1.8446744e19f), bits64(1.8446744073709552e19)}},
      {"unsigned conversion of a negative", numeric, {f32(-1.0f), f64(0), i64(0)}, {}, kTrapIntegerOverflow},
      {"unsigned conversion of NaN", numeric, {f32(std::nanf("")), f64(0), i64(0)}, {}, kTrapInvalidConversion},
      {"saturating conversions", numeric, {f32(-1e20f), f64(1e300)},
       {0x80000000u, 0, 0x7fffffffu, 0xffffffffu, 0x8000000000000000ull, 0, 0x7fffffffffffffffull,
        0xffffffffffffffffull}},
      {"saturating conversions of NaN", numeric, {f32(std::nanf("")), f64(-std::nan(""))}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"an offset above 2 GiB", offsets, {i32(5)}, {77}, {}, big},
      {"an offset past the memory", offsets, {i32(0x20)}, {}, kTrapMemoryOutOfBounds, big},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shape);
    // The export each row calls: by its module and its arguments.
    std::string name = "go";
    std::string_view shape = row.shape;
    if (shape.find("drop") != shape.npos) name = "dropped";
    if (shape.starts_with("memory.grow")) name = "grow";
    // Compared in full, as "null reference" is a different row that calls "go".
    if (shape == "null entry") name = "null";
    if (shape == "table out of bounds") name = "oob";
    if (shape == "indirect type") name = "type";
    if (shape == "table.grow past the max") name = "grow_cap";
    if (shape == "bit counts") name = "int";
    if (shape.starts_with("rounding")) name = "float";
    if (shape.starts_with("unsigned")) name = "conv";
    if (shape.starts_with("saturating")) name = "sat";
    if (shape == "an offset past the memory") name = "past";
    Outcome o = both(row.module, Case{name, row.args, 1'000'000, row.limits});
    EXPECT_EQ(o.trap, row.trap);
    // One growth row lists results although it traps in a later instruction; they are not
    // compared.
    if (row.trap.empty()) {
      EXPECT_EQ(o.results, row.results);
    }
    // Loaded once more to look at the module as a whole: `both` has only checked the function that
    // was called, while here helpers and sibling exports must be compiled too.
    auto m = load_tier(wat(row.module), true);
    ASSERT_NE(m, nullptr);
    TierStats t = m->tier_stats();
    EXPECT_EQ(t.interpreted, 0u);
    EXPECT_EQ(t.compiled, m->data().bodies.size());
  }
}

// Memory grown in compiled code is seen by an interpreted caller (one
// that may reach the host) at once: its next access to the new page lands.
TEST(WasmJit, MemoryGrownInCompiledCodeIsSeenByAnInterpretedCaller) {
  // The path to the host is behind a condition that the argument 1 does not take. The possibility
  // alone keeps "go" interpreted, while `$grow` compiles, which gives the mix of tiers this test
  // is about.
  const char* const text = R"((module
    (import "env" "f" (func $f))
    (memory 1 4)
    (func $grow (param i32) (result i32) (memory.grow (local.get 0)))
    (func (export "go") (param i32) (result i32 i32)
      (if (i32.eqz (local.get 0)) (then (call $f)))
      (drop (call $grow (i32.const 1)))
      (i32.store offset=65536 (i32.const 0) (i32.const 41))
      (i32.load offset=65536 (i32.const 0))
      (memory.size)))
  )";
  auto imports = [](Store& store) {
    return std::vector<Extern>{
        Extern::of(store.create_host_func(FuncType{}, [](HostContext&, auto, auto) { return HostResult::ok(); }))};
  };
  auto m = load_tier(wat(text), true);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(compiled(*m, "go"));
  // The one compiled function is `$grow`; without it the growth would happen in the interpreter
  // and the test would show nothing.
  EXPECT_EQ(m->tier_stats().compiled, 1u);
  Outcome o = both(text, Case{"go", {i32(1)}, 1000, {}, imports}, false);
  EXPECT_EQ(o.trap, "");
  // The store and the load use offset 65536, the first byte of the page that did not exist when
  // "go" was entered. An outdated size would trap, and an outdated address could lose the 41.
  EXPECT_EQ(o.results, (std::vector<std::uint64_t>{41, 2}));
}

// A bulk operation pays fuel by the 4 KiB in both tiers, and a function
// that may reach the host is counted apart from one the compiler lacks.
TEST(WasmJit, BulkFuelAndTierStatistics) {
  // The memory is 16 pages, which is exactly the 1 << 20 bytes of the largest fill, so that row is
  // stopped by fuel and not by the bounds.
  const char* const text = R"((module
    (import "env" "f" (func $f))
    (memory 16)
    (func (export "fill") (param i32) (memory.fill (i32.const 0) (i32.const 1) (local.get 0)))
    (func (export "host") (call $f)))
  )";
  for (std::uint32_t n : {0u, 4095u, 4096u, 40000u, 1u << 20}) {
    // Imports are needed even though "fill" does not use them, since the module cannot be
    // instantiated without its host function.
    Outcome o = both(text, Case{"fill", {i32(n)}, 100, {}, [](Store& store) {
                       return std::vector<Extern>{Extern::of(store.create_host_func(
                           FuncType{}, [](HostContext&, auto, auto) { return HostResult::ok(); }))};
                     }});
    // Of the 100 units one pays for the call, and 99 are left for whole 4 KiB blocks. 4095 bytes
    // cost nothing more, 4096 cost 1 and 40 000 cost 9, leaving 90. The largest fill would cost
    // 256 and runs out.
    if (n >> 12 > 99) {
      EXPECT_EQ(o.trap, kTrapOutOfFuel) << n;
      EXPECT_EQ(o.fuel, 0u);
    } else {
      EXPECT_EQ(o.trap, "") << n;
      EXPECT_EQ(o.fuel, 99u - (n >> 12)) << n;
    }
  }
  auto m = load_tier(wat(text), true);
  ASSERT_NE(m, nullptr);
  TierStats t = m->tier_stats();
  // "fill" compiles and "host" does not, and the latter is counted under the reason that it can
  // reach the host, not as a function over budget.
  EXPECT_EQ(t.compiled, 1u);
  EXPECT_EQ(t.interpreted, 1u);
  EXPECT_EQ(t.reaching_host, 1u);
  EXPECT_EQ(t.over_budget, 0u);
  auto off = load_tier(wat(text), false);
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(off->tier_stats().interpreted, 2u);
  // With the tier switched off both functions are interpreted, but neither is put down to reaching
  // the host: that count gives a reason for the compiler's refusal, and here no compilation took
  // place.
  EXPECT_EQ(off->tier_stats().reaching_host, 0u);
}

}  // namespace
}  // namespace zelm::wasm
