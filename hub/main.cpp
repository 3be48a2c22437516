// zelm-hub: the process entry. Everything else lives in hub/process.
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "hub/process/dispatch.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Buffers of 1 MiB and more (request bodies, WebSocket messages) are
  // mapped on their own and unmapped when freed, so what the body and
  // message budgets count is what the process holds. By default the
  // allocator raises this bound each time such a buffer is freed, and
  // freed buffers below it stay resident in its arenas: 32 sessions
  // sending 64 MiB messages then held twice the message budget.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  return zelm::process::run_process(args);
}
