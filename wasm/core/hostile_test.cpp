// Hostile modules, built byte by byte at test time: signatures at and past
// the engine's caps, validation work that used to grow with the square of
// the module, memory growth that must stay lazy, bulk operations that must
// pay fuel by length and heed the deadline, and zelm-wasm-run's bounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "wasm/core/module.h"
#include "wasm/core/runtime.h"
#include "wasm/core/testing/module_builder.h"

namespace zelm::wasm {
namespace {

using testing::Bytes;
using testing::func_type;
using testing::ModuleBuilder;
using testing::put;
using testing::put_repeated;
using testing::put_u32;

constexpr std::uint8_t kI32 = 0x7f;

Bytes i32s(std::size_t n) { return Bytes(n, kI32); }

std::string load_error(const Bytes& bytes) {
  auto m = load_module(bytes);
  if (m) return "loaded";
  return std::string(m.error().kind == LoadErrorKind::Invalid ? "invalid: " : "malformed: ") + m.error().message;
}

// ---- signatures and validation work ----

TEST(WasmHostileLoad, MillionResultTypeIsRefusedBeforeItsCalls) {
  // () -> (i32 x 1,000,000), and a function calling it a thousand times:
  // without a cap, each call pushes a million types on the validator's stack.
  Bytes calls;
  put_repeated(calls, {0x10, 0x00}, 1000);
  put(calls, {0x0b});
  ModuleBuilder b;
  b.types({func_type({}, i32s(1'000'000)), func_type({}, {})})
      .functions({0, 1})
      .code({{0x00, 0x0b}, calls});
  EXPECT_EQ(load_error(b.bytes()), "invalid: too many results");
}

TEST(WasmHostileLoad, ArityCapIsAThousandEachWay) {
  struct Case {
    std::size_t params, results;
    const char* want;
  };
  for (const Case& c : {Case{1000, 1000, "loaded"}, Case{1001, 0, "invalid: too many parameters"},
                        Case{0, 1001, "invalid: too many results"}, Case{1'000'000, 0, "invalid: too many parameters"}}) {
    ModuleBuilder b;
    b.types({func_type(i32s(c.params), i32s(c.results))}).functions({0}).code({{0x00, 0x0b}});
    EXPECT_EQ(load_error(b.bytes()), c.want) << c.params << " params, " << c.results << " results";
  }
}

TEST(WasmHostileLoad, CallsToWideTypeInUnreachableCodeLoad) {
  // (i32 x 1000) -> (); after `unreachable`, a hundred thousand calls each
  // pop a thousand unknown operands: checked in constant time per call.
  Bytes body{0x00};
  put_repeated(body, {0x10, 0x00}, 100'000);
  put(body, {0x0b});
  ModuleBuilder b;
  b.types({func_type(i32s(1000), {}), func_type({}, {})}).functions({0, 1}).code({{0x0b}, body});
  EXPECT_EQ(load_error(b.bytes()), "loaded");
}

TEST(WasmHostileLoad, WideBlockTypesLoad) {
  // type 0: (i32 x 1000) -> (i32 x 1000); type 1: () -> (i32 x 1000).
  // Both a dead and a live body run a hundred thousand `block (type 0) end`.
  Bytes blocks;
  put_repeated(blocks, {0x02, 0x00, 0x0b}, 100'000);
  Bytes dead{0x00};
  put(dead, blocks);
  put(dead, {0x0b});
  Bytes live{0x10, 0x00};  // call 0 yields the thousand operands
  put(live, blocks);
  put(live, {0x0b});
  ModuleBuilder b;
  b.types({func_type(i32s(1000), i32s(1000)), func_type({}, i32s(1000))})
      .functions({1, 1, 1})
      .code({{0x00, 0x0b}, dead, live});
  EXPECT_EQ(load_error(b.bytes()), "loaded");
}

TEST(WasmHostileLoad, LongBranchTableToWideLabelsLoads) {
  // block (type 0) (call 0) (i32.const 0) (br_table 0 1 0 1 ... 0) end, the
  // labels carrying a thousand results each.
  constexpr std::uint32_t kEntries = 200'000;
  Bytes body{0x02, 0x00, 0x10, 0x00, 0x41, 0x00, 0x0e};
  put_u32(body, kEntries);
  for (std::uint32_t i = 0; i < kEntries; ++i) body.push_back(static_cast<std::uint8_t>(i & 1));
  put(body, {0x00, 0x0b, 0x0b});
  ModuleBuilder b;
  b.types({func_type({}, i32s(1000))}).functions({0, 0}).code({{0x00, 0x0b}, body});
  EXPECT_EQ(load_error(b.bytes()), "loaded");
}

TEST(WasmHostileLoad, NestingAndStackHeightAreBounded) {
  Bytes nested;
  put_repeated(nested, {0x02, 0x40}, 70'000);
  put_repeated(nested, {0x0b}, 70'001);
  Bytes pushes;  // three hundred calls leaving a thousand results each
  put_repeated(pushes, {0x10, 0x00}, 300);
  put(pushes, {0x0b});
  ModuleBuilder b;
  b.types({func_type({}, i32s(1000)), func_type({}, {})}).functions({0, 1}).code({{0x00, 0x0b}, nested});
  EXPECT_EQ(load_error(b.bytes()), "invalid: blocks nested too deeply");
  ModuleBuilder c;
  c.types({func_type({}, i32s(1000)), func_type({}, {})}).functions({0, 1}).code({{0x00, 0x0b}, pushes});
  EXPECT_EQ(load_error(c.bytes()), "invalid: operand stack too deep");
}

// ---- lazy memory growth ----

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

std::shared_ptr<const Module> must_load(const Bytes& bytes) {
  auto m = load_module(bytes);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
  return m ? *m : nullptr;
}

TEST(WasmHostileMemory, GrowLoopToTheCapStaysLazyAndInPlace) {
  // (memory 1) (func (export "grow_all") (result i32)
  //   (loop (br_if 0 (i32.ne (memory.grow (i32.const 1)) (i32.const -1)))) (memory.size))
  Bytes body{0x03, 0x40, 0x41, 0x01, 0x40, 0x00, 0x41, 0x7f, 0x47, 0x0d, 0x00, 0x0b, 0x3f, 0x00, 0x0b};
  ModuleBuilder b;
  b.types({func_type({}, {kI32})}).functions({0}).memory(1).export_func("grow_all", 0).code({body});
  auto module = must_load(b.bytes());
  ASSERT_NE(module, nullptr);
  StoreLimits limits;
  limits.max_memory_pages = 16384;  // 1 GiB
  Store store(limits);
  auto inst = store.instantiate(module, {});
  ASSERT_TRUE(inst.has_value());
  Memory* mem = (*inst)->memory0();
  std::uint8_t* base = mem->data();
  std::uint64_t before = resident_bytes();
  auto r = invoke(store, *(*inst)->func("grow_all"), {});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)[0].as_i32(), 16384);
  EXPECT_EQ(mem->size_bytes(), std::uint64_t{1} << 30);
  EXPECT_EQ(mem->data(), base);  // grown in place, nothing copied
  std::uint64_t after = resident_bytes();
  EXPECT_LT(after, before + (64u << 20)) << "growing to 1 GiB made " << (after - before) << " bytes resident";
  // Grown pages read as zero and are writable to the last byte.
  EXPECT_EQ(base[(std::uint64_t{1} << 30) - 1], 0);
  base[(std::uint64_t{1} << 30) - 1] = 7;
  EXPECT_EQ(base[(std::uint64_t{1} << 30) - 1], 7);
  EXPECT_FALSE(mem->grow(1).has_value());
}

TEST(WasmHostileMemory, AReusedReservationHoldsNothingOfItsLastGuest) {
  // (memory 2) (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
  // (func (export "peek") (param i32) (result i32) (i32.load8_u (local.get 0)))
  ModuleBuilder b;
  b.types({func_type({kI32}, {kI32})}).functions({0, 0}).memory(2);
  b.export_funcs({{"grow", 0}, {"peek", 1}});
  b.code({{0x20, 0x00, 0x40, 0x00, 0x0b}, {0x20, 0x00, 0x2d, 0x00, 0x00, 0x0b}});
  auto module = must_load(b.bytes());
  ASSERT_NE(module, nullptr);
  for (int round = 0; round < 3; ++round) {
    Store store;
    auto inst = store.instantiate(module, {});
    ASSERT_TRUE(inst.has_value());
    Memory* mem = (*inst)->memory0();
    ASSERT_EQ(mem->pages(), 2u);
    // Whatever the previous round left (it grew to 4 pages and wrote
    // everywhere) reads as zero, and the pages past the size trap.
    for (std::uint64_t i = 0; i < mem->size_bytes(); ++i) ASSERT_EQ(mem->data()[i], 0) << "round " << round;
    auto past = invoke(store, *(*inst)->func("peek"), std::array{Value::i32(2 * 65536)});
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error(), kTrapMemoryOutOfBounds);
    auto g = invoke(store, *(*inst)->func("grow"), std::array{Value::i32(2)});
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ((*g)[0].as_i32(), 2);
    for (std::uint64_t i = 2 * 65536; i < mem->size_bytes(); ++i) ASSERT_EQ(mem->data()[i], 0) << "round " << round;
    std::memset(mem->data(), 0xa5, mem->size_bytes());
  }
}

// ---- fuel and deadline for bulk operations ----

// (memory 1024) (table 200000 funcref)
// fill(n): memory.fill(0, 7, n); copy(n): memory.copy(1, 0, n);
// tfill(n): table.fill(0, ref.null, n); tick_fill(n): call $tick, then fill.
Bytes bulk_module(bool with_tick) {
  ModuleBuilder b;
  std::vector<Bytes> types{func_type({kI32}, {}), func_type({}, {})};
  b.types(types);
  if (with_tick) {
    Bytes imp;
    testing::put_name(imp, "env");
    testing::put_name(imp, "tick");
    put(imp, {0x00, 0x01});
    b.vec_section(2, {imp});
  }
  b.functions({0, 0, 0, 0});
  Bytes table{0x70, 0x00};
  put_u32(table, 200'000);
  b.vec_section(4, {table});
  b.memory(1024);
  std::uint32_t base = with_tick ? 1 : 0;
  b.export_funcs({{"fill", base}, {"copy", base + 1}, {"tfill", base + 2}, {"tick_fill", base + 3}});
  Bytes fill{0x41, 0x00, 0x41, 0x07, 0x20, 0x00, 0xfc, 0x0b, 0x00, 0x0b};
  Bytes copy{0x41, 0x01, 0x41, 0x00, 0x20, 0x00, 0xfc, 0x0a, 0x00, 0x00, 0x0b};
  Bytes tfill{0x41, 0x00, 0xd0, 0x70, 0x20, 0x00, 0xfc, 0x11, 0x00, 0x0b};
  Bytes tick_fill = with_tick ? Bytes{0x10, 0x00} : Bytes{};
  put(tick_fill, fill);
  b.code({fill, copy, tfill, tick_fill});
  return b.bytes();
}

TEST(WasmHostileBulk, FuelIsChargedByLength) {
  auto module = must_load(bulk_module(false));
  ASSERT_NE(module, nullptr);
  struct Case {
    const char* func;
    std::int32_t n;
    std::uint64_t cost;  // one unit for the call, one per 4 KiB
  };
  for (const Case& c : {Case{"fill", 64 << 20, 1 + 16384}, Case{"copy", (64 << 20) - 1, 1 + 16383},
                        Case{"fill", 4095, 1}, Case{"tfill", 200'000, 1 + 200'000 * 8 / 4096}}) {
    Store store;
    auto inst = store.instantiate(module, {});
    ASSERT_TRUE(inst.has_value());
    Func* f = (*inst)->func(c.func);
    store.set_fuel(1'000'000);
    auto ok = invoke(store, *f, std::array{Value::i32(c.n)});
    ASSERT_TRUE(ok.has_value()) << c.func << ": " << ok.error();
    EXPECT_EQ(store.fuel(), 1'000'000 - c.cost) << c.func << " " << c.n;
    // Too little fuel: the operation does not start.
    store.set_fuel(c.cost - 1);
    auto r = invoke(store, *f, std::array{Value::i32(c.n)});
    if (c.cost > 1) {
      ASSERT_FALSE(r.has_value()) << c.func;
      EXPECT_EQ(r.error(), kTrapOutOfFuel);
    }
  }
}

TEST(WasmHostileBulk, DeadlineStopsALongFillFromInside) {
  auto module = must_load(bulk_module(true));
  ASSERT_NE(module, nullptr);
  for (bool expire : {false, true}) {
    Store store;
    Epoch epoch;
    store.set_epoch_deadline(epoch, 1);
    // The host call is the last check the interpreter itself makes before
    // the fill; the deadline passes during it.
    Func* tick = store.create_host_func(FuncType{}, [&](HostContext&, std::span<const Value>, std::span<Value>) {
      if (expire) epoch.advance();
      return HostResult::ok();
    });
    std::array imports{Extern::of(tick)};
    auto inst = store.instantiate(module, imports);
    ASSERT_TRUE(inst.has_value());
    auto r = invoke(store, *(*inst)->func("tick_fill"), std::array{Value::i32(64 << 20)});
    Memory* mem = (*inst)->memory0();
    if (expire) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), kTrapDeadline);
      EXPECT_EQ(mem->data()[(64 << 20) - 1], 0);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(mem->data()[(64 << 20) - 1], 7);
    }
  }
}

// ---- zelm-wasm-run ----

struct RunResult {
  int status;
  std::string output;  // stdout and stderr
};

RunResult run_tool(const std::string& args, const Bytes& module) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("zelm_wasm_run_test_" + std::to_string(getpid()) + ".wasm"))
                         .string();
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(module.data()), static_cast<std::streamsize>(module.size()));
  }
  const char* tool = std::getenv("ZELM_WASM_RUN");
  std::string cmd = std::string(tool && *tool ? tool : "zelm-wasm-run") + " " + args;
  auto pos = cmd.find("MODULE");
  if (pos != std::string::npos) cmd.replace(pos, 6, path);
  cmd += " 2>&1";
  RunResult r{-1, {}};
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::filesystem::remove(path);
  return r;
}

Bytes spinner_module() {
  // (func (export "spin") (loop (br 0)))
  // (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))  (memory 1)
  ModuleBuilder b;
  b.types({func_type({}, {}), func_type({kI32}, {kI32})}).functions({0, 1}).memory(1);
  b.export_funcs({{"spin", 0}, {"grow", 1}});
  b.code({{0x03, 0x40, 0x0c, 0x00, 0x0b, 0x0b}, {0x20, 0x00, 0x40, 0x00, 0x0b}});
  return b.bytes();
}

TEST(WasmRunTool, BoundsAreOptionsWithSafeDefaults) {
  Bytes spinner = spinner_module();
  struct Case {
    std::string args;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {"--fuel=100000 MODULE spin", 1, "all fuel consumed\n"},
      {"--fuel=none --deadline-ms=20 MODULE spin", 1, "epoch deadline reached\n"},
      {"--max-memory-mib=2 MODULE grow 100", 0, "-1\n"},
      {"--max-memory-mib=2 MODULE grow 31", 0, "1\n"},
      {"MODULE grow 16383", 0, "1\n"},   // the default cap is 1 GiB
      {"MODULE grow 16384", 0, "-1\n"},
      {"--fuel=many MODULE spin", 2, "bad option --fuel=many\n"},
      {"--max-memory-mib=none MODULE spin", 2, "bad option --max-memory-mib=none\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run_tool(c.args, spinner);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.output;
    EXPECT_EQ(r.output, c.output) << c.args;
  }
}

}  // namespace
}  // namespace zelm::wasm
