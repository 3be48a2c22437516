// base/text/trim.h: trimming ASCII white space.
//
// Pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace zelm::text {

// `s` without leading and trailing ASCII white space (space, \t, \n, \v,
// \f, \r). The result views the same characters as `s`.
[[nodiscard]] std::string_view trim_ascii_space(std::string_view s);

}  // namespace zelm::text
