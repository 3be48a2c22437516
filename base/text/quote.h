// base/text/quote.h: a text shown in double quotes, the way error messages
// quote a value the operator wrote.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zelm::text {

// `s` between double quotes, with `"` and `\` escaped by a backslash, \n,
// \r, \t and NUL as their short escapes, and every other C0 control
// character and DEL as "\u{<hex>}". Other bytes are copied unchanged, so a
// multi-byte UTF-8 character stays as written.
[[nodiscard]] std::string debug_quoted(std::string_view s);

}  // namespace zelm::text
