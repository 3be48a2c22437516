// base/json/record_array.h: a record written as an array of its values.
//
// Readers that accept a record either as an object or as the array of its
// values in field order turn the array into the object it stands for first,
// then read the object as usual.
//
// Pure function, safe from any thread.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "base/json/json.h"

namespace zelm::json {

// `value` itself when it is not an array; an array becomes the object whose
// members are `names` (the fields in declaration order) paired with its
// elements. An array longer than `names` is "invalid length <n>, expected
// <expecting>".
[[nodiscard]] std::expected<Value, ParseError> record_from_array(const Value& value,
                                                                 std::span<const std::string_view> names,
                                                                 std::string_view expecting);

}  // namespace zelm::json
