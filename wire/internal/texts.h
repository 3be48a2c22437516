// wire/internal/texts.h: fixed texts used by more than one translation.
#pragma once

#include <string_view>

namespace zelm::wire::internal {

// Put before an upstream id to make a messages-dialect message id.
inline constexpr std::string_view kMessageIdPrefix = "msg_";
// Tool arguments that stand for "no input".
inline constexpr std::string_view kEmptyArguments = "{}";
// The stop reason of an answer that simply ended.
inline constexpr std::string_view kEndTurn = "end_turn";

}  // namespace zelm::wire::internal
