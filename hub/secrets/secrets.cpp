#include "hub/secrets/secrets.h"

#include <fmt/format.h>

#include "hub/secrets/env_provider.h"

namespace zelm::secrets {

Secrets::Secrets(std::vector<std::shared_ptr<SecretProvider>> providers, std::uint64_t cache_ttl_s,
                 const time::Clock& clock)
    : cache_(std::make_unique<SecretCache>(std::chrono::seconds(static_cast<std::int64_t>(cache_ttl_s)), clock)) {
  for (auto& p : providers) {
    if (p) table_[static_cast<std::size_t>(p->kind())] = std::move(p);
  }
}

std::shared_ptr<SecretProvider> Secrets::provider(SecretBackendKind kind) const {
  return table_[static_cast<std::size_t>(kind)];
}

std::vector<SecretBackendKind> Secrets::kinds() const {
  std::vector<SecretBackendKind> out;
  for (auto kind : kAllKinds) {
    if (table_[static_cast<std::size_t>(kind)]) out.push_back(kind);
  }
  return out;
}

SecretTask<std::string> Secrets::resolve(SecretRef ref) const {
  std::string key = ref.text();
  if (auto hit = cache_->lookup(key)) co_return *hit;
  auto p = provider(ref.scheme);
  if (!p) co_return std::unexpected(SecretError::no_provider(ref.scheme));
  std::uint64_t generation = cache_->generation(ref.scheme, ref.name);
  auto kind = ref.scheme;
  std::string name = ref.name;
  auto value = co_await p->get(std::move(ref));
  if (!value) co_return std::unexpected(std::move(value.error()));
  cache_->store(std::move(key), *value, kind, name, generation);
  co_return std::move(*value);
}

SecretTask<SecretRef> Secrets::put(SecretBackendKind kind, std::string name, std::string value) const {
  if (value.empty()) co_return std::unexpected(SecretError::invalid("value must not be empty"));
  if (value.size() > kMaxSecretValueBytes) {
    co_return std::unexpected(
        SecretError::invalid(fmt::format("value is {} bytes; the limit is {}", value.size(), kMaxSecretValueBytes)));
  }
  if (auto ok = validate_secret_name(kind, name); !ok) co_return std::unexpected(ok.error());
  auto p = provider(kind);
  if (!p) co_return std::unexpected(SecretError::no_provider(kind));
  auto written = co_await p->put(name, std::move(value));
  if (!written) co_return std::unexpected(std::move(written.error()));
  invalidate(kind, name);
  co_return std::move(*written);
}

void Secrets::invalidate(SecretBackendKind kind, std::string_view name) const { cache_->invalidate(kind, name); }

SecretResult<SecretRef> Secrets::make_ref(SecretBackendKind kind, std::string_view name) const {
  if (auto ok = validate_secret_name(kind, name); !ok) return std::unexpected(ok.error());
  auto p = provider(kind);
  if (!p) return std::unexpected(SecretError::no_provider(kind));
  return SecretRef{.name = std::string(name), .vault = p->vault(), .version = std::nullopt, .scheme = kind};
}

std::shared_ptr<const Secrets> make_default_secrets() {
  std::vector<std::shared_ptr<SecretProvider>> providers{make_env_provider()};
  return std::make_shared<const Secrets>(std::move(providers), kDefaultCacheTtlSeconds);
}

}  // namespace zelm::secrets
