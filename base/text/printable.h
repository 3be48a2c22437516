// base/text/printable.h: cleaning short free texts that clients send about
// themselves (user agents, build and platform texts).
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelm::text {

// `text` trimmed of Unicode white space, control characters (U+0000..U+001F,
// U+007F..U+009F) removed, cut to `max_chars` characters (at least 1).
// Malformed bytes count as U+FFFD.
[[nodiscard]] std::string printable_prefix(std::string_view text, std::size_t max_chars);

// The pieces of `text` between separators (Unicode white space, ',', '/'
// and ';'), each cleaned with printable_prefix(piece, 32), in order; pieces
// that end up empty are left out.
[[nodiscard]] std::vector<std::string> split_terms(std::string_view text);

}  // namespace zelm::text
