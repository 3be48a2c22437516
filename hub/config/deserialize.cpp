#include "hub/config/deserialize.h"

#include <fmt/format.h>

#include "hub/config/internal/sections.h"
#include "hub/config/internal/toml_node.h"

namespace zelm::config {
namespace {

// The text of line `line` (1-based) without its line break.
std::string_view line_text(std::string_view text, std::uint32_t line) {
  std::size_t start = 0;
  for (std::uint32_t l = 1; l < line; ++l) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  auto end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  auto out = text.substr(start, end - start);
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  return out;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The bytes of `line` before code-point column `column` (1-based), with
// every character but a tab turned into a space, so the marker lines up
// under the text however the terminal expands tabs.
std::string marker_indent(std::string_view line, std::uint32_t column) {
  std::string out;
  std::uint32_t col = 1;
  for (std::size_t i = 0; i < line.size() && col < column; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (is_continuation(c)) continue;
    out += c == '\t' ? '\t' : ' ';
    ++col;
  }
  // A position past the end of the line (the end of the document).
  for (; col < column; ++col) out += ' ';
  return out;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += is_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
  return n;
}

}  // namespace

std::expected<Config, DeserializeError> deserialize_config(const toml::table& root) {
  internal::Node node = internal::node_from_toml(root);
  // The root table's region is the whole document; a fault about the root
  // as a whole (a missing section) has no one place to point at.
  node.span = {};
  internal::Context ctx;
  ctx.accept_repeats(true);
  Config config;
  auto r = internal::read_record(internal::config_record(), node, config, ctx);
  if (!r) {
    const auto& f = r.error();
    return std::unexpected(DeserializeError{f.reason, f.span.line, f.span.column, f.span.end_line,
                                            f.span.end_column, f.path});
  }
  config.warnings = ctx.warnings();
  return config;
}

std::string describe(const DeserializeError& error, std::string_view text) {
  if (error.line == 0) {
    if (error.key_path.empty()) return fmt::format("TOML parse error at the document root\n{}\n", error.reason);
    return fmt::format("TOML parse error at key `{}`\n{}\n", error.key_path, error.reason);
  }
  const std::string_view line = line_text(text, error.line);
  std::size_t width = 1;
  if (error.end_line == error.line && error.end_column > error.column) {
    width = error.end_column - error.column;
  } else if (error.end_line > error.line) {
    const auto len = code_points(line);
    width = len >= error.column ? len - error.column + 1 : 1;
  }
  const std::string number = std::to_string(error.line);
  const std::string gutter(number.size(), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}\n",
                     error.line, error.column, gutter, number, line, gutter,
                     marker_indent(line, error.column), std::string(width, '^'), error.reason);
}

}  // namespace zelm::config
