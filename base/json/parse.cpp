// The strict reader: a recursive-descent parser over the whole text.
//
// Positions: a fault found at byte i (the offending byte, or the end of the
// text) is reported at byte position min(i + 1, size); ParseError::locate
// turns a position into line and column. That makes the column the 1-based
// column of the offending byte, and the length of the last line at the end.
#include <algorithm>
#include <charconv>
#include <iterator>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/json/json.h"
#include "base/json/internal/reader_rules.h"
#include "base/text/utf8.h"

namespace zelm::json {

using namespace internal;  // the shared rules of reader_rules.h

namespace internal {

// The stacks on which array elements and object members gather while their
// container is read. Kept per thread between calls so that reading a small
// document allocates only what the value itself holds.
struct Scratch {
  std::vector<Value> values;
  std::vector<Member> members;
};

class Parser {
 public:
  Parser(std::string_view text, Scratch& scratch)
      : p_(text.data()),
        begin_(text.data()),
        end_(text.data() + text.size()),
        values_(scratch.values),
        members_(scratch.members) {}

  std::expected<Value, ParseError> run() {
    Value v;
    if (!parse_value(v, 0)) return std::unexpected(std::move(error_));
    skip_space();
    if (p_ != end_) {
      fail_here(kTrailingCharacters);
      return std::unexpected(std::move(error_));
    }
    return v;
  }

 private:
  // ---- faults ----

  std::size_t offset(const char* at) const { return static_cast<std::size_t>(at - begin_); }

  // A fault at the byte `at` (or at the end when at == end_).
  bool fail_at(const char* at, std::string_view reason) {
    std::size_t size = offset(end_);
    std::size_t pos = std::min(offset(at) + 1, size);
    error_ = ParseError(std::string(reason), clamp_position(pos));
    locate_error(pos);
    return false;
  }
  bool fail_here(std::string_view reason) { return fail_at(p_, reason); }

  void locate_error(std::size_t pos) {
    // Computed here rather than through locate() so texts beyond 4 GiB
    // still get a line and column.
    auto [line, column] = line_and_column(std::string_view(begin_, offset(end_)), pos);
    error_.line_ = line;
    error_.column_ = column;
  }

  // ---- scanning ----

  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  // Skips white space; false at the end of the text.
  bool peek_token() {
    skip_space();
    return p_ != end_;
  }

  static void set_source(Value& v, std::size_t pos) { v.source_ = clamp_position(pos); }

  // ---- values ----

  bool parse_value(Value& out, std::size_t depth) {
    if (!peek_token()) return fail_here(kEofValue);
    switch (*p_) {
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = Value(std::move(s));
        set_source(out, offset(p_));
        return true;
      }
      case '{':
        return parse_object(out, depth);
      case '[':
        return parse_array(out, depth);
      case 't':
        return parse_literal(out, "true", Value(true));
      case 'f':
        return parse_literal(out, "false", Value(false));
      case 'n':
        return parse_literal(out, "null", Value());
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
        return parse_number(out);
      default:
        return fail_here(kExpectedValue);
    }
  }

  bool parse_literal(Value& out, std::string_view word, Value v) {
    ++p_;  // the first letter was seen by the caller
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (p_ == end_) return fail_here(kEofValue);
      if (*p_ != word[i]) return fail_here(kExpectedIdent);
      ++p_;
    }
    out = std::move(v);
    set_source(out, offset(p_));
    return true;
  }

  bool parse_number(Value& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    NumberSpan span;
    if (std::string_view fault = scan_number_grammar(p_, end_, span); !fault.empty()) return fail_here(fault);
    if (!span.is_float && integer_value(out, negative, span.int_begin, span.int_end)) {
      set_source(out, offset(p_));
      return true;
    }
    return float_value(out, start, span);
  }

  // Exact integers; false when the digits do not fit (then read as double).
  static bool integer_value(Value& out, bool negative, const char* b, const char* e) {
    std::uint64_t n = 0;
    if (e - b > 20) return false;
    for (const char* q = b; q != e; ++q) {
      std::uint64_t digit = static_cast<std::uint64_t>(*q - '0');
      if (n > (UINT64_MAX - digit) / 10) return false;
      n = n * 10 + digit;
    }
    if (!negative) {
      out = Value(n);
      return true;
    }
    // "-0" is the double -0.0, so that it keeps its sign.
    if (n == 0) return false;
    constexpr std::uint64_t kMaxNegative = static_cast<std::uint64_t>(INT64_MAX) + 1;
    if (n > kMaxNegative) return false;
    out = Value(n == kMaxNegative ? INT64_MIN : -static_cast<std::int64_t>(n));
    return true;
  }

  bool float_value(Value& out, const char* start, const NumberSpan& span) {
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      if (number_overflows(span, p_)) return fail_at(p_ - 1, kNumberOutOfRange);
      d = *start == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != p_) {
      return fail_at(p_ - 1, kInvalidNumber);  // not reached: the grammar was checked
    }
    out = Value(d);
    set_source(out, offset(p_));
    return true;
  }

  // Reads a string starting at the opening quote into `out`; p_ ends just
  // past the closing quote. Invalid UTF-8 is reported at the closing quote,
  // once the rest of the string has passed the other checks.
  bool parse_string(std::string& out) {
    ++p_;  // opening quote
    const char* run = p_;
    // Where in `out` the first byte >= 0x80 lands: only from there on can
    // the text be invalid UTF-8.
    std::size_t first_high = std::string::npos;
    for (;;) {
      const char* high = nullptr;
      p_ = skip_plain(p_, end_, high);
      if (high != nullptr && first_high == std::string::npos) {
        first_high = out.size() + static_cast<std::size_t>(high - run);
      }
      if (p_ == end_) return fail_here(kEofString);
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        // Escapes only add whole sequences, so checking the decoded text
        // checks the raw bytes.
        if (first_high != std::string::npos &&
            !text::is_valid_utf8(std::string_view(out).substr(first_high))) {
          return fail_here(kInvalidUnicode);
        }
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(run, p_);
        ++p_;
        if (!parse_escape(out)) return false;
        run = p_;
        continue;
      }
      return fail_here(kControlCharacter);  // the only other stop
    }
  }

  // After a backslash.
  bool parse_escape(std::string& out) {
    if (p_ == end_) return fail_here(kEofString);
    char c = *p_;
    switch (c) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u':
        ++p_;
        return parse_unicode_escape(out);
      default:
        return fail_here(kInvalidEscape);
    }
    ++p_;
    return true;
  }

  // Four hex digits at p_; p_ ends past them.
  bool read_hex4(std::uint32_t& value) {
    std::string_view fault = internal::read_hex4(p_, end_, value);
    return fault.empty() || fail_here(fault);
  }

  // After "\u".
  bool parse_unicode_escape(std::string& out) {
    std::uint32_t first = 0;
    if (!read_hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) return fail_at(p_ - 1, kLoneSurrogate);
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(out, first);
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
    append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    return true;
  }

  bool enter(std::size_t depth) {
    // The limit counts the container being opened.
    if (depth + 1 >= kMaxDepth) return fail_here(kRecursionLimit);
    return true;
  }

  bool parse_array(Value& out, std::size_t depth) {
    if (!enter(depth)) return false;
    ++p_;  // [
    // Elements gather on a stack shared by all arrays, so each array is
    // allocated once at its final size.
    std::size_t base = values_.size();
    if (!peek_token()) return fail_here(kEofList);
    if (*p_ != ']') {
      for (;;) {
        Value element;
        if (!parse_value(element, depth + 1)) return false;
        values_.push_back(std::move(element));
        if (!peek_token()) return fail_here(kEofList);
        if (*p_ == ']') break;
        if (*p_ != ',') return fail_here(kExpectedListCommaOrEnd);
        ++p_;
        if (!peek_token()) return fail_here(kEofValue);
        if (*p_ == ']') return fail_here(kTrailingComma);
      }
    }
    std::size_t close = offset(p_);
    ++p_;  // ]
    Array elements(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(base)),
                   std::make_move_iterator(values_.end()));
    values_.resize(base);
    out = Value(std::move(elements));
    set_source(out, close);
    return true;
  }

  bool parse_object(Value& out, std::size_t depth) {
    if (!enter(depth)) return false;
    ++p_;  // {
    std::size_t base = members_.size();
    // Built lazily once the object is large: key hash -> member index.
    std::unordered_multimap<std::size_t, std::size_t> index;
    if (!peek_token()) return fail_here(kEofObject);
    if (*p_ != '}') {
      for (;;) {
        if (*p_ != '"') return fail_here(*p_ == '}' ? kTrailingComma : kKeyMustBeString);
        std::string key;
        if (!parse_string(key)) return false;
        std::size_t key_end = offset(p_);
        if (is_duplicate(base, index, key)) {
          return fail_at(p_ - 1, std::string(kDuplicateFieldPrefix) + key + "`");
        }
        if (!peek_token()) return fail_here(kEofObject);
        if (*p_ != ':') return fail_here(kExpectedColon);
        ++p_;
        // The key joins the stack before the value is read, so a nested
        // object sees this object's keys below its own base.
        members_.push_back(Member{std::move(key), Value(), clamp_position(key_end)});
        Value v;
        if (!parse_value(v, depth + 1)) return false;
        members_[members_.size() - 1].value = std::move(v);
        if (!peek_token()) return fail_here(kEofObject);
        if (*p_ == '}') break;
        if (*p_ != ',') return fail_here(kExpectedObjectCommaOrEnd);
        ++p_;
        if (!peek_token()) return fail_here(kEofValue);
      }
    }
    std::size_t close = offset(p_);
    ++p_;  // }
    Object members;
    members.members_.assign(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(base)),
                            std::make_move_iterator(members_.end()));
    members_.resize(base);
    out = Value(std::move(members));
    set_source(out, close);
    return true;
  }

  // Whether `key` is already a member of the object whose members start at
  // `base` on the stack; indexes the keys once the object outgrew the
  // linear scan.
  bool is_duplicate(std::size_t base, std::unordered_multimap<std::size_t, std::size_t>& index,
                    const std::string& key) {
    std::size_t n = members_.size() - base;
    if (n < kLinearDuplicateLimit) {
      for (std::size_t i = base; i < members_.size(); ++i) {
        if (members_[i].key == key) return true;
      }
      return false;
    }
    std::hash<std::string_view> hasher;
    if (index.empty()) {
      for (std::size_t i = base; i < members_.size(); ++i) index.emplace(hasher(members_[i].key), i);
    }
    std::size_t h = hasher(key);
    auto [lo, hi] = index.equal_range(h);
    for (auto it = lo; it != hi; ++it) {
      if (members_[it->second].key == key) return true;
    }
    index.emplace(h, members_.size());
    return false;
  }

  const char* p_;
  const char* begin_;
  const char* end_;
  ParseError error_;
  std::vector<Value>& values_;    // elements of the arrays being read
  std::vector<Member>& members_;  // members of the objects being read
};

}  // namespace internal

namespace {

// Scratch stacks larger than this are given back after a parse, so one huge
// document does not pin its memory to the thread.
constexpr std::size_t kScratchKeep = 4096;

void release_scratch(internal::Scratch& scratch) {
  scratch.values.clear();
  scratch.members.clear();
  if (scratch.values.capacity() > kScratchKeep) std::vector<Value>().swap(scratch.values);
  if (scratch.members.capacity() > kScratchKeep) std::vector<Member>().swap(scratch.members);
}

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text) {
  thread_local internal::Scratch scratch;
  // Cleared first as well: an allocation failure may have left a previous
  // parse's entries behind.
  release_scratch(scratch);
  internal::Parser parser(text, scratch);
  auto result = parser.run();
  release_scratch(scratch);
  return result;
}

std::string ParseError::message() const {
  if (line_ == 0) return reason_;
  std::string out = reason_;
  out += " at line ";
  out += std::to_string(line_);
  out += " column ";
  out += std::to_string(column_);
  return out;
}

void ParseError::locate(std::string_view text) {
  if (line_ != 0 || position_ == 0 || position_ > text.size()) return;
  std::tie(line_, column_) = line_and_column(text, position_);
}

}  // namespace zelm::json
