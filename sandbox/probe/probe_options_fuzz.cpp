// Fuzz entry for the probe's option parser: the input is split at NUL bytes
// into the arguments after "probe".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/probe/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < input.size()) {
    const auto end = input.find('\0', start);
    const auto stop = end == std::string_view::npos ? input.size() : end;
    args.emplace_back(input.substr(start, stop - start));
    start = stop + 1;
  }
  const auto options = zelm::canary::parse_probe_options(args);
  // A successful parse never invents a check that no option asked for.
  if (options && args.empty() && (options->ipc || options->home || options->tcp_port)) std::abort();
  return 0;
}
