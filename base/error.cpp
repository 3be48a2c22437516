/*
 * Grows an error chain at either end and renders it. `context` puts the old message at the front
 * of the causes and `caused_by` appends at the back. Both renderers walk the list in that order,
 * so the outermost cause comes first.
 */
#include "base/error.h"

#include <cstdio>

namespace zelm {
namespace {

// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return;
    out.push_back('\n');
    out.append(indent, ' ');
    start = nl + 1;
  }
}

}  // namespace

Error Error::context(std::string top) const& {
  // Wraps a copy through the rvalue overload, so the logic stays in one place and *this is
  // unchanged.
  Error copy = *this;
  return std::move(copy).context(std::move(top));
}

Error Error::context(std::string top) && {
  // The old message has to be moved into the list before the next line overwrites it.
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(top);
  return std::move(*this);
}

Error Error::caused_by(std::string cause) && {
  causes_.push_back(std::move(cause));
  return std::move(*this);
}

std::string Error::report() const {
  std::string out = "Error: ";
  out += message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  if (causes_.size() == 1) {
    out += "\n    ";
    append_indented(out, causes_.front(), 4);
    return out;
  }
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    char number[32];
    // Five columns for the index plus ": " make 7, the indent passed below for continuation lines.
    std::snprintf(number, sizeof number, "\n%5zu: ", i);
    out += number;
    append_indented(out, causes_[i], 7);
  }
  return out;
}

std::string Error::one_line() const {
  std::string out = message_;
  for (const auto& cause : causes_) {
    out += ": ";
    out += cause;
  }
  return out;
}

}  // namespace zelm
