/*
 * Fills borrowed fields from a parsed JSON value by running the reader of the FieldSpec that
 * matches a member's key or an element's position. The first reader to fail ends the work, and
 * fields read before it keep what they were given.
 */
#include "hub/agents/record_reader.h"

#include <string>

#include "base/json/decode.h"

namespace zelm::agents {

void append_text(std::string& out, std::string_view prefix, std::string_view value) {
  out += prefix;
  json::append_quoted(out, value);
}

std::expected<void, json::ParseError> read_record(const json::Value& value, std::string_view struct_name,
                                                  std::span<const FieldSpec> fields) {
  if (const json::Object* object = value.if_object()) {
    for (const json::Member& member : *object) {
      for (const FieldSpec& field : fields) {
        if (field.name != member.key) continue;
        if (auto read = field.read(member.value); !read) return read;
        break;
      }
    }
    return {};
  }
  if (const json::Array* array = value.if_array()) {
    // Checked before any element is read, so a surplus leaves the fields untouched and fields[i]
    // below stays in range: with six specs, seven values fail here, while two values fill the
    // first two.
    if (array->size() > fields.size()) {
      std::string expected = std::string(struct_name) + " with " + std::to_string(fields.size()) + " elements";
      return std::unexpected(json::fault_at(value, json::invalid_length_text(array->size(), expected)));
    }
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (auto read = fields[i].read((*array)[i]); !read) return read;
    }
    return {};
  }
  return std::unexpected(json::invalid_type(value, struct_name));
}

}  // namespace zelm::agents
