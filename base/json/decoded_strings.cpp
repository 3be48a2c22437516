#include "base/json/decoded_strings.h"

#include <algorithm>

#include "base/json/json.h"

namespace zelm::json {
namespace {

bool opens_container(std::string_view document) {
  std::size_t first = document.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (document[first] == '{' || document[first] == '[');
}

}  // namespace

std::optional<DecodedStrings> decode_strings(std::string_view document) {
  if (document.find('\\') == std::string_view::npos || !opens_container(document)) return std::nullopt;
  DecodedStrings out;
  out.text.reserve(document.size());
  std::size_t copied = 0;  // document bytes before this are in out.text
  std::size_t at = 0;
  while ((at = document.find('"', at)) != std::string_view::npos) {
    const std::size_t open = at;
    bool escaped = false;
    std::size_t close = open + 1;
    while (close < document.size() && document[close] != '"') {
      if (document[close] == '\\') {
        escaped = true;
        ++close;
      }
      ++close;
    }
    if (close >= document.size()) break;  // unterminated: the rest stays as written
    if (escaped) {
      std::expected<Value, ParseError> value = parse(document.substr(open, close + 1 - open));
      if (value && value->is_string()) {
        out.text.append(document.substr(copied, open + 1 - copied));
        const std::size_t begin = out.text.size();
        out.text += value->as_string();
        out.spans.push_back({.view_begin = begin, .view_end = out.text.size(), .raw_begin = open + 1, .raw_end = close});
        copied = close;
      }
    }
    at = close + 1;
  }
  if (out.spans.empty()) return std::nullopt;
  out.text.append(document.substr(copied));
  return out;
}

std::string write_back(std::string_view document, const DecodedStrings& decoded, std::span<const Substitution> subs) {
  const std::string_view view = decoded.text;
  const std::span<const DecodedSpan> spans = decoded.spans;
  // A string is written anew only when a substitution reaches into it.
  std::vector<bool> touched(spans.size(), false);
  {
    std::size_t k = 0;
    for (const Substitution& sub : subs) {
      while (k < spans.size() && spans[k].view_end <= sub.begin) ++k;
      for (std::size_t j = k; j < spans.size() && spans[j].view_begin < sub.end; ++j) touched[j] = true;
    }
  }
  std::string out;
  out.reserve(document.size());
  std::size_t k = 0;  // first span that ends after the cursor
  auto copy = [&](std::size_t from, std::size_t to) {
    while (from < to) {
      while (k < spans.size() && spans[k].view_end <= from) ++k;
      if (k < spans.size() && spans[k].view_begin <= from) {
        const std::size_t stop = std::min(to, spans[k].view_end);
        if (touched[k]) {
          append_escaped(out, view.substr(from, stop - from));
        } else {
          out.append(document.substr(spans[k].raw_begin, spans[k].raw_end - spans[k].raw_begin));
        }
        from = stop;
      } else {
        const std::size_t stop = std::min(to, k < spans.size() ? spans[k].view_begin : view.size());
        out.append(view.substr(from, stop - from));
        from = stop;
      }
    }
  };
  std::size_t cursor = 0;
  for (const Substitution& sub : subs) {
    copy(cursor, sub.begin);
    out.append(sub.text);
    cursor = sub.end;
  }
  copy(cursor, view.size());
  return out;
}

}  // namespace zelm::json
