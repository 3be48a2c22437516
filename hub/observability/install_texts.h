// hub/observability/install_texts.h: what the companion clients say about
// themselves, read into the fields of their install rows: the build text
// (version, build sha, channel), the platform text (os, os version, arch),
// the install id (sent, or derived from principal and user agent), and the
// per-request install context that carries them.
//
// Every result is bounded: versions 32 characters, shas 40, channels 16,
// platform terms 32, ids 64.
//
// Threads: pure functions; any thread. A context belongs to one request:
// install_id_for keeps what it derived in it (see DerivedId).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hub/observability/install_tracker.h"

namespace zelm::installs {

inline constexpr std::string_view kUnknown = "unknown";

struct BuildInfo {
  std::string version{kUnknown};
  std::string sha{kUnknown};
  std::string channel{kUnknown};
  friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

// A free-form build text ("v1.4.2+9f8e7d6", "1.4.0-beta.2 (9f8e7d6c)",
// "2.0.0 nightly commit=abc12de"); never fails, "unknown" where the text
// has nothing.
[[nodiscard]] BuildInfo parse_build_info(std::string_view text);
// A free-form platform text ("macOS 14.4 arm64", "Linux/6.8/X86_64"): the
// first three terms, os and arch lower-cased.
[[nodiscard]] Platform parse_platform_text(std::string_view text);

// True for 8 to 64 characters of A-Z, a-z, 0-9, '.', '_' and '-'.
[[nodiscard]] bool valid_install_id(std::string_view id);
// True when every byte is a tab or 0x20..0x7E.
[[nodiscard]] bool visible_text(std::string_view value);

// What one request says about its install.
struct InstallContext {
  BuildInfo build;
  Platform platform{std::string(kUnknown), std::string(kUnknown), std::string(kUnknown)};
  std::optional<std::string> install_id;  // the client's own, when valid
  std::optional<std::string> user_agent;  // cleaned, absent when empty
  // The authenticated principal's text and e-mail, set by authentication.
  std::optional<std::pair<std::string, std::optional<std::string>>> principal;
  bool admin_path = false;

  // The last id install_id_for derived, and the text it hashed (principal
  // "\n" user agent): a request's beacon report and each of its audit events
  // ask for the same id, which is hashed once. Compared with the current
  // principal and user agent before each use, so a change of either counts.
  struct DerivedId {
    std::string hashed;
    std::array<std::uint8_t, 8> prefix{};
  };
  mutable std::optional<DerivedId> derived;
};

// The install id of a request: the client's own (source header), else the
// first 8 bytes of SHA-256(principal "\n" user agent) in hex (derived).
[[nodiscard]] std::pair<std::string, InstallIdSource> install_id_for(const InstallContext& context,
                                                                     std::string_view principal);

}  // namespace zelm::installs
