/* The Takeuchi function: deep, call-heavy recursion with three arguments. */
#include "kernel.h"

__attribute__((noinline)) static int tak(int x, int y, int z) {
  return y < x ? tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y)) : z;
}

int run(void) { return tak(30, 20, 10); }
