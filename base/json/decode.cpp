// Typed decoding: fault texts and the object reader.
#include "base/json/decode.h"
#include "base/json/record_array.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text/quote.h"

namespace zelm::json {
namespace {

// The field and variant prefixes end with an open backquote that the builders close after the
// name; the two "there are no" endings bring the closing one themselves.
constexpr std::string_view kInvalidType = "invalid type: ";
constexpr std::string_view kInvalidValue = "invalid value: ";
constexpr std::string_view kExpectedSuffix = ", expected ";
constexpr std::string_view kMissingField = "missing field `";
constexpr std::string_view kDuplicateField = "duplicate field `";
constexpr std::string_view kUnknownField = "unknown field `";
constexpr std::string_view kUnknownVariant = "unknown variant `";
constexpr std::string_view kNoFields = "`, there are no fields";
constexpr std::string_view kNoVariants = "`, there are no variants";

// Adds up the sizes first so that the result is allocated once. The parts are views, so
// temporaries passed in, such as std::to_string(n), need to live only until the call's full
// expression ends.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

// Where a fault about `v` points: its source, or nothing when built in code.
std::uint32_t position_of(const Value& v) { return v.source_position(); }

}  // namespace

// No names gives an empty string; the unknown-field and unknown-variant builders handle that case
// before calling.
std::string expected_one_of(std::span<const std::string_view> names) {
  std::string out;
  switch (names.size()) {
    case 0:
      return out;
    case 1:
      return concat({"`", names[0], "`"});
    case 2:
      return concat({"`", names[0], "` or `", names[1], "`"});
    default:
      out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
      }
      return out;
  }
}

std::string expected_one_of(std::initializer_list<std::string_view> names) {
  // The list's backing array outlives this call, and the result owns its text, so no view escapes.
  return expected_one_of(std::span<const std::string_view>(names.begin(), names.size()));
}

std::string missing_field_text(std::string_view name) { return concat({kMissingField, name, "`"}); }

std::string duplicate_field_text(std::string_view name) {
  return concat({kDuplicateField, name, "`"});
}

std::string unknown_field_text(std::string_view name, std::span<const std::string_view> accepted) {
  if (accepted.empty()) return concat({kUnknownField, name, kNoFields});
  return concat({kUnknownField, name, "`", kExpectedSuffix, expected_one_of(accepted)});
}

std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> variants) {
  if (variants.empty()) return concat({kUnknownVariant, name, kNoVariants});
  return concat({kUnknownVariant, name, "`", kExpectedSuffix, expected_one_of(variants)});
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return concat({kInvalidType, found, kExpectedSuffix, expected});
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  return concat({kInvalidValue, found, kExpectedSuffix, expected});
}

std::string invalid_length_text(std::size_t n, std::string_view expected) {
  return concat({"invalid length ", std::to_string(n), kExpectedSuffix, expected});
}

std::string describe_integer(std::int64_t n) {
  std::string out = "integer `";
  append_integer(out, n);
  out += '`';
  return out;
}

// Kept apart from the signed version because values above the int64 maximum have no signed form.
std::string describe_unsigned(std::uint64_t n) {
  std::string out = "integer `";
  append_integer(out, n);
  out += '`';
  return out;
}

std::string describe_float(double d) {
  // Plain decimal notation, never an exponent, ".0" for integral values:
  // the form the common Rust wording uses ("floating point `1e-7`" would
  // read as "0.0000001" there).
  std::string out = "floating point `";
  // Handled before the digits, since the ".0" rule below would otherwise be applied to these words
  // as well.
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
  } else {
    char buf[400];  // enough for any double in fixed notation
    // Without a precision, to_chars writes the shortest digits that read back as the same double:
    // 0.1 stays "0.1", while 3.0 comes out as "3" and gets ".0" added below.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    out += text;
    if (text.find('.') == std::string_view::npos) out += ".0";
  }
  out += '`';
  return out;
}

std::string describe_string(std::string_view s) { return "string " + text::debug_quoted(s); }

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

// Each dereference relies on the kind just matched, so a new numeric kind needs its own case with
// the matching accessor. The return after the switch covers a kind outside the listed ones.
std::string describe(const Value& value) {
  switch (value.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return describe_bool(value.as_bool());
    case Kind::Int:
      return describe_integer(*value.as_i64());
    case Kind::UInt:
      return describe_unsigned(*value.as_u64());
    case Kind::Double:
      return describe_float(*value.as_f64());
    case Kind::String:
      return describe_string(value.as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "null";
}

ParseError invalid_type(const Value& at, std::string_view expected) {
  return ParseError(invalid_type_text(describe(at), expected), position_of(at));
}

ParseError invalid_value(const Value& at, std::string_view expected) {
  return ParseError(invalid_value_text(describe(at), expected), position_of(at));
}

ParseError fault_at(const Value& at, std::string reason) {
  return ParseError(std::move(reason), position_of(at));
}

// Lets a record be written as an array of its fields in order. Anything but an array is returned
// as it is, so a wrong type is left for the later object read to report.
std::expected<Value, ParseError> record_from_array(const Value& value, std::span<const std::string_view> names,
                                                   std::string_view expecting) {
  const Array* items = value.if_array();
  if (items == nullptr) return value;
  if (items->size() > names.size()) return std::unexpected(fault_at(value, invalid_length_text(items->size(), expecting)));
  Object object;
  // Pairs by position: ["bob", 80] with names user, port, host becomes user "bob" and port 80. A
  // short array simply lacks the trailing names, so host then counts as absent.
  for (std::size_t i = 0; i < items->size(); ++i) object.emplace_back(std::string(names[i]), items->at(i));
  return Value(std::move(object));
}

namespace internal {

std::expected<std::int64_t, ParseError> decode_signed(const Value& value, std::int64_t lo,
                                                      std::int64_t hi, std::string_view name) {
  // The type is checked before the range, so a string is an invalid type, while 300 read as i8 is
  // an invalid value.
  if (!value.is_integer()) return std::unexpected(invalid_type(value, name));
  auto n = value.as_i64();
  if (!n || *n < lo || *n > hi) return std::unexpected(invalid_value(value, name));
  return *n;
}

std::expected<std::uint64_t, ParseError> decode_unsigned(const Value& value, std::uint64_t hi,
                                                         std::string_view name) {
  if (!value.is_integer()) return std::unexpected(invalid_type(value, name));
  auto n = value.as_u64();
  // No lower bound is needed, as the unsigned type already sets it at zero.
  if (!n || *n > hi) return std::unexpected(invalid_value(value, name));
  return *n;
}

// The value must be a string; decode_variant checks that first. Names match exactly, and the first
// match wins.
std::optional<std::size_t> find_variant(const Value& value,
                                        std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == value.as_string()) return i;
  }
  return std::nullopt;
}

}  // namespace internal

// ---- ObjectReader -------------------------------------------------------------

ObjectReader::ObjectReader(const Value& value, std::string_view expecting, Unknown unknown)
    : value_(value), object_(value.if_object()), expecting_(expecting), unknown_(unknown) {
  if (object_ == nullptr) {
    // Rank 0 cannot be beaten, so this stays the reported fault whatever is recorded later.
    record(0, invalid_type(value, expecting));
  } else {
    // One flag for each member, at the same index as in the object.
    seen_.assign(object_->size(), false);
  }
}

std::size_t ObjectReader::take(std::string_view name) {
  // Declared before the lookup, so even absent fields appear in the "expected" list of an
  // unknown-field fault, in call order.
  fields_.push_back(name);
  if (object_ == nullptr) return static_cast<std::size_t>(-1);
  for (std::size_t i = 0; i < object_->size(); ++i) {
    // Stops at the first match. A second member with the same name stays unseen, which is how
    // finish() finds duplicates.
    if (object_->member(i).key == name) {
      seen_[i] = true;
      return i;
    }
  }
  return static_cast<std::size_t>(-1);
}

const Value* ObjectReader::field(std::string_view name) {
  std::size_t index = take(name);
  if (index == static_cast<std::size_t>(-1)) return nullptr;
  // Points into the borrowed object, so it is valid only as long as that object is alive and
  // unchanged.
  return &object_->member(index).value;
}

void ObjectReader::fail(std::string_view name, ParseError error) {
  if (object_ == nullptr) return;
  for (std::size_t i = 0; i < object_->size(); ++i) {
    if (object_->member(i).key == name) {
      record(i, std::move(error));
      return;
    }
  }
  // Ranks a fault on an absent name after those of real members but before a missing field.
  record(kMissingRank - 1, std::move(error));
}

void ObjectReader::record(std::size_t rank, ParseError error) {
  // Equal ranks keep the first report: the first missing field in
  // declaration order.
  if (error_ && rank >= error_rank_) return;
  error_ = std::move(error);
  error_rank_ = rank;
}

void ObjectReader::record_missing(std::string_view name) {
  // An absent member has no place of its own, so the fault points at the whole object.
  record(kMissingRank, ParseError(missing_field_text(name), position_of(value_)));
}

std::expected<void, ParseError> ObjectReader::finish() {
  // With Ignore, repeated members go unreported as well as unknown ones.
  if (object_ != nullptr && unknown_ == Unknown::Refuse) {
    // Only members before the best fault so far could still win. With a fault at index 2 of five
    // members, just 0 and 1 are scanned; with no fault the rank is the maximum and the whole
    // object is.
    std::size_t limit = std::min(error_rank_, object_->size());
    for (std::size_t i = 0; i < limit; ++i) {
      if (seen_[i]) continue;
      const Member& m = object_->member(i);
      // A declared name left unread is a second member of that name (only
      // possible in values built with Object::emplace_back).
      bool declared = std::find(fields_.begin(), fields_.end(), m.key) != fields_.end();
      // Points at the key rather than the value, since the name is what is wrong.
      record(i, ParseError(declared ? duplicate_field_text(m.key) : unknown_field_text(m.key, fields_),
                           m.key_position));
      // Later unseen members would rank higher, so the first one settles it.
      break;
    }
  }
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace zelm::json
