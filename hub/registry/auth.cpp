/*
 * Turns the secret references of a backend's auth scheme into variable names, header placeholders
 * and finally values. The name from secret_env_name links the steps: static_auth_headers writes it
 * after a "$", build_secret_env files fetched values and failures under it, and lookup_secret_var
 * reads them back. Env references are not fetched; lookup_secret_var looks for them in the process
 * environment. Separately, check_admin_references refuses headers that use a name outside the
 * permitted set.
 */
#include "hub/registry/auth.h"

#include <array>

#include <fmt/format.h>

#include "base/crypto/blake3.h"
#include "base/crypto/bytes.h"
#include "base/crypto/hex.h"
#include "base/json/decode.h"
#include "base/text/utf8.h"
#include "hub/secrets/env_provider.h"

namespace zelm::registry::auth {
namespace {

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

std::string not_set(std::string_view name) { return fmt::format("references ${} but it's not set", name); }

// A bad reference becomes text in the result instead of an error, so secret_refs can keep going
// and return the others.
RefOrMessage parse_ref(std::string_view text) {
  auto parsed = secrets::parse_secret_ref(text);
  if (parsed) return *parsed;
  return fmt::format("secret_ref {}: {}", json::quoted(text), parsed.error().message());
}

constexpr std::array<std::string_view, 6> kInternalPrefixes = {"ZELM_", "AWS_", "AZURE_", "IDENTITY_", "MSI_",
                                                               "COGNITO_"};

}  // namespace

std::vector<RefOrMessage> secret_refs(const AuthScheme& auth) {
  std::vector<RefOrMessage> out;
  if (const auto* a = std::get_if<ApiKeyHeader>(&auth)) out.push_back(parse_ref(a->secret_ref));
  if (const auto* a = std::get_if<BearerAuth>(&auth)) out.push_back(parse_ref(a->secret_ref));
  if (const auto* a = std::get_if<OAuth2ClientCredentials>(&auth)) {
    out.push_back(parse_ref(a->client_id_ref));
    out.push_back(parse_ref(a->client_secret_ref));
  }
  // Every variable a row names as its secret is the hub's from now on, not
  // a child's (the local backends' children are spawned without it).
  for (const auto& ref : out) {
    const auto* parsed = std::get_if<secrets::SecretRef>(&ref);
    if (parsed != nullptr && parsed->scheme == secrets::SecretBackendKind::Env) {
      secrets::note_secret_variable(parsed->name);
    }
  }
  return out;
}

// A reference that is not Env is named by the first 16 hex digits (8 bytes) of the BLAKE3 hash of
// its text, so equal texts share one name, and the hashed part uses only characters that name_char
// accepts.
std::string secret_env_name(const secrets::SecretRef& ref) {
  if (ref.scheme == secrets::SecretBackendKind::Env) return ref.name;
  crypto::Blake3Hasher hasher;
  hasher.update(ref.text());
  auto digest = hasher.finalize();
  std::string hex = crypto::hex_encode(digest);
  return std::string(kHashedPrefix) + hex.substr(0, 16);
}

// Text that does not parse is kept as it stands after the "$"; the parse error itself is reported
// by secret_refs.
std::string secret_placeholder(std::string_view reference_text) {
  auto parsed = secrets::parse_secret_ref(reference_text);
  if (!parsed) return "$" + std::string(reference_text);
  return "$" + secret_env_name(*parsed);
}

TextMap static_auth_headers(const AuthScheme& auth) {
  TextMap out;
  if (const auto* a = std::get_if<ApiKeyHeader>(&auth)) out.emplace(a->header, secret_placeholder(a->secret_ref));
  if (const auto* a = std::get_if<BearerAuth>(&auth)) {
    out.emplace("Authorization", "Bearer " + secret_placeholder(a->secret_ref));
  }
  return out;
}

bool hub_internal_variable(std::string_view name, const std::set<std::string, std::less<>>& extra) {
  // The prefixes match with their underscore: AWS_REGION is internal, AWSREGION is not unless
  // extra names it.
  for (std::string_view prefix : kInternalPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return name == "INSTALLS_FEED_SECRET" || extra.contains(name);
}

Result<TextMap> expand_header_secrets(const TextMap& headers, const std::map<std::string, std::string>& values) {
  TextMap out;
  for (const auto& [header, value] : headers) {
    std::size_t dollar = value.find('$');
    if (dollar == std::string::npos) {
      out.emplace(header, value);
      continue;
    }
    // For "Bearer $TOKEN" dollar is 7 and end stops at 13, so name is TOKEN and the text on both
    // sides is kept. A name that values lacks fails the whole map, not just its header.
    std::size_t end = dollar + 1;
    while (end < value.size() && name_char(value[end])) ++end;
    std::string name = value.substr(dollar + 1, end - dollar - 1);
    auto it = values.find(name);
    if (it == values.end()) return fail(fmt::format("secret_ref {} did not resolve", name));
    out.emplace(header, value.substr(0, dollar) + it->second + value.substr(end));
  }
  return out;
}

SecretEnv::~SecretEnv() {
  for (auto& [name, value] : resolved_) crypto::secure_wipe(value);
}

void SecretEnv::put_resolved(std::string name, std::string value) {
  auto [it, inserted] = resolved_.try_emplace(std::move(name));
  // The old value is wiped before it is replaced, since assignment may free its buffer with the
  // secret still in it.
  if (!inserted) crypto::secure_wipe(it->second);
  it->second = std::move(value);
}

void SecretEnv::put_failed(std::string name, std::string message) { failed_.insert_or_assign(std::move(name), std::move(message)); }

bool SecretEnv::contains(std::string_view name) const {
  std::string key(name);
  return resolved_.contains(key) || failed_.contains(key);
}

boost::asio::awaitable<SecretEnv> build_secret_env(const std::map<std::string, Backend>& backends,
                                                   const secrets::Secrets& secrets) {
  SecretEnv env;
  for (const auto& [id, backend] : backends) {
    if (!backend.enabled) continue;
    for (auto& element : secret_refs(backend.auth)) {
      const auto* ref = std::get_if<secrets::SecretRef>(&element);
      if (ref == nullptr || ref->scheme == secrets::SecretBackendKind::Env) continue;
      std::string name = secret_env_name(*ref);
      // Failures count too, so a reference shared by several backends is fetched once per call,
      // whatever came of it.
      if (env.contains(name)) continue;
      // From the provider itself, so a value another replica rotated is seen
      // now; the resolver's cache then holds the fresh value.
      std::shared_ptr<secrets::SecretProvider> provider = secrets.provider(ref->scheme);
      if (!provider) {
        env.put_failed(std::move(name),
                       fmt::format("secret_ref {}: {}", ref->text(),
                                   secrets::SecretError::no_provider(ref->scheme).message()));
        continue;
      }
      // Read before the co_await, because the cache can change while this coroutine is suspended;
      // store then receives the generation the fetch started from.
      std::uint64_t generation = secrets.cache().generation(ref->scheme, ref->name);
      auto value = co_await provider->get(*ref);
      if (!value) {
        env.put_failed(std::move(name), fmt::format("secret_ref {}: {}", ref->text(), value.error().message()));
        continue;
      }
      secrets.cache().store(ref->text(), *value, ref->scheme, ref->name, generation);
      env.put_resolved(std::move(name), std::move(*value));
    }
  }
  co_return env;
}

// A recorded failure is returned before the process environment is tried, so a fetch error is not
// hidden by a variable of the same name. An environment value that is not valid UTF-8 counts as
// not set.
Result<std::string> lookup_secret_var(const SecretEnv& env, std::string_view name, const config::EnvLookup& process_env) {
  std::string key(name);
  if (auto it = env.resolved().find(key); it != env.resolved().end()) return it->second;
  if (auto it = env.failed().find(key); it != env.failed().end()) return fail(it->second);
  if (auto value = process_env(name); value && text::is_valid_utf8(*value)) return *value;
  return fail(not_set(name));
}

// An internal name is refused even when own holds it, with the same message as a name outside own,
// so the answer does not tell the two apart. The first refused name ends the check.
Result<void> check_admin_references(std::string_view connector_id, const TextMap& headers,
                                    const std::set<std::string, std::less<>>& own,
                                    const std::set<std::string, std::less<>>& internal_extra) {
  for (const auto& [header, value] : headers) {
    for (const std::string& name : config::referenced_variables(value)) {
      if (own.contains(name) && !hub_internal_variable(name, internal_extra)) continue;
      return std::unexpected(
          Error(not_set(name)).context(fmt::format("proxy connector {}: header {}", connector_id, header)));
    }
  }
  return {};
}

}  // namespace zelm::registry::auth
