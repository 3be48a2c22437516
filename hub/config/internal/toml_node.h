// hub/config/internal/toml_node.h: toml++ documents as `Node` trees.
//
// toml++ stores table keys sorted by name; the adapter puts them back in
// document order by their source positions (keys without a position, as in
// tables built in code, keep toml++'s order after the positioned ones).
#pragma once

#include "hub/config/internal/toml.h"

#include "hub/config/internal/node.h"

namespace zelm::config::internal {

[[nodiscard]] Node node_from_toml(const toml::node& node);

}  // namespace zelm::config::internal
