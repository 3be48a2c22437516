// base/text/utf8.h: UTF-8 checks and lossy conversion.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zelm::text {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD, as
// operators see paths and values that are not valid UTF-8.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace zelm::text
