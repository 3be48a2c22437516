// hub/config/internal/node.h: one document tree for both input formats.
//
// The record reader works on `Node`, a plain tree that the TOML adapter
// (from toml++) and the JSON adapter (from base/json) build. Tables keep
// their keys in document order, so the first fault a reader of the file
// meets is the one reported. Each node remembers where it stands: line and
// column for TOML, a byte position for JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelm::config::internal {

// Where a node or key stands in its document. TOML: 1-based lines and
// columns (columns count code points), the end exclusive. JSON: the byte
// position that base/json reports for the value. All zero: unknown.
struct Span {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
  std::uint32_t json_position = 0;

  [[nodiscard]] bool known() const { return line != 0 || json_position != 0; }
};

enum class NodeKind : std::uint8_t { Null, Boolean, Integer, Float, String, DateTime, Array, Table };

struct Entry;

struct Node {
  NodeKind kind = NodeKind::Null;
  bool boolean = false;
  // Integers as sign and magnitude, so every signed and unsigned 64-bit
  // value fits.
  bool negative = false;
  std::uint64_t magnitude = 0;
  double number = 0;
  std::string text;            // String, and the written form of DateTime
  std::vector<Node> items;     // Array
  std::vector<Entry> entries;  // Table, in document order
  Span span;
};

struct Entry {
  std::string key;
  Span key_span;
  Node value;
};

}  // namespace zelm::config::internal
