// net/aws/credentials.h: where AWS credentials come from.
//
// The default chain tries, in order, and takes the first source that has
// credentials:
//   1. the environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and the
//      optional AWS_SESSION_TOKEN;
//   2. the shared files: the profile AWS_PROFILE (default "default") of
//      AWS_SHARED_CREDENTIALS_FILE (default ~/.aws/credentials), then of
//      AWS_CONFIG_FILE (default ~/.aws/config, section "profile <name>"),
//      with aws_access_key_id, aws_secret_access_key, aws_session_token;
//   3. with an HTTP client, single sign-on: when that profile (of the config
//      file) has sso_account_id, sso_role_name and either sso_session (a
//      "sso-session <name>" section with sso_start_url, sso_region) or its
//      own sso_start_url and sso_region, the access token cached by the
//      command-line sign-in in ~/.aws/sso/cache/<sha1 hex of the session
//      name, or of the start URL>.json (while its expiresAt is ahead) is
//      traded for the role's credentials at the portal
//      (AWS_ENDPOINT_URL_SSO, AWS_ENDPOINT_URL, else
//      https://portal.sso.<sso_region>.amazonaws.com);
//   4. with an HTTP client, web identity: AWS_WEB_IDENTITY_TOKEN_FILE and
//      AWS_ROLE_ARN (AWS_ROLE_SESSION_NAME optional), or the profile's
//      web_identity_token_file, role_arn, role_session_name; the token file
//      is read at each exchange and traded by AssumeRoleWithWebIdentity
//      (unsigned) at AWS_ENDPOINT_URL_STS, AWS_ENDPOINT_URL, else
//      https://sts.<AWS_REGION or AWS_DEFAULT_REGION>.amazonaws.com (or the
//      global https://sts.amazonaws.com without a region);
//   5. with an HTTP client: container credentials
//      (AWS_CONTAINER_CREDENTIALS_FULL_URI, or AWS_CONTAINER_CREDENTIALS_RELATIVE_URI
//      under http://169.254.170.2, with AWS_CONTAINER_AUTHORIZATION_TOKEN);
//   6. with an HTTP client: instance metadata, IMDSv2 (a session token by PUT,
//      then the role's credentials) at AWS_EC2_METADATA_SERVICE_ENDPOINT
//      (default http://169.254.169.254), unless AWS_EC2_METADATA_DISABLED is "true".
// Sources 3 to 6 are asked, in order, when credentials are needed; the first
// answer is kept until five minutes before its expiry. The environment and
// the files naming the sources are read once, when the chain is built.
// A source that has nothing passes to the next; when none has credentials
// the answer is "no AWS credentials found (environment, shared files)", or
// with the remote sources "no AWS credentials found (environment, shared
// files, sso, web identity, container, instance metadata)". Refreshing an
// expired single sign-on token is left to the command-line sign-in.
//
// Threads: a provider may be shared and called from any task at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "net/aws/sigv4.h"

namespace zelm::net::aws {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Current credentials, or why none could be had.
  [[nodiscard]] virtual boost::asio::awaitable<Result<Credentials>> credentials() = 0;
};

// Fixed credentials (tests, and sources that resolved once).
[[nodiscard]] std::shared_ptr<CredentialsProvider> static_credentials(Credentials credentials);

// The default chain above, reading variables through `env`; without a
// client only sources 1 and 2.
[[nodiscard]] std::shared_ptr<CredentialsProvider> default_chain(const EnvLookup& env,
                                                                 std::shared_ptr<HttpClient> client = nullptr);

// Reads one profile of an INI-style shared file: the keys of section
// `section` ("default", "profile name"). Missing file or section: empty.
[[nodiscard]] std::optional<Credentials> profile_credentials(const std::string& path, std::string_view section);

}  // namespace zelm::net::aws
