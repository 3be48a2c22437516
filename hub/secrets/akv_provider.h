// hub/secrets/akv_provider.h: secrets kept in one Azure Key Vault.
//
// Spoken by hand over the shared HTTP client on the vault's REST API
// (api-version 7.4), with a bearer token from the selected Azure credential:
//   managed_identity  the identity endpoint named by IDENTITY_ENDPOINT (with
//                     IDENTITY_HEADER) or MSI_ENDPOINT (with MSI_SECRET), else
//                     the instance metadata service; AZURE_CLIENT_ID picks a
//                     user-assigned identity;
//   client_secret     the client-credentials grant at AZURE_AUTHORITY_HOST
//                     (default https://login.microsoftonline.com) for
//                     AZURE_TENANT_ID, AZURE_CLIENT_ID, AZURE_CLIENT_SECRET;
//   developer         `az account get-access-token` of the signed-in user.
// Tokens are kept until five minutes before they expire.
//
//   get      GET /secrets/{name}/{version}   (the reference's vault must be
//            this vault, compared without letter case)
//   put      PUT /secrets/{name} {"value": ...}; a 409 while a deleted
//            secret holds the name is SoftDeleted with its purge date
//   remove   DELETE /secrets/{name}
//   purge    DELETE /deletedsecrets/{name}, 403 refused with its reason
//   recover  POST /deletedsecrets/{name}/recover
//   list     GET /secrets and every nextLink on the vault's own origin (any
//            other origin ends the listing: Backend "akv list: nextLink
//            leaves the vault", the token never sent there), then the
//            current version of each secret; a secret the vault will not
//            read (disabled) is skipped with one WARN, one gone meanwhile is
//            listed without version
// purge and recover wait while a deletion is in progress: up to 15 attempts
// one second apart while the vault answers 409.
//
// Errors: NotFound (the reference text) for 404; Backend akv "HTTP <status>
// <code>"; Backend akv "Connection", "Io", "DataConversion", "Credential" or
// "Other" when no usable answer came.
//
// Threads: immutable after the build; safe from any task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/time/clock.h"
#include "hub/config/config.h"
#include "hub/secrets/provider.h"
#include "net/client/http_client.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::secrets {

// Suspends the caller for `d` (the runtime's timer; tests pass their own).
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds d)>;

struct AkvDeps {
  std::shared_ptr<net::HttpClient> client;
  runtime::BlockingPool* blocking = nullptr;  // the developer credential's child process
  std::function<std::optional<std::string>(std::string_view)> env = {};
  const time::Clock* clock = &time::system_clock();
  Sleeper sleep = {};  // empty: the runtime's timer
};

// Resolves the credential kind, logs "secrets: akv credential selected",
// checks vault_url and builds the provider. Errors: Invalid
// "<VAR> is not set (client_secret)", Invalid "vault_url must be
// https://<vault>.vault.azure.net/, got <value in debug form>".
[[nodiscard]] SecretResult<std::shared_ptr<SecretProvider>> make_akv_provider(const config::AzureSecretsCfg& cfg,
                                                                              AkvDeps deps);

}  // namespace zelm::secrets
