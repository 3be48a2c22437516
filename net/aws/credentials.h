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
//   3. with an HTTP client: container credentials
//      (AWS_CONTAINER_CREDENTIALS_FULL_URI, or AWS_CONTAINER_CREDENTIALS_RELATIVE_URI
//      under http://169.254.170.2, with AWS_CONTAINER_AUTHORIZATION_TOKEN);
//   4. with an HTTP client: instance metadata, IMDSv2 (a session token by PUT,
//      then the role's credentials) at AWS_EC2_METADATA_SERVICE_ENDPOINT
//      (default http://169.254.169.254), unless AWS_EC2_METADATA_DISABLED is "true".
// Sources 3 and 4 are asked when credentials are needed and kept until five
// minutes before their Expiration. The environment and the files are read
// once, when the chain is built.
// A source that has nothing passes to the next; when none has credentials
// the answer is "no AWS credentials found (environment, shared files)", or
// with sources 3 and 4 "no AWS credentials found (environment, shared files,
// container, instance metadata)".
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
