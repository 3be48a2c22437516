// hub/agents/record_reader.h: the reader both agent and knowledge-base
// records are read with.
//
// A record is a JSON object whose members are matched by name (unknown
// members ignored; the JSON reader has already refused a repeated key), or
// an array holding the values positionally in declaration order (missing
// trailing values keep their defaults, surplus values are an error). Faults
// are the first met in document order; anything else than an object or an
// array is "invalid type: <found>, expected <struct name>".
//
// Threads: pure functions; a FieldSpec borrows the field it fills.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace zelm::agents {

using FieldRead = std::function<std::expected<void, json::ParseError>(const json::Value&)>;

struct FieldSpec {
  std::string_view name;
  FieldRead read;
};

// Appends `prefix` (the punctuation and key before a value, such as
// ",\"name\":") and `value` as a quoted JSON string.
void append_text(std::string& out, std::string_view prefix, std::string_view value);

[[nodiscard]] std::expected<void, json::ParseError> read_record(const json::Value& value, std::string_view struct_name,
                                                                std::span<const FieldSpec> fields);

}  // namespace zelm::agents
