/* N-body simulation of five bodies (double precision): floating point. */
#include "kernel.h"

#define BODIES 5
static double pos[BODIES][3], vel[BODIES][3], mass[BODIES];

/* Newton's iteration, so no libm is needed on wasm32. */
static double square_root(double x) {
  double r = x > 1 ? x : 1;
  for (int i = 0; i < 40; ++i) r = 0.5 * (r + x / r);
  return r;
}

static void advance(double dt) {
  for (int i = 0; i < BODIES; ++i) {
    for (int j = i + 1; j < BODIES; ++j) {
      double dx = pos[i][0] - pos[j][0], dy = pos[i][1] - pos[j][1], dz = pos[i][2] - pos[j][2];
      double d2 = dx * dx + dy * dy + dz * dz + 0.01;
      double inv = 1.0 / (d2 * __builtin_sqrt(d2));
      double mi = mass[i] * inv * dt, mj = mass[j] * inv * dt;
      vel[i][0] -= dx * mj;
      vel[i][1] -= dy * mj;
      vel[i][2] -= dz * mj;
      vel[j][0] += dx * mi;
      vel[j][1] += dy * mi;
      vel[j][2] += dz * mi;
    }
  }
  for (int i = 0; i < BODIES; ++i)
    for (int k = 0; k < 3; ++k) pos[i][k] += dt * vel[i][k];
}

int run(void) {
  uint32_t seed = 1234567u;
  for (int i = 0; i < BODIES; ++i) {
    for (int k = 0; k < 3; ++k) {
      pos[i][k] = (double)(next_random(&seed) % 2000) / 100.0 - 10.0;
      vel[i][k] = (double)(next_random(&seed) % 200) / 1000.0 - 0.1;
    }
    mass[i] = 1.0 + (double)(next_random(&seed) % 100) / 10.0;
  }
  for (int step = 0; step < 2000000; ++step) advance(0.001);
  double e = 0;
  for (int i = 0; i < BODIES; ++i)
    e += mass[i] * square_root(vel[i][0] * vel[i][0] + vel[i][1] * vel[i][1] + vel[i][2] * vel[i][2]);
  return (int)(e * 1000.0);
}
