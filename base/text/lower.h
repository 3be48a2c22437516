// base/text/lower.h: full Unicode lower-casing of UTF-8 text.
//
// The mapping is the unconditional one of the Unicode character database
// (one code point may become up to three, as U+0130 does); the table is
// generated at build time from the installed UnicodeData and SpecialCasing
// files. Context-dependent mappings (the final sigma, language rules) are
// not applied.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zelm::text {

// `text` with every character lower-cased. Bytes that are not valid UTF-8
// are copied unchanged.
[[nodiscard]] std::string to_lower_unicode(std::string_view text);

// `text` with A-Z lower-cased and every other byte unchanged.
[[nodiscard]] std::string to_lower_ascii(std::string_view text);

}  // namespace zelm::text
