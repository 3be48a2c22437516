// hub/admin/observability/test_support.h: one row of the route tests'
// answer tables (a query, the caller's bearer key, the answer expected).
#pragma once

#include <optional>
#include <string>

namespace zelm::observability::testing {

struct RouteCase {
  std::string query;
  std::optional<std::string> bearer;
  unsigned status;
  std::string body;
};

}  // namespace zelm::observability::testing
