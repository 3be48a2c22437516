/* Sorts 1 Mi pseudo-random integers with quicksort (insertion sort for
 * short runs) and returns a checksum of the sorted order. */
#include "kernel.h"

#define COUNT (1u << 20)
static int32_t values[COUNT];

static void insertion_sort(int32_t* a, int n) {
  for (int i = 1; i < n; ++i) {
    int32_t v = a[i];
    int j = i - 1;
    while (j >= 0 && a[j] > v) {
      a[j + 1] = a[j];
      --j;
    }
    a[j + 1] = v;
  }
}

static void quick_sort(int32_t* a, int n) {
  while (n > 16) {
    int32_t pivot = a[n / 2];
    int i = 0, j = n - 1;
    while (i <= j) {
      while (a[i] < pivot) ++i;
      while (a[j] > pivot) --j;
      if (i <= j) {
        int32_t t = a[i];
        a[i] = a[j];
        a[j] = t;
        ++i;
        --j;
      }
    }
    if (j + 1 < n - i) {
      quick_sort(a, j + 1);
      a += i;
      n -= i;
    } else {
      quick_sort(a + i, n - i);
      n = j + 1;
    }
  }
  insertion_sort(a, n);
}

int run(void) {
  uint32_t seed = 88172645u;
  for (uint32_t i = 0; i < COUNT; ++i) values[i] = (int32_t)next_random(&seed);
  quick_sort(values, (int)COUNT);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < COUNT; ++i) {
    if (i && values[i - 1] > values[i]) return -1;
    sum = sum * 31u + (uint32_t)values[i];
  }
  return (int)sum;
}
