// base/json/json.h: the JSON value, the strict reader and the writers.
//
// This is the one JSON layer of the code base. It has three parts:
//
//   Value     an owned JSON value: null, boolean, integer (kept exactly as a
//             signed or an unsigned 64-bit number), double, UTF-8 string,
//             array, or object whose members keep insertion order.
//   parse()   a strict RFC 8259 reader: no comments, no trailing commas, no
//             NaN or Infinity, duplicate keys refused, invalid UTF-8 and lone
//             surrogate escapes refused, nesting bounded (kMaxDepth).
//   writers   compact (to_string) and pretty (to_pretty_string) text,
//             objects in member order or with sorted keys (WriteOptions).
//
// Typed decoding of records ("missing field `x`" and friends) lives in
// base/json/decode.h.
//
// Number kinds are canonical: a non-negative integer is always Kind::UInt and
// Kind::Int holds negative integers only, whether the value was read or built
// in code (Value(5) and Value(5u) are the same value). Integers that fit 64
// bits are read exactly; other numbers are read as doubles (correctly
// rounded). "-0" reads as the double -0.0.
//
// Error texts end with the position, "expected value at line 1 column 1".
// Lines are 1-based; the column counts bytes from the start of the line up to
// and including the offending byte, so an error at the end of the input
// reports the length of the last line (0 right after a line feed).
//
// Values are plain data: copyable (deep copy), movable, no shared state. A
// const Value may be read from any number of threads at once. parse() and
// the writers may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zelm::json {

class Value;
struct Member;

namespace internal {
class Parser;
}  // namespace internal

// Nesting bound of the reader: a document with kMaxDepth arrays and objects
// inside each other fails with "recursion limit exceeded" (reported at the
// opening bracket that reaches the bound); kMaxDepth - 1 levels are read.
// Bounds the reader's stack use.
inline constexpr std::size_t kMaxDepth = 128;

// The kind of a Value. See the file comment for the integer rule.
enum class Kind : std::uint8_t {
  Null,    // null
  Bool,    // true or false
  Int,     // a negative integer that fits std::int64_t
  UInt,    // a non-negative integer that fits std::uint64_t
  Double,  // any other number (also integral doubles such as 13.0)
  String,  // UTF-8 text
  Array,   // ordered list of values
  Object,  // members in insertion order, keys unique
};

using Array = std::vector<Value>;

// The members of an object in insertion order. Keys are unique as long as
// members are added through operator[], insert_or_assign or a parse; the
// unchecked emplace_back is for builders that know their keys differ.
// Lookup is a linear scan, which beats hashing for the small objects JSON
// documents are made of.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;

  [[nodiscard]] std::size_t size() const { return members_.size(); }
  [[nodiscard]] bool empty() const { return members_.empty(); }
  void reserve(std::size_t n) { members_.reserve(n); }
  void clear() { members_.clear(); }

  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  [[nodiscard]] const_iterator begin() const { return members_.begin(); }
  [[nodiscard]] const_iterator end() const { return members_.end(); }

  // The member at `index` in insertion order. REQUIRES: index < size().
  [[nodiscard]] Member& member(std::size_t index) { return members_[index]; }
  [[nodiscard]] const Member& member(std::size_t index) const { return members_[index]; }

  // The value of `key`, or nullptr when there is no such member.
  [[nodiscard]] Value* find(std::string_view key);
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }

  // The value of `key`; a missing key is appended with a null value.
  Value& operator[](std::string_view key);

  // Sets `key` to `value`. An existing member keeps its position.
  Value& insert_or_assign(std::string key, Value value);

  // Appends a member without looking for an existing one.
  // REQUIRES: no member has this key (or duplicates are acceptable to the
  // caller; the writers write every member).
  Value& emplace_back(std::string key, Value value);

  // Removes the member `key`; returns whether there was one.
  bool erase(std::string_view key);

  // Reorders the members by key, bytewise (only this object, not nested
  // ones; WriteOptions::sort_keys sorts everything at write time).
  void sort_keys();

  // Equal when both have the same keys with equal values, in any order (JSON
  // objects are unordered; member order is a writing convention).
  friend bool operator==(const Object& a, const Object& b);

 private:
  friend class internal::Parser;
  std::vector<Member> members_;
};

// An owned JSON value. Default-constructed it is null.
class Value {
 public:
  Value() noexcept : kind_(Kind::Null), u_(0) {}
  Value(std::nullptr_t) noexcept : Value() {}  // NOLINT(google-explicit-constructor)
  Value(bool b) noexcept : kind_(Kind::Bool), b_(b) {}  // NOLINT

  // Any integer type except bool and the character types.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
             !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
             !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>)
  Value(T n) noexcept {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        kind_ = Kind::Int;
        i_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    kind_ = Kind::UInt;
    u_ = static_cast<std::uint64_t>(n);
  }
  Value(double d) noexcept : kind_(Kind::Double), d_(d) {}  // NOLINT
  Value(float f) noexcept : Value(static_cast<double>(f)) {}  // NOLINT

  // Strings are expected to be UTF-8; the writers copy bytes as they are.
  Value(std::string s) noexcept : kind_(Kind::String), s_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : kind_(Kind::String), s_(s) {}  // NOLINT
  Value(const char* s) : kind_(Kind::String), s_(s) {}  // NOLINT
  Value(char* s) : Value(static_cast<const char*>(s)) {}  // NOLINT
  // Any other pointer would silently become a boolean.
  template <class T>
  Value(T*) = delete;
  Value(Array a) noexcept : kind_(Kind::Array), a_(std::move(a)) {}  // NOLINT
  Value(Object o) noexcept : kind_(Kind::Object), o_(std::move(o)) {}  // NOLINT

  // An empty array or object.
  [[nodiscard]] static Value array() { return Value(Array{}); }
  [[nodiscard]] static Value object() { return Value(Object{}); }

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { destroy(); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_null() const { return kind_ == Kind::Null; }
  [[nodiscard]] bool is_bool() const { return kind_ == Kind::Bool; }
  [[nodiscard]] bool is_number() const {
    return kind_ == Kind::Int || kind_ == Kind::UInt || kind_ == Kind::Double;
  }
  // Int or UInt (not a double, even an integral one).
  [[nodiscard]] bool is_integer() const { return kind_ == Kind::Int || kind_ == Kind::UInt; }
  // An integer that fits std::int64_t.
  [[nodiscard]] bool is_i64() const {
    return kind_ == Kind::Int || (kind_ == Kind::UInt && u_ <= static_cast<std::uint64_t>(INT64_MAX));
  }
  // A non-negative integer (fits std::uint64_t).
  [[nodiscard]] bool is_u64() const { return kind_ == Kind::UInt; }
  [[nodiscard]] bool is_double() const { return kind_ == Kind::Double; }
  [[nodiscard]] bool is_string() const { return kind_ == Kind::String; }
  [[nodiscard]] bool is_array() const { return kind_ == Kind::Array; }
  [[nodiscard]] bool is_object() const { return kind_ == Kind::Object; }

  // REQUIRES: is_bool().
  [[nodiscard]] bool as_bool() const { return b_; }
  // The integer when it fits the type, else nullopt (also for doubles).
  [[nodiscard]] std::optional<std::int64_t> as_i64() const;
  [[nodiscard]] std::optional<std::uint64_t> as_u64() const;
  // Any number as a double (integers converted, possibly rounded), else
  // nullopt.
  [[nodiscard]] std::optional<double> as_f64() const;

  // REQUIRES: the matching is_*().
  [[nodiscard]] const std::string& as_string() const { return s_; }
  [[nodiscard]] std::string& as_string() { return s_; }
  [[nodiscard]] const Array& as_array() const { return a_; }
  [[nodiscard]] Array& as_array() { return a_; }
  [[nodiscard]] const Object& as_object() const { return o_; }
  [[nodiscard]] Object& as_object() { return o_; }

  // The payload when the kind matches, else nullptr / nullopt.
  [[nodiscard]] const std::string* if_string() const { return is_string() ? &s_ : nullptr; }
  [[nodiscard]] const Array* if_array() const { return is_array() ? &a_ : nullptr; }
  [[nodiscard]] Array* if_array() { return is_array() ? &a_ : nullptr; }
  [[nodiscard]] const Object* if_object() const { return is_object() ? &o_ : nullptr; }
  [[nodiscard]] Object* if_object() { return is_object() ? &o_ : nullptr; }
  [[nodiscard]] std::optional<bool> if_bool() const {
    return is_bool() ? std::optional<bool>(b_) : std::nullopt;
  }
  // The string as a view, else nullopt.
  [[nodiscard]] std::optional<std::string_view> if_string_view() const {
    return is_string() ? std::optional<std::string_view>(s_) : std::nullopt;
  }

  // The member `key` of an object, or nullptr (missing key, or not an
  // object).
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);

  // Reading: the member `key`, or a shared null when this is not an object
  // or has no such member, so lookups chain: v["a"]["b"].is_null().
  [[nodiscard]] const Value& operator[](std::string_view key) const;
  [[nodiscard]] const Value& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  // Building: a null value becomes an empty object first; a missing key is
  // appended with a null value. REQUIRES: is_object() or is_null().
  Value& operator[](std::string_view key);
  Value& operator[](const char* key) { return (*this)[std::string_view(key)]; }

  // Element `index` of an array. REQUIRES: is_array() and index < size().
  [[nodiscard]] const Value& at(std::size_t index) const { return a_[index]; }
  [[nodiscard]] Value& at(std::size_t index) { return a_[index]; }

  // Appends to an array; a null value becomes an empty array first.
  // REQUIRES: is_array() or is_null().
  Value& push_back(Value element);

  // Number of elements or members; 0 for every other kind.
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const { return size() == 0; }

  // Same kind and payload (numbers: Int and UInt compare by value, a double
  // never equals an integer; objects compare as maps, see Object). The
  // source position is not part of the value.
  friend bool operator==(const Value& a, const Value& b);

  // Where in the parsed text reports about this value point, as a byte
  // position for locate(): the end of a scalar, the closing bracket of an
  // array or object. 0 for values built in code. Copied with the value.
  [[nodiscard]] std::uint32_t source_position() const { return source_; }

 private:
  friend class internal::Parser;
  [[nodiscard]] bool owns_heap() const;
  void destroy() noexcept;
  void copy_from(const Value& other);
  void move_from(Value&& other) noexcept;

  Kind kind_;
  std::uint32_t source_ = 0;
  union {
    bool b_;
    std::int64_t i_;
    std::uint64_t u_;
    double d_;
    std::string s_;
    Array a_;
    Object o_;
  };
};

// A member of an object. `key_position` is the byte position just past the
// key's closing quote in the parsed text (0 when built in code); reports
// about the key itself ("unknown field") point there.
struct Member {
  std::string key;
  Value value;
  std::uint32_t key_position = 0;
};

// A failure to read a document or to decode a value. reason() is the text
// without position ("trailing characters"); message() adds
// " at line L column C" when the position is known (line() > 0).
class ParseError {
 public:
  ParseError() = default;
  explicit ParseError(std::string reason, std::uint32_t position = 0)
      : reason_(std::move(reason)), position_(position) {}

  [[nodiscard]] const std::string& reason() const { return reason_; }
  // 1-based line, or 0 when the error has no position in a text.
  [[nodiscard]] std::size_t line() const { return line_; }
  // Byte column within the line (see the file comment); 0 with line 0.
  [[nodiscard]] std::size_t column() const { return column_; }
  // The reason, then " at line L column C" when line() > 0.
  [[nodiscard]] std::string message() const;

  // The byte position the error refers to (see Value::source_position), 0
  // when unknown. Set by decoders; resolved to a line by locate().
  [[nodiscard]] std::uint32_t position() const { return position_; }

  // Sets line and column from position() counted in `text`, the document
  // the value was parsed from. No effect when position() is 0 or the line
  // is already known.
  void locate(std::string_view text);

  friend bool operator==(const ParseError&, const ParseError&) = default;

 private:
  friend class internal::Parser;
  std::string reason_;
  std::uint32_t position_ = 0;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

// Reads exactly one JSON value from `text`; white space (space, tab, line
// feed, carriage return) may surround it. Errors (reason texts):
//   "EOF while parsing a value|a string|a list|an object",
//   "expected value", "expected ident", "expected `:`",
//   "expected `,` or `]`", "expected `,` or `}`", "key must be a string",
//   "trailing comma", "trailing characters", "invalid number",
//   "number out of range", "invalid escape",
//   "control character (\u0000-\u001F) found while parsing a string",
//   "lone leading surrogate in hex escape", "unexpected end of hex escape",
//   "invalid unicode code point" (invalid UTF-8 in a string, reported at
//   its closing quote), "duplicate field `k`" (reported just past the
//   repeated key), "recursion limit exceeded".
// Values in the result remember their source position (for locate()).
[[nodiscard]] std::expected<Value, ParseError> parse(std::string_view text);

struct WriteOptions {
  // Two-space indentation, one member or element per line, "key": value.
  // Empty arrays and objects are written as [] and {}.
  bool pretty = false;
  // Members of every object written in bytewise key order instead of
  // member order (for maps whose order carries no meaning).
  bool sort_keys = false;
};

// Writes `value` as JSON text. Strings are escaped as append_escaped does;
// numbers as append_double / decimal integers; objects in member order
// unless options.sort_keys.
[[nodiscard]] std::string to_string(const Value& value, WriteOptions options = {});
[[nodiscard]] std::string to_pretty_string(const Value& value);
// Appends the text of `value` to `out`.
void write(std::string& out, const Value& value, WriteOptions options = {});

// Appends `text` JSON-escaped, without quotes: `"` and `\` get a backslash;
// \b \f \n \r \t for those controls, \u00XX (lowercase hex) for the other
// bytes below 0x20; everything else (also "/", DEL and non-ASCII UTF-8) is
// copied as is. Bytes are not checked for UTF-8 validity.
void append_escaped(std::string& out, std::string_view text);
// The same between double quotes.
void append_quoted(std::string& out, std::string_view text);
// `text` as a quoted JSON string.
[[nodiscard]] std::string quoted(std::string_view text);

// Appends a double in shortest round-trip form: integral values with ".0"
// ("13.0", "-0.0"), plain decimals while the decimal point sits within 16
// digits of the first digit ("0.1", "1234.5", "1e16" but
// "1000000000000000.0"), otherwise scientific without a plus sign or
// leading zeros in the exponent ("1e300", "1.5e-7", "5e-324"). Decimal form
// is used from 1e-5 upwards ("0.00001", "1e-6"). NaN and infinities are
// written as null.
void append_double(std::string& out, double d);
void append_integer(std::string& out, std::int64_t n);
void append_integer(std::string& out, std::uint64_t n);

}  // namespace zelm::json
