/*
 * Copies a JSON value recursively into the Node tree that the section readers work on, keeping
 * source positions and the order of items and members. Recursion goes as deep as the document
 * nests.
 */
#include "hub/config/internal/json_node.h"

namespace zelm::config::internal {

Node node_from_json(const json::Value& value) {
  Node out;
  out.span.json_position = value.source_position();
  switch (value.kind()) {
    case json::Kind::Null:
      out.kind = NodeKind::Null;
      break;
    case json::Kind::Bool:
      out.kind = NodeKind::Boolean;
      out.boolean = value.as_bool();
      break;
    case json::Kind::Int:
      out.kind = NodeKind::Integer;
      out.negative = true;
      // Integers are held as sign and magnitude. Subtracting in unsigned arithmetic turns -1 into
      // 1 and also handles the smallest int64, whose negation would overflow as a signed value.
      out.magnitude = 0 - static_cast<std::uint64_t>(*value.as_i64());
      break;
    case json::Kind::UInt:
      out.kind = NodeKind::Integer;
      out.magnitude = *value.as_u64();
      break;
    case json::Kind::Double:
      out.kind = NodeKind::Float;
      out.number = *value.as_f64();
      break;
    case json::Kind::String:
      out.kind = NodeKind::String;
      out.text = value.as_string();
      break;
    case json::Kind::Array:
      out.kind = NodeKind::Array;
      out.items.reserve(value.size());
      for (const json::Value& item : value.as_array()) out.items.push_back(node_from_json(item));
      break;
    case json::Kind::Object:
      out.kind = NodeKind::Table;
      out.entries.reserve(value.size());
      for (const json::Member& m : value.as_object()) {
        // The key has its own position, so a duplicate or unknown field can be reported at the key
        // and not at its value.
        Span key_span;
        key_span.json_position = m.key_position;
        out.entries.push_back(Entry{m.key, key_span, node_from_json(m.value)});
      }
      break;
  }
  return out;
}

}  // namespace zelm::config::internal
