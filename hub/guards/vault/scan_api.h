// hub/guards/vault/scan_api.h: the answer of POST /v1/scan.
//
// The scan API checks a text against the rule tier without a model call:
// it says whether the hub-wide vault mode would allow, block or mask the
// text and which rules matched. Only tier 1 runs; the principal's own
// policy mode plays no part; nothing is audited. The route handler
// authenticates the caller (401 "unauthorized\n" and `auth_failures` on
// failure, the ingress's own answer) and hands the body here; this unit
// makes the answer and counts `vault_matches` (block and mask modes).
//
// A text that is a JSON object or array is matched as a model call matches
// a request body (Vault::matched_rules_in_body): on its string values as a
// JSON reader decodes them, so the verdict is the one the body would meet.
//
// Mask mode answers the masked text but keeps no token: tokens belong to
// the model call that masked them, and no later call may restore a token
// it did not make itself, so a stored scan token could never be used.
//
// Threads: pure apart from the metric counts; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/metrics/hub_metrics.h"
#include "hub/guards/vault/vault.h"

namespace zelm::vault {

struct ScanAnswer {
  unsigned status = 200;
  std::string body;  // a JSON object, keys in ascending byte order
  friend bool operator==(const ScanAnswer&, const ScanAnswer&) = default;
};

// The answer for `text` sent by `principal` (its PrincipalId text, the
// masking prefix). `metrics` may be null.
[[nodiscard]] ScanAnswer scan_answer(const Vault& vault, metrics::HubMetrics* metrics, std::string_view principal,
                                     std::string_view text);

}  // namespace zelm::vault
