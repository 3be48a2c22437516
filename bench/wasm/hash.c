/* Hashes a 16 MiB buffer (FNV-1a over 32-bit words plus a final mix). */
#include "kernel.h"

#define SIZE (16u << 20)
static uint32_t buffer[SIZE / 4];

int run(void) {
  uint32_t seed = 2463534242u;
  for (uint32_t i = 0; i < SIZE / 4; ++i) buffer[i] = next_random(&seed);
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < SIZE / 4; ++i) {
    uint32_t w = buffer[i];
    h = (h ^ (w & 0xff)) * 16777619u;
    h = (h ^ ((w >> 8) & 0xff)) * 16777619u;
    h = (h ^ ((w >> 16) & 0xff)) * 16777619u;
    h = (h ^ (w >> 24)) * 16777619u;
  }
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  return (int)h;
}
