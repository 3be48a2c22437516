// hub/secrets/build_providers.h: the provider table from configuration and
// environment, built once at start-up.
//
// Providers, in this order: env (always); akv when [secrets.azure] is
// present; asm when [secrets.aws] is present; db when [secrets.db] enabled
// is true (the default) and ZELM_SECRETS_MASTER_KEY is set. Each enabled
// provider logs its INFO line (target zelm_hub::secrets):
//   "secrets: akv provider enabled" {vault}
//   "secrets: asm provider enabled" {region, prefix}
//   "secrets: db provider enabled (envelope encryption over the KV store)"
//   "secrets: db provider disabled (ZELM_SECRETS_MASTER_KEY unset)"
// The environment is read here, once; a variable whose value is not UTF-8
// counts as unset.
//
// Errors: the innermost cause (a master key that does not decode, a
// namespace that cannot be ensured, a provider that cannot be built); the
// caller adds the context "secrets module".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "hub/config/config.h"
#include "hub/secrets/secrets.h"
#include "hub/store/kv_store.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::secrets {

// Reads one environment variable: the value, or nullopt when unset or not
// UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
[[nodiscard]] std::optional<std::string> process_env(std::string_view name);

struct ProviderDeps {
  std::shared_ptr<store::KvStore> kv;   // the db provider's store (shared or secrets.redb)
  runtime::BlockingPool* blocking = nullptr;
  boost::asio::any_io_executor executor;  // where the service clients of asm and akv run
  EnvLookup env = process_env;
};

[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<const Secrets>>> build_providers(
    const config::SecretsCfg& cfg, ProviderDeps deps);

}  // namespace zelm::secrets
