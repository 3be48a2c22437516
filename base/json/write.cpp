// The writers: compact and pretty text, escapes, numbers.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json/json.h"
#include "base/json/internal/string_scan.h"

namespace zelm::json {
namespace {

// Renders a Value as JSON text, appending to a string the caller owns. write() runs a Writer that
// recurses through arrays and objects and passes the nesting depth down, which pretty output turns
// into indentation. Scalars go to append_quoted, append_integer and append_double, which also work
// on their own. Nothing clears the output string, so text lands after whatever it already holds.
constexpr std::string_view kNull = "null";
constexpr char kHex[] = "0123456789abcdef";

// Escape text for each byte that needs one; an empty entry means the byte is
// copied as is.
struct EscapeTable {
  char short_form[256];  // the letter after the backslash, or 0
  bool needs[256];
  constexpr EscapeTable() : short_form(), needs() {
    for (int c = 0; c < 0x20; ++c) needs[c] = true;
    needs[static_cast<unsigned char>('"')] = true;
    needs[static_cast<unsigned char>('\\')] = true;
    short_form[static_cast<unsigned char>('"')] = '"';
    short_form[static_cast<unsigned char>('\\')] = '\\';
    short_form[static_cast<unsigned char>('\b')] = 'b';
    short_form[static_cast<unsigned char>('\f')] = 'f';
    short_form[static_cast<unsigned char>('\n')] = 'n';
    short_form[static_cast<unsigned char>('\r')] = 'r';
    short_form[static_cast<unsigned char>('\t')] = 't';
  }
};
constexpr EscapeTable kEscapes;

class Writer {
 public:
  Writer(std::string& out, WriteOptions options) : out_(out), options_(options) {}

  void value(const Value& v, std::size_t depth) {
    switch (v.kind()) {
      case Kind::Null:
        out_.append(kNull);
        break;
      case Kind::Bool:
        out_.append(v.as_bool() ? "true" : "false");
        break;
      case Kind::Int:
        append_integer(out_, *v.as_i64());
        break;
      case Kind::UInt:
        append_integer(out_, *v.as_u64());
        break;
      case Kind::Double:
        append_double(out_, *v.as_f64());
        break;
      case Kind::String:
        append_quoted(out_, v.as_string());
        break;
      case Kind::Array:
        array(v.as_array(), depth);
        break;
      case Kind::Object:
        object(v.as_object(), depth);
        break;
    }
  }

 private:
  // Two spaces per level: depth 3 gives a line break and six spaces.
  void newline(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
  }

  void array(const Array& a, std::size_t depth) {
    out_.push_back('[');
    bool first = true;
    for (const Value& element : a) {
      if (!first) out_.push_back(',');
      first = false;
      if (options_.pretty) newline(depth + 1);
      value(element, depth + 1);
    }
    // The closing bracket returns to the array's own depth. An empty array skips this and stays
    // "[]" in pretty output too.
    if (options_.pretty && !a.empty()) newline(depth);
    out_.push_back(']');
  }

  // Takes the depth of the enclosing object, so the key is indented one level further and the
  // value counts its own children from there.
  void member(const Member& m, bool first, std::size_t depth) {
    if (!first) out_.push_back(',');
    if (options_.pretty) newline(depth + 1);
    append_quoted(out_, m.key);
    out_.append(options_.pretty ? ": " : ":");
    value(m.value, depth + 1);
  }

  void object(const Object& o, std::size_t depth) {
    out_.push_back('{');
    // Pointers are sorted, not members, so the const object keeps its order and no member is
    // copied.
    if (options_.sort_keys && o.size() > 1) {
      std::vector<const Member*> sorted;
      sorted.reserve(o.size());
      for (const Member& m : o) sorted.push_back(&m);
      // Stable, so members with equal keys stay in the order the object holds them.
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const Member* a, const Member* b) { return a->key < b->key; });
      for (std::size_t i = 0; i < sorted.size(); ++i) member(*sorted[i], i == 0, depth);
    } else {
      bool first = true;
      for (const Member& m : o) {
        member(m, first, depth);
        first = false;
      }
    }
    if (options_.pretty && !o.empty()) newline(depth);
    out_.push_back('}');
  }

  std::string& out_;
  WriteOptions options_;
};

// The first byte in [p, end) that needs an escape, or end.
inline const char* skip_unescaped(const char* p, const char* end) {
#if defined(__SSE2__)
  // Loads only whole 16-byte blocks, so nothing past end is read; the last 0 to 15 bytes go
  // through the table loop. The mask must flag the same bytes as kEscapes, or the result would
  // depend on where a byte falls in a block.
  while (end - p >= 16) {
    unsigned mask = internal::scan16(p).special;
    // The lowest set bit is the first flagged byte: mask 0b1000 gives p + 3.
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p != end && !kEscapes.needs[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

}  // namespace

// Keeps [run, p) as text seen but not yet copied, and flushes it in one append before each escape.
// For a"b it appends a, then \", then b.
void append_escaped(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  for (;;) {
    p = skip_unescaped(p, end);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    out.append(run, p);
    out.push_back('\\');
    if (char s = kEscapes.short_form[c]) {
      out.push_back(s);
    } else {
      char u[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 5);
    }
    // Steps over the escaped byte, so the next run doesn't copy it again.
    run = ++p;
  }
  out.append(run, end);
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

// The longest result, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
// room and its error code isn't checked.
void append_integer(std::string& out, std::int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_integer(std::string& out, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append(kNull);
    return;
  }
  // signbit rather than d < 0, so negative zero keeps its sign and comes out as -0.0.
  if (std::signbit(d)) out.push_back('-');
  d = std::fabs(d);
  if (d == 0) {
    out.append("0.0");
    return;
  }
  // Shortest round-trip digits in scientific form: "d.ddde[+-]XX".
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* e = std::find(sci, r.ptr, 'e');
  char digits[20];
  int length = 0;
  for (const char* q = sci; q != e; ++q) {
    if (*q != '.') digits[length++] = *q;
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over first.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), r.ptr, exp10);
  // The value is 0.DIGITS * 10^point: the decimal point sits `point` digits
  // after the first digit.
  int point = exp10 + 1;
  // Whole numbers: 1500 has digits "15" and point 4, so two zeros are added, giving 1500.0. The
  // ".0" keeps a double distinct from an integer in the text.
  if (point >= length && point <= 16) {
    out.append(digits, static_cast<std::size_t>(length));
    out.append(static_cast<std::size_t>(point - length), '0');
    out.append(".0");
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits: "125" with point 2 gives 12.5.
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, static_cast<std::size_t>(length - point));
  } else if (point > -5 && point <= 0) {
    // Small fractions: 0.00125 has digits "125" and point -2, so two zeros follow "0.".
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, static_cast<std::size_t>(length));
  } else {
    // Everything else gets an exponent, one less than point because one digit stands before the
    // decimal point: 1e16 has point 17.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(length - 1));
    }
    out.push_back('e');
    append_integer(out, static_cast<std::int64_t>(point - 1));
  }
}

void write(std::string& out, const Value& value, WriteOptions options) {
  Writer(out, options).value(value, 0);
}

std::string to_string(const Value& value, WriteOptions options) {
  std::string out;
  write(out, value, options);
  return out;
}

std::string to_pretty_string(const Value& value) {
  return to_string(value, WriteOptions{.pretty = true});
}

}  // namespace zelm::json
