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
#include <utility>
#include <vector>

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

// A request described for signing by its parts, with a payload hash the
// caller supplies (a body is never read here).
struct SignInput {
  std::string method;
  std::string url;  // absolute http(s)
  // The fields to sign, one pair per value, in request order; "host" is
  // taken from the URL.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_hash = "UNSIGNED-PAYLOAD";
  // Names (any case) left out of the signature.
  std::vector<std::string> unsigned_headers;
  // Canonical URI as services other than S3 expect: dot segments removed,
  // then each segment percent-encoded once more over the URL's encoding.
  bool normalize_path = true;
  bool double_encode_path = true;
};

// The fields a signature adds (X-Amz-Date, X-Amz-Security-Token with
// temporary credentials, Authorization), each to be set on the request in
// place of fields of the same name. Errors: as sign_request.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> sign_fields(
    const SignInput& input, const Credentials& credentials, const SigningScope& scope,
    std::chrono::system_clock::time_point now);

// The steps, for tests and diagnostics.
// "20150830T123600Z".
[[nodiscard]] std::string amz_date(std::chrono::system_clock::time_point now);
// RFC 3986 percent-encoding: unreserved characters kept, others as %XX
// (upper-case hex); "/" kept when `keep_slash`.
[[nodiscard]] std::string uri_encode(std::string_view text, bool keep_slash);

}  // namespace zelm::net::aws
