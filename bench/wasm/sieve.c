/* Counts the primes below 4 Mi with the sieve of Eratosthenes, the flags
 * set again with memset (memory.fill on wasm32 with -mbulk-memory) for
 * each of several rounds. */
#include "kernel.h"

#define N (4u << 20)
static uint8_t flags[N];

int run(void) {
  uint32_t total = 0;
  for (uint32_t round = 0; round < 24; ++round) {
    __builtin_memset(flags, 1, N);
    flags[0] = flags[1] = 0;
    for (uint32_t i = 2; i * i < N; ++i)
      if (flags[i])
        for (uint32_t j = i * i; j < N; j += i) flags[j] = 0;
    uint32_t count = 0;
    for (uint32_t i = round; i < N; ++i) count += flags[i];
    total = total * 31u + count;
  }
  return (int)total;
}
