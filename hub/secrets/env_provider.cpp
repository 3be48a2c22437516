/*
 * Answers secret lookups from the process environment and records the names asked for. get refuses
 * a versioned reference first, then notes the name, then reads the variable, so a name is listed
 * even when its lookup fails. The name set is shared by all provider instances and both free
 * functions, under its own mutex.
 */
#include "hub/secrets/env_provider.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include "base/text/utf8.h"

namespace zelm::secrets {
namespace {

struct SecretVariables {
  std::mutex mutex;
  std::set<std::string, std::less<>> names;  // GUARDED_BY(mutex)
};

SecretVariables& secret_names() {
  static SecretVariables* names = new SecretVariables();  // never destroyed: children may start at exit
  return *names;
}

class EnvProvider final : public SecretProvider {
 public:
  SecretBackendKind kind() const override { return SecretBackendKind::Env; }

  SecretTask<std::string> get(SecretRef ref) override {
    if (ref.version) co_return std::unexpected(SecretError::invalid("env references cannot carry a version"));
    note_secret_variable(ref.name);
    // getenv stops at the first NUL, so a name holding "A", NUL, "B" would read variable A; it is
    // answered as not set instead.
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

void note_secret_variable(std::string_view name) {
  if (name.empty()) return;
  SecretVariables& names = secret_names();
  std::lock_guard lock(names.mutex);
  // std::less<> lets contains compare the view directly, so a repeated name builds no string.
  if (!names.names.contains(name)) names.names.emplace(name);
}

std::vector<std::string> secret_variables() {
  SecretVariables& names = secret_names();
  std::lock_guard lock(names.mutex);
  // The copy is complete before the lock is released, so callers hold no reference into the set.
  return {names.names.begin(), names.names.end()};
}

}  // namespace zelm::secrets
