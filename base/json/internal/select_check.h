// base/json/internal/select_check.h: the comparison of the selective reader
// (select.h) with the strict reader (json.h) that the unit test and the fuzz
// entry both run: for one text, both accept it or both refuse it with the
// same fault, and everything the selective reader answers about an accepted
// text agrees with the parsed Value.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/json/select.h"

namespace zelm::json::internal {

// Decoded bytes of every string value (keys not counted), as RawStats.
inline std::uint64_t string_value_bytes(const Value& v) {
  if (v.is_string()) return v.as_string().size();
  std::uint64_t total = 0;
  if (v.is_array()) {
    for (const Value& e : v.as_array()) total += string_value_bytes(e);
  } else if (v.is_object()) {
    for (const Member& m : v.as_object()) total += string_value_bytes(m.value);
  }
  return total;
}

// "" when `raw` answers as `dom` does at every level, else what differs.
inline std::string compare_tree(const Value& dom, const RawValue& raw, const std::string& where) {
  if (dom.kind() != raw.kind()) return where + ": kind differs";
  switch (dom.kind()) {
    case Kind::String: {
      if (raw.string() != dom.as_string()) return where + ": string differs";
      if (auto plain = raw.plain_string(); plain && *plain != dom.as_string()) return where + ": plain view differs";
      if (!raw.string_equals(dom.as_string())) return where + ": string_equals refuses its own text";
      if (raw.string_equals(dom.as_string() + "x")) return where + ": string_equals accepts a longer text";
      return "";
    }
    case Kind::Array: {
      std::string fault;
      std::size_t i = 0;
      const Array& elements = dom.as_array();
      raw.for_each_element([&](const RawValue& e) {
        if (!fault.empty()) return;
        if (i >= elements.size()) {
          fault = where + ": extra element";
          return;
        }
        fault = compare_tree(elements[i], e, where + "[" + std::to_string(i) + "]");
        ++i;
      });
      if (fault.empty() && i != elements.size()) fault = where + ": missing element";
      return fault;
    }
    case Kind::Object: {
      std::string fault;
      std::size_t i = 0;
      const Object& members = dom.as_object();
      if (raw.empty_object() != members.empty()) return where + ": empty_object differs";
      raw.for_each_member([&](const RawValue& key, const RawValue& value) {
        if (!fault.empty()) return;
        if (i >= members.size()) {
          fault = where + ": extra member";
          return;
        }
        const Member& m = members.member(i);
        if (!key.is_string() || key.string() != m.key) {
          fault = where + ": key differs at " + std::to_string(i);
          return;
        }
        fault = compare_tree(m.value, value, where + "." + m.key);
        if (!fault.empty()) return;
        auto found = raw.find(m.key);
        if (!found || found->text() != value.text()) fault = where + ": find(" + m.key + ") differs";
        ++i;
      });
      if (fault.empty() && i != members.size()) fault = where + ": missing member";
      if (fault.empty() && raw.find(std::string("\x01") + "absent") && !members.contains("\x01" "absent")) {
        fault = where + ": finds an absent key";
      }
      return fault;
    }
    default: {
      Value v = raw.value();
      if (!(v == dom)) return where + ": scalar differs";
      if (dom.is_double() && v.is_double() && std::signbit(*v.as_f64()) != std::signbit(*dom.as_f64())) {
        return where + ": sign differs";
      }
      if (raw.as_u64() != dom.as_u64() || raw.as_i64() != dom.as_i64()) return where + ": integer differs";
      if (raw.if_bool() != dom.if_bool()) return where + ": boolean differs";
      return "";
    }
  }
}

// "" when read_raw and parse agree on `text`, else what differs.
inline std::string compare_readers(std::string_view text) {
  auto dom = parse(text);
  RawStats stats;
  auto raw = read_raw(text, &stats);
  if (dom.has_value() != raw.has_value()) {
    return dom ? "read_raw refuses: " + raw.error().message() : "read_raw accepts what parse refuses: " +
                                                                     dom.error().message();
  }
  if (!dom) {
    if (dom.error().message() != raw.error().message() || dom.error().position() != raw.error().position()) {
      return "faults differ: " + dom.error().message() + " / " + raw.error().message();
    }
    return "";
  }
  if (stats.string_value_bytes != string_value_bytes(*dom)) return "string bytes differ";
  if (!(raw->value() == *dom)) return "value() differs";
  return compare_tree(*dom, *raw, "$");
}

}  // namespace zelm::json::internal
