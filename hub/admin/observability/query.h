// hub/admin/observability/query.h: the optional text parameters of a
// report route's query string.
//
// Threads: pure functions; any thread.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelm::observability {

// The form-decoded values of `names` in `query`, in the order of `names`,
// each none when absent; other parameters are ignored. A name given twice
// is the reader's reason "duplicate field `<name>`".
[[nodiscard]] std::expected<std::vector<std::optional<std::string>>, std::string> query_texts(
    std::string_view query, std::span<const std::string_view> names);

}  // namespace zelm::observability
