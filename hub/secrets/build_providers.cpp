/*
 * Turns the secrets configuration into one immutable Secrets object. The coroutine appends the
 * providers of the enabled sections to a vector, then moves that vector into the result. A step
 * that fails ends the whole build with its error, so the caller gets either the full set or none.
 * Settings come from cfg, while variables are read through deps.env, which defaults to
 * process_env.
 */
#include "hub/secrets/build_providers.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <string>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "hub/secrets/akv_provider.h"
#include "hub/secrets/asm_provider.h"
#include "hub/secrets/db_provider.h"
#include "hub/secrets/env_provider.h"
#include "net/runtime/run_blocking.h"

namespace zelm::secrets {
namespace {

constexpr std::string_view kTarget = "zelm_hub::secrets";
constexpr std::string_view kDbEnabled = "secrets: db provider enabled (envelope encryption over the KV store)";
constexpr std::string_view kAkvEnabled = "secrets: akv provider enabled";
constexpr std::string_view kAsmEnabled = "secrets: asm provider enabled";
constexpr std::string_view kDbDisabled = "secrets: db provider disabled (ZELM_SECRETS_MASTER_KEY unset)";

}  // namespace

// A string_view need not end in a null byte, which getenv requires, so the name is copied first. A
// variable that is set but empty gives an empty string, not nullopt.
std::optional<std::string> process_env(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr || !text::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

boost::asio::awaitable<Result<std::shared_ptr<const Secrets>>> build_providers(const config::SecretsCfg& cfg,
                                                                              ProviderDeps deps) {
  std::vector<std::shared_ptr<SecretProvider>> providers{make_env_provider()};
  if (cfg.azure) {
    auto client = net::HttpClient::create(deps.executor);
    if (!client) co_return fail(client.error().message());
    AkvDeps akv{.client = std::make_shared<net::HttpClient>(std::move(*client)), .blocking = deps.blocking,
                .env = deps.env};
    auto built = make_akv_provider(*cfg.azure, std::move(akv));
    if (!built) co_return fail(built.error().message());
    providers.push_back(std::move(*built));
    log::info(kTarget, kAkvEnabled, {{"vault", cfg.azure->vault_url}});
  }
  if (cfg.aws) {
    // The configured region wins; credentials and the endpoint come from
    // the environment and the shared files, read now.
    auto client = net::HttpClient::create(deps.executor);
    if (!client) co_return fail(client.error().message());
    // Braced initialisers run in the order written: credentials copies *client first, then the
    // last member moves from it. The copy could not be taken after the move.
    AsmOptions options{.region = cfg.aws->region,
                       .prefix = cfg.aws->prefix,
                       .hard_delete = cfg.aws->hard_delete,
                       .endpoint = asm_endpoint(cfg.aws->region, deps.env),
                       .credentials = net::aws::default_chain(deps.env, std::make_shared<net::HttpClient>(*client)),
                       .client = std::make_shared<net::HttpClient>(std::move(*client))};
    providers.push_back(make_asm_provider(std::move(options)));
    log::info(kTarget, kAsmEnabled, {{"region", cfg.aws->region}, {"prefix", cfg.aws->prefix}});
  }
  if (cfg.db.enabled) {
    // A variable that is set but empty takes the else branch: it decodes to 0 bytes and fails the
    // build instead of disabling the provider.
    auto text = deps.env(kMasterKeyVar);
    if (!text) {
      log::info(kTarget, kDbDisabled);
    } else {
      auto key = parse_master_key(*text);
      // Wiped before the result is checked, so the error return does not leave the key text in
      // this buffer either.
      OPENSSL_cleanse(text->data(), text->size());
      if (!key) co_return fail(std::move(key.error()));
      // The job copies the shared_ptr because deps.kv is needed again below. It must finish before
      // make_db_provider, which requires the namespace to exist.
      auto ensure = [kv = deps.kv] { return kv->ensure_namespace(kSecretsNamespace); };
      auto ensured = co_await runtime::run_blocking(*deps.blocking, std::move(ensure));
      if (!ensured) co_return std::unexpected(ensured.error().error());
      providers.push_back(make_db_provider(deps.kv, std::move(*key), *deps.blocking));
      log::info(kTarget, kDbEnabled);
    }
  }
  co_return std::make_shared<const Secrets>(std::move(providers), cfg.cache_ttl_s);
}

}  // namespace zelm::secrets
