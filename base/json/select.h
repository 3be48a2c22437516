// base/json/select.h: reading a few members of a JSON text without building
// a Value for the whole of it.
//
// read_raw() checks the whole text by exactly the rules of parse() (json.h):
// it accepts the same texts and refuses the others with the same ParseError
// (reason, line and column). It builds nothing; the result is a RawValue, a
// view of the value's bytes inside the text. Members are then found by
// scanning an object's bytes again and skipping the values in between, which
// is cheap because the text is known to be well formed.
//
// Strings come back as views of their bytes when they hold no escape and are
// decoded only on request. Numbers, booleans and null convert to a Value
// (value()) with parse()'s own rules, so kinds and integer exactness are the
// same as in a parsed document; value() of an array or object builds just
// that sub-tree.
//
// Cost: read_raw() allocates nothing once its per-thread stack of open keys
// (kept for the duplicate-key check) has grown to the documents it reads,
// except for a key index in an object of more than 24 members, a decoded
// copy of a key that has escapes, and a ParseError. Nesting is bounded by
// kMaxDepth as in parse(); the work is linear in the text.
//
// A RawValue borrows the text it was read from: the text must outlive it.
// It is a plain value; a const RawValue may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace zelm::json {

namespace internal {
class Scanner;
}  // namespace internal

// One value of a text that read_raw() accepted. Default-constructed it is
// the null of an empty text (kind Null, text "").
class RawValue {
 public:
  RawValue() = default;

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_null() const { return kind_ == Kind::Null; }
  [[nodiscard]] bool is_bool() const { return kind_ == Kind::Bool; }
  [[nodiscard]] bool is_number() const {
    return kind_ == Kind::Int || kind_ == Kind::UInt || kind_ == Kind::Double;
  }
  [[nodiscard]] bool is_integer() const { return kind_ == Kind::Int || kind_ == Kind::UInt; }
  [[nodiscard]] bool is_u64() const { return kind_ == Kind::UInt; }
  [[nodiscard]] bool is_string() const { return kind_ == Kind::String; }
  [[nodiscard]] bool is_array() const { return kind_ == Kind::Array; }
  [[nodiscard]] bool is_object() const { return kind_ == Kind::Object; }

  // The value's bytes as written (a string with its quotes).
  [[nodiscard]] std::string_view text() const { return text_; }

  // The boolean, else nullopt.
  [[nodiscard]] std::optional<bool> if_bool() const {
    return is_bool() ? std::optional<bool>(text_[0] == 't') : std::nullopt;
  }
  // As Value::as_u64, as_i64 and as_f64 of the parsed value.
  [[nodiscard]] std::optional<std::uint64_t> as_u64() const;
  [[nodiscard]] std::optional<std::int64_t> as_i64() const;
  [[nodiscard]] std::optional<double> as_f64() const;

  // Strings. plain_string(): the bytes between the quotes when the string
  // holds no escape (then they are its text), else nullopt; also nullopt
  // when this is not a string. string(): the decoded text ("" when this is
  // not a string). string_equals(): whether this is a string whose decoded
  // text is `s`; allocates only when the string has escapes.
  [[nodiscard]] std::optional<std::string_view> plain_string() const;
  [[nodiscard]] std::string string() const;
  [[nodiscard]] bool string_equals(std::string_view s) const;

  // Objects: the value of member `key` (keys compared decoded), or nullopt
  // when there is none or this is not an object. Each call scans the
  // object's bytes up to the member.
  [[nodiscard]] std::optional<RawValue> find(std::string_view key) const;
  [[nodiscard]] bool empty_object() const { return is_object() && first_member_byte() == '}'; }

  // Calls fn(key, value) for each member in order (key is the member's key
  // as a string RawValue); nothing when this is not an object.
  template <class F>
  void for_each_member(F&& fn) const {
    if (!is_object()) return;
    Cursor c{text_.data() + 1, text_.data() + text_.size()};
    RawValue key;
    RawValue value;
    while (next_member(c, key, value)) fn(key, value);
  }
  // Calls fn(element) for each element in order; nothing when this is not
  // an array.
  template <class F>
  void for_each_element(F&& fn) const {
    if (!is_array()) return;
    Cursor c{text_.data() + 1, text_.data() + text_.size()};
    RawValue element;
    while (next_element(c, element)) fn(element);
  }

  // This value as a parsed Value (source positions count from the start of
  // text(), not of the whole document). Allocates as parse() does for the
  // sub-tree, nothing for a number, boolean or null.
  [[nodiscard]] Value value() const;

 private:
  friend class internal::Scanner;
  struct Cursor {
    const char* p;
    const char* end;
  };

  RawValue(std::string_view text, Kind kind, bool escaped) : text_(text), kind_(kind), escaped_(escaped) {}
  // The value that starts at c.p (white space skipped before); c.p ends
  // past it. REQUIRES: the bytes are a well-formed value.
  static RawValue skip(Cursor& c);
  bool next_member(Cursor& c, RawValue& key, RawValue& value) const;
  bool next_element(Cursor& c, RawValue& element) const;
  [[nodiscard]] char first_member_byte() const;

  std::string_view text_;
  Kind kind_ = Kind::Null;
  bool escaped_ = false;  // a string with a backslash in it
};

// What read_raw() counts while it checks a text.
struct RawStats {
  // Bytes of all string values once decoded, keys not counted (saturating).
  std::uint64_t string_value_bytes = 0;
};

// Checks `text` as parse() would and answers its one value as a view, or
// parse()'s ParseError for the same text. `stats`, when given, is filled for
// an accepted text.
[[nodiscard]] std::expected<RawValue, ParseError> read_raw(std::string_view text, RawStats* stats = nullptr);

}  // namespace zelm::json
