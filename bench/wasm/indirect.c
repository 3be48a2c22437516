/* Calls through a table of eight small functions chosen by pseudo-random
 * input: indirect calls. */
#include "kernel.h"

typedef uint32_t (*op_fn)(uint32_t, uint32_t);
__attribute__((noinline)) static uint32_t op0(uint32_t a, uint32_t b) { return a + b; }
__attribute__((noinline)) static uint32_t op1(uint32_t a, uint32_t b) { return a - b; }
__attribute__((noinline)) static uint32_t op2(uint32_t a, uint32_t b) { return a ^ (b << 3); }
__attribute__((noinline)) static uint32_t op3(uint32_t a, uint32_t b) { return a * 33u + b; }
__attribute__((noinline)) static uint32_t op4(uint32_t a, uint32_t b) { return (a >> 2) | b; }
__attribute__((noinline)) static uint32_t op5(uint32_t a, uint32_t b) { return a & ~b; }
__attribute__((noinline)) static uint32_t op6(uint32_t a, uint32_t b) { return a + (b >> 1); }
__attribute__((noinline)) static uint32_t op7(uint32_t a, uint32_t b) { return (a << 1) ^ b; }
static op_fn volatile table[8] = {op0, op1, op2, op3, op4, op5, op6, op7};

int run(void) {
  uint32_t seed = 521288629u, acc = 1;
  for (int i = 0; i < 30000000; ++i) {
    uint32_t r = next_random(&seed);
    acc = table[r & 7](acc, r);
  }
  return (int)acc;
}
