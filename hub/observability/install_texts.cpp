#include "hub/observability/install_texts.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"
#include "base/text/lower.h"
#include "base/text/printable.h"
#include "base/text/unicode.h"

namespace zelm::installs {
namespace {

constexpr std::size_t kVersionChars = 32;
constexpr std::size_t kShaChars = 40;
constexpr std::size_t kChannelChars = 16;
constexpr std::array<std::string_view, 6> kChannels = {"rc", "dev", "beta", "alpha", "stable", "nightly"};

bool is_channel_word(std::string_view lower) { return std::ranges::find(kChannels, lower) != kChannels.end(); }

// The tokens of a build text: split at Unicode white space and ';', empty
// ones dropped.
std::vector<std::string> build_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) tokens.push_back(std::move(current));
    current.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    auto decoded = text::decode_utf8_at(text, i);
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && (decoded->code_point == ';' || text::is_unicode_space(decoded->code_point))) {
      flush();
    } else {
      current.append(text.substr(i, length));
    }
    i += length;
  }
  flush();
  return tokens;
}

bool all_hex(std::string_view s) {
  return std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string_view strip_parens(std::string_view s) {
  while (!s.empty() && (s.front() == '(' || s.front() == ')')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '(' || s.back() == ')')) s.remove_suffix(1);
  return s;
}

void first_token(std::string_view token, BuildInfo& out) {
  while (!token.empty() && (token.front() == 'v' || token.front() == 'V')) token.remove_prefix(1);
  std::string_view version = token;
  std::string_view sha;
  if (const std::size_t cut = token.find_first_of("+("); cut != std::string_view::npos) {
    version = token.substr(0, cut);
    sha = token.substr(cut + 1);
    while (!sha.empty() && sha.back() == ')') sha.remove_suffix(1);
  }
  if (!version.empty()) out.version = text::printable_prefix(version, kVersionChars);
  if (!sha.empty()) out.sha = text::printable_prefix(sha, kShaChars);
}

void later_token(std::string_view token, BuildInfo& out) {
  const std::string lower = text::to_lower_ascii(token);
  if (is_channel_word(lower)) {
    out.channel = lower;
    return;
  }
  const std::string_view bare = strip_parens(token);
  if (!bare.empty() && out.sha == kUnknown &&
      (token.starts_with('(') || (bare.size() >= 7 && bare.size() <= 40 && all_hex(bare)))) {
    out.sha = text::printable_prefix(bare, kShaChars);
    return;
  }
  const std::size_t eq = token.find('=');
  if (eq == std::string_view::npos || eq == 0) return;
  const std::string key = text::to_lower_ascii(token.substr(0, eq));
  const std::string_view value = token.substr(eq + 1);
  if (key == "v" || key == "version") {
    out.version = text::printable_prefix(value, kVersionChars);
  } else if (key == "sha" || key == "commit" || key == "build") {
    out.sha = text::printable_prefix(value, kShaChars);
  } else if (key == "ch" || key == "channel") {
    out.channel = text::printable_prefix(text::to_lower_ascii(value), kChannelChars);
  }
}

}  // namespace

BuildInfo parse_build_info(std::string_view text) {
  BuildInfo out;
  const std::vector<std::string> tokens = build_tokens(text);
  if (tokens.empty()) return out;
  first_token(tokens.front(), out);
  for (std::size_t i = 1; i < tokens.size(); ++i) later_token(tokens[i], out);
  if (out.channel == kUnknown && out.version != kUnknown) {
    if (const std::size_t dash = out.version.find('-'); dash != std::string::npos) {
      std::string_view rest = std::string_view(out.version).substr(dash + 1);
      rest = rest.substr(0, rest.find_first_of(".+"));
      const std::string lower = text::to_lower_ascii(rest);
      if (is_channel_word(lower)) out.channel = lower;
    }
  }
  return out;
}

Platform parse_platform_text(std::string_view text) {
  const std::vector<std::string> terms = text::split_terms(text);
  auto term = [&](std::size_t i, bool lower) {
    if (i >= terms.size()) return std::string(kUnknown);
    return lower ? text::to_lower_unicode(terms[i]) : terms[i];
  };
  return Platform{term(0, true), term(1, false), term(2, true)};
}

bool valid_install_id(std::string_view id) {
  return id.size() >= 8 && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
         });
}

bool visible_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::pair<std::string, InstallIdSource> install_id_for(const InstallContext& context, std::string_view principal) {
  if (context.install_id) return {*context.install_id, InstallIdSource::Header};
  crypto::Sha256Hasher hasher;
  hasher.update(principal);
  hasher.update("\n");
  if (context.user_agent) hasher.update(*context.user_agent);
  const crypto::Sha256Digest digest = hasher.finalize();
  return {crypto::hex_encode(std::span<const std::uint8_t>(digest.data(), 8)), InstallIdSource::Derived};
}

}  // namespace zelm::installs
