// base/json/decode.h: typed decoding of JSON values into C++ records.
//
// A record decoder reads an object with an ObjectReader; each read both
// declares a field (the accepted names, in declaration order) and checks it:
//
//   struct Creds { std::string user; std::uint16_t port = 443; };
//   std::expected<Creds, ParseError> decode_creds(const Value& v) {
//     Creds c;
//     ObjectReader r(v, "struct Creds");
//     r.required("user", c.user);
//     r.optional("port", c.port);        // absent keeps the default
//     if (auto done = r.finish(); !done) return std::unexpected(done.error());
//     return c;
//   }
//
// finish() reports members that no read named ("unknown field `x`,
// expected `user` or `port`"). Of several faults the one that comes first in
// the object wins (member order; a missing field comes after all members,
// the first missing in declaration order), so the report is the first fault
// a reader of the document meets. decode_text() parses, decodes and adds the
// line and column of the fault in the text.
//
// Texts follow the common Rust wording, e.g. "missing field `x`",
// "invalid type: string \"abc\", expected u64",
// "invalid value: integer `70000`, expected u16",
// "unknown variant `x`, expected one of `a`, `b`, `c`". The text builders
// are public so other readers (the TOML configuration loader) produce the
// same texts from one place.
//
// Decoders are pure functions of the value; an ObjectReader borrows its
// value and the field names (string literals in practice), and belongs to
// one thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/json.h"

namespace zelm::json {

// ---- Texts -----------------------------------------------------------------

// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more.
// REQUIRES: !names.empty().
[[nodiscard]] std::string expected_one_of(std::span<const std::string_view> names);
[[nodiscard]] std::string expected_one_of(std::initializer_list<std::string_view> names);

// "missing field `name`"
[[nodiscard]] std::string missing_field_text(std::string_view name);
// "duplicate field `name`"
[[nodiscard]] std::string duplicate_field_text(std::string_view name);
// "unknown field `name`, expected " + expected_one_of(accepted), or
// "unknown field `name`, there are no fields" when nothing is accepted.
[[nodiscard]] std::string unknown_field_text(std::string_view name,
                                             std::span<const std::string_view> accepted);
// "unknown variant `name`, expected " + expected_one_of(variants), or
// "unknown variant `name`, there are no variants".
[[nodiscard]] std::string unknown_variant_text(std::string_view name,
                                               std::span<const std::string_view> variants);
// "invalid type: " + found + ", expected " + expected.
[[nodiscard]] std::string invalid_type_text(std::string_view found, std::string_view expected);
// "invalid value: " + found + ", expected " + expected.
[[nodiscard]] std::string invalid_value_text(std::string_view found, std::string_view expected);
// "invalid length " + n + ", expected " + expected.
[[nodiscard]] std::string invalid_length_text(std::size_t n, std::string_view expected);

// How a found value is named in those texts: "null", "boolean `true`",
// "integer `-1`", "floating point `1.5`" (integral doubles with ".0"),
// "string \"abc\"" (quotes, backslashes and control characters escaped),
// "sequence", "map".
[[nodiscard]] std::string describe(const Value& value);
// The same pieces for readers of other formats.
[[nodiscard]] std::string describe_integer(std::int64_t n);
[[nodiscard]] std::string describe_unsigned(std::uint64_t n);
[[nodiscard]] std::string describe_float(double d);
[[nodiscard]] std::string describe_string(std::string_view s);
[[nodiscard]] std::string describe_bool(bool b);

// ParseError values for a fault about `at` (positioned at its source).
[[nodiscard]] ParseError invalid_type(const Value& at, std::string_view expected);
[[nodiscard]] ParseError invalid_value(const Value& at, std::string_view expected);
// A free-form fault about `at` ("must be positive").
[[nodiscard]] ParseError fault_at(const Value& at, std::string reason);

// ---- Decoding single values ------------------------------------------------

// Decoder<T>::decode(const Value&) -> std::expected<T, ParseError>.
// Provided for bool, std::string, every integer type (range-checked,
// "invalid value: integer `70000`, expected u16"), double and float (from
// any number), Value (copied), std::optional<T> (null gives nullopt),
// std::vector<T>, std::map<std::string, T>, and any type with
// `static std::expected<T, ParseError> from_json(const Value&)`.
// Specialise it for other types.
template <class T>
struct Decoder;

template <class T>
[[nodiscard]] std::expected<T, ParseError> decode(const Value& value) {
  return Decoder<T>::decode(value);
}

// Parses `text` and decodes it with `decode_fn` (a callable
// (const Value&) -> std::expected<T, ParseError>); the error, from either
// step, carries the line and column in `text`.
template <class F>
[[nodiscard]] auto decode_text(std::string_view text, F&& decode_fn)
    -> decltype(std::invoke(decode_fn, std::declval<const Value&>())) {
  auto value = parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  auto result = std::invoke(decode_fn, *value);
  if (!result) {
    ParseError e = std::move(result.error());
    e.locate(text);
    return std::unexpected(std::move(e));
  }
  return result;
}

// decode_text with Decoder<T>.
template <class T>
[[nodiscard]] std::expected<T, ParseError> decode_text(std::string_view text) {
  return decode_text(text, [](const Value& v) { return decode<T>(v); });
}

// A string naming one of `variants`: its enumerator, or
// "unknown variant `x`, expected ..." (or "invalid type: ..., expected
// `what`" for a value that is not a string).
template <class E>
struct Variant {
  std::string_view name;
  E value;
};
template <class E>
[[nodiscard]] std::expected<E, ParseError> decode_variant(const Value& value,
                                                          std::span<const Variant<E>> variants,
                                                          std::string_view what = "a string");

// ---- Records ----------------------------------------------------------------

// Reads the members of one object by name. See the file comment.
class ObjectReader {
 public:
  enum class Unknown {
    Refuse,  // finish() fails on a member that no read named
    Ignore,  // such members are skipped
  };

  // `value` and every name passed to the reads must outlive the reader.
  // When `value` is not an object, every read does nothing and finish()
  // gives "invalid type: <found>, expected <expecting>".
  explicit ObjectReader(const Value& value, std::string_view expecting = "a map",
                        Unknown unknown = Unknown::Refuse);

  // Declares `name` and decodes it into `out` with Decoder<T>; an absent
  // member is "missing field `name`" (a std::optional is reset instead).
  template <class T>
  ObjectReader& required(std::string_view name, T& out) {
    return read(name, out, true, [](const Value& v) { return decode<T>(v); });
  }
  // As required() with a custom decoder (const Value&) -> expected<T, ParseError>.
  template <class T, class F>
  ObjectReader& required(std::string_view name, T& out, F&& decode_fn) {
    return read(name, out, true, std::forward<F>(decode_fn));
  }
  // Declares `name`; when present decodes it into `out`, when absent leaves
  // `out` as it is (the caller's default). Null is decoded like any value
  // (so it is accepted only by std::optional and Value).
  template <class T>
  ObjectReader& optional(std::string_view name, T& out) {
    return read(name, out, false, [](const Value& v) { return decode<T>(v); });
  }
  template <class T, class F>
  ObjectReader& optional(std::string_view name, T& out, F&& decode_fn) {
    return read(name, out, false, std::forward<F>(decode_fn));
  }

  // Declares `name` and returns its value without decoding, or nullptr when
  // absent (no error). For fields decoded by hand.
  const Value* field(std::string_view name);
  // Declares `name` as accepted and ignores its value.
  void accept(std::string_view name) { (void)field(name); }

  // Records a fault about the member `name`'s value (a check beyond its
  // type, "must be positive"); ranked like any fault of that member.
  // REQUIRES: `name` was declared and is present.
  void fail(std::string_view name, ParseError error);

  // Declared names in declaration order (for "expected one of ...").
  [[nodiscard]] const std::vector<std::string_view>& fields() const { return fields_; }

  // Checks unknown members and returns the first fault, if any. Call once,
  // after all reads.
  [[nodiscard]] std::expected<void, ParseError> finish();

  // True while no fault has been recorded (a shortcut for loops).
  [[nodiscard]] bool ok() const { return !error_.has_value(); }

 private:
  static constexpr std::size_t kMissingRank = std::numeric_limits<std::size_t>::max();

  template <class T, class F>
  ObjectReader& read(std::string_view name, T& out, bool required, F&& decode_fn);

  // Index of member `name`, or npos; marks it as read.
  std::size_t take(std::string_view name);
  void record(std::size_t rank, ParseError error);
  void record_missing(std::string_view name);

  const Value& value_;
  const Object* object_;
  std::string_view expecting_;
  Unknown unknown_;
  std::vector<std::string_view> fields_;
  std::vector<bool> seen_;
  std::optional<ParseError> error_;
  std::size_t error_rank_ = kMissingRank;
};

// ---- Implementation ---------------------------------------------------------

namespace internal {

template <class T>
concept HasFromJson = requires(const Value& v) {
  { T::from_json(v) } -> std::same_as<std::expected<T, ParseError>>;
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_signed_v<T>) return sizeof(T) == 8 ? "i64" : "i32";
  else return sizeof(T) == 8 ? "u64" : "u32";
}

// The integer in `value` if it fits [lo, hi]; faults named after `name`.
[[nodiscard]] std::expected<std::int64_t, ParseError> decode_signed(const Value& value,
                                                                    std::int64_t lo,
                                                                    std::int64_t hi,
                                                                    std::string_view name);
[[nodiscard]] std::expected<std::uint64_t, ParseError> decode_unsigned(const Value& value,
                                                                       std::uint64_t hi,
                                                                       std::string_view name);
[[nodiscard]] std::optional<std::size_t> find_variant(const Value& value,
                                                      std::span<const std::string_view> names);

}  // namespace internal

template <class T>
  requires internal::HasFromJson<T>
struct Decoder<T> {
  static std::expected<T, ParseError> decode(const Value& v) { return T::from_json(v); }
};

template <>
struct Decoder<Value> {
  static std::expected<Value, ParseError> decode(const Value& v) { return v; }
};

template <>
struct Decoder<bool> {
  static std::expected<bool, ParseError> decode(const Value& v) {
    if (v.is_bool()) return v.as_bool();
    return std::unexpected(invalid_type(v, "a boolean"));
  }
};

template <>
struct Decoder<std::string> {
  static std::expected<std::string, ParseError> decode(const Value& v) {
    if (v.is_string()) return v.as_string();
    return std::unexpected(invalid_type(v, "a string"));
  }
};

template <>
struct Decoder<double> {
  static std::expected<double, ParseError> decode(const Value& v) {
    if (auto d = v.as_f64()) return *d;
    return std::unexpected(invalid_type(v, "f64"));
  }
};

template <>
struct Decoder<float> {
  static std::expected<float, ParseError> decode(const Value& v) {
    if (auto d = v.as_f64()) return static_cast<float>(*d);
    return std::unexpected(invalid_type(v, "f32"));
  }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Decoder<T> {
  static std::expected<T, ParseError> decode(const Value& v) {
    constexpr std::string_view name = internal::integer_name<T>();
    if constexpr (std::is_signed_v<T>) {
      auto n = internal::decode_signed(v, std::numeric_limits<T>::min(),
                                       std::numeric_limits<T>::max(), name);
      if (!n) return std::unexpected(std::move(n.error()));
      return static_cast<T>(*n);
    } else {
      auto n = internal::decode_unsigned(v, std::numeric_limits<T>::max(), name);
      if (!n) return std::unexpected(std::move(n.error()));
      return static_cast<T>(*n);
    }
  }
};

template <class T>
struct Decoder<std::optional<T>> {
  static std::expected<std::optional<T>, ParseError> decode(const Value& v) {
    if (v.is_null()) return std::optional<T>();
    auto inner = Decoder<T>::decode(v);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static std::expected<std::vector<T>, ParseError> decode(const Value& v) {
    const Array* a = v.if_array();
    if (a == nullptr) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(a->size());
    for (const Value& element : *a) {
      auto item = Decoder<T>::decode(element);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
};

template <class T>
struct Decoder<std::map<std::string, T, std::less<>>> {
  static std::expected<std::map<std::string, T, std::less<>>, ParseError> decode(const Value& v) {
    const Object* o = v.if_object();
    if (o == nullptr) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, T, std::less<>> out;
    for (const Member& m : *o) {
      auto item = Decoder<T>::decode(m.value);
      if (!item) return std::unexpected(std::move(item.error()));
      out.emplace(m.key, std::move(*item));
    }
    return out;
  }
};

template <class T>
struct Decoder<std::map<std::string, T>> {
  static std::expected<std::map<std::string, T>, ParseError> decode(const Value& v) {
    auto m = Decoder<std::map<std::string, T, std::less<>>>::decode(v);
    if (!m) return std::unexpected(std::move(m.error()));
    std::map<std::string, T> out;
    for (auto& [k, item] : *m) out.emplace(k, std::move(item));
    return out;
  }
};

template <class E>
std::expected<E, ParseError> decode_variant(const Value& value, std::span<const Variant<E>> variants,
                                            std::string_view what) {
  std::vector<std::string_view> names;
  names.reserve(variants.size());
  for (const auto& v : variants) names.push_back(v.name);
  if (!value.is_string()) return std::unexpected(invalid_type(value, what));
  if (auto index = internal::find_variant(value, names)) return variants[*index].value;
  return std::unexpected(fault_at(value, unknown_variant_text(value.as_string(), names)));
}

template <class T, class F>
ObjectReader& ObjectReader::read(std::string_view name, T& out, bool required, F&& decode_fn) {
  std::size_t index = take(name);
  if (object_ == nullptr) return *this;
  if (index == static_cast<std::size_t>(-1)) {
    if constexpr (requires { out.reset(); }) {
      if (required) out.reset();
    } else {
      if (required) record_missing(name);
    }
    return *this;
  }
  // A later member cannot outrank a fault already found before it.
  if (index > error_rank_) return *this;
  auto decoded = std::invoke(decode_fn, object_->member(index).value);
  if (!decoded) {
    record(index, std::move(decoded.error()));
    return *this;
  }
  out = std::move(*decoded);
  return *this;
}

}  // namespace zelm::json
