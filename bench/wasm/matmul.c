/* Multiplies two 256x256 integer matrices four times: memory-bound loads
 * and stores in nested loops. */
#include "kernel.h"

#define N 256
static int32_t a[N][N], b[N][N], c[N][N];

int run(void) {
  uint32_t seed = 362436069u;
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      a[i][j] = (int32_t)(next_random(&seed) & 0xff);
      b[i][j] = (int32_t)(next_random(&seed) & 0xff);
    }
  uint32_t sum = 0;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j) {
        int32_t s = 0;
        for (int k = 0; k < N; ++k) s += a[i][k] * b[k][j];
        c[i][j] = s + round;
      }
    for (int i = 0; i < N; ++i) sum = sum * 31u + (uint32_t)c[i][(i * 7 + round) % N];
  }
  return (int)sum;
}
