/* Naive recursive Fibonacci: call-heavy. */
#include "kernel.h"

__attribute__((noinline)) static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

int run(void) { return fib(38); }
