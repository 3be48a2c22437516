/*
 * Copies a parsed toml++ tree into the library's own `Node` tree, one call of node_from_toml per
 * node. Tables and arrays recurse into their children, and scalars fill the field that matches
 * their kind. Each node and each table key also takes its source position, which serves both to
 * restore document order and to locate errors later.
 */
#include "hub/config/internal/toml_node.h"

#include <algorithm>
#include <sstream>

namespace zelm::config::internal {
namespace {

Span span_of(const toml::source_region& region) {
  Span s;
  s.line = region.begin.line;
  s.column = region.begin.column;
  s.end_line = region.end.line;
  s.end_column = region.end.column;
  return s;
}

bool before(const Span& a, const Span& b) {
  if (a.line == 0 || b.line == 0) return a.line != 0 && b.line == 0;
  if (a.line != b.line) return a.line < b.line;
  return a.column < b.column;
}

template <class T>
std::string written(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

Node node_from_toml(const toml::node& node) {
  Node out;
  out.span = span_of(node.source());
  if (const auto* table = node.as_table()) {
    out.kind = NodeKind::Table;
    out.entries.reserve(table->size());
    for (const auto& [key, value] : *table) {
      out.entries.push_back(Entry{std::string(key.str()), span_of(key.source()), node_from_toml(value)});
    }
    // Stability matters here: keys without a position all tie, and only a stable sort leaves them
    // in the order they were pushed.
    std::stable_sort(out.entries.begin(), out.entries.end(),
                     [](const Entry& a, const Entry& b) { return before(a.key_span, b.key_span); });
  } else if (const auto* array = node.as_array()) {
    out.kind = NodeKind::Array;
    out.items.reserve(array->size());
    for (const auto& item : *array) out.items.push_back(node_from_toml(item));
  } else if (const auto* s = node.as_string()) {
    out.kind = NodeKind::String;
    out.text = s->get();
  } else if (const auto* i = node.as_integer()) {
    out.kind = NodeKind::Integer;
    const std::int64_t v = i->get();
    out.negative = v < 0;
    // Negating after the cast to unsigned avoids signed overflow: INT64_MIN gives the magnitude
    // 9223372036854775808, which int64_t cannot hold.
    out.magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  } else if (const auto* f = node.as_floating_point()) {
    out.kind = NodeKind::Float;
    out.number = f->get();
  } else if (const auto* b = node.as_boolean()) {
    out.kind = NodeKind::Boolean;
    out.boolean = b->get();
  } else if (const auto* d = node.as_date()) {
    out.kind = NodeKind::DateTime;
    out.text = written(d->get());
  } else if (const auto* t = node.as_time()) {
    out.kind = NodeKind::DateTime;
    out.text = written(t->get());
  } else if (const auto* dt = node.as_date_time()) {
    out.kind = NodeKind::DateTime;
    out.text = written(dt->get());
  }
  return out;
}

}  // namespace zelm::config::internal
