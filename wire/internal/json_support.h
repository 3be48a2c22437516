// wire/internal/json_support.h: reading and writing helpers shared by the
// translations of this library.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "wire/wire_error.h"

namespace zelm::wire::internal {

// Reads `bytes` as one JSON value; a fault gives InvalidJson with the
// reader's description (which names the line and column).
[[nodiscard]] std::expected<json::Value, WireError> read_json(std::string_view bytes);

// Reads `bytes` as one JSON object; a value of another kind gives
// SchemaMismatch with `not_object`.
[[nodiscard]] std::expected<json::Value, WireError> read_json_object(std::string_view bytes,
                                                                   std::string_view not_object);

// Compact JSON with every object's keys in ascending byte order: the one
// output form of the library.
[[nodiscard]] std::string write_sorted(const json::Value& value);

// Reads the member `key` without the building operator[] of a mutable
// Value (which would add a null member): the member, or a shared null.
[[nodiscard]] inline const json::Value& field(const json::Value& object, std::string_view key) {
  return object[key];
}

// The member `key` of `object` when it is a string, else the empty string.
[[nodiscard]] inline std::string_view string_or_empty(const json::Value& object,
                                                      std::string_view key) {
  const std::string* s = object[key].if_string();
  return s ? std::string_view(*s) : std::string_view();
}

}  // namespace zelm::wire::internal
