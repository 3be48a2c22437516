#include "hub/store/internal/warn.h"

#include <cstdio>

#include <fmt/format.h>

namespace zelm::store::internal {

void warn_skipped_row(std::string_view ns, std::string_view key, std::string_view reason) {
  // TODO(store): route through base/log (target zelm_hub) once it exists.
  std::string line = fmt::format(
      "WARN zelm_hub: skipping undecodable stored row namespace=\"{}\" key=\"{}\" reason=\"{}\"\n", ns,
      key, reason);
  std::fputs(line.c_str(), stderr);
}

}  // namespace zelm::store::internal
