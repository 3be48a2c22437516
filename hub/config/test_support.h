// hub/config/test_support.h: documents shared by the configuration tests.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "hub/config/deserialize.h"

namespace zelm::config::testing {

// A document with the five required sections, each complete; `replace`
// swaps the body of a required section (an empty body drops its header
// too when the value is "-"), `extra` is appended after them.
inline std::string document(const std::map<std::string, std::string>& replace = {},
                            std::string_view extra = {}) {
  const std::pair<const char*, const char*> sections[] = {
      {"server", "bind = \"127.0.0.1:8080\"\n"},
      {"paths",
       "data_dir = \"data\"\nconnectors_dir = \"connectors\"\nplugins_dir = \"plugins\"\n"
       "log_file = \"data/hub.log\"\n"},
      {"auth", "keystore = \"data/keys.json\"\n"},
      {"audit", "redb_path = \"data/audit.redb\"\n"},
      {"policy", "global_file = \"policy.toml\"\n"},
  };
  std::string out;
  for (const auto& [name, body] : sections) {
    auto it = replace.find(name);
    if (it != replace.end() && it->second == "-") continue;
    out += "[";
    out += name;
    out += "]\n";
    out += it != replace.end() ? it->second : std::string(body);
    if (!out.empty() && out.back() != '\n') out += '\n';
  }
  out += extra;
  return out;
}

// Parses and reads `text`; a TOML syntax error is returned as a
// DeserializeError with an empty key path.
inline std::expected<Config, DeserializeError> read(std::string_view text) {
  auto parsed = toml::parse(text);
  if (!parsed) {
    return std::unexpected(DeserializeError{std::string(parsed.error().description()),
                                            parsed.error().source().begin.line,
                                            parsed.error().source().begin.column, 0, 0, {}});
  }
  return deserialize_config(parsed.table());
}

}  // namespace zelm::config::testing
