/*
 * Turns the JSON parser's results into this library's errors and fixes its output form; the object
 * reader builds on the plain one, so a syntax fault is reported ahead of a wrong kind.
 */
#include "wire/internal/json_support.h"

namespace zelm::wire::internal {

std::expected<json::Value, WireError> read_json(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::unexpected(WireError::invalid_json(value.error().message()));
  return std::move(*value);
}

std::expected<json::Value, WireError> read_json_object(std::string_view bytes,
                                                       std::string_view not_object) {
  auto value = read_json(bytes);
  // A failed read skips this check and is returned below with its own error.
  if (value && !value->is_object()) {
    return std::unexpected(WireError::schema_mismatch(std::string(not_object)));
  }
  return value;
}

std::string write_sorted(const json::Value& value) {
  return json::to_string(value, json::WriteOptions{.pretty = false, .sort_keys = true});
}

}  // namespace zelm::wire::internal
