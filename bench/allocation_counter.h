// bench/allocation_counter.h: counting every allocation of a benchmark.
//
// Include it in exactly one source file of a benchmark binary: it replaces
// the global operator new and delete, so allocations() counts every heap
// allocation made through them by any thread since the process started.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zelm::bench {

inline std::atomic<std::uint64_t> g_allocations{0};

inline std::uint64_t allocations() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace zelm::bench

void* operator new(std::size_t size) {
  zelm::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
