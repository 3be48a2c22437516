// The selective reader: a checking pass that follows the strict reader
// (parse.cpp) step for step, so both stop at the same byte for the same
// reason, but keeps nothing of the values; then skipping scans over the
// checked text for the members a caller asks for.
//
// The checking pass and parse.cpp must stay in step: every test in one has
// its twin, in the same order, in the other. select_test.cpp and the
// json_select fuzz entry compare the two on the same texts.
#include "base/json/select.h"

#include <charconv>
#include <functional>
#include <limits>
#include <unordered_map>
#include <vector>

#include "base/json/internal/reader_rules.h"
#include "base/text/utf8.h"

namespace zelm::json {

namespace internal {

namespace {

// A key of an object still open in the checking pass: its bytes between
// the quotes, and whether they hold an escape (then it is compared decoded).
struct OpenKey {
  std::string_view raw;
  bool escaped;
};

// The decoded text of a checked string's bytes between the quotes.
std::string decode_key(std::string_view raw) {
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted += '"';
  quoted += raw;
  quoted += '"';
  auto v = parse(quoted);
  return v && v->is_string() ? std::move(v->as_string()) : std::string();
}

bool same_key(const OpenKey& a, const OpenKey& b) {
  if (!a.escaped && !b.escaped) return a.raw == b.raw;
  std::string da = a.escaped ? decode_key(a.raw) : std::string(a.raw);
  std::string db = b.escaped ? decode_key(b.raw) : std::string(b.raw);
  return da == db;
}

std::size_t key_hash(const OpenKey& k) {
  std::hash<std::string_view> hasher;
  if (!k.escaped) return hasher(k.raw);
  return hasher(decode_key(k.raw));
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The kind of a checked number's text, by parse()'s rules: an integer that
// fits 64 bits is UInt (non-negative) or Int (negative, "-0" excepted);
// anything else is a double.
Kind number_kind(std::string_view t) {
  bool negative = !t.empty() && t[0] == '-';
  std::string_view digits = negative ? t.substr(1) : t;
  if (digits.size() > 20) return Kind::Double;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Kind::Double;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return Kind::Double;
    n = n * 10 + digit;
  }
  if (!negative) return Kind::UInt;
  if (n == 0) return Kind::Double;
  constexpr std::uint64_t kMaxNegative = static_cast<std::uint64_t>(INT64_MAX) + 1;
  return n > kMaxNegative ? Kind::Double : Kind::Int;
}

}  // namespace

class Scanner {
 public:
  Scanner(std::string_view text, std::vector<OpenKey>& keys)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), keys_(keys) {}

  std::expected<RawValue, ParseError> run(RawStats* stats) {
    skip_space();
    const char* start = p_;
    if (!scan_value(0)) return std::unexpected(std::move(error_));
    const char* stop = p_;
    skip_space();
    if (p_ != end_) {
      fail_here(kTrailingCharacters);
      return std::unexpected(std::move(error_));
    }
    if (stats != nullptr) stats->string_value_bytes = string_bytes_;
    std::string_view text(start, static_cast<std::size_t>(stop - start));
    return RawValue(text, kind_of(text), root_escaped_);
  }

 private:
  static Kind kind_of(std::string_view t) {
    switch (t[0]) {
      case '"': return Kind::String;
      case '{': return Kind::Object;
      case '[': return Kind::Array;
      case 't':
      case 'f': return Kind::Bool;
      case 'n': return Kind::Null;
      default: return number_kind(t);
    }
  }

  // ---- faults (as parse.cpp) ----

  std::size_t offset(const char* at) const { return static_cast<std::size_t>(at - begin_); }

  bool fail_at(const char* at, std::string_view reason) {
    std::size_t size = offset(end_);
    std::size_t pos = std::min(offset(at) + 1, size);
    error_ = ParseError(std::string(reason), clamp_position(pos));
    error_.locate(std::string_view(begin_, size));
    return false;
  }
  bool fail_here(std::string_view reason) { return fail_at(p_, reason); }

  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }
  bool peek_token() {
    skip_space();
    return p_ != end_;
  }

  // ---- values ----

  bool scan_value(std::size_t depth) {
    if (!peek_token()) return fail_here(kEofValue);
    switch (*p_) {
      case '"': {
        bool escaped = false;
        std::size_t decoded = 0;
        if (!scan_string(escaped, decoded)) return false;
        string_bytes_ = sat_add(string_bytes_, decoded);
        if (depth == 0) root_escaped_ = escaped;
        return true;
      }
      case '{':
        return scan_object(depth);
      case '[':
        return scan_array(depth);
      case 't':
        return scan_literal("true");
      case 'f':
        return scan_literal("false");
      case 'n':
        return scan_literal("null");
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return scan_number();
      default:
        return fail_here(kExpectedValue);
    }
  }

  bool scan_literal(std::string_view word) {
    ++p_;
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (p_ == end_) return fail_here(kEofValue);
      if (*p_ != word[i]) return fail_here(kExpectedIdent);
      ++p_;
    }
    return true;
  }

  bool scan_number() {
    const char* start = p_;
    NumberSpan span;
    if (std::string_view fault = scan_number_grammar(p_, end_, span); !fault.empty()) return fail_here(fault);
    if (!span.is_float && number_kind(std::string_view(start, static_cast<std::size_t>(p_ - start))) != Kind::Double) {
      return true;
    }
    // A double: only its range can still refuse it.
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      if (number_overflows(span, p_)) return fail_at(p_ - 1, kNumberOutOfRange);
    } else if (ec != std::errc() || ptr != p_) {
      return fail_at(p_ - 1, kInvalidNumber);
    }
    return true;
  }

  // From the opening quote to just past the closing one. `decoded` counts
  // the bytes of the decoded text. Escapes only produce whole UTF-8
  // sequences and are written in ASCII, so checking the raw bytes from the
  // first high byte to the closing quote checks the decoded text as
  // parse.cpp does.
  bool scan_string(bool& escaped, std::size_t& decoded) {
    ++p_;
    const char* run = p_;
    const char* first_high = nullptr;
    for (;;) {
      const char* high = nullptr;
      p_ = skip_plain(p_, end_, high);
      if (high != nullptr && first_high == nullptr) first_high = high;
      if (p_ == end_) return fail_here(kEofString);
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        decoded += static_cast<std::size_t>(p_ - run);
        if (first_high != nullptr &&
            !text::is_valid_utf8(std::string_view(first_high, static_cast<std::size_t>(p_ - first_high)))) {
          return fail_here(kInvalidUnicode);
        }
        ++p_;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        decoded += static_cast<std::size_t>(p_ - run);
        ++p_;
        if (!scan_escape(decoded)) return false;
        run = p_;
        continue;
      }
      return fail_here(kControlCharacter);
    }
  }

  bool scan_escape(std::size_t& decoded) {
    if (p_ == end_) return fail_here(kEofString);
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++decoded;
        break;
      case 'u':
        ++p_;
        return scan_unicode_escape(decoded);
      default:
        return fail_here(kInvalidEscape);
    }
    ++p_;
    return true;
  }

  bool read_hex4(std::uint32_t& value) {
    std::string_view fault = internal::read_hex4(p_, end_, value);
    return fault.empty() || fail_here(fault);
  }

  static std::size_t utf8_size(std::uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

  bool scan_unicode_escape(std::size_t& decoded) {
    std::uint32_t first = 0;
    if (!read_hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) return fail_at(p_ - 1, kLoneSurrogate);
    if (first < 0xD800 || first > 0xDBFF) {
      decoded += utf8_size(first);
      return true;
    }
    if (p_ == end_) return fail_here(kEofString);
    if (*p_ != '\\') return fail_here(kUnexpectedEndOfHex);
    ++p_;
    if (p_ == end_) return fail_here(kEofString);
    if (*p_ != 'u') return fail_here(kUnexpectedEndOfHex);
    ++p_;
    std::uint32_t second = 0;
    if (!read_hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail_at(p_ - 1, kLoneSurrogate);
    decoded += 4;
    return true;
  }

  bool enter(std::size_t depth) {
    if (depth + 1 >= kMaxDepth) return fail_here(kRecursionLimit);
    return true;
  }

  bool scan_array(std::size_t depth) {
    if (!enter(depth)) return false;
    ++p_;
    if (!peek_token()) return fail_here(kEofList);
    if (*p_ != ']') {
      for (;;) {
        if (!scan_value(depth + 1)) return false;
        if (!peek_token()) return fail_here(kEofList);
        if (*p_ == ']') break;
        if (*p_ != ',') return fail_here(kExpectedListCommaOrEnd);
        ++p_;
        if (!peek_token()) return fail_here(kEofValue);
        if (*p_ == ']') return fail_here(kTrailingComma);
      }
    }
    ++p_;
    return true;
  }

  bool scan_object(std::size_t depth) {
    if (!enter(depth)) return false;
    ++p_;
    std::size_t base = keys_.size();
    std::unordered_multimap<std::size_t, std::size_t> index;
    if (!peek_token()) return fail_here(kEofObject);
    if (*p_ != '}') {
      for (;;) {
        if (*p_ != '"') return fail_here(*p_ == '}' ? kTrailingComma : kKeyMustBeString);
        const char* key_begin = p_ + 1;
        bool escaped = false;
        std::size_t decoded = 0;
        if (!scan_string(escaped, decoded)) return false;
        OpenKey key{std::string_view(key_begin, static_cast<std::size_t>(p_ - 1 - key_begin)), escaped};
        if (is_duplicate(base, index, key)) {
          std::string text = key.escaped ? decode_key(key.raw) : std::string(key.raw);
          return fail_at(p_ - 1, std::string(kDuplicateFieldPrefix) + text + "`");
        }
        if (!peek_token()) return fail_here(kEofObject);
        if (*p_ != ':') return fail_here(kExpectedColon);
        ++p_;
        keys_.push_back(key);
        if (!scan_value(depth + 1)) return false;
        if (!peek_token()) return fail_here(kEofObject);
        if (*p_ == '}') break;
        if (*p_ != ',') return fail_here(kExpectedObjectCommaOrEnd);
        ++p_;
        if (!peek_token()) return fail_here(kEofValue);
      }
    }
    ++p_;
    keys_.resize(base);
    return true;
  }

  bool is_duplicate(std::size_t base, std::unordered_multimap<std::size_t, std::size_t>& index, const OpenKey& key) {
    std::size_t n = keys_.size() - base;
    if (n < kLinearDuplicateLimit) {
      for (std::size_t i = base; i < keys_.size(); ++i) {
        if (same_key(keys_[i], key)) return true;
      }
      return false;
    }
    if (index.empty()) {
      for (std::size_t i = base; i < keys_.size(); ++i) index.emplace(key_hash(keys_[i]), i);
    }
    std::size_t h = key_hash(key);
    auto [lo, hi] = index.equal_range(h);
    for (auto it = lo; it != hi; ++it) {
      if (same_key(keys_[it->second], key)) return true;
    }
    index.emplace(h, keys_.size());
    return false;
  }

  const char* p_;
  const char* begin_;
  const char* end_;
  std::vector<OpenKey>& keys_;
  ParseError error_;
  std::uint64_t string_bytes_ = 0;
  bool root_escaped_ = false;
};

}  // namespace internal

namespace {

// Past a checked string starting at its opening quote; `escaped` is set when
// it holds a backslash.
const char* skip_checked_string(const char* p, const char* end, bool& escaped) {
  ++p;
  for (;;) {
    const char* high = nullptr;
    p = internal::skip_plain(p, end, high);
    // A checked string ends before the text does, and holds no control byte.
    if (*p == '"') return p + 1;
    escaped = true;
    p += 2;  // the backslash and the byte after it (a "\u" escape's digits are plain)
  }
}

const char* skip_checked_space(const char* p, const char* end) {
  while (p != end && internal::is_space(*p)) ++p;
  return p;
}

}  // namespace

RawValue RawValue::skip(Cursor& c) {
  const char* start = c.p;
  switch (*start) {
    case '"': {
      bool escaped = false;
      c.p = skip_checked_string(c.p, c.end, escaped);
      return RawValue(std::string_view(start, static_cast<std::size_t>(c.p - start)), Kind::String, escaped);
    }
    case '{':
    case '[': {
      std::size_t depth = 0;
      for (;;) {
        char ch = *c.p;
        if (ch == '"') {
          bool escaped = false;
          c.p = skip_checked_string(c.p, c.end, escaped);
          continue;
        }
        ++c.p;
        if (ch == '{' || ch == '[') {
          ++depth;
        } else if (ch == '}' || ch == ']') {
          if (--depth == 0) break;
        }
      }
      return RawValue(std::string_view(start, static_cast<std::size_t>(c.p - start)),
                      *start == '{' ? Kind::Object : Kind::Array, false);
    }
    case 't':
      c.p += 4;
      return RawValue(std::string_view(start, 4), Kind::Bool, false);
    case 'f':
      c.p += 5;
      return RawValue(std::string_view(start, 5), Kind::Bool, false);
    case 'n':
      c.p += 4;
      return RawValue(std::string_view(start, 4), Kind::Null, false);
    default: {
      while (c.p != c.end) {
        char ch = *c.p;
        if ((ch >= '0' && ch <= '9') || ch == '-' || ch == '+' || ch == '.' || ch == 'e' || ch == 'E') {
          ++c.p;
        } else {
          break;
        }
      }
      std::string_view t(start, static_cast<std::size_t>(c.p - start));
      return RawValue(t, internal::number_kind(t), false);
    }
  }
}

bool RawValue::next_member(Cursor& c, RawValue& key, RawValue& value) const {
  c.p = skip_checked_space(c.p, c.end);
  if (*c.p == ',') c.p = skip_checked_space(c.p + 1, c.end);
  if (*c.p == '}') return false;
  key = skip(c);
  c.p = skip_checked_space(c.p, c.end);
  ++c.p;  // the colon
  c.p = skip_checked_space(c.p, c.end);
  value = skip(c);
  return true;
}

bool RawValue::next_element(Cursor& c, RawValue& element) const {
  c.p = skip_checked_space(c.p, c.end);
  if (*c.p == ',') c.p = skip_checked_space(c.p + 1, c.end);
  if (*c.p == ']') return false;
  element = skip(c);
  return true;
}

char RawValue::first_member_byte() const {
  const char* p = skip_checked_space(text_.data() + 1, text_.data() + text_.size());
  return *p;
}

std::optional<RawValue> RawValue::find(std::string_view key) const {
  if (!is_object()) return std::nullopt;
  Cursor c{text_.data() + 1, text_.data() + text_.size()};
  RawValue k;
  RawValue v;
  while (next_member(c, k, v)) {
    if (k.string_equals(key)) return v;
  }
  return std::nullopt;
}

std::optional<std::string_view> RawValue::plain_string() const {
  if (!is_string() || escaped_) return std::nullopt;
  return text_.substr(1, text_.size() - 2);
}

std::string RawValue::string() const {
  if (!is_string()) return std::string();
  if (!escaped_) return std::string(text_.substr(1, text_.size() - 2));
  auto v = parse(text_);
  return v && v->is_string() ? std::move(v->as_string()) : std::string();
}

bool RawValue::string_equals(std::string_view s) const {
  if (!is_string()) return false;
  if (!escaped_) return text_.substr(1, text_.size() - 2) == s;
  // Decoding never lengthens a string: one too short in the text cannot match.
  if (text_.size() - 2 < s.size()) return false;
  return string() == s;
}

Value RawValue::value() const {
  if (text_.empty()) return Value();
  auto v = parse(text_);
  return v ? std::move(*v) : Value();
}

std::optional<std::uint64_t> RawValue::as_u64() const {
  if (!is_number()) return std::nullopt;
  return value().as_u64();
}

std::optional<std::int64_t> RawValue::as_i64() const {
  if (!is_number()) return std::nullopt;
  return value().as_i64();
}

std::optional<double> RawValue::as_f64() const {
  if (!is_number()) return std::nullopt;
  return value().as_f64();
}

std::expected<RawValue, ParseError> read_raw(std::string_view text, RawStats* stats) {
  thread_local std::vector<internal::OpenKey> keys;
  keys.clear();
  internal::Scanner scanner(text, keys);
  auto result = scanner.run(stats);
  // locate() finds the line from a ParseError's position, which is 0 for an
  // empty text and does not fit texts beyond 4 GiB: parse() words those
  // faults itself.
  if (!result && (text.empty() || text.size() > UINT32_MAX)) {
    if (auto parsed = parse(text); !parsed) result = std::unexpected(std::move(parsed.error()));
  }
  keys.clear();
  // One huge document does not pin its key stack to the thread.
  if (keys.capacity() > 4096) std::vector<internal::OpenKey>().swap(keys);
  return result;
}

}  // namespace zelm::json
