// hub/secrets/asm_provider.h: secrets kept in AWS Secrets Manager.
//
// One service secret per hub name, under the id `prefix` + name (no
// separator added), values as SecretString. Spoken by hand over the shared
// HTTP client on the service's JSON 1.1 protocol (POST /, X-Amz-Target
// "secretsmanager.<Operation>"), signed with SigV4 for the configured
// region. No retries of its own; the client's time-outs hold.
//
//   get     GetSecretValue (VersionId when the reference has a version)
//   put     CreateSecret; PutSecretValue when the service answers
//           ResourceExistsException. A fresh ClientRequestToken each time.
//   remove  DeleteSecret: ForceDeleteWithoutRecovery with hard_delete, else
//           RecoveryWindowInDays 7
//   list    ListSecrets (every page; a name filter on the prefix), then one
//           DescribeSecret per secret whose name starts with the prefix;
//           secrets scheduled for deletion are left out, and one that is
//           gone before its description is skipped with one WARN
//
// Errors: NotFound (the reference text) for ResourceNotFoundException of
// get and remove; otherwise Backend asm "<label> <code>", the label one of
// "construction failure", "timeout", "dispatch failure", "response error",
// "service error" (the code empty but for service errors), and Backend asm
// "<reference> holds binary data, not a string".
//
// Threads: immutable; safe from any task.
#pragma once

#include <memory>
#include <string>

#include "base/crypto/random.h"
#include "base/time/clock.h"
#include "hub/secrets/provider.h"
#include "net/aws/credentials.h"
#include "net/client/http_client.h"

namespace zelm::secrets {

struct AsmOptions {
  std::string region;
  std::string prefix = "zelm/";
  bool hard_delete = false;
  // The service address without a trailing "/": the endpoint override when
  // one was set at start-up, else https://secretsmanager.<region>.amazonaws.com.
  std::string endpoint;
  std::shared_ptr<net::aws::CredentialsProvider> credentials;
  std::shared_ptr<net::HttpClient> client;
  const time::Clock* clock = &time::system_clock();
  crypto::Random* random = &crypto::system_random();
};

// The endpoint for `region`: AWS_ENDPOINT_URL_SECRETS_MANAGER, else
// AWS_ENDPOINT_URL, else the public one. Trailing "/" removed.
[[nodiscard]] std::string asm_endpoint(const std::string& region, const net::aws::EnvLookup& env);

[[nodiscard]] std::shared_ptr<SecretProvider> make_asm_provider(AsmOptions options);

}  // namespace zelm::secrets
