// hub/config/deserialize.h: reading a parsed TOML document into `Config`.
//
// read_config_file() (config.h) is what start-up calls; this header is for
// callers that already hold a toml++ table (tests, tools) and for the
// rendering of faults. Including it brings in toml++; `toml::table` is the
// same type whether the includer builds toml++ with exceptions or without
// (this library uses it without).
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "hub/config/internal/toml.h"

#include "hub/config/config.h"

namespace zelm::config {

// A refused document: the reason (for instance "missing field `server`" or
// "invalid type: integer `5`, expected a string"), where the offending text
// stands (1-based line and column counted in code points, end exclusive;
// line 0 when unknown), and the dotted path of keys that leads to it
// ("server.bind", "proxies[1].prefix"; empty at the root).
struct DeserializeError {
  std::string reason;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
  std::string key_path;

  friend bool operator==(const DeserializeError&, const DeserializeError&) = default;
};

// Reads the root table, keys in document order, into a fully populated
// Config; the first refused value stops the read.
[[nodiscard]] std::expected<Config, DeserializeError> deserialize_config(const toml::table& root);

// The description of a fault for an operator, given the document's text:
//
//   TOML parse error at line 3, column 8
//     |
//   3 | bind = 5
//     |        ^
//   invalid type: integer `5`, expected a string
//
// ending with a line feed. Without a position: "TOML parse error at key
// `a.b`" (or "at the document root") and the reason.
[[nodiscard]] std::string describe(const DeserializeError& error, std::string_view text);

}  // namespace zelm::config
