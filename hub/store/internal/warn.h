// hub/store/internal/warn.h: the one warning the store emits itself.
//
// A stored row that does not decode is skipped, never deleted and never
// fatal to a listing or a start-up; this says so once per row. Safe from
// any thread.
#pragma once

#include <string_view>

namespace zelm::store::internal {

// The hub's own log target.
inline constexpr std::string_view kLogTarget = "zelm_hub";
inline constexpr std::string_view kSkippedRow = "skipping undecodable stored row";

// WARN kSkippedRow with the fields `namespace` (or table), `key` (hex for
// binary keys) and `error`.
void warn_skipped_row(std::string_view ns, std::string_view key, std::string_view reason);

}  // namespace zelm::store::internal
