// quor-sbx: the sandbox launcher, PID-1 shim, fsync and listen helpers.
#include <string>
#include <vector>

#include "sandbox/launcher/entry.h"
#include "sandbox/launcher/startup.h"

int main(int argc, char** argv) {
  zelm::sbx::prepare_process();
  const std::vector<std::string> args(argv, argv + argc);
  return zelm::sbx::main(args);
}
