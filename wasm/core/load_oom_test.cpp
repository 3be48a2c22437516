// Allocation failure while loading: every allocation load_module makes is
// failed in turn (a replaced operator new throws std::bad_alloc at the
// chosen one), and each time loading must answer a load error instead of
// letting the exception escape. This binary replaces the global allocation
// functions, so it holds only this test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "wasm/core/module.h"
#include "wasm/core/testing/module_builder.h"

namespace {

// 0: count allocations; N > 0: fail the Nth allocation from now, once.
thread_local long g_fail_at = 0;
thread_local long g_count = 0;
thread_local bool g_armed = false;

void* allocate(std::size_t n) {
  if (g_armed && ++g_count == g_fail_at) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace zelm::wasm {
namespace {

using testing::Bytes;
using testing::func_type;
using testing::ModuleBuilder;

Bytes sample_module() {
  ModuleBuilder b;
  b.types({func_type({0x7f, 0x7f}, {0x7f}), func_type({}, {}), func_type({0x7f}, {0x7f, 0x7f})})
      .functions({0, 1, 2, 0})
      .memory(1, 2)
      .export_func("add", 0);
  b.code({{0x20, 0x00, 0x20, 0x01, 0x6a, 0x0b},
           {0x03, 0x40, 0x02, 0x40, 0x0c, 0x01, 0x0b, 0x0b, 0x0b},
           {0x20, 0x00, 0x20, 0x00, 0x0b},
           {0x20, 0x00, 0x20, 0x01, 0x41, 0x00, 0x0e, 0x01, 0x00, 0x00, 0x0b}});
  Bytes data{0x01};
  data.insert(data.end(), {0x00, 0x41, 0x00, 0x0b, 0x03, 'a', 'b', 'c'});
  b.section(11, data);
  return b.bytes();
}

TEST(WasmLoadOutOfMemory, EveryFailedAllocationIsALoadError) {
  Bytes bytes = sample_module();
  g_count = 0;
  g_fail_at = 0;
  g_armed = true;
  auto ok = load_module(bytes);
  g_armed = false;
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  long total = g_count;
  ASSERT_GT(total, 10);
  for (long n = 1; n <= total; ++n) {
    g_count = 0;
    g_fail_at = n;
    g_armed = true;
    auto r = load_module(bytes);
    g_armed = false;
    ASSERT_FALSE(r.has_value()) << "allocation " << n << " of " << total;
    EXPECT_EQ(r.error().kind, LoadErrorKind::Invalid);
    EXPECT_EQ(r.error().message, "out of memory while loading") << "allocation " << n;
  }
}

}  // namespace
}  // namespace zelm::wasm
