/*
 * Reads what a client says about itself into bounded fields, and settles the install id of its
 * request. A build text is cut into tokens in one pass: the first is read as a version with an
 * optional sha, the later ones as channel word, sha or key=value, and a channel still unknown at
 * the end is looked for in the version's suffix. A platform text gives its first three terms.
 * Nothing here fails; a field the text does not mention stays kUnknown. Only install_id_for keeps
 * state, in the context it is given.
 */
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
constexpr std::size_t kPlatformTermChars = 32;  // as text::split_terms cuts
constexpr std::array<std::string_view, 6> kChannels = {"rc", "dev", "beta", "alpha", "stable", "nightly"};

// The channel word that `token` is in any ASCII case, when it is one.
std::optional<std::string_view> channel_word(std::string_view token) {
  // The view returned is the table's own entry, so it is lower-case and outlives the token:
  // "Nightly" gives "nightly".
  for (std::string_view word : kChannels) {
    if (text::iequals_ascii(token, word)) return word;
  }
  return std::nullopt;
}

// Calls `each` with every token of a build text in order: the pieces
// between Unicode white space and ';', empty ones dropped. A token is the
// bytes of the text between two separators, so it is a view of `text`.
template <typename Each>
void for_each_build_token(std::string_view text, Each each) {
  std::size_t start = 0;
  auto take = [&](std::size_t end) {
    if (end > start) each(text.substr(start, end - start));
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = text::decode_utf8_at(text, i);
    // A byte that does not decode is stepped over alone and stays in its token; printable_prefix
    // deals with it later.
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && (decoded->code_point == ';' || text::is_unicode_space(decoded->code_point))) {
      take(i);
      // A separator may take several bytes (U+00A0 takes two), so the next token starts after its
      // whole length.
      start = i + length;
    }
    i += length;
  }
  take(text.size());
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

// Every leading v goes, so "vvv" leaves no version. The first '+' or '(' parts version from sha:
// "1.0(abc))" gives "1.0" and "abc". An empty half leaves its field unknown.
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

// The first reading that fits takes the token: channel word, bare sha, then key=value.
void later_token(std::string_view token, BuildInfo& out) {
  if (std::optional<std::string_view> word = channel_word(token)) {
    out.channel = *word;
    return;
  }
  const std::string_view bare = strip_parens(token);
  // A bare sha fills the field only while it is unknown, so the first one wins. In parentheses any
  // text will do; without them it takes 7 to 40 hex digits, which leaves "abcdef" out. The key
  // form below overwrites: "(feature-x) sha=0123" ends as "0123".
  if (!bare.empty() && out.sha == kUnknown &&
      (token.starts_with('(') || (bare.size() >= 7 && bare.size() <= 40 && all_hex(bare)))) {
    out.sha = text::printable_prefix(bare, kShaChars);
    return;
  }
  const std::size_t eq = token.find('=');
  if (eq == std::string_view::npos || eq == 0) return;
  const std::string_view key = token.substr(0, eq);
  const std::string_view value = token.substr(eq + 1);
  if (text::iequals_ascii(key, "v") || text::iequals_ascii(key, "version")) {
    out.version = text::printable_prefix(value, kVersionChars);
  } else if (text::iequals_ascii(key, "sha") || text::iequals_ascii(key, "commit") ||
             text::iequals_ascii(key, "build")) {
    out.sha = text::printable_prefix(value, kShaChars);
  } else if (text::iequals_ascii(key, "ch") || text::iequals_ascii(key, "channel")) {
    // A named channel need not be in kChannels, and an empty value is stored as empty, not as
    // unknown.
    out.channel = text::printable_prefix(text::to_lower_ascii(value), kChannelChars);
  }
}

}  // namespace

BuildInfo parse_build_info(std::string_view text) {
  BuildInfo out;
  bool first = true;
  for_each_build_token(text, [&](std::string_view token) {
    if (first) {
      first_token(token, out);
      first = false;
    } else {
      later_token(token, out);
    }
  });
  // An explicit "channel=" has made the field empty, which is not kUnknown, so the version's
  // suffix does not replace it.
  if (out.channel == kUnknown && out.version != kUnknown) {
    if (const std::size_t dash = out.version.find('-'); dash != std::string::npos) {
      std::string_view rest = std::string_view(out.version).substr(dash + 1);
      // "1.4.0-beta.2" leaves "beta.2" after the dash and "beta" here. "1.2.3-rc1" leaves "rc1",
      // which is no channel word.
      rest = rest.substr(0, rest.find_first_of(".+"));
      if (std::optional<std::string_view> word = channel_word(rest)) out.channel = *word;
    }
  }
  return out;
}

Platform parse_platform_text(std::string_view text) {
  // ASCII, as every header value is: the terms of text::split_terms, the
  // first three only, without decoding or a list.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    Platform out{std::string(kUnknown), std::string(kUnknown), std::string(kUnknown)};
    std::string* slots[] = {&out.os, &out.os_version, &out.arch};
    std::size_t filled = 0;
    std::size_t start = 0;
    auto take = [&](std::size_t end) {
      // The call after the loop also comes when the loop stopped on full slots; without the second
      // test it would write past the array.
      if (end <= start || filled == std::size(slots)) return;
      std::string term = text::printable_prefix(text.substr(start, end - start), kPlatformTermChars);
      // A term of which printable_prefix leaves nothing takes no slot, so the next term moves up.
      if (!term.empty()) *slots[filled++] = std::move(term);
    };
    for (std::size_t i = 0; i < text.size() && filled < std::size(slots); ++i) {
      const char c = text[i];
      if (c == ',' || c == '/' || c == ';' || text::is_unicode_space(static_cast<unsigned char>(c))) {
        take(i);
        start = i + 1;
      }
    }
    take(text.size());
    for (std::string* lowered : {&out.os, &out.arch}) {
      for (char& c : *lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return out;
  }
  const std::vector<std::string> terms = text::split_terms(text);
  auto term = [&](std::size_t i, bool lower) {
    if (i >= terms.size()) return std::string(kUnknown);
    // Unicode lower-casing can lengthen a term: U+0130 becomes 'i' and a combining dot.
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
  const std::string_view agent = context.user_agent ? std::string_view(*context.user_agent) : std::string_view{};
  const std::optional<InstallContext::DerivedId>& derived = context.derived;
  // Compares the kept text with principal, line feed and agent without joining them. The size test
  // comes first and keeps the index in range. The line feed test catches another split of equal
  // length: "key:alic" with "eapp/1.1" against "key:alice" with "app/1.1", 17 bytes each.
  const bool same = derived && derived->hashed.size() == principal.size() + 1 + agent.size() &&
                    derived->hashed.starts_with(principal) && derived->hashed[principal.size()] == '\n' &&
                    derived->hashed.ends_with(agent);
  if (!same) {
    InstallContext::DerivedId fresh;
    fresh.hashed.reserve(principal.size() + 1 + agent.size());
    fresh.hashed.append(principal).append(1, '\n').append(agent);
    const crypto::Sha256Digest digest = crypto::sha256(std::string_view(fresh.hashed));
    std::copy_n(digest.begin(), fresh.prefix.size(), fresh.prefix.begin());
    context.derived = std::move(fresh);
  }
  // Eight bytes make 16 hex digits, which valid_install_id accepts too.
  return {crypto::hex_encode(context.derived->prefix), InstallIdSource::Derived};
}

}  // namespace zelm::installs
