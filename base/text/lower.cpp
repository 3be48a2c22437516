#include "base/text/lower.h"

#include <algorithm>
#include <iterator>

#include "base/text/unicode.h"

namespace zelm::text {
namespace {

struct LowerRow {
  char32_t from;
  const char* to;  // UTF-8
};

constexpr LowerRow kLowerRows[] = {
#include "lower_table.inc"
};

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A')) : static_cast<char>(byte));
      ++i;
      continue;
    }
    auto decoded = decode_utf8_at(text, i);
    if (!decoded) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    const char32_t c = decoded->code_point;
    const auto* row = std::lower_bound(std::begin(kLowerRows), std::end(kLowerRows), c,
                                       [](const LowerRow& r, char32_t key) { return r.from < key; });
    if (row != std::end(kLowerRows) && row->from == c) {
      out.append(row->to);
    } else {
      out.append(text.substr(i, decoded->length));
    }
    i += decoded->length;
  }
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

}  // namespace zelm::text
