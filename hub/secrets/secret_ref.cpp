#include "hub/secrets/secret_ref.h"

#include <fmt/format.h>

#include "base/text/quote.h"
#include "base/text/unicode.h"

namespace zelm::secrets {
namespace {

using text::debug_quoted;

struct NameRule {
  std::size_t max;
  std::string_view extra;  // allowed besides ASCII letters and digits
};

NameRule rule_of(SecretBackendKind kind) {
  switch (kind) {
    case SecretBackendKind::Akv: return {127, "-"};
    case SecretBackendKind::Asm: return {512, "+-./=@_"};
    case SecretBackendKind::Db: return {128, "-._"};
    case SecretBackendKind::Env: return {256, "_"};
  }
  return {256, "_"};
}

bool is_alnum(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_version_text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_alnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

}  // namespace

std::string SecretRef::text() const {
  std::string out(kind_text(scheme));
  out += "://";
  if (vault) {
    out += *vault;
    out += '/';
  }
  out += name;
  if (version) {
    out += '@';
    out += *version;
  }
  return out;
}

std::string debug_char(char32_t c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\t': return "'\\t'";
    case '\r': return "'\\r'";
    case '\n': return "'\\n'";
    case 0: return "'\\0'";
    default: break;
  }
  if (text::is_unicode_control(c) || c == 0xFFFD) return fmt::format("'\\u{{{:x}}}'", static_cast<std::uint32_t>(c));
  std::string out = "'";
  // UTF-8 encoding of c.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  out += '\'';
  return out;
}

SecretResult<SecretBackendKind> parse_scheme(std::string_view t) {
  for (auto kind : kAllKinds) {
    if (t == kind_text(kind)) return kind;
  }
  return std::unexpected(SecretError::invalid("unknown secret scheme " + debug_quoted(t)));
}

SecretResult<void> validate_secret_name(SecretBackendKind kind, std::string_view name) {
  NameRule rule = rule_of(kind);
  if (name.empty() || name.size() > rule.max) {
    return std::unexpected(SecretError::invalid(fmt::format("{} secret name must be 1..={} bytes", kind_text(kind), rule.max)));
  }
  if (kind == SecretBackendKind::Env && name.front() >= '0' && name.front() <= '9') {
    return std::unexpected(SecretError::invalid("env var name " + debug_quoted(name) + " cannot start with a digit"));
  }
  for (std::size_t i = 0; i < name.size();) {
    auto decoded = text::decode_utf8_at(name, i);
    char32_t c = decoded ? decoded->code_point : 0xFFFD;
    std::size_t len = decoded ? decoded->length : 1;
    bool ok = is_alnum(c) || (c < 0x80 && rule.extra.find(static_cast<char>(c)) != std::string_view::npos);
    if (!ok) {
      return std::unexpected(SecretError::invalid(std::string(kind_text(kind)) + " secret name " + debug_quoted(name) +
                                                  " contains " + debug_char(c)));
    }
    i += len;
  }
  return {};
}

SecretResult<SecretRef> parse_secret_ref(std::string_view input) {
  std::string_view t = text::trim_unicode_space(input);
  if (t.empty()) return std::unexpected(SecretError::invalid("empty secret_ref"));
  auto sep = t.find("://");
  if (sep == std::string_view::npos) {
    if (auto ok = validate_secret_name(SecretBackendKind::Env, t); !ok) return std::unexpected(ok.error());
    return SecretRef{.name = std::string(t), .scheme = SecretBackendKind::Env};
  }
  auto scheme = parse_scheme(t.substr(0, sep));
  if (!scheme) return std::unexpected(scheme.error());
  std::string_view rest = t.substr(sep + 3);
  SecretRef ref;
  ref.scheme = *scheme;
  std::string_view head = rest;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view version = rest.substr(at + 1);
    if (!is_version_text(version)) {
      return std::unexpected(SecretError::invalid("secret version " + debug_quoted(version) + " must be [A-Za-z0-9-]+"));
    }
    if (ref.scheme == SecretBackendKind::Env) {
      return std::unexpected(SecretError::invalid("env references cannot carry a version"));
    }
    ref.version = std::string(version);
    head = rest.substr(0, at);
  }
  if (ref.scheme == SecretBackendKind::Akv) {
    auto slash = head.find('/');
    if (slash == std::string_view::npos) {
      return std::unexpected(SecretError::invalid("akv reference needs akv://<vault>/<name>: " + debug_quoted(t)));
    }
    std::string_view vault = head.substr(0, slash);
    if (!is_version_text(vault)) {
      return std::unexpected(SecretError::invalid("key vault name " + debug_quoted(vault) + " must be [A-Za-z0-9-]+"));
    }
    ref.vault = std::string(vault);
    head = head.substr(slash + 1);
  }
  if (auto ok = validate_secret_name(ref.scheme, head); !ok) return std::unexpected(ok.error());
  ref.name = std::string(head);
  return ref;
}

bool reference_names_secret(std::string_view prefix, std::string_view name, std::string_view key) {
  if (!key.starts_with(prefix)) return false;
  std::string_view base = key.substr(prefix.size());
  if (auto at = base.rfind('@'); at != std::string_view::npos) base = base.substr(0, at);
  if (prefix == "akv://") {
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  }
  return base == name;
}

}  // namespace zelm::secrets
