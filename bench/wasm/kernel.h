/* Shared by the benchmark kernels: the freestanding helpers a wasm32 build
 * without libc needs, and the native entry point. */
#ifndef ZELM_BENCH_WASM_KERNEL_H
#define ZELM_BENCH_WASM_KERNEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __wasm__
void* memset(void* d, int c, size_t n) {
  unsigned char* p = d;
  while (n--) *p++ = (unsigned char)c;
  return d;
}
void* memcpy(void* d, const void* s, size_t n) {
  unsigned char* p = d;
  const unsigned char* q = s;
  while (n--) *p++ = *q++;
  return d;
}
#endif

/* xorshift32: the same pseudo-random input on every engine. */
static inline uint32_t next_random(uint32_t* state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return x;
}

int run(void);

#ifndef __wasm__
#include <stdio.h>
int main(void) {
  printf("%d\n", run());
  return 0;
}
#endif

#endif
