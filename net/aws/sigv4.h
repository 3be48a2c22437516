// net/aws/sigv4.h: AWS Signature Version 4 for requests sent through the
// shared HTTP client.
//
// sign_request() adds X-Amz-Date, X-Amz-Security-Token (with temporary
// credentials) and Authorization to a ClientRequest whose method, absolute
// URL, headers and whole body are final. Signed headers: host (from the URL,
// the port kept when it is not the scheme's default), every header of the
// request (names lower-cased, values trimmed and inner runs of spaces
// folded), x-amz-date and x-amz-security-token. The payload hash is that of
// the whole body; streamed bodies are not signed here.
//
// Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/client/http_client.h"

namespace zelm::net::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  // When temporary credentials stop being valid; nullopt: long-lived.
  std::optional<std::chrono::system_clock::time_point> expires;
};

struct SigningScope {
  std::string region;   // "us-east-1"
  std::string service;  // "secretsmanager", "sts"
};

// Signs `request` in place. Errors: "sigv4: URL is not absolute http(s)".
[[nodiscard]] Result<void> sign_request(ClientRequest& request, const Credentials& credentials,
                                        const SigningScope& scope, std::chrono::system_clock::time_point now);

// The steps, for tests and diagnostics.
// "20150830T123600Z".
[[nodiscard]] std::string amz_date(std::chrono::system_clock::time_point now);
// RFC 3986 percent-encoding: unreserved characters kept, others as %XX
// (upper-case hex); "/" kept when `keep_slash`.
[[nodiscard]] std::string uri_encode(std::string_view text, bool keep_slash);

}  // namespace zelm::net::aws
