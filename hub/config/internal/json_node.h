// hub/config/internal/json_node.h: base/json values as `Node` trees, for the
// JSON forms of the cache and compression sections.
#pragma once

#include "base/json/json.h"
#include "hub/config/internal/node.h"

namespace zelm::config::internal {

// Members keep their order; positions are base/json's byte positions.
[[nodiscard]] Node node_from_json(const json::Value& value);

}  // namespace zelm::config::internal
