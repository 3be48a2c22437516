/* Copies and fills a 4 MiB buffer in blocks with memcpy and memset (bulk
 * memory instructions on wasm32 with -mbulk-memory). */
#include "kernel.h"

#define SIZE (4u << 20)
static uint8_t src[SIZE], dst[SIZE];

int run(void) {
  uint32_t seed = 88675123u;
  for (uint32_t i = 0; i < SIZE; i += 4) {
    uint32_t r = next_random(&seed);
    __builtin_memcpy(src + i, &r, 4);
  }
  uint32_t sum = 0;
  for (int round = 0; round < 200; ++round) {
    uint32_t block = 4096u << (round % 6);
    for (uint32_t off = 0; off + block <= SIZE; off += block) {
      __builtin_memcpy(dst + off, src + ((off + round * 64u) % (SIZE - block)), block);
      __builtin_memset(dst + off + block / 2, round, 64);
    }
    sum = sum * 31u + dst[(round * 7919u) % SIZE];
  }
  return (int)sum;
}
