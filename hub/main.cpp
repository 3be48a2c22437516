// zelm-hub: the process entry. Everything else lives in hub/process.
#include <string>
#include <vector>

#include "hub/process/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zelm::process::run_process(args);
}
