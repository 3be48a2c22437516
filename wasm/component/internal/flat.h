// wasm/component/internal/flat.h: flattened core signatures of component
// functions (the canonical ABI's flattening rules and limits).
#pragma once

#include <vector>

#include "wasm/component/types.h"
#include "wasm/core/types.h"

namespace zelm::wasm::component::internal {

// All flat core types of the function's parameters, in order.
[[nodiscard]] std::vector<ValType> flat_params(const CType& func);
// The core signature of a lifted (`lift` true) or lowered function: more than
// 16 flat parameters become one pointer; for a lift more than one flat
// result becomes a returned pointer, for a lower a trailing pointer
// parameter and no results.
[[nodiscard]] FuncType core_signature(const CType& func, bool lift);
// True when the type holds a string or list anywhere.
[[nodiscard]] bool uses_memory(const CType& t);

}  // namespace zelm::wasm::component::internal
