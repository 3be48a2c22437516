/*
 * Collects the wanted parameters of a query string into slots that run parallel to `names`, so
 * callers pick values by position.
 */
#include "hub/admin/observability/query.h"

#include <algorithm>

#include <fmt/format.h>

#include "hub/ingress/extract.h"

namespace zelm::observability {

std::expected<std::vector<std::optional<std::string>>, std::string> query_texts(
    std::string_view query, std::span<const std::string_view> names) {
  std::vector<std::optional<std::string>> values(names.size());
  for (auto& [key, value] : ingress::query_pairs(query)) {
    auto at = std::ranges::find(names, key);
    // Skipped before the duplicate check, so a parameter outside `names` may be repeated.
    if (at == names.end()) continue;
    std::optional<std::string>& slot = values[static_cast<std::size_t>(at - names.begin())];
    if (slot) return std::unexpected(fmt::format("duplicate field `{}`", key));
    slot = std::move(value);
  }
  return values;
}

}  // namespace zelm::observability
