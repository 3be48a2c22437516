// Fuzz entry for the run command line and the root spec parser: the input
// is split at NUL bytes into arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/launcher/roots.h"
#include "sandbox/launcher/run_args.h"
#include "sandbox/launcher/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start <= input.size()) {
    const auto end = input.find('\0', start);
    const auto stop = end == std::string_view::npos ? input.size() : end;
    args.emplace_back(input.substr(start, stop - start));
    start = stop + 1;
  }
  (void)zelm::sbx::run::parse_root_spec(args.front());
  const std::string shown = zelm::sbx::quoted(input);
  if (!zelm::sbx::is_valid_utf8(shown)) std::abort();
  const auto request = zelm::sbx::run::parse_run_args(args);
  if (request && (request->exe.empty() || request->status_path.empty() || request->status_path[0] != '/')) {
    std::abort();
  }
  return 0;
}
