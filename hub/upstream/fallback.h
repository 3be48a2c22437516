// hub/upstream/fallback.h: how one failed try along a fallback chain is
// judged, as pure functions over the upstream's error text.
//
// An upstream failure carries its HTTP status in its error text, right after
// the first "returned " ("... upstream returned 503 Service Unavailable:
// ..."); exactly three digits there are the status, anything else is none.
// The status gives the failure's class and its metric label:
//
//   status      label      class              the chain
//   429         "429"      Throttled          moves on
//   503         "503"      Unavailable        moves on
//   401, 403    "4xx"      CredentialRefused  moves on
//   other 4xx   "4xx"      BadRequest         stops
//   5xx         "5xx"      Internal           moves on
//   none/other  "unknown"  Internal           moves on
//
// A 401 or 403 says the hub's own upstream credential is wrong, not that the
// client's request is: the next member may hold a working one, so the chain
// moves on. A chain whose last try was refused that way ends with 502 and
// `kCredentialRefusedText`, so the operator sees what to fix. Any other 4xx
// is the request's fault and is not retried elsewhere.
//
// Threads: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelm::pipeline::fallback {

enum class UpstreamFailure : std::uint8_t { Throttled, Unavailable, CredentialRefused, BadRequest, Internal };

enum class ChainStep : std::uint8_t { Next, Stop };

// The answer status and text of a chain that ended on a refused credential.
inline constexpr unsigned kCredentialRefusedStatus = 502;
inline constexpr std::string_view kCredentialRefusedText =
    "the upstream refused the hub's credential (status 401 or 403); check the connector's upstream key\n";

// The three digits right after the first "returned ", or none.
[[nodiscard]] std::optional<unsigned> upstream_status(std::string_view error_text);

// "429", "503", "4xx", "5xx" or "unknown".
[[nodiscard]] std::string_view status_label(std::optional<unsigned> status);

[[nodiscard]] UpstreamFailure classify(std::optional<unsigned> status);

// Whether the chain tries its next member after a failure of this class.
[[nodiscard]] ChainStep step_after(UpstreamFailure failure);

}  // namespace zelm::pipeline::fallback
