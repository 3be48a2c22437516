/*
 * Turns nodes of the document tree into strings, booleans, doubles, string lists and string maps,
 * and builds the path and wording of a refusal. The reader functions return lambdas without state
 * of their own that test the node's kind before they take its value. Code that descends into a
 * child pushes a key or index on the Context, reads, and pops again. A failure copies the path at
 * the moment it is made, so it must be built before the pop.
 */
#include "hub/config/internal/reader.h"

#include "base/json/decode.h"

namespace zelm::config::internal {

void Context::push_key(std::string_view key) { segments_.emplace_back(key); }

void Context::push_index(std::size_t index) {
  // The leading bracket is what path() looks for, so an index joins the segment before it without
  // a dot: "proxies", "[1]", "prefix" become "proxies[1].prefix".
  segments_.push_back("[" + std::to_string(index) + "]");
}

void Context::pop() { segments_.pop_back(); }

std::string Context::path() const {
  std::string out;
  for (const auto& s : segments_) {
    if (!out.empty() && s.front() != '[') out += '.';
    out += s;
  }
  return out;
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case NodeKind::Null:
      return "null";
    case NodeKind::Boolean:
      return json::describe_bool(node.boolean);
    case NodeKind::Integer:
      // The subtraction is done in unsigned arithmetic, where it wraps: magnitude 5 becomes 2^64 -
      // 5, which converts to -5. It also handles 2^63, whose positive value has no signed 64-bit
      // form.
      if (node.negative) {
        // Magnitudes up to 2^63 come from TOML or JSON integers.
        return json::describe_integer(
            static_cast<std::int64_t>(0 - node.magnitude));
      }
      return json::describe_unsigned(node.magnitude);
    case NodeKind::Float:
      return json::describe_float(node.number);
    case NodeKind::String:
      return json::describe_string(node.text);
    case NodeKind::DateTime:
      return "datetime `" + node.text + "`";
    case NodeKind::Array:
      return "sequence";
    case NodeKind::Table:
      return "map";
  }
  // Reached only by a kind outside the enumerators, since each of those returns above.
  return "value";
}

std::unexpected<Failure> invalid_type(const Node& node, std::string_view expected,
                                      const Context& ctx) {
  return ctx.fail(json::invalid_type_text(describe(node), expected), node.span);
}

std::unexpected<Failure> invalid_value(const Node& node, std::string_view expected,
                                       const Context& ctx) {
  return ctx.fail(json::invalid_value_text(describe(node), expected), node.span);
}

ValueReader<std::string> string_value() {
  return [](const Node& node, std::string& out, Context& ctx) -> Outcome {
    if (node.kind != NodeKind::String) return invalid_type(node, "a string", ctx);
    out = node.text;
    return {};
  };
}

ValueReader<bool> bool_value() {
  return [](const Node& node, bool& out, Context& ctx) -> Outcome {
    if (node.kind != NodeKind::Boolean) return invalid_type(node, "a boolean", ctx);
    out = node.boolean;
    return {};
  };
}

ValueReader<double> float_value() {
  return [](const Node& node, double& out, Context& ctx) -> Outcome {
    if (node.kind == NodeKind::Float) {
      out = node.number;
      return {};
    }
    if (node.kind == NodeKind::Integer) {
      // The magnitude is unsigned, so the sign is applied after the conversion. Integers beyond
      // 2^53 may be rounded to the nearest double.
      out = node.negative ? -static_cast<double>(node.magnitude)
                          : static_cast<double>(node.magnitude);
      return {};
    }
    return invalid_type(node, "f64", ctx);
  };
}

// The fixed text of a value that is neither one string nor a list of them.
constexpr std::string_view kOneOrManyMismatch =
    "data did not match any variant of untagged enum OneOrMany";

ValueReader<std::vector<std::string>> one_or_many() {
  return [](const Node& node, std::vector<std::string>& out, Context& ctx) -> Outcome {
    if (node.kind == NodeKind::String) {
      out = {node.text};
      return {};
    }
    if (node.kind == NodeKind::Array) {
      std::vector<std::string> values;
      for (const Node& item : node.items) {
        // The refusal points at the whole array and adds no index, because the text speaks of the
        // value as a whole.
        if (item.kind != NodeKind::String) return ctx.fail(std::string(kOneOrManyMismatch), node.span);
        values.push_back(item.text);
      }
      // The strings are gathered in a local first, so a refused item leaves `out` as it was.
      out = std::move(values);
      return {};
    }
    return ctx.fail(std::string(kOneOrManyMismatch), node.span);
  };
}

ValueReader<std::map<std::string, std::string>> string_map() {
  return [](const Node& node, std::map<std::string, std::string>& out, Context& ctx) -> Outcome {
    if (node.kind != NodeKind::Table) return invalid_type(node, "a map", ctx);
    // A written table replaces the default map instead of being merged into it.
    out.clear();
    for (const Entry& entry : node.entries) {
      ctx.push_key(entry.key);
      if (entry.value.kind != NodeKind::String) {
        auto failure = invalid_type(entry.value, "a string", ctx);
        ctx.pop();
        return failure;
      }
      // emplace() never overwrites, so the first value stays and the fault is placed at the second
      // key.
      if (!out.emplace(entry.key, entry.value.text).second) {
        auto failure = ctx.fail(duplicate_field_reason(entry.key), entry.key_span);
        ctx.pop();
        return failure;
      }
      ctx.pop();
    }
    return {};
  };
}

Span element_key_span(const Node& element, std::string_view key,
                      std::span<const std::string_view> field_names) {
  if (element.kind == NodeKind::Table) {
    for (const Entry& e : element.entries) {
      if (e.key == key) return e.value.span;
    }
  } else if (element.kind == NodeKind::Array) {
    // Both bounds matter, because a positional element may be shorter than the field list or
    // longer. A key that is not found falls through to the element's own span.
    for (std::size_t i = 0; i < field_names.size() && i < element.items.size(); ++i) {
      if (field_names[i] == key) return element.items[i].span;
    }
  }
  return element.span;
}

std::string unknown_field_reason(std::string_view key, std::span<const std::string_view> names) {
  return json::unknown_field_text(key, names);
}

std::string missing_field_reason(std::string_view key) { return json::missing_field_text(key); }

std::string duplicate_field_reason(std::string_view key) { return json::duplicate_field_text(key); }

std::string too_short_reason(std::size_t given, std::string_view type_name, std::size_t fields) {
  // Two elements given for a record `Paths` of seven fields yield the expected text "struct Paths
  // with 7 elements".
  return json::invalid_length_text(given, "struct " + std::string(type_name) + " with " +
                                              std::to_string(fields) + " elements");
}

std::string unknown_variant_reason(std::string_view name, std::span<const std::string_view> names) {
  return json::unknown_variant_text(name, names);
}

// Decides whether the value under an enumeration's single key carries no data. `false`, 0 and an
// empty string do count as data.
bool is_empty_content(const Node& node) {
  return node.kind == NodeKind::Null || (node.kind == NodeKind::Table && node.entries.empty()) ||
         (node.kind == NodeKind::Array && node.items.empty());
}

std::string enum_expected(std::string_view type_name) {
  return "enum " + std::string(type_name);
}

std::string one_key_expected(std::string_view type_name) {
  return "exactly one key naming a variant of enum " + std::string(type_name);
}

}  // namespace zelm::config::internal
