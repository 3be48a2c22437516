/*
 * Supplies the fallback purge and recover; the virtual kind() call puts the concrete provider's
 * scheme into the error.
 */
#include "hub/secrets/provider.h"

namespace zelm::secrets {

SecretTask<void> SecretProvider::purge(std::string) {
  co_return std::unexpected(SecretError::unsupported(kind(), "purge"));
}

SecretTask<SecretRef> SecretProvider::recover(std::string) {
  co_return std::unexpected(SecretError::unsupported(kind(), "recover"));
}

}  // namespace zelm::secrets
