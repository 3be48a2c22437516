// hub/store/internal/warn.h: the one warning the store emits itself.
//
// A stored row that does not decode is skipped, never deleted and never
// fatal to a listing or a start-up; this says so once per row. Safe from
// any thread.
#pragma once

#include <string_view>

namespace zelm::store::internal {

// WARN "skipping undecodable stored row" with the namespace (or table),
// the key as shown to an operator (hex for binary keys) and the reason.
void warn_skipped_row(std::string_view ns, std::string_view key, std::string_view reason);

}  // namespace zelm::store::internal
