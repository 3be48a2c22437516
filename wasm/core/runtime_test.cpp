// Engine tests beyond the core test suite: the bounds for untrusted guests
// (fuel, epoch deadline, memory cap, call depth), suspension inside a host
// function, and linking. Modules are written in the text format and
// converted with wat2wasm at test time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "wasm/core/internal/code.h"
#include "wasm/core/internal/module_data.h"
#include "wasm/core/module.h"
#include "wasm/core/runtime.h"
#include "wasm/core/testing/wat.h"

namespace zelm::wasm {
namespace {

using testing::wat;

// Uses EXPECT_TRUE and not ASSERT_TRUE because a fatal assertion needs a void function. A module
// that fails to load is therefore recorded as a failure and comes back as null, and the caller has
// to stop with ASSERT_NE before it uses the pointer.
std::shared_ptr<const Module> load(const std::string& text) {
  auto m = load_module(wat(text));
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
  return m ? *m : nullptr;
}

// Links with an empty import list, so it suits modules that import nothing; tests with host
// functions call store.instantiate themselves. A failed load and a failed instantiation both end
// in null, with the message already reported. The returned pointer is not freed by the tests,
// which use it only while the store is in scope.
Instance* instantiate(Store& store, const std::string& text) {
  auto m = load(text);
  if (!m) return nullptr;
  auto inst = store.instantiate(m, {});
  EXPECT_TRUE(inst.has_value()) << (inst ? "" : inst.error().message);
  return inst ? *inst : nullptr;
}

// Shared guest for the bounds tests. spin has no way out, so only a limit can end it. answer has
// no loop and no inner call, so it costs just its own entry. recurse(n) calls itself down to 0 and
// adds one on the way back: recurse(4) makes five nested calls and returns 4, which ties the
// result, the fuel used and the stack depth to one number.
const char* const kSpinner = R"((module
  (func (export "spin") (loop (br 0)))
  (func (export "answer") (result i32) (i32.const 42))
  (func $f (export "recurse") (param i32) (result i32)
    (if (result i32) (i32.eqz (local.get 0))
      (then (i32.const 0))
      (else (i32.add (i32.const 1) (call $f (i32.sub (local.get 0) (i32.const 1))))))))
)";

TEST(WasmBounds, FuelStopsSpinningGuestAndStoreGoesOn) {
  Store store;
  Instance* inst = instantiate(store, kSpinner);
  ASSERT_NE(inst, nullptr);
  // Fuel is set after instantiation, so the budget covers the guest call alone.
  store.set_fuel(10'000);
  auto r = invoke(store, *inst->func("spin"), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kTrapOutOfFuel);
  // The trap leaves the counter at exactly zero; a counter that went below zero and wrapped would
  // show up here as a huge number.
  EXPECT_EQ(store.fuel(), 0u);
  // The same store and instance are used again after the trap, with fresh fuel. This shows that a
  // stopped guest leaves no state behind that blocks the next call.
  store.set_fuel(10);
  auto ok = invoke(store, *inst->func("answer"), {});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0].as_i32(), 42);
  EXPECT_EQ(store.fuel(), 9u);  // one unit for the call
}

TEST(WasmBounds, FuelCountsCallsAndLoopIterations) {
  Store store;
  Instance* inst = instantiate(store, kSpinner);
  ASSERT_NE(inst, nullptr);
  store.set_fuel(5);  // the entry call plus four recursive calls
  Value four = Value::i32(4);
  // The braces build a span of one value over the local variable, so the Value has to stay alive
  // for the duration of the call. recurse(4) enters the function with 4, 3, 2, 1 and 0, which uses
  // the five units exactly and still succeeds.
  auto r = invoke(store, *inst->func("recurse"), {&four, 1});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)[0].as_i32(), 4);
  Value five = Value::i32(5);
  // The first run used up the budget, so it is set again to the same five units. recurse(5) needs
  // six entries, and the sixth finds no fuel. Together the two runs pin the limit from both sides:
  // a budget equal to the cost passes, one unit less traps.
  store.set_fuel(5);
  r = invoke(store, *inst->func("recurse"), {&five, 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kTrapOutOfFuel);
}

TEST(WasmBounds, EpochDeadlineStopsSpinningGuest) {
  Store store;
  Instance* inst = instantiate(store, kSpinner);
  ASSERT_NE(inst, nullptr);
  Epoch epoch;
  // A single advance of the epoch is enough to reach this deadline. No fuel is set, so the
  // deadline is what ends the endless loop.
  store.set_epoch_deadline(epoch, 1);
  // The guest cannot finish on its own: it traps whenever the other thread's
  // advance becomes visible, so no timing is involved.
  std::thread ticker([&epoch] { epoch.advance(); });
  auto r = invoke(store, *inst->func("spin"), {});
  // The join comes before the assertions on purpose of control flow: ASSERT_FALSE returns from the
  // test when it fails, and destroying a std::thread that is still joinable terminates the
  // process. It also keeps epoch alive until the thread that refers to it has finished.
  ticker.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kTrapDeadline);
  // A deadline already reached stops the next call at its first check.
  r = invoke(store, *inst->func("answer"), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kTrapDeadline);
  // One advance has been made so far, so a deadline of two is still ahead and the same store runs
  // guests again. Without this new deadline the call below would trap as the previous one did.
  store.set_epoch_deadline(epoch, 2);
  auto ok = invoke(store, *inst->func("answer"), {});
  ASSERT_TRUE(ok.has_value());
  store.clear_epoch_deadline();
}

// The interpreter reads the epoch at every 256th unit of fuel, so a guest
// whose deadline passes while it runs goes on for at most that many loop
// iterations or calls; fuel itself stays exact.
TEST(WasmBounds, DeadlinePassedDuringARunStopsTheGuestWithinAStride) {
  auto m = load(R"((module
    (import "env" "expire" (func $expire))
    (global $n (export "n") (mut i32) (i32.const 0))
    (func (export "run")
      (call $expire)
      (loop (global.set $n (i32.add (global.get $n) (i32.const 1))) (br 0))))
  )");
  ASSERT_NE(m, nullptr);
  // Zero stands for a run on which set_fuel is not called, so the deadline has to work without a
  // fuel budget. With 1000 units the budget is larger than the 256 iterations the guest may still
  // run, so the deadline must be reported and not kTrapOutOfFuel. The last value, 2 to the power
  // 40, does not fit in 32 bits and checks that a large budget does not put off the epoch check.
  for (std::uint64_t fuel : {std::uint64_t{0}, std::uint64_t{1000}, std::uint64_t{1} << 40}) {
    Store store;
    if (fuel != 0) store.set_fuel(fuel);
    Epoch epoch;
    store.set_epoch_deadline(epoch, 1);
    // The host function advances the epoch from within the guest's own call, so the deadline
    // passes at a known point: after run was entered and before its first loop iteration. A second
    // thread could not fix that point. The lambda refers to epoch, which outlives the invoke
    // below.
    Func* expire = store.create_host_func(FuncType{}, [&](HostContext&, std::span<const Value>, std::span<Value>) {
      epoch.advance();
      return HostResult::ok();
    });
    std::array imports{Extern::of(expire)};
    auto inst = store.instantiate(m, imports);
    ASSERT_TRUE(inst.has_value()) << inst.error().message;
    auto r = invoke(store, *(*inst)->func("run"), {});
    ASSERT_FALSE(r.has_value()) << fuel;
    EXPECT_EQ(r.error(), kTrapDeadline) << fuel;
    // The global can still be read after the trap and keeps what the guest wrote before it, so it
    // holds the number of iterations that ran past the deadline. The test accepts a range because
    // the count depends on how far away the next epoch check was when expire returned.
    std::int32_t n = (*inst)->global("n")->get().as_i32();
    EXPECT_GE(n, 0) << fuel;
    EXPECT_LE(n, 256) << fuel;
  }
}

TEST(WasmBounds, MemoryCapStopsHungryGuest) {
  StoreLimits limits;
  // The cap belongs to the store and not to the module, whose memory declares no maximum of its
  // own. Growth beyond four pages is therefore refused by this setting alone.
  limits.max_memory_pages = 4;
  Store store(limits);
  Instance* inst = instantiate(store, R"((module
    (memory (export "mem") 1)
    (func (export "hungry") (result i32)
      (loop $more
        (br_if $more (i32.ne (memory.grow (i32.const 1)) (i32.const -1))))
      (unreachable))
    (func (export "pages") (result i32) (memory.size))))");
  ASSERT_NE(inst, nullptr);
  auto r = invoke(store, *inst->func("hungry"), {});
  ASSERT_FALSE(r.has_value());
  // memory.grow gives the old size on success and -1 on failure. The guest gets 1, 2 and 3, then
  // -1 at four pages, leaves the loop and runs into unreachable. This particular trap proves that
  // a refused grow is an ordinary result for the guest and does not trap by itself.
  EXPECT_EQ(r.error(), kTrapUnreachable);
  auto pages = invoke(store, *inst->func("pages"), {});
  ASSERT_TRUE(pages.has_value());
  // The refused grow changed nothing: guest and host both still see four pages, and the instance
  // remains callable after its trap.
  EXPECT_EQ((*pages)[0].as_i32(), 4);
  EXPECT_EQ(inst->memory("mem")->size_bytes(), 4u * kPageSize);
}

TEST(WasmBounds, MemoryAboveCapFailsInstantiation) {
  StoreLimits limits;
  limits.max_memory_pages = 4;
  Store store(limits);
  // Five pages are valid as far as the module format goes, so loading must succeed. The store's
  // cap of four applies when the memory is created, which is why the error comes from instantiate
  // and has the kind Limit.
  auto m = load("(module (memory 5))");
  ASSERT_NE(m, nullptr);
  auto inst = store.instantiate(m, {});
  ASSERT_FALSE(inst.has_value());
  EXPECT_EQ(inst.error().kind, InstantiateErrorKind::Limit);
  EXPECT_EQ(inst.error().message, "memory too large");
}

TEST(WasmBounds, CallDepthLimitTraps) {
  StoreLimits limits;
  limits.max_call_depth = 100;
  Store store(limits);
  Instance* inst = instantiate(store, kSpinner);
  ASSERT_NE(inst, nullptr);
  struct Case {
    std::int32_t depth;
    bool ok;
  } cases[] = {{50, true}, {99, true}, {100, false}, {100000, false}};
  // recurse(n) needs n + 1 frames. 99 fills the limit of 100 exactly and passes, while 100 would
  // need 101 frames and traps. The cases share one store, so the depth has to be given back after
  // each return: with the 51 frames of the first case still counted, 99 would no longer fit.
  for (const auto& c : cases) {
    Value arg = Value::i32(c.depth);
    auto r = invoke(store, *inst->func("recurse"), {&arg, 1});
    EXPECT_EQ(r.has_value(), c.ok) << c.depth;
    // error() may be read only when there is no value, and the result only when there is one. The
    // extra checks keep a wrong outcome, already reported by the EXPECT_EQ above, from turning
    // into an invalid access.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), kTrapCallStackExhausted);
    }
    if (c.ok && r) {
      EXPECT_EQ((*r)[0].as_i32(), c.depth);
    }
  }
}

TEST(WasmBounds, ValueStackLimitTraps) {
  StoreLimits limits;
  // recurse(5000) would need 5001 frames, and each holds at least its own parameter, so 2000 slots
  // cannot be enough. Running out of value slots reports the same trap as running out of call
  // depth.
  limits.max_stack_slots = 2000;
  Store store(limits);
  Instance* inst = instantiate(store, kSpinner);
  ASSERT_NE(inst, nullptr);
  Value arg = Value::i32(5000);
  auto r = invoke(store, *inst->func("recurse"), {&arg, 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kTrapCallStackExhausted);
}

// twice(x) returns wait(x) + wait(100). WebAssembly evaluates operands from left to right, so the
// host sees x first and 100 second. With two host calls in one expression, the first result has to
// be kept on the guest's stack while the second call is suspended.
const char* const kWaiter = R"((module
  (import "host" "wait" (func $wait (param i32) (result i32)))
  (func (export "twice") (param i32) (result i32)
    (i32.add (call $wait (local.get 0)) (call $wait (i32.const 100)))))
)";

// A guest whose host import always suspends; the test supplies the results.
class WasmSuspend : public ::testing::Test {
 protected:
  // Builds the guest anew for each test. If one of the assertions fails here, googletest skips the
  // test body, so the tests can dereference twice_ without checking it.
  void SetUp() override {
    // The function records its argument and suspends, and leaves its results span alone, since the
    // values come later through Call::resume. It captures the fixture, which outlives the calls
    // made in a test.
    wait_ = store_.create_host_func(FuncType{{ValType::I32}, {ValType::I32}},
                                    [this](HostContext&, std::span<const Value> args, std::span<Value>) {
                                      seen_.push_back(args[0].as_i32());
                                      return HostResult::suspend();
                                    });
    auto m = load(kWaiter);
    ASSERT_NE(m, nullptr);
    // Imports are matched by position: the list has one entry because kWaiter declares one import,
    // and its type has to be the i32 to i32 given above.
    Extern imports[] = {Extern::of(wait_)};
    auto inst = store_.instantiate(m, imports);
    ASSERT_TRUE(inst.has_value());
    twice_ = (*inst)->func("twice");
  }

  Store store_;
  // wait_ and twice_ point to functions reached through store_ and are not released by the
  // fixture. They stay null until SetUp gets as far as setting them.
  Func* wait_ = nullptr;
  Func* twice_ = nullptr;
  // Arguments received by wait, in the order of the host calls and over all the Call objects of
  // one test. An import that ran again on resume would leave an extra entry here.
  std::vector<std::int32_t> seen_;
};

TEST_F(WasmSuspend, HostFunctionSuspendsAndIsResumed) {
  Value arg = Value::i32(7);
  Call call(store_, *twice_, {&arg, 1});
  // run goes as far as the first host call and returns instead of blocking. The guest's frames
  // stay inside the Call, and suspended_in tells which host function is waiting for its results.
  ASSERT_EQ(call.run(), CallState::Suspended);
  EXPECT_EQ(call.suspended_in(), wait_);
  EXPECT_THAT(seen_, ::testing::ElementsAre(7));
  Value first = Value::i32(1000);
  // The supplied value becomes the result of the pending wait(7), and execution goes on from there
  // to wait(100), which suspends again. The list then reads 7, 100 and not 7, 7, 100, so the host
  // function was not called a second time for the same import call.
  ASSERT_EQ(call.resume({&first, 1}), CallState::Suspended);
  EXPECT_THAT(seen_, ::testing::ElementsAre(7, 100));
  Value second = Value::i32(24);
  // The second value completes the addition: 1000, kept since the first resume, plus 24 gives
  // 1024. Once the call is done no host function is pending, so suspended_in goes back to null.
  ASSERT_EQ(call.resume({&second, 1}), CallState::Done);
  ASSERT_EQ(call.results().size(), 1u);
  EXPECT_EQ(call.results()[0].as_i32(), 1024);
  EXPECT_EQ(call.suspended_in(), nullptr);
}

TEST_F(WasmSuspend, ResumeFromAnotherThread) {
  Value arg = Value::i32(1);
  Call call(store_, *twice_, {&arg, 1});
  ASSERT_EQ(call.run(), CallState::Suspended);
  // The call is started on this thread and finished on another, so its suspended state must not
  // depend on the thread or on that thread's native stack. The first resume answers wait(1) and
  // stops at wait(100); the second one finishes the call.
  std::thread other([&call] {
    Value v = Value::i32(5);
    (void)call.resume({&v, 1});
    (void)call.resume({&v, 1});
  });
  // The join orders the other thread's work before the reads below, so state and results can be
  // looked at here without a lock. Both waits were given 5, hence 10.
  other.join();
  ASSERT_EQ(call.state(), CallState::Done);
  EXPECT_EQ(call.results()[0].as_i32(), 10);
}

TEST_F(WasmSuspend, DroppedSuspendedCallLeavesStoreUsable) {
  Value arg = Value::i32(3);
  {
    // The inner scope destroys the call while it is suspended, with guest frames still on it.
    // Those have to be given up without running the rest of the guest.
    Call call(store_, *twice_, {&arg, 1});
    ASSERT_EQ(call.run(), CallState::Suspended);
  }
  // A new call on the same store starts at the beginning of twice. Its first host call passes 3
  // again; had it gone on from the dropped call, the second entry would be 100.
  Call again(store_, *twice_, {&arg, 1});
  EXPECT_EQ(again.run(), CallState::Suspended);
  EXPECT_THAT(seen_, ::testing::ElementsAre(3, 3));
}

TEST_F(WasmSuspend, SuspendInSynchronousInvokeTraps) {
  Value arg = Value::i32(3);
  // invoke returns only a result or a trap and gives the caller no Call to resume later. A host
  // function that suspends under it therefore ends the guest with a trap of its own.
  auto r = invoke(store_, *twice_, {&arg, 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kTrapSuspendNotResumable);
}

TEST_F(WasmSuspend, ResumeWithWrongResultTypesTraps) {
  Value arg = Value::i32(3);
  Call call(store_, *twice_, {&arg, 1});
  ASSERT_EQ(call.run(), CallState::Suspended);
  // wait is declared to return an i32, so an i64 is refused even though the count of values is
  // right. The mismatch ends the call as a trap and the value does not reach the guest; the trap
  // is the same one that invoke reports for arguments of the wrong type.
  Value wrong = Value::i64(1);
  EXPECT_EQ(call.resume({&wrong, 1}), CallState::Trapped);
  EXPECT_EQ(call.trap_message(), kTrapArgumentMismatch);
}

TEST(WasmHost, HostTrapBecomesGuestTrap) {
  Store store;
  // The host function has the same type as the one in the suspend tests, so kWaiter links
  // unchanged. Its first call traps, which ends twice before wait(100), and the host's own text
  // comes out of invoke unaltered as the error.
  Func* fail = store.create_host_func(FuncType{{ValType::I32}, {ValType::I32}},
                                      [](HostContext&, std::span<const Value>, std::span<Value>) {
                                        return HostResult::trap("host said no");
                                      });
  auto m = load(kWaiter);
  ASSERT_NE(m, nullptr);
  Extern imports[] = {Extern::of(fail)};
  auto inst = store.instantiate(m, imports);
  ASSERT_TRUE(inst.has_value());
  Value arg = Value::i32(3);
  auto r = invoke(store, *(*inst)->func("twice"), {&arg, 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "host said no");
}

TEST(WasmHost, CallIsRunningInsideItsHostFunctions) {
  Store store;
  // The host function has to exist before the module can be instantiated, and the Call can be
  // built only after that. The lambda therefore holds a reference to this pointer, which must be
  // set before call.run() or the first host call would dereference null.
  Call* self = nullptr;
  std::vector<CallState> seen;
  Func* probe = store.create_host_func(FuncType{{ValType::I32}, {ValType::I32}},
                                       [&](HostContext&, std::span<const Value> args, std::span<Value> results) {
                                         // Both entries are taken while the guest is waiting for
                                         // this very function. The nested run has to return
                                         // Running without entering the guest; if it did enter,
                                         // the host function would be called from within itself
                                         // and the list would grow past four entries.
                                         seen.push_back(self->state());
                                         seen.push_back(self->run());  // refused: the call is running
                                         // A host function that returns ok delivers its values
                                         // through the results span. Here it passes its argument
                                         // on, so twice(1) gives 1 + 100 = 101.
                                         results[0] = args[0];
                                         return HostResult::ok();
                                       });
  auto m = load(kWaiter);
  ASSERT_NE(m, nullptr);
  Extern imports[] = {Extern::of(probe)};
  auto inst = store.instantiate(m, imports);
  ASSERT_TRUE(inst.has_value());
  Value arg = Value::i32(1);
  Call call(store, *(*inst)->func("twice"), {&arg, 1});
  self = &call;
  ASSERT_EQ(call.run(), CallState::Done);
  EXPECT_EQ(call.results()[0].as_i32(), 101);
  EXPECT_THAT(seen, ::testing::ElementsAre(CallState::Running, CallState::Running, CallState::Running,
                                         CallState::Running));
}

TEST(WasmHost, HostFunctionReadsCallerMemory) {
  Store store;
  std::string seen;
  Func* log = store.create_host_func(FuncType{{ValType::I32, ValType::I32}, {}},
                                     [&seen](HostContext& ctx, std::span<const Value> args, std::span<Value>) {
                                       // The context gives access to the memory of the calling
                                       // instance, so the host function need not know the
                                       // instance, which does not exist yet when the function is
                                       // created. The pointer is null-checked before use.
                                       Memory* mem = ctx.memory();
                                       // The second operand is widened first, so the sum is made
                                       // in 64 bits. In 32 bits, a pointer of 0xffffffff with
                                       // length 2 would wrap to 1 and pass the check. For the
                                       // guest below the end is 16 + 5 = 21, well inside the 65536
                                       // bytes of its one page.
                                       if (!mem || args[0].as_u32() + std::uint64_t{args[1].as_u32()} > mem->size_bytes())
                                         return HostResult::trap("bad pointer");
                                       // The bytes are copied into the string, so it stays valid
                                       // whatever happens to guest memory after the host function
                                       // returns.
                                       seen.assign(reinterpret_cast<const char*>(mem->data()) + args[0].as_u32(),
                                                   args[1].as_u32());
                                       return HostResult::ok();
                                     });
  auto m = load(R"((module
    (import "host" "log" (func $log (param i32 i32)))
    (memory 1) (data (i32.const 16) "hello")
    (func (export "go") (call $log (i32.const 16) (i32.const 5)))))");
  ASSERT_NE(m, nullptr);
  Extern imports[] = {Extern::of(log)};
  auto inst = store.instantiate(m, imports);
  ASSERT_TRUE(inst.has_value());
  ASSERT_TRUE(invoke(store, *(*inst)->func("go"), {}).has_value());
  EXPECT_EQ(seen, "hello");
}

TEST(WasmLink, InstancesLinkAndErrorsAreTyped) {
  Store store;
  Linker linker;
  auto a = load(R"((module (func (export "seven") (result i32) (i32.const 7))
                   (global (export "g") (mut i32) (i32.const 1))))");
  ASSERT_NE(a, nullptr);
  auto ia = linker.instantiate(store, a);
  ASSERT_TRUE(ia.has_value());
  // Makes the exports of the first instance available under the module name "a". This has to come
  // before b is instantiated, as the linker resolves the pair of module and field name at that
  // time.
  linker.define_instance("a", **ia);

  auto b = load(R"((module (import "a" "seven" (func $s (result i32)))
                   (import "a" "g" (global $g (mut i32)))
                   (func (export "go") (result i32) (global.set $g (i32.const 5))
                     (i32.add (call $s) (global.get $g)))))");
  ASSERT_NE(b, nullptr);
  auto ib = linker.instantiate(store, b);
  ASSERT_TRUE(ib.has_value());
  // go first writes 5 to the imported global and then adds the imported function's 7, which gives
  // 12. With the global's initial value of 1 the sum would have been 8.
  auto r = invoke(store, *(*ib)->func("go"), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0].as_i32(), 12);
  // The write made in b is seen through a, so a mutable global is shared between the instances by
  // reference and not copied at link time.
  EXPECT_EQ((*ia)->global("g")->get().as_i32(), 5);

  struct Case {
    const char* module;
    const char* message;
  } cases[] = {
      {R"((module (import "a" "missing" (func))))", "unknown import"},
      {R"((module (import "a" "seven" (func (param i32)))))", "incompatible import type"},
      {R"((module (import "a" "g" (global i32))))", "incompatible import type"},
      {R"((module (import "a" "seven" (global i32))))", "incompatible import type"},
  };
  // All four modules are valid on their own, so they must load and fail only when linked. They
  // cover a name that is not exported, a function of another signature, a mutable global imported
  // as immutable and a function imported as a global. The last three share one message, as each
  // finds an export that does not fit.
  for (const auto& c : cases) {
    auto m = load(c.module);
    ASSERT_NE(m, nullptr);
    auto inst = linker.instantiate(store, m);
    ASSERT_FALSE(inst.has_value()) << c.module;
    EXPECT_EQ(inst.error().kind, InstantiateErrorKind::Unlinkable);
    EXPECT_EQ(inst.error().message, c.message);
  }
}

// A funcref's bits are what call_indirect calls, so the host may store
// only null or one of the store's own functions, and only into a table of
// that element type: every way a host value enters a table is checked.
TEST(WasmTable, HostWritesRefuseValuesThatDoNotFit) {
  Store store;
  // The table starts with two entries and may grow to ten. Three of the cases below fit and add
  // one entry each, which makes five, so a refused grow is down to the value and not to the
  // table's maximum.
  Instance* inst = instantiate(store, R"((module
    (table (export "t") 2 10 funcref)
    (type $v (func (result i32)))
    (func $seven (export "seven") (result i32) (i32.const 7))
    (func (export "call") (param i32) (result i32) (call_indirect (type $v) (local.get 0)))))");
  ASSERT_NE(inst, nullptr);
  // The function f of this store is a real, live function and even so has to be refused: validity
  // is judged against the store that owns the table.
  Store other;
  Instance* foreign = instantiate(other, R"((module (func (export "f"))))");
  ASSERT_NE(foreign, nullptr);
  Func* own = inst->func("seven");
  // The host function returns 9 where the guest's own function returns 7, so the result of the
  // indirect call at the end tells which of the two was in the table. Its type matches $v, as
  // call_indirect compares signatures.
  Func* host = store.create_host_func(FuncType{{}, {ValType::I32}}, [](HostContext&, auto, auto r) {
    r[0] = Value::i32(9);
    return HostResult::ok();
  });
  // Builds a funcref by hand from an address, which is how these references are represented. This
  // lets the test make values with the right type tag and wrong bits.
  auto ref = [](const void* p) { return Value{ValType::FuncRef, reinterpret_cast<std::uint64_t>(p)}; };
  // Used below to form an address eight bytes into a live Func. Such an address lies within memory
  // the store's function occupies but is not a function, so the check has to match the exact start
  // and not just a range.
  const auto* own_bytes = reinterpret_cast<const char*>(own);
  struct Case {
    const char* name;
    Value v;
    bool fits;
  } cases[] = {
      {"null", Value::null(ValType::FuncRef), true},
      {"a defined function", ref(own), true},
      {"a host function", ref(host), true},
      {"an i32", Value::i32(1), false},
      {"a null externref", Value::null(ValType::ExternRef), false},
      {"forged bits", Value{ValType::FuncRef, 0x4141414141414141ull}, false},
      {"inside a function", ref(own_bytes + 8), false},
      {"another store's function", ref(foreign->func("f")), false},
  };
  Table* t = inst->table("t");
  ASSERT_NE(t, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t->set(1, c.v), c.fits);
    // The size is read again for each case, because the accepted values make the table longer as
    // the loop goes on. A refused grow has to leave it as it was.
    std::uint32_t before = t->size();
    auto grown = t->grow(1, c.v);
    EXPECT_EQ(grown.has_value(), c.fits);
    EXPECT_EQ(t->size(), before + (c.fits ? 1 : 0));
    auto created = store.create_table(TableType{ValType::FuncRef, Limits{3, 3}}, c.v);
    // This assertion is fatal because the branches below read the value or the error according to
    // c.fits, and the wrong one of the two may not be accessed.
    ASSERT_EQ(created.has_value(), c.fits);
    if (c.fits) {
      // Entry 2 is the last of the three, so this shows that the initial value was written through
      // to the end of the new table.
      EXPECT_EQ((*created)->get(2)->bits, c.v.bits);
    } else {
      EXPECT_EQ(created.error().kind, InstantiateErrorKind::Unlinkable);
      EXPECT_EQ(created.error().message, "type mismatch");
    }
  }
  // What was admitted is callable through the table; a refused write left
  // the last good entry.
  ASSERT_TRUE(t->set(1, ref(host)));
  // Has the right tag and bits that match no function. The refusal must leave entry 1 alone, and
  // the call through index 1 then still reaches the host function and gives 9.
  EXPECT_FALSE(t->set(1, Value{ValType::FuncRef, 0x4141414141414141ull}));
  std::array<Value, 1> one{Value::i32(1)};
  auto r = invoke(store, *inst->func("call"), one);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)[0].as_i32(), 9);
  // An externref table takes any word, but not a funcref.
  auto ext = store.create_table(TableType{ValType::ExternRef, Limits{1, 2}}, Value::extern_ref(5));
  ASSERT_TRUE(ext.has_value());
  // These are the same bits that were refused as a funcref a few lines above. For an externref the
  // word is opaque to the engine, so only the type tag counts.
  EXPECT_TRUE((*ext)->set(0, Value::extern_ref(0x4141414141414141ull)));
  EXPECT_FALSE((*ext)->set(0, ref(own)));
  // The table has one entry and a maximum of two, so there is room to grow; the type of the value
  // is what makes this fail.
  EXPECT_FALSE((*ext)->grow(1, ref(own)).has_value());
}

TEST(WasmTrap, StandardMessages) {
  Store store;
  Instance* inst = instantiate(store, R"((module
    (memory 1) (table 2 funcref)
    (func (export "div") (param i32) (result i32) (i32.div_s (i32.const 1) (local.get 0)))
    (func (export "load") (param i32) (result i32) (i32.load (local.get 0)))
    (func (export "indirect") (param i32) (call_indirect (local.get 0)))
    (func (export "conv") (param f32) (result i32) (i32.trunc_f32_s (local.get 0)))))");
  ASSERT_NE(inst, nullptr);
  struct Case {
    const char* func;
    Value arg;
    std::string_view message;
  } cases[] = {
      {"div", Value::i32(0), kTrapDivideByZero},
      {"load", Value::i32(65534), kTrapMemoryOutOfBounds},
      {"indirect", Value::i32(1), kTrapUninitializedElement},
      {"indirect", Value::i32(2), kTrapUndefinedElement},
      {"conv", Value::f32(3e9f), kTrapIntegerOverflow},
  };
  // The inputs sit close to the limits. A four-byte load at 65534 would end at 65538, past the
  // page of 65536 bytes. Index 1 lies inside the table of two but holds null, while index 2 is
  // past its end, which gives two different traps. 3e9 is a finite float above 2147483647, so the
  // conversion overflows.
  for (const auto& c : cases) {
    auto r = invoke(store, *inst->func(c.func), {&c.arg, 1});
    ASSERT_FALSE(r.has_value()) << c.func;
    EXPECT_EQ(r.error(), c.message) << c.func;
  }
  // Arguments are checked against the signature before the guest runs. If the i64 zero were taken
  // as an i32, the error would be the division by zero and not the mismatch.
  Value wrong = Value::i64(0);
  auto r = invoke(store, *inst->func("div"), {&wrong, 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kTrapArgumentMismatch);
}

// A call f(a, b) of an export taking two i32s: its i32 result, or a trap.
struct TwoArgCase {
  const char* func;
  std::int32_t a, b;
  // Compared only when trap is empty; the rows that expect a trap carry 0 here.
  std::int32_t want;
  std::string_view trap;  // empty: want is the result
};

// Runs the rows in order on one instance, so memory and globals written by one row are seen by the
// next. The function is void because ASSERT_TRUE and ASSERT_FALSE return from it: a failed one
// skips the remaining rows, while the calling test goes on. A name in a row has to be an export of
// the module, since the lookup is dereferenced directly.
void check_cases(Store& store, Instance& inst, std::span<const TwoArgCase> cases) {
  for (const auto& c : cases) {
    Value args[] = {Value::i32(c.a), Value::i32(c.b)};
    auto r = invoke(store, *inst.func(c.func), args);
    if (c.trap.empty()) {
      ASSERT_TRUE(r.has_value()) << c.func << ": " << r.error();
      EXPECT_EQ((*r)[0].as_i32(), c.want) << c.func << " " << c.a << " " << c.b;
    } else {
      ASSERT_FALSE(r.has_value()) << c.func;
      EXPECT_EQ(r.error(), c.trap) << c.func;
    }
  }
}

// The translator keeps local reads and constants as operands of the
// instruction that consumes them and materialises only what an instruction
// reads from the stack; these shapes put deferred operands under calls,
// unary operators, select, globals and memory.grow, store to and load from
// constant addresses, and write a local that a deferred read still names.
TEST(WasmOperandForms, DeferredOperandsKeepTheirValues) {
  Store store;
  // In most of these functions a local or constant is pushed first and then left on the stack
  // while something else is computed. Subtraction is used in many of them because swapped or
  // overwritten operands change its result. $many returns 18 values, of which 17 are dropped, so
  // that the first one, and the local deferred beneath the call, have to survive a long result
  // list.
  Instance* inst = instantiate(store, R"((module
    (memory 1)
    (global $g (mut i32) (i32.const 0))
    (func $mul (param i32 i32) (result i32) (i32.mul (local.get 0) (local.get 1)))
    (func $sum4 (param i32 i32 i32 i32) (result i32)
      (i32.add (i32.add (local.get 0) (local.get 1)) (i32.add (local.get 2) (local.get 3))))
    (func $many (param i32) (result i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32)
      (local.get 0) (i32.const 1) (i32.const 2) (i32.const 3) (i32.const 4) (i32.const 5) (i32.const 6)
      (i32.const 7) (i32.const 8) (i32.const 9) (i32.const 10) (i32.const 11) (i32.const 12) (i32.const 13)
      (i32.const 14) (i32.const 15) (i32.const 16) (i32.const 17))
    (func (export "store_const_addr") (param i32 i32) (result i32)
      (i32.store (i32.const 16) (local.get 0))
      (i32.store16 (i32.const 20) (local.get 1))
      (i32.add (i32.load (i32.const 16)) (i32.load (i32.const 20))))
    (func (export "store_const_addr_oob") (param i32 i32) (result i32)
      (i32.store (i32.const 65533) (local.get 0)) (i32.const 0))
    (func (export "store64_const_addr") (param i32 i32) (result i32)
      (local i64)
      (local.set 2 (i64.extend_i32_s (local.get 0)))
      (i64.store offset=8 (i32.const 24) (local.get 2))
      (i32.wrap_i64 (i64.shr_s (i64.load (i32.const 32)) (i64.const 1))))
    (func (export "load_const_addr_to_local") (param i32 i32) (result i32)
      (i32.store (i32.const 40) (local.get 0))
      (local.set 1 (i32.load (i32.const 40)))
      (local.get 1))
    (func (export "load_const_addr_oob") (param i32 i32) (result i32)
      (local.set 1 (i32.load offset=65533 (i32.const 0)))
      (local.get 1))
    (func (export "unary_over_local") (param i32 i32) (result i32)
      (i32.sub (local.get 0) (i32.clz (local.get 1))))
    (func (export "unary_over_const") (param i32 i32) (result i32)
      (i32.sub (local.get 0) (i32.popcnt (i32.const 255))))
    (func (export "float_unary") (param i32 i32) (result i32)
      (i32.trunc_f64_s (f64.sub (f64.convert_i32_s (local.get 0)) (f64.sqrt (f64.convert_i32_s (local.get 1))))))
    (func (export "sat_over_local") (param i32 i32) (result i32)
      (i32.add (local.get 0) (i32.trunc_sat_f32_s (f32.const 1e10))))
    (func (export "call_over_local") (param i32 i32) (result i32)
      (i32.sub (local.get 0) (call $mul (local.get 1) (i32.const 5))))
    (func (export "call_args_over_reals") (param i32 i32) (result i32)
      (call $sum4 (local.get 0) (i32.add (local.get 1) (i32.const 1)) (i32.mul (local.get 1) (i32.const 2))
                  (i32.shl (local.get 1) (i32.const 2))))
    (func (export "call_many_results") (param i32 i32) (result i32)
      (local.get 1)
      (call $many (local.get 0))
      (drop) (drop) (drop) (drop) (drop) (drop) (drop) (drop) (drop) (drop) (drop) (drop) (drop) (drop) (drop)
      (drop) (drop)
      (i32.sub))
    (func (export "select_over_local") (param i32 i32) (result i32)
      (i32.sub (local.get 0) (select (local.get 1) (i32.const 3) (local.get 0))))
    (func (export "global_over_local") (param i32 i32) (result i32)
      (local.get 0)
      (global.set $g (local.get 1))
      (global.get $g)
      (i32.sub))
    (func (export "grow_over_local") (param i32 i32) (result i32)
      (i32.add (local.get 0) (memory.grow (i32.const 0))))
    (func (export "write_named_local") (param i32 i32) (result i32)
      (local.get 0)
      (local.set 0 (call $mul (local.get 0) (local.get 1)))
      (local.get 0)
      (i32.sub))))");
  ASSERT_NE(inst, nullptr);
  // store_const_addr keeps the low 16 bits of 0x12345 and reads them back as 0x2345, the bytes
  // above being zero. In store64_const_addr the offset 8 and address 24 meet at 32, and -10
  // shifted right by one is -5. The two failing rows access four bytes at 65533, one more than the
  // page has. select_over_local picks b for a nonzero a, 10 - 4 = 6, and otherwise 3, 0 - 3 = -3.
  // write_named_local must subtract from the old 6 and not from the new 42.
  const TwoArgCase cases[] = {
      {"store_const_addr", 1000, 0x12345, 1000 + 0x2345, {}},
      {"store_const_addr_oob", 1, 2, 0, kTrapMemoryOutOfBounds},
      {"store64_const_addr", -10, 0, -5, {}},
      {"load_const_addr_to_local", 77, 3, 77, {}},
      {"load_const_addr_oob", 1, 2, 0, kTrapMemoryOutOfBounds},
      {"unary_over_local", 100, 1, 100 - 31, {}},
      {"unary_over_const", 100, 0, 92, {}},
      {"float_unary", 50, 49, 43, {}},
      {"sat_over_local", -7, 0, 2147483647 - 7, {}},
      {"call_over_local", 100, 7, 65, {}},
      {"call_args_over_reals", 1000, 3, 1000 + 4 + 6 + 12, {}},
      {"call_many_results", 9, 50, 50 - 9, {}},
      {"select_over_local", 10, 4, 6, {}},
      {"select_over_local", 0, 4, -3, {}},
      {"global_over_local", 10, 3, 7, {}},
      {"grow_over_local", 10, 0, 11, {}},
      {"write_named_local", 6, 7, 6 - 42, {}},
  };
  check_cases(store, *inst, cases);
}

// Every superinstruction of kPairs, run through its own handler: each
// function starts with the pair's first instruction (or follows one that
// does not pair with it), so dispatch enters the pair. The module's code
// must hold every pair opcode, so a change in translation that loses one
// shows here. A loop's head as a pair's second instruction and a trap in a
// pair's second half are included.
TEST(WasmOperandForms, SuperinstructionsComputeWhatTheirPartsDo) {
  // Passing a value through $id or $fid makes it a real stack value, where a plain local.get or
  // constant would be folded into the instruction that uses it. In p15, p16, p22 and p23 the call
  // of $id with its result dropped stands between the setup and the pair, so the setup does not
  // join with the pair's first instruction. Removing such calls changes which instructions are
  // generated, even though the results stay the same.
  const std::string text = R"((module
    (memory 1)
    (data (i32.const 100) "\03\01\00\07")
    (func $id (param i32) (result i32) (local.get 0))
    (func $fid (param f64) (result f64) (local.get 0))
    (func (export "p0") (param i32 i32) (result i32) (local i32 i32)
      (local.set 2 (i32.add (local.get 0) (i32.const 1)))
      (local.set 3 (local.get 1))
      (i32.sub (local.get 2) (local.get 3)))
    (func (export "p1") (param i32 i32) (result i32)
      (block (block (block
        (br_table 0 1 2 (i32.load8_u (i32.add (local.get 0) (i32.const 100)))))
        (return (i32.const 10)))
        (return (i32.const 20)))
      (i32.const 30))
    (func (export "p2") (param i32 i32) (result i32) (local i32)
      (local.set 2 (local.get 1))
      (i32.load8_u (i32.add (local.get 2) (i32.const 100))))
    (func (export "p3") (param i32 i32) (result i32) (local i32)
      (local.set 2 (local.get 0))
      (loop
        (local.set 2 (i32.add (local.get 2) (i32.const 1)))
        (br_if 0 (i32.lt_u (local.get 2) (local.get 1))))
      (local.get 2))
    (func (export "p4") (param i32 i32) (result i32) (local i32)
      (block (local.set 2 (i32.add (local.get 0) (i32.const 3))) (br 0))
      (local.get 2))
    (func (export "p5") (param i32 i32) (result i32)
      (i32.sub (i32.add (local.get 0) (i32.const 5)) (i32.shl (local.get 1) (i32.const 2))))
    (func (export "p6") (param i32 i32) (result i32)
      (i32.store (i32.const 8) (i32.const 1234))
      (i32.load (i32.add (call $id (local.get 0)) (i32.shl (local.get 1) (i32.const 2)))))
    (func (export "p7") (param i32 i32) (result i32) (local i32 i32)
      (local.set 2 (i32.add (local.get 0) (i32.const 1)))
      (local.set 3 (i32.add (local.get 1) (i32.const 2)))
      (i32.mul (local.get 2) (local.get 3)))
    (func (export "p8") (param i32 i32) (result i32)
      (i32.add (call $id (local.get 0)) (i32.shl (local.get 1) (i32.const 3))))
    (func (export "p9") (param i32 i32) (result i32)
      (block (i32.store (call $id (local.get 0)) (call $id (local.get 1))) (br 0))
      (i32.load (local.get 0)))
    (func (export "p10") (param i32 i32) (result i32)
      (i32.add (call $id (local.get 0)) (call $id (local.get 1)))
      (i32.load8_u (i32.add (local.get 0) (i32.const 100)))
      (i32.sub))
    (func (export "p11") (param i32 i32) (result i32) (local i32)
      (block (local.set 2 (local.get 1)) (br 0))
      (local.get 2))
    (func (export "p12") (param i32 i32) (result i32) (local i32)
      (f64.store (local.get 0) (f64.convert_i32_s (local.get 1)))
      (local.set 2 (i32.add (local.get 0) (i32.const 8)))
      (i32.add (local.get 2) (i32.trunc_f64_s (f64.load (local.get 0)))))
    (func (export "p13") (param i32 i32) (result i32) (local f64 f64)
      (f64.store offset=16 (local.get 0) (f64.convert_i32_s (local.get 1)))
      (local.set 3 (f64.const 100.5))
      (local.set 2 (f64.sub (local.get 3) (f64.load (i32.add (local.get 0) (i32.const 16)))))
      (i32.trunc_f64_s (f64.mul (local.get 2) (f64.const 2))))
    (func (export "p14") (param i32 i32) (result i32)
      (f64.store (local.get 0) (f64.const 2.25))
      (i32.trunc_f64_s (f64.mul (f64.const 4)
        (f64.add (f64.convert_i32_s (local.get 1)) (f64.load (local.get 0))))))
    (func (export "p15") (param i32 i32) (result i32) (local i32 f64 f64)
      (local.set 3 (f64.convert_i32_s (local.get 0)))
      (local.set 4 (f64.convert_i32_s (local.get 1)))
      (call $id (i32.const 0))
      (drop)
      (local.set 2 (i32.add (local.get 0) (i32.const 1)))
      (f64.mul (local.get 3) (local.get 4))
      (i32.trunc_f64_s)
      (local.get 2)
      (i32.sub))
    (func (export "p16") (param i32 i32) (result i32) (local f64 f64)
      (f64.store (local.get 0) (f64.const 0.5))
      (local.set 2 (f64.convert_i32_s (local.get 0)))
      (local.set 3 (f64.convert_i32_s (local.get 1)))
      (call $id (i32.const 0))
      (drop)
      (f64.mul (local.get 2) (local.get 3))
      (f64.load (local.get 0))
      (f64.add)
      (i32.trunc_f64_s (f64.mul (f64.const 2))))
    (func (export "p17") (param i32 i32) (result i32) (local f64 f64)
      (local.set 2 (f64.convert_i32_s (local.get 0)))
      (local.set 3 (f64.convert_i32_s (local.get 1)))
      (i32.trunc_f64_s (f64.sub (call $fid (f64.const 1000)) (f64.mul (local.get 2) (local.get 3)))))
    (func (export "p18") (param i32 i32) (result i32)
      (f64.store (local.get 0)
        (f64.sub (call $fid (f64.convert_i32_s (local.get 1))) (call $fid (f64.const 0.75))))
      (i32.trunc_f64_s (f64.mul (f64.load (local.get 0)) (f64.const 4))))
    (func (export "p19") (param i32 i32) (result i32)
      (f64.store (local.get 0)
        (f64.add (call $fid (f64.convert_i32_s (local.get 1))) (call $fid (f64.const 0.75))))
      (i32.trunc_f64_s (f64.mul (f64.load (local.get 0)) (f64.const 4))))
    (func (export "p20") (param i32 i32) (result i32)
      (f64.store (local.get 0) (f64.convert_i32_s (local.get 1)))
      (f64.load (local.get 0))
      (i32.trunc_f64_s))
    (func (export "p21") (param i32 i32) (result i32) (local f64 f64)
      (local.set 3 (f64.convert_i32_s (local.get 0)))
      (local.set 2 (f64.sub (local.get 3) (f64.convert_i32_s (local.get 1))))
      (i32.trunc_f64_s (f64.mul (local.get 2) (local.get 2))))
    (func (export "p22") (param i32 i32) (result i32)
      (f64.store (local.get 0) (f64.convert_i32_s (local.get 1)))
      (f64.store offset=8 (local.get 0) (f64.const 0.5))
      (call $id (i32.const 0))
      (drop)
      (f64.load (local.get 0))
      (f64.load (i32.add (local.get 0) (i32.const 8)))
      (f64.sub)
      (i32.trunc_f64_s (f64.mul (f64.const 2))))
    (func (export "p23") (param i32 i32) (result i32) (local f64 f64)
      (f64.store (local.get 0) (f64.const 1.5))
      (local.set 2 (f64.convert_i32_s (local.get 1)))
      (local.set 3 (f64.const 3))
      (call $id (i32.const 0))
      (drop)
      (f64.load (local.get 0))
      (f64.mul (local.get 2) (local.get 3))
      (f64.add)
      (i32.trunc_f64_s (f64.mul (f64.const 2))))
    (func (export "p24") (param i32 i32) (result i32) (local f64 f64)
      (local.set 3 (f64.convert_i32_s (local.get 1)))
      (local.set 2 (f64.mul (f64.convert_i32_s (local.get 0)) (f64.const 0.5)))
      (f64.mul (local.get 3) (local.get 3))
      (i32.trunc_f64_s (f64.add (local.get 2))))
    (func (export "p25") (param i32 i32) (result i32) (local i32)
      (local.set 2 (local.get 1))
      (block (block
        (br_table 0 1 (i32.load8_u (i32.add (local.get 2) (i32.const 100)))))
        (return (i32.const 10)))
      (i32.const 20))
    (func (export "p26") (param i32 i32) (result i32) (local i32 i32)
      (block
        (local.set 2 (i32.add (local.get 0) (i32.const 1)))
        (local.set 3 (i32.add (local.get 1) (i32.const 2)))
        (br 0))
      (i32.sub (local.get 2) (local.get 3)))
    (func (export "p2_trap") (param i32 i32) (result i32) (local i32)
      (local.set 2 (local.get 1))
      (i32.load8_u (i32.add (local.get 2) (i32.const 65536))))
    (func (export "p13_edge") (param i32 i32) (result i32) (local f64 f64)
      (local.set 3 (f64.const 100.5))
      (local.set 2 (f64.sub (local.get 3) (f64.load (i32.add (local.get 0) (i32.const 16)))))
      (i32.trunc_f64_s (f64.mul (local.get 2) (f64.const 2))))
    (func (export "p14_edge") (param i32 i32) (result i32)
      (i32.trunc_f64_s (f64.mul (f64.const 4)
        (f64.add (f64.convert_i32_s (local.get 1)) (f64.load (local.get 0)))))))
  )";
  auto module = load(text);
  ASSERT_NE(module, nullptr);
  const auto& code = module->data().code;
  // Checks the translated code before running it, since correct results alone would not show that
  // a pair was used: the separate instructions compute the same. EXPECT_NE lets the loop go on, so
  // one run lists the index of each pair that is missing.
  for (std::uint32_t k = 0; k < std::size(internal::kPairs); ++k)
    EXPECT_NE(std::find(code.begin(), code.end(), internal::kPair + k), code.end()) << "pair " << k;
  Store store;
  auto inst = store.instantiate(module, {});
  ASSERT_TRUE(inst.has_value()) << inst.error().message;
  // Many float results are scaled before truncation so that a fraction shows in the integer: p18
  // stores 5 - 0.75 = 4.25 and returns 17, p16 computes (3 * 5 + 0.5) * 2 = 31. p24 is cut toward
  // zero, 9 + 4.5 giving 13. p3 tests its condition after the body, so starting at 9 with a bound
  // of 5 it still adds one and returns 10. p6 writes 1234 at address 8 and reads at x + 4y, so 4
  // and 1 find it.
  const TwoArgCase cases[] = {
      {"p0", 10, 4, 7, {}},
      {"p1", 0, 0, 30, {}},      // byte 3: the default
      {"p1", 1, 0, 20, {}},      // byte 1
      {"p1", 2, 0, 10, {}},      // byte 0
      {"p2", 0, 3, 7, {}},
      {"p3", 5, 9, 9, {}},
      {"p3", 9, 5, 10, {}},
      {"p4", 39, 0, 42, {}},
      {"p5", 100, 3, 93, {}},
      {"p6", 4, 1, 1234, {}},
      {"p7", 4, 5, 35, {}},
      {"p8", 3, 2, 19, {}},
      {"p9", 64, 99, 99, {}},
      {"p10", 2, 3, 5 - 0, {}},  // byte 0 at 102
      {"p11", 0, 77, 77, {}},
      {"p12", 200, -9, 208 - 9, {}},
      {"p13", 200, 50, 101, {}},
      {"p14", 200, 3, 21, {}},
      {"p15", 6, 7, 42 - 7, {}},
      {"p16", 3, 5, 31, {}},
      {"p17", 30, 20, 400, {}},
      {"p18", 208, 5, 17, {}},
      {"p19", 216, 5, 23, {}},
      {"p20", 224, -31, -31, {}},
      {"p21", 10, 3, 49, {}},
      {"p22", 232, 5, 9, {}},
      {"p23", 248, 2, 15, {}},
      {"p24", 9, 3, 13, {}},
      {"p25", 0, 1, 20, {}},  // byte 1
      {"p25", 0, 2, 10, {}},  // byte 0
      {"p26", 10, 4, 5, {}},
      {"p2_trap", 0, 65535, 0, kTrapMemoryOutOfBounds},
      // The memory accesses of the pairs that pass their value in a
      // register: the last in-bounds address, then one past it.
      {"p1", 65435, 0, 10, {}},
      {"p1", 65436, 0, 0, kTrapMemoryOutOfBounds},
      {"p6", 65532, 0, 0, {}},
      {"p6", 65533, 0, 0, kTrapMemoryOutOfBounds},
      {"p6", 8, 0x40000000, 1234, {}},  // y << 2 wraps to 0: address 8
      {"p6", 12, 0x3fffffff, 1234, {}},  // 12 + 0xfffffffc wraps to 8
      {"p13_edge", 65512, 0, 201, {}},
      {"p13_edge", 65513, 0, 0, kTrapMemoryOutOfBounds},
      {"p14_edge", 65528, 3, 12, {}},
      {"p14_edge", 65529, 3, 0, kTrapMemoryOutOfBounds},
      {"p18", 65528, 5, 17, {}},
      {"p18", 65529, 5, 0, kTrapMemoryOutOfBounds},
      {"p19", 65528, 5, 23, {}},
      {"p19", 65529, 5, 0, kTrapMemoryOutOfBounds},
  };
  // The order of the last rows matters, because memory is kept between them. The edge rows of p1,
  // p6, p13_edge and p14_edge expect the end of the page to be zero, while p18 and p19 with 65528
  // write a float there. Run earlier, p18 would leave 4.25 in those eight bytes, and p6 at 65532
  // would no longer read 0.
  check_cases(store, **inst, cases);
}

// A br_table whose entries neither drop values nor return takes a short
// form carrying only its targets: every index, the default for any index
// past the end (unsigned), a value carried to the target, a branch back to
// a loop (which pays fuel per iteration), and the full form beside it.
TEST(WasmOperandForms, ShortBranchTableTakesEveryTarget) {
  // In carry, entry 0 leaves the inner block with 7 and goes on to add 100, and the default skips
  // that addition, so with b = 1 the results are 108 and 8. In full, entry 0 drops the 1 and gives
  // 5 + 2 + b, entry 1 drops the 5 as well and gives 2 + b, and the default returns 2 from the
  // function without adding b.
  const std::string text = R"((module
    (func (export "pick") (param i32 i32) (result i32)
      (block (block (block (block
        (br_table 0 1 2 3 (local.get 0)))
        (return (i32.const 10)))
        (return (i32.const 20)))
        (return (i32.const 30)))
      (i32.const 40))
    (func (export "carry") (param i32 i32) (result i32)
      (i32.add (local.get 1)
        (block (result i32) (block (result i32)
          (i32.const 7) (br_table 0 1 (local.get 0)))
          (i32.const 100) (i32.add))))
    (func (export "count") (param i32 i32) (result i32) (local i32)
      ;; A loop whose only back edge is a br_table entry.
      (block $done
        (loop $again
          (local.set 2 (i32.add (local.get 2) (local.get 1)))
          (local.set 0 (i32.sub (local.get 0) (i32.const 1)))
          (br_table $again $done (i32.eqz (local.get 0)))))
      (local.get 2))
    (func (export "full") (param i32 i32) (result i32)
      ;; One entry returns and one drops a value: the full form.
      (block (result i32)
        (i32.const 5)
        (block (result i32)
          (i32.const 1) (i32.const 2)
          (br_table 0 1 2 (local.get 0)))
        (i32.add))
      (local.get 1) (i32.add))))";
  auto module = load(text);
  ASSERT_NE(module, nullptr);
  const auto& code = module->data().code;
  // Both forms have to occur in the code, or the rows below would test just one of them. The
  // results would not reveal this, as the two forms behave alike.
  EXPECT_NE(std::find(code.begin(), code.end(), internal::kBrTable0), code.end());
  EXPECT_NE(std::find(code.begin(), code.end(), internal::kBrTable), code.end());
  Store store;
  auto inst = store.instantiate(module, {});
  ASSERT_TRUE(inst.has_value()) << inst.error().message;
  // The index is unsigned, so -1 and -5 are very large numbers and take the default. count(4, 3)
  // adds 3 once per pass and leaves when its counter reaches zero, giving 12; with a counter of 1
  // the body runs once and the table goes straight to $done.
  const TwoArgCase cases[] = {
      {"pick", 0, 0, 10, {}},
      {"pick", 1, 0, 20, {}},
      {"pick", 2, 0, 30, {}},
      {"pick", 3, 0, 40, {}},  // the default
      {"pick", 4, 0, 40, {}},
      {"pick", -1, 0, 40, {}},
      {"pick", 0x7fffffff, 0, 40, {}},
      {"carry", 0, 1, 108, {}},
      {"carry", 1, 1, 8, {}},
      {"carry", -5, 1, 8, {}},
      {"count", 4, 3, 12, {}},
      {"count", 1, 3, 3, {}},
      {"full", 0, 100, 5 + 2 + 100, {}},
      {"full", 1, 100, 2 + 100, {}},
      {"full", 2, 100, 2, {}},
      {"full", 9, 100, 2, {}},
  };
  check_cases(store, **inst, cases);

  // The loop through the table pays a unit of fuel per iteration.
  Store metered;
  // count(1000, 1) would need a thousand passes, far more than 50 units can pay for. If the branch
  // back through the table took no fuel, the call would finish and return 1000. The loaded module
  // is shared by this store and the one above; fuel belongs to the store.
  metered.set_fuel(50);
  auto counted = metered.instantiate(module, {});
  ASSERT_TRUE(counted.has_value());
  Value args[] = {Value::i32(1000), Value::i32(1)};
  auto r = invoke(metered, *(*counted)->func("count"), args);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kTrapOutOfFuel);
}

// A write to a local whose old value a deferred read still names goes to a
// scratch slot the local is renamed to; every branch, label, loop start and
// if sees the local in its own slot again. These shapes rename a local and
// then read it in straight-line code, across each kind of control flow,
// twice over (a renamed local renamed again), across a call and with more
// locals renamed at once than there are scratch slots.
TEST(WasmOperandForms, RenamedLocalsKeepTheirValues) {
  // Most results combine the old and the new value of a local, often with weights of 100 or 1000,
  // so that a mixed-up copy shows in its own digits. set_under with 3 and 4 leaves 3, 4 and 7 on
  // the stack and returns 70403. Where the old value is just dropped, as in across_br_if, the new
  // value alone must arrive after the branch.
  const std::string text = R"((module
    (memory 1)
    (func $twice (param i32) (result i32) (i32.add (local.get 0) (local.get 0)))
    (func (export "tee_under") (param i32 i32) (result i32)
      ;; old x - (x := x + b), then the new x
      (i32.sub (local.get 0) (local.tee 0 (i32.add (local.get 0) (local.get 1))))
      (i32.mul (local.get 0) (i32.const 1000))
      (i32.add))
    (func (export "set_under") (param i32 i32) (result i32)
      (local.get 0)
      (local.set 0 (local.get 1))
      (local.get 0)
      (i32.const 7)
      (local.set 0)
      (local.get 0)
      ;; old, b, 7
      (i32.mul (i32.const 100)) (i32.add) (i32.mul (i32.const 100)) (i32.add))
    (func (export "load_under") (param i32 i32) (result i32)
      (i32.store (i32.const 8) (local.get 1))
      (local.get 0)
      (local.set 0 (i32.load (i32.const 8)))
      (i32.sub (local.get 0)))
    (func (export "twice_renamed") (param i32 i32) (result i32)
      (local.get 0)
      (local.set 0 (i32.add (local.get 0) (i32.const 1)))
      (local.get 0)
      (local.set 0 (i32.mul (local.get 0) (i32.const 10)))
      (local.get 0)
      ;; a, a + 1, (a + 1) * 10
      (i32.mul (i32.const 1000)) (i32.add) (i32.mul (i32.const 1000)) (i32.add))
    (func (export "across_br_if") (param i32 i32) (result i32)
      (block $b
        (local.get 0)
        (local.set 0 (i32.mul (local.get 0) (i32.const 3)))
        (drop)
        (br_if $b (local.get 1))
        (local.set 0 (i32.add (local.get 0) (i32.const 1))))
      (local.get 0))
    (func (export "across_br_if_cmp") (param i32 i32) (result i32)
      (block $b
        (local.get 0)
        (local.set 0 (i32.mul (local.get 0) (i32.const 3)))
        (drop)
        (br_if $b (i32.lt_s (local.get 0) (local.get 1)))
        (local.set 0 (i32.const -1)))
      (local.get 0))
    (func (export "across_if") (param i32 i32) (result i32)
      (local.get 0)
      (local.set 0 (i32.add (local.get 0) (i32.const 5)))
      (if (result i32) (local.get 1)
        (then (i32.add (local.get 0) (i32.const 100)))
        (else (local.get 0)))
      (i32.add))
    (func (export "across_br_table") (param i32 i32) (result i32)
      (block $b (block $c
        (local.get 0)
        (local.set 0 (i32.shl (local.get 0) (i32.const 1)))
        (drop)
        (br_table $b $c (local.get 1)))
        (local.set 0 (i32.add (local.get 0) (i32.const 1))))
      (local.get 0))
    (func (export "loop_back") (param i32 i32) (result i32) (local i32)
      ;; sum of the old values of x while x counts b down to 0
      (loop $l
        (local.get 0)
        (local.set 0 (i32.sub (local.get 0) (i32.const 1)))
        (local.set 2 (i32.add (local.get 2)))
        (br_if $l (i32.gt_s (local.get 0) (i32.const 0))))
      (i32.add (local.get 2) (i32.mul (local.get 0) (i32.const 1000))))
    (func (export "block_end") (param i32 i32) (result i32)
      (block
        (local.get 0)
        (local.set 0 (local.get 1))
        (local.set 1))
      ;; swapped
      (i32.sub (i32.mul (local.get 0) (i32.const 100)) (local.get 1)))
    (func (export "across_call") (param i32 i32) (result i32)
      (local.get 0)
      (local.set 0 (call $twice (local.get 0)))
      (i32.add (call $twice (local.get 0)))
      (local.get 0) (i32.mul (i32.const 1000)) (i32.add))
    (func (export "returned") (param i32 i32) (result i32)
      (local.get 0)
      (local.set 0 (i32.add (local.get 0) (local.get 1)))
      (drop)
      (return (local.get 0)))
    (func (export "many") (param i32 i32) (result i32)
      (local i32 i32 i32 i32 i32 i32 i32 i32 i32 i32)
      (local.set 2 (i32.const 1)) (local.set 3 (i32.const 2)) (local.set 4 (i32.const 3))
      (local.set 5 (i32.const 4)) (local.set 6 (i32.const 5)) (local.set 7 (i32.const 6))
      (local.set 8 (i32.const 7)) (local.set 9 (i32.const 8)) (local.set 10 (i32.const 9))
      (local.set 11 (i32.const 10))
      ;; old values of ten locals deferred, then each written
      (local.get 2) (local.get 3) (local.get 4) (local.get 5) (local.get 6)
      (local.get 7) (local.get 8) (local.get 9) (local.get 10) (local.get 11)
      (local.set 2 (i32.add (local.get 2) (local.get 0)))
      (local.set 3 (i32.add (local.get 3) (local.get 0)))
      (local.set 4 (i32.add (local.get 4) (local.get 0)))
      (local.set 5 (i32.add (local.get 5) (local.get 0)))
      (local.set 6 (i32.add (local.get 6) (local.get 0)))
      (local.set 7 (i32.add (local.get 7) (local.get 0)))
      (local.set 8 (i32.add (local.get 8) (local.get 0)))
      (local.set 9 (i32.add (local.get 9) (local.get 0)))
      (local.set 10 (i32.add (local.get 10) (local.get 0)))
      (local.set 11 (i32.add (local.get 11) (local.get 0)))
      ;; sum of old values (55), then of the new ones (55 + 10a) times b
      (i32.add) (i32.add) (i32.add) (i32.add) (i32.add) (i32.add) (i32.add) (i32.add) (i32.add)
      (i32.add (local.get 2) (local.get 3)) (i32.add (local.get 4)) (i32.add (local.get 5))
      (i32.add (local.get 6)) (i32.add (local.get 7)) (i32.add (local.get 8)) (i32.add (local.get 9))
      (i32.add (local.get 10)) (i32.add (local.get 11))
      (i32.mul (local.get 1))
      (i32.add))
    (func $rec (export "recursive") (param i32 i32) (result i32)
      (local.get 0)
      (local.set 0 (i32.sub (local.get 0) (i32.const 1)))
      (if (result i32) (i32.gt_s (local.get 0) (i32.const 0))
        (then (call $rec (local.get 0) (local.get 1)))
        (else (local.get 1)))
      (i32.add))))";
  auto module = load(text);
  ASSERT_NE(module, nullptr);
  // The renaming happened: a function that renames carries scratch slots
  // past its declared locals (many: eight, all there are).
  const auto& bodies = module->data().bodies;
  // The checks below address functions by their position in the module text, with $twice at 0 and
  // many at 13. A function added or moved in the text shifts these indices.
  ASSERT_EQ(bodies.size(), 15u);
  EXPECT_EQ(bodies[0].num_locals, 0u);   // $twice
  // num_locals leaves out the parameters: $twice has one and still counts 0. tee_under declares no
  // locals, so its 1 is a scratch slot, and set_under, which writes its local twice under deferred
  // reads, needs 2. many has ten declared locals plus eight slots; it writes ten locals with old
  // values pending, so two of the writes have to keep the old value in another way.
  EXPECT_EQ(bodies[1].num_locals, 1u);   // tee_under
  EXPECT_EQ(bodies[2].num_locals, 2u);   // set_under
  EXPECT_EQ(bodies[13].num_locals, 18u);  // many
  Store store;
  store.set_fuel(1'000'000);  // a lost copy in a loop traps instead of spinning
  auto inst = store.instantiate(module, {});
  ASSERT_TRUE(inst.has_value()) << inst.error().message;
  // loop_back(4) adds the old values 4, 3, 2 and 1 and ends with x at 0; with -3 the body runs
  // once, giving -3 and a final x of -4, weighted by 1000. block_end swaps its two locals, so 3
  // and 9 become 9 * 100 - 3. across_call(5) adds the old 5, twice the new 10 and 10 * 1000, which
  // is 10025. recursive(3, 100) renames a local in each activation and adds 3, 2 and 1 to 100.
  const TwoArgCase cases[] = {
      {"tee_under", 10, 4, -4 + 14000, {}},
      {"set_under", 3, 4, 3 + 400 + 70000, {}},
      {"load_under", 10, 25, -15, {}},
      {"twice_renamed", 4, 0, 4 + 5 * 1000 + 50 * 1000000, {}},
      {"across_br_if", 5, 1, 15, {}},
      {"across_br_if", 5, 0, 16, {}},
      {"across_br_if_cmp", 5, 20, 15, {}},
      {"across_br_if_cmp", 5, 10, -1, {}},
      {"across_if", 1, 1, 1 + 106, {}},
      {"across_if", 1, 0, 1 + 6, {}},
      {"across_br_table", 6, 0, 12, {}},
      {"across_br_table", 6, 1, 13, {}},
      {"across_br_table", 6, 7, 13, {}},
      {"loop_back", 4, 0, 4 + 3 + 2 + 1, {}},
      {"loop_back", -3, 0, -3 - 4000, {}},
      {"block_end", 3, 9, 900 - 3, {}},
      {"across_call", 5, 0, 5 + 20 + 10000, {}},
      {"returned", 5, 6, 11, {}},
      {"many", 2, 3, 55 + (55 + 20) * 3, {}},
      {"recursive", 3, 100, 3 + 2 + 1 + 100, {}},
  };
  check_cases(store, **inst, cases);
}

// A commutative operator whose first operand is deferred and second
// computed takes the deferred one second (the SL and SI forms): every such
// operator of both integer types over a local and a constant, an address
// so computed feeding a load (and trapping past the end), and a compare so
// computed fused into a branch.
TEST(WasmOperandForms, CommutativeOperatorsTakeTheDeferredOperandSecond) {
  Store store;
  // Adding a constant 0 to the second operand, as most of these lines do, leaves its value alone
  // but makes it a computed one, while the first operand is still a deferred local or constant.
  // That is the shape under test, so these additions are not redundant.
  Instance* inst = instantiate(store, R"((module
    (memory 1)
    (data (i32.const 64) "\2a\00\00\00")
    (func (export "i32ops") (param i32 i32) (result i32)
      (local.get 0) (i32.add (local.get 1) (i32.const 0)) (i32.add)
      (local.get 0) (i32.add (local.get 1) (i32.const 0)) (i32.mul) (i32.xor)
      (local.get 0) (i32.add (local.get 1) (i32.const 0)) (i32.and) (i32.xor)
      (local.get 0) (i32.add (local.get 1) (i32.const 0)) (i32.or) (i32.xor)
      (local.get 0) (i32.add (local.get 1) (i32.const 0)) (i32.xor) (i32.add)
      (local.get 0) (i32.add (local.get 1) (i32.const 0)) (i32.eq) (i32.add)
      (local.get 0) (i32.add (local.get 1) (i32.const 0)) (i32.ne) (i32.add)
      (i32.const -7) (i32.add (local.get 1) (i32.const 0)) (i32.mul) (i32.add))
    (func (export "i64ops") (param i32 i32) (result i32)
      (local i64 i64)
      (local.set 2 (i64.extend_i32_s (local.get 0)))
      (local.set 3 (i64.extend_i32_s (local.get 1)))
      (local.get 2) (i64.add (local.get 3) (i64.const 0x100000000)) (i64.mul)
      (local.get 2) (i64.add (local.get 3) (i64.const 0)) (i64.xor) (i64.add)
      (i64.const 0x7fffffffffffffff) (i64.add (local.get 3) (i64.const 0)) (i64.and) (i64.add)
      (local.get 2) (i64.add (local.get 3) (i64.const 0)) (i64.eq) (i64.extend_i32_u) (i64.add)
      (i64.const 3) (i64.add (local.get 3) (i64.const 0)) (i64.ne) (i64.extend_i32_u) (i64.add)
      (i64.shr_u (i64.const 16)) (i32.wrap_i64))
    (func (export "load_at_sum") (param i32 i32) (result i32)
      (i32.load (i32.add (local.get 0) (i32.shl (local.get 1) (i32.const 2)))))
    (func (export "branch_on_eq") (param i32 i32) (result i32)
      (block (br_if 0 (i32.eq (local.get 0) (i32.add (local.get 1) (i32.const 1))))
        (return (i32.const 10)))
      (i32.const 20))))");
  ASSERT_NE(inst, nullptr);
  // Works out the expected value in C++ with the same steps in the same order as the guest
  // function. Unsigned arithmetic is used because WebAssembly integers wrap, while signed overflow
  // is undefined in C++. For 5 and 9 the xor chain gives 47, then 12, 0 and 1 are added, and -7 *
  // 9 brings the sum to -3.
  auto i32ops = [](std::int32_t a, std::int32_t b) {
    auto x = static_cast<std::uint32_t>(a), y = static_cast<std::uint32_t>(b);
    std::uint32_t r = (x + y) ^ (x * y) ^ (x & y) ^ (x | y);
    r += x ^ y;
    r += x == y;
    r += x != y;
    r += static_cast<std::uint32_t>(-7) * y;
    return static_cast<std::int32_t>(r);
  };
  auto i64ops = [](std::int32_t a, std::int32_t b) {
    // The cast goes through int64_t so that a negative argument is sign-extended, as
    // i64.extend_i32_s does in the guest. A direct cast from uint32_t would leave the upper half
    // zero.
    auto x = static_cast<std::uint64_t>(static_cast<std::int64_t>(a));
    auto y = static_cast<std::uint64_t>(static_cast<std::int64_t>(b));
    std::uint64_t r = x * (y + 0x100000000ull);
    r += x ^ y;
    r += 0x7fffffffffffffffull & y;
    r += x == y;
    r += y != 3;
    // The shift by 16 returns bits 16 to 47, so both halves of the 64-bit sum take part in the
    // result. For 3 and 3 the sum is 3 * 2^32 + 13; the 13 is shifted out and 3 * 65536 = 196608
    // remains. An operator that worked on only 32 bits would lose that part.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(r >> 16));
  };
  // The rows with INT32_MIN and 0x7fffffff make the sums and products wrap. load_at_sum(60, 1)
  // reads at 64, where the data segment puts 42. An address is formed in 32 bits: -4 alone is
  // 0xfffffffc and traps, while -4 plus 4 wraps to 0 and loads a zero. branch_on_eq compares a
  // with b + 1, so 0 and -1 are taken as equal.
  const TwoArgCase cases[] = {
      {"i32ops", 5, 9, i32ops(5, 9), {}},
      {"i32ops", 7, 7, i32ops(7, 7), {}},
      {"i32ops", -1, 0x7fffffff, i32ops(-1, 0x7fffffff), {}},
      {"i32ops", INT32_MIN, -1, i32ops(INT32_MIN, -1), {}},
      {"i64ops", 5, 9, i64ops(5, 9), {}},
      {"i64ops", 3, 3, i64ops(3, 3), {}},
      {"i64ops", -1, INT32_MIN, i64ops(-1, INT32_MIN), {}},
      {"load_at_sum", 60, 1, 42, {}},
      {"load_at_sum", 65532, 0, 0, {}},
      {"load_at_sum", 65533, 0, 0, kTrapMemoryOutOfBounds},
      {"load_at_sum", 0, 0x40000000, 0, {}},  // the shift wraps to 0
      {"load_at_sum", -4, 0, 0, kTrapMemoryOutOfBounds},
      {"load_at_sum", -4, 1, 0, {}},  // the sum wraps to 0
      {"branch_on_eq", 5, 4, 20, {}},
      {"branch_on_eq", 5, 5, 10, {}},
      {"branch_on_eq", 0, -1, 20, {}},
  };
  check_cases(store, *inst, cases);
}

TEST(WasmLoad, ErrorsCarryKindAndText) {
  // The cases are raw bytes because these modules are broken on purpose and have to reach
  // load_module as they are; the load helper would count the expected errors as failures.
  // Malformed means the bytes cannot be decoded: in the third case a section announces five bytes
  // and four are left. Invalid means they decode but break the typing rules.
  struct Case {
    std::vector<std::uint8_t> bytes;
    LoadErrorKind kind;
    const char* message;
  } cases[] = {
      {{}, LoadErrorKind::Malformed, "magic header not detected"},
      {{0, 'a', 's', 'm', 2, 0, 0, 0}, LoadErrorKind::Malformed, "unknown binary version"},
      {{0, 'a', 's', 'm', 1, 0, 0, 0, 1, 5, 1, 0x60, 0, 0}, LoadErrorKind::Malformed, "length out of bounds"},
      // (func (result i32)) with an empty body
      {{0, 'a', 's', 'm', 1, 0, 0, 0, 1, 5, 1, 0x60, 0, 1, 0x7f, 3, 2, 1, 0, 10, 4, 1, 2, 0, 0x0b},
       LoadErrorKind::Invalid, "type mismatch"},
  };
  for (const auto& c : cases) {
    auto m = load_module(c.bytes);
    // A fatal check, since reading the error of a module that did load is not allowed.
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind, c.kind);
    EXPECT_EQ(m.error().message, c.message);
  }
}

}  // namespace
}  // namespace zelm::wasm
