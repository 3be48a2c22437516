#include "hub/secrets/env_provider.h"

#include <cstdlib>

#include "base/text/utf8.h"

namespace zelm::secrets {
namespace {

class EnvProvider final : public SecretProvider {
 public:
  SecretBackendKind kind() const override { return SecretBackendKind::Env; }

  SecretTask<std::string> get(SecretRef ref) override {
    if (ref.version) co_return std::unexpected(SecretError::invalid("env references cannot carry a version"));
    const char* value = ref.name.find('\0') == std::string::npos ? std::getenv(ref.name.c_str()) : nullptr;
    if (value == nullptr || !text::is_valid_utf8(value)) {
      co_return std::unexpected(SecretError::not_found(ref.text() + " (not set in the hub environment)"));
    }
    co_return std::string(value);
  }
  SecretTask<SecretRef> put(std::string, std::string) override {
    co_return std::unexpected(SecretError::unsupported(SecretBackendKind::Env, "put"));
  }
  SecretTask<void> remove(std::string) override {
    co_return std::unexpected(SecretError::unsupported(SecretBackendKind::Env, "delete"));
  }
  SecretTask<std::vector<SecretMeta>> list() override {
    co_return std::unexpected(SecretError::unsupported(SecretBackendKind::Env, "list"));
  }
};

}  // namespace

std::shared_ptr<SecretProvider> make_env_provider() { return std::make_shared<EnvProvider>(); }

}  // namespace zelm::secrets
