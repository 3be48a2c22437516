#include "hub/config/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text/utf8.h"
#include "hub/config/deserialize.h"

namespace zelm::config {
namespace {

// A configuration file is written by hand; anything this large is the wrong
// file (a device, a log), and reading it whole would only exhaust memory.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;
constexpr std::string_view kTooLarge = "file is larger than 16 MiB";

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The whole file, or the operating system's description of the failure.
std::expected<std::string, std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) {
      ::close(fd);
      return std::unexpected(std::string(kTooLarge));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// A document's text checked before the TOML reader sees it, for faults
// the reader does not survive in every build:
//   - control characters other than tab, line feed and carriage return,
//     which TOML allows nowhere (the reader asserts on a NUL in a header);
//   - non-ASCII characters outside strings and comments, which TOML allows
//     nowhere either, and right after a backslash in a multi-line basic
//     string (the reader's Unicode white-space test reaches an unreachable
//     branch for many such characters: undefined behaviour in release
//     builds).
// It follows strings and comments just far enough to tell them apart.
class TextGuard {
 public:
  explicit TextGuard(std::string_view text) : text_(text) {}

  std::optional<DeserializeError> run() {
    while (pos_ < text_.size()) {
      if (auto fault = step()) return fault;
    }
    return std::nullopt;
  }

 private:
  enum class State { Normal, Comment, Basic, Literal, MultiBasic, MultiLiteral };

  std::optional<DeserializeError> step() {
    const char32_t c = peek();
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      return fault(fmt::format("control character U+{:04X} is not allowed in TOML",
                               static_cast<std::uint32_t>(c)));
    }
    switch (state_) {
      case State::Normal:
        if (c >= 0x80) {
          return fault(fmt::format(
              "character U+{:04X} is only allowed inside a string or a comment",
              static_cast<std::uint32_t>(c)));
        }
        normal(static_cast<char>(c));
        break;
      case State::Comment:
        if (c == '\n') {
          state_ = State::Normal;
          normal('\n');
        }
        break;
      case State::Basic:
        if (c == '\\') {
          advance();
          if (pos_ >= text_.size()) return std::nullopt;
        } else if (c == '"' || c == '\n') {
          state_ = State::Normal;
        }
        break;
      case State::Literal:
        if (c == '\'' || c == '\n') state_ = State::Normal;
        break;
      case State::MultiBasic:
        if (c == '\\') return after_backslash();
        if (c == '"') close_multi('"');
        break;
      case State::MultiLiteral:
        if (c == '\'') close_multi('\'');
        break;
    }
    advance();
    return std::nullopt;
  }

  // In a multi-line basic string, at a backslash: the next character, and
  // after a line-ending backslash the first character past the white space.
  std::optional<DeserializeError> after_backslash() {
    advance();
    bool line_ending = false;
    while (pos_ < text_.size()) {
      const char32_t c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        line_ending = true;
        advance();
        continue;
      }
      if (c >= 0x80) {
        return fault(line_ending
                         ? "a line-ending backslash must not be followed by a non-ASCII character"
                         : "invalid escape sequence");
      }
      if (!line_ending) advance();  // the escaped character
      return std::nullopt;
    }
    return std::nullopt;
  }

  // A run of three to five quotes closes a multi-line string (the extra ones
  // are content).
  void close_multi(char quote) {
    const std::size_t n = quotes(quote);
    if (n < 3) {
      skip(n - 1);
      return;
    }
    skip(std::min<std::size_t>(n, 5) - 1);
    state_ = State::Normal;
  }

  // Outside strings: follows keys, values, arrays and inline tables just
  // far enough to know whether a quote opens a string. A bare value (a
  // number, a boolean, a date, or junk) runs up to a blank, "]", "}", ","
  // or "#", and the reader takes any quote inside it as part of it.
  void normal(char c) {
    if (in_bare_) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != ']' && c != '}' && c != ',' &&
          c != '#') {
        return;
      }
      in_bare_ = false;
    }
    switch (c) {
      case '#':
        state_ = State::Comment;
        break;
      case '\n':
        if (nesting_.empty()) expect_value_ = false;
        break;
      case '=':
        expect_value_ = true;
        break;
      case ',':
        expect_value_ = !nesting_.empty() && nesting_.back() == '[';
        break;
      case '[':
        nesting_.push_back(expect_value_ ? '[' : 'h');
        break;
      case '{':
        nesting_.push_back('{');
        expect_value_ = false;
        break;
      case ']':
      case '}':
        if (!nesting_.empty()) nesting_.pop_back();
        expect_value_ = false;
        break;
      case '"':
      case '\'': {
        const bool multi = quotes(c) >= 3;
        if (multi) skip(2);
        state_ = c == '"' ? (multi ? State::MultiBasic : State::Basic)
                          : (multi ? State::MultiLiteral : State::Literal);
        expect_value_ = false;
        break;
      }
      case ' ':
      case '\t':
      case '\r':
        break;
      default:
        if (expect_value_) {
          in_bare_ = true;
          expect_value_ = false;
        }
    }
  }

  std::size_t quotes(char quote) const {
    std::size_t n = 0;
    while (pos_ + n < text_.size() && text_[pos_ + n] == quote) ++n;
    return n;
  }

  void skip(std::size_t ascii_chars) {
    pos_ += ascii_chars;
    column_ += static_cast<std::uint32_t>(ascii_chars);
  }

  // The code point at pos_ (the text is valid UTF-8).
  char32_t peek() const {
    const auto b0 = static_cast<unsigned char>(text_[pos_]);
    if (b0 < 0x80) return b0;
    const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    char32_t c = b0 & (0x7F >> len);
    for (std::size_t i = 1; i < len && pos_ + i < text_.size(); ++i) {
      c = (c << 6) | (static_cast<unsigned char>(text_[pos_ + i]) & 0x3F);
    }
    return c;
  }

  void advance() {
    const auto b0 = static_cast<unsigned char>(text_[pos_]);
    if (b0 == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    pos_ += b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  }

  DeserializeError fault(std::string reason) const {
    return DeserializeError{std::move(reason), line_, column_, line_, column_ + 1, {}};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
  State state_ = State::Normal;
  bool expect_value_ = false;  // a value, not a key, comes next
  bool in_bare_ = false;       // inside a bare value
  std::string nesting_;        // open "[" (array), "h" (header) and "{"
};

DeserializeError from_parse_error(const toml::parse_error& e) {
  const auto& src = e.source();
  return DeserializeError{std::string(e.description()), src.begin.line, src.begin.column,
                          src.end.line, src.end.column, {}};
}

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  SocketAddr out;
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    out.family = Family::V6;
    if (::inet_pton(AF_INET6, host.c_str(), out.address.data()) != 1) return std::nullopt;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    out.family = Family::V4;
    // inet_pton accepts exactly four decimal parts without leading zeros.
    if (::inet_pton(AF_INET, host.c_str(), out.address.data()) != 1) return std::nullopt;
  }
  const auto p = parse_port(port);
  if (!p) return std::nullopt;
  out.port = *p;
  return out;
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == Family::V4) {
    ::inet_ntop(AF_INET, address.data(), buf, sizeof buf);
    return fmt::format("{}:{}", buf, port);
  }
  ::inet_ntop(AF_INET6, address.data(), buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, port);
}

bool SocketAddr::is_loopback() const {
  if (family == Family::V4) return address[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (address[i] != 0) return false;
  }
  return address[15] == 1;
}

ConfigError read_error(std::string_view path, std::string_view cause) {
  return ConfigError(ConfigErrorCode::Read,
                     fmt::format("read {}: {}", text::utf8_lossy(path), cause));
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::expected<Config, ConfigError> load_config_text(std::string_view text,
                                                    std::string_view source_name) {
  auto fail = [&](const DeserializeError& e) {
    return std::unexpected(ConfigError(
        ConfigErrorCode::Parse,
        fmt::format("parse {}: {}", text::utf8_lossy(source_name), describe(e, text))));
  };
  if (!text::is_valid_utf8(text)) return std::unexpected(read_error(source_name, kNotUtf8));
  // One leading byte-order mark is allowed (editors write it); it is not
  // part of the document, so positions count from the text after it, as
  // the user sees the file.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  if (auto fault = TextGuard(text).run()) return fail(*fault);
  auto parsed = toml::parse(text, std::string_view(""));
  if (!parsed) return fail(from_parse_error(parsed.error()));
  auto config = deserialize_config(parsed.table());
  if (!config) return fail(config.error());
  return std::move(*config);
}

std::expected<Config, ConfigError> read_config_file(const std::string& path) {
  auto data = read_file(path);
  if (!data) return std::unexpected(read_error(path, data.error()));
  return load_config_text(*data, path);
}

}  // namespace zelm::config
