// net/client/reason_phrase.h: the reason phrase of an HTTP status code, for
// error texts that name an answer ("403 Forbidden").
//
// Pure function; any thread.
#pragma once

#include <string_view>

namespace zelm::net {

// The registered phrase of `status`, or "<unknown status code>".
[[nodiscard]] std::string_view reason_phrase(unsigned status);

}  // namespace zelm::net
