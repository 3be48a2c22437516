/* Feeds g++ coverage instrumentation into libFuzzer's engine.
 *
 * g++ cannot emit the inline 8-bit counters libFuzzer reads; it can emit a
 * call to __sanitizer_cov_trace_pc() in every basic block
 * (-fsanitize-coverage=trace-pc) and comparison hooks (trace-cmp). This file
 * turns the block calls into AFL-style edge counters (hash of the previous
 * and the current block) in one table registered with libFuzzer as a module
 * of 8-bit counters, with a matching table of made-up PCs (flags 0, so no
 * PC is ever reported as a new function). libFuzzer's own
 * __sanitizer_cov_trace_pc is a stub that aborts; the build links a copy of
 * its runtime in which that symbol is weak, so this definition wins.
 * trace-cmp hooks come from libFuzzer itself, except the floating-point
 * ones g++ also emits, which are ignored here.
 *
 * This file must be compiled without coverage instrumentation. */
#include <stddef.h>
#include <stdint.h>

enum { kEdgeCounters = 1 << 16 };

static uint8_t edge_counters[kEdgeCounters];
static uintptr_t edge_pcs[2 * kEdgeCounters];
static __thread uintptr_t previous_block;

void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
void __sanitizer_cov_pcs_init(const uintptr_t* start, const uintptr_t* stop);

__attribute__((constructor)) static void register_edge_counters(void) {
  for (size_t i = 0; i < kEdgeCounters; ++i) {
    edge_pcs[2 * i] = i + 1;
    edge_pcs[2 * i + 1] = 0;
  }
  __sanitizer_cov_8bit_counters_init(edge_counters, edge_counters + kEdgeCounters);
  __sanitizer_cov_pcs_init(edge_pcs, edge_pcs + 2 * kEdgeCounters);
}

void __sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  uintptr_t block = (uintptr_t)((pc * 0x9E3779B97F4A7C15ull) >> 40);
  edge_counters[(block ^ previous_block) & (kEdgeCounters - 1)]++;
  previous_block = block >> 1;
}

void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}

void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
