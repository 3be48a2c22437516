// hub/audit/federation.h: sealed segments of another hub's chain, received
// and kept apart from the local chain.
//
// A sending hub hands over one sealed segment with every event it covers.
// ingest_federated() checks the seal, the range, the count, the seqs, the
// hash links and the sealed last hash over the events' exact texts, then
// stores the events and the segment under the sender's hub id in the
// federated tables, all in one write transaction:
//   federated_events    hub id NUL seq (20 digits)        -> the event's text
//   federated_segments  hub id NUL segment id (20 digits) -> stored segment
//   federated_segments  NUL "pin" NUL hub id              -> the hub's key
// The first accepted segment of a hub id pins its public key (lower-case
// hex), so no one else can later file events under that id; the pin's key
// starts with NUL (an empty hub part), so hub enumeration never sees it.
// Every event that names a hub_id must name the sender. Nothing stored is
// ever replaced: a segment id or event seq already held with other bytes
// refuses the whole ingest, and a byte-identical resend succeeds and
// changes nothing.
//
// Errors are texts with causes (zelm::Error, joined with ": " on one line);
// the outer texts are fixed, see federation.cpp.
//
// Threads: pure functions, except ingest_federated, which takes the store's
// one write transaction (it waits behind local appends) and so blocks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "hub/audit/audit_store.h"
#include "hub/audit/event.h"

namespace zelm::audit {

// A received ingest: `events` are views of the exact element texts of the
// body the request was read from.
struct FederatedIngest {
  std::string source_hub_id;
  SealedSegment segment;
  std::vector<std::string_view> events;
};

// The request record from the already-parsed body `value` and its text:
// an object with `source_hub_id`, `segment` and `events` (other members
// ignored), or an array of those three values in that order. The texts of
// `events` are views into `text`. Errors are the decoder's (for the
// framework's 422), located in `text`.
[[nodiscard]] std::expected<FederatedIngest, json::ParseError> read_federated_ingest(const json::Value& value,
                                                                                   std::string_view text);

// The exact texts of the elements of the `events` member of the JSON
// document `text` (object form), or of its third element (array form),
// without the white space around them. REQUIRES: `text` is one valid JSON
// value (json::parse accepted it). None when the document has no such
// array.
[[nodiscard]] std::optional<std::vector<std::string_view>> raw_event_texts(std::string_view text);

// "<hub id>\0<n as 20 digits>": the key of seq or segment `n` of `hub_id`.
[[nodiscard]] std::string federated_key(std::string_view hub_id, std::uint64_t n);
// "\0pin\0<hub id>": the key of a hub's pinned public key.
[[nodiscard]] std::string federated_pin_key(std::string_view hub_id);

// Checks `ingest` and stores it (see the file comment). The error is the
// rejection with its causes.
[[nodiscard]] std::expected<void, Error> ingest_federated(AuditStore& store, const FederatedIngest& ingest);

}  // namespace zelm::audit
