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

std::expected<Config, ConfigError> load_config_text(std::string_view text,
                                                    std::string_view source_name) {
  auto fail = [&](const DeserializeError& e) {
    return std::unexpected(ConfigError(
        ConfigErrorCode::Parse,
        fmt::format("parse {}: {}", text::utf8_lossy(source_name), describe(e, text))));
  };
  if (!text::is_valid_utf8(text)) return std::unexpected(read_error(source_name, kNotUtf8));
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
