// hub/registry/auth.h: the upstream credentials of registry rows.
//
// A backend row names its secrets by reference (a SecretRef text), never by
// value. Between a reference and the header that goes upstream:
//   - secret_env_name: the placeholder variable of a reference: an env
//     reference's own variable name; for the other schemes "__ZELM_SECRET_"
//     + the first 16 hex digits of BLAKE3(canonical text) (30 characters);
//   - static_auth_headers: the scheme's header with a "$NAME" placeholder
//     (api_key_header: its header; bearer: "Authorization: Bearer $NAME";
//     the other schemes have no static form);
//   - SecretEnv: the values of one compile, built from the enabled backends'
//     references (env ones excepted: they are read from the process
//     environment at lookup), each resolved once, one after another, from
//     the scheme's provider itself (not the resolver's cache, which is
//     refreshed with the value), so a reinstall after a rotation carries the
//     new value. Values are wiped when the SecretEnv goes.
//   - lookup_secret_var: what the route builder asks for each placeholder.
//     For rows written through the admin API (source "admin") only the
//     placeholder of the row's own backend reference is filled, and never a
//     hub-internal variable (ZELM_*, AWS_*, AZURE_*, IDENTITY_*, MSI_*,
//     COGNITO_*, INSTALLS_FEED_SECRET and the variables that hold the
//     database URL and the provisioning secret): such a name reads as unset,
//     so an admin cannot send the hub's own credentials to an upstream of
//     their choice.
//   - expand_header_secrets: the probe's one-shot expansion (first "$" only).
//
// Threads: pure functions, apart from build_secret_env (asynchronous, one
// task) and the process-environment reads of the lookup.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "hub/config/env_ref.h"
#include "hub/registry/records.h"
#include "hub/secrets/secret_ref.h"
#include "hub/secrets/secrets.h"

namespace zelm::registry::auth {

inline constexpr std::string_view kHashedPrefix = "__ZELM_SECRET_";

// A parsed reference, or the message "secret_ref \"<text>\": <error>".
using RefOrMessage = std::variant<secrets::SecretRef, std::string>;

// The references `auth` names: api_key_header and bearer their secret_ref,
// oauth2 client_id_ref then client_secret_ref, the others none.
[[nodiscard]] std::vector<RefOrMessage> secret_refs(const AuthScheme& auth);
[[nodiscard]] std::string secret_env_name(const secrets::SecretRef& ref);
// "$" + the reference's name; "$" + the text as written when it does not parse.
[[nodiscard]] std::string secret_placeholder(std::string_view reference_text);
[[nodiscard]] TextMap static_auth_headers(const AuthScheme& auth);
// Whether `name` is one of the hub's own variables (see the file comment);
// `extra` adds the variables named by the configuration.
[[nodiscard]] bool hub_internal_variable(std::string_view name, const std::set<std::string, std::less<>>& extra);

// "secret_ref " + `name` + " did not resolve", for the first "$" of a value.
[[nodiscard]] Result<TextMap> expand_header_secrets(const TextMap& headers,
                                                    const std::map<std::string, std::string>& values);

class SecretEnv {
 public:
  SecretEnv() = default;
  ~SecretEnv();
  SecretEnv(SecretEnv&&) = default;
  SecretEnv& operator=(SecretEnv&&) = default;
  SecretEnv(const SecretEnv&) = delete;
  SecretEnv& operator=(const SecretEnv&) = delete;

  void put_resolved(std::string name, std::string value);
  void put_failed(std::string name, std::string message);
  [[nodiscard]] bool contains(std::string_view name) const;
  [[nodiscard]] const std::unordered_map<std::string, std::string>& resolved() const { return resolved_; }
  [[nodiscard]] const std::unordered_map<std::string, std::string>& failed() const { return failed_; }

 private:
  std::unordered_map<std::string, std::string> resolved_;
  std::unordered_map<std::string, std::string> failed_;
};

// The values of the enabled backends' non-env references; never fails as a
// whole ("secret_ref <canonical>: <error>" for one that does not resolve).
[[nodiscard]] boost::asio::awaitable<SecretEnv> build_secret_env(const std::map<std::string, Backend>& backends,
                                                                 const secrets::Secrets& secrets);

// The route builder's variable lookup: a resolved value, the stored
// failure, else the process environment, else "references $NAME but it's
// not set" (a value that is not UTF-8 counts as unset).
[[nodiscard]] Result<std::string> lookup_secret_var(const SecretEnv& env, std::string_view name,
                                                    const config::EnvLookup& process_env);

// For a row of source "admin": every variable its headers name must be one
// of `own` (its backend's placeholders) and not a hub-internal variable.
// Error: "proxy connector <id>: header <name>" over "references $NAME but
// it's not set".
[[nodiscard]] Result<void> check_admin_references(std::string_view connector_id, const TextMap& headers,
                                                  const std::set<std::string, std::less<>>& own,
                                                  const std::set<std::string, std::less<>>& internal_extra);

}  // namespace zelm::registry::auth
