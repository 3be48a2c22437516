// Roots: "<name>=<dev>:<ino>=<path>", one host object that a sandbox
// receives as a descriptor, with the identity it must still have when opened.
//
// Used by `quor-sbx run` (--dir, --sock) and `quor-sbx fsync` (--file, --dir).
// Pure parsing, no I/O; callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sandbox/launcher/refusal.h"

namespace zelm::sbx::run {

struct RootSpec {
  std::string name;  // [a-z][a-z0-9_]*, 1 to 32 bytes, not a reserved name
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::string path;  // absolute; may contain "="
};

// Parses one argument. Every refusal has the code "usage"; the checks run in
// the order UTF-8, shape, name, path.
[[nodiscard]] std::expected<RootSpec, Refusal> parse_root_spec(std::string_view spec);

// True for names that a root cannot take because the launcher uses them for
// its own descriptors: "stop", "init", "group", "status", "passwd".
[[nodiscard]] bool is_reserved_name(std::string_view name);

}  // namespace zelm::sbx::run
