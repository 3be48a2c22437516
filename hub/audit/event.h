// hub/audit/event.h: the audit record, its byte-exact stored form, the
// chain hash and the sealed-segment record with its seal message.
//
// `StoredEvent` is what the events table holds, as compact JSON whose exact
// bytes the chain hash covers (FORMAT.md gives the byte format). Every
// event's `prev_hash_hex` is the lower-case hex BLAKE3 hash of the stored
// bytes of the event before it; the first event of a store carries 64
// zeros. `SealedSegment` is a signed range of the chain.
//
// `AuditEvent` is what a recording subsystem hands to the append: every
// stored field except those the chain assigns (seq, timestamp_ms,
// prev_hash_hex, hub_id, chain_epoch).
//
// Pure functions and plain values: safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto/blake3.h"
#include "base/json/json.h"
#include "base/time/clock.h"

namespace zelm::audit {

// The kinds a recording subsystem may give. "SegmentBoundary" is written
// only by the seal step and is not one of them.
enum class EventKind : std::uint8_t {
  Ingress,
  AuthSuccess,
  AuthFailure,
  Dispatch,
  Response,
  Error,
  AdminMutation,
};

inline constexpr std::string_view kSegmentBoundaryKind = "SegmentBoundary";
inline constexpr std::string_view kHubPrincipal = "hub";

// "Ingress", "AuthSuccess", ... as stored in `kind`.
[[nodiscard]] std::string_view kind_text(EventKind kind);

// A 128-bit request id.
struct RequestId {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const RequestId&, const RequestId&) = default;
};

// 32 lower-case hex digits with leading zeros.
[[nodiscard]] std::string request_id_hex(RequestId id);

// One (stage name, milliseconds) entry of `stage_latency_ms`.
using StageLatency = std::pair<std::string, std::uint64_t>;

// The fields a recorder fills; shared by AuditEvent and StoredEvent.
struct EventFields {
  std::string principal;
  std::string message;
  std::optional<std::string> session_id;
  std::optional<std::string> source_ip;
  std::optional<std::string> connector_id;
  std::optional<std::string> http_method;
  std::optional<std::uint16_t> http_status;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::uint64_t> request_bytes;
  std::optional<std::uint64_t> response_bytes;
  std::optional<std::string> vault_verdict;
  std::vector<std::string> vault_rules_matched;
  std::optional<std::string> policy_decision;
  std::optional<std::string> user_agent;
  std::optional<std::string> request_body;
  std::optional<std::string> response_body;
  std::optional<std::string> agent_id;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::vector<StageLatency> stage_latency_ms;
  std::optional<std::string> content_encoding;
  std::optional<std::uint64_t> request_wire_bytes;
  std::optional<std::string> cache;
  std::optional<std::string> context_notice;
  std::optional<std::string> install_id;
  std::optional<std::string> app_version;
  std::optional<std::string> build_sha;
  std::optional<std::string> channel;
  friend bool operator==(const EventFields&, const EventFields&) = default;
};

// What a recorder hands to the append.
struct AuditEvent {
  RequestId request_id;
  EventKind kind = EventKind::Ingress;
  EventFields fields;
};

// The stored record. Field order of the JSON form: seq, timestamp_ms,
// request_id, principal, kind, message, prev_hash_hex, then the optional
// fields in the order of EventFields with hub_id after agent_id and
// chain_epoch last.
struct StoredEvent {
  std::uint64_t seq = 0;
  std::uint64_t timestamp_ms = 0;
  std::string request_id;
  std::string kind;
  std::string prev_hash_hex;
  std::optional<std::string> hub_id;
  std::optional<std::uint64_t> chain_epoch;
  EventFields fields;
  friend bool operator==(const StoredEvent&, const StoredEvent&) = default;
};

struct SealedSegment {
  std::uint64_t segment_id = 0;
  std::uint64_t first_seq = 0;
  std::uint64_t last_seq = 0;
  std::string last_hash_hex;
  std::uint64_t signed_at_ms = 0;
  std::string signature_hex;
  std::string pubkey_hex;
  friend bool operator==(const SealedSegment&, const SealedSegment&) = default;
};

// ---- Stored forms ------------------------------------------------------------

// Appends the stored JSON bytes of `event` to `out`.
void serialize_event(const StoredEvent& event, std::string& out);
[[nodiscard]] std::string serialize_event(const StoredEvent& event);

// Decodes stored bytes (an object, or an array of the values in declaration
// order). Unknown members are skipped; the seven leading members are
// required. Errors carry the JSON reader's text with line and column.
[[nodiscard]] std::expected<StoredEvent, json::ParseError> decode_stored_event(std::string_view bytes);

// The event as a JSON object holding the stored members (omission rules
// included), in declaration order; the standard-output copy sorts it.
[[nodiscard]] json::Value event_to_value(const StoredEvent& event);

// Writers of two members into an object being built.
void stage_latency_field(json::Object& object, const std::vector<StageLatency>& stages);
void http_status_field(json::Object& object, std::optional<std::uint16_t> status);

// The standard-output line of an event: the stored members plus "ev":"audit",
// keys in ascending byte order, then a line feed.
[[nodiscard]] std::string stdout_line(const StoredEvent& event);

void encode_sealed_segment(const SealedSegment& segment, std::string& out);
[[nodiscard]] std::string encode_sealed_segment(const SealedSegment& segment);
// "[" segments separated by "," "]"; "[]" for none.
[[nodiscard]] std::string encode_segments(const std::vector<SealedSegment>& segments);
[[nodiscard]] std::expected<SealedSegment, json::ParseError> decode_sealed_segment(
    std::string_view bytes);
// The same over a value already read (positions are those of its text).
[[nodiscard]] std::expected<SealedSegment, json::ParseError> sealed_segment_from_value(const json::Value& value);

// ---- Chain -------------------------------------------------------------------

using ChainHash = crypto::Blake3Digest;

// The hash of an event's stored bytes.
[[nodiscard]] ChainHash chain_hash(std::string_view stored_bytes);
// The 32 bytes as 64 lower-case hex digits, first byte first.
[[nodiscard]] std::string hex32(const ChainHash& hash);
// 64 "0" characters: the link of the first event.
[[nodiscard]] const std::string& zero_hash_hex();

inline constexpr std::string_view kSealDomain = "zelm-audit-seal-v1";
// The signed bytes: domain, NUL, first, NUL, last, NUL, last_hash_hex.
[[nodiscard]] std::string seal_message(std::uint64_t first_seq, std::uint64_t last_seq,
                                       std::string_view last_hash_hex);

// Checks the segment's signature over its seal message with its own public
// key (strict Ed25519: non-canonical signatures and small-order keys are
// refused). Error: the verifier's text, or the hex decoder's.
[[nodiscard]] std::expected<void, std::string> verify_seal(const SealedSegment& segment);

// The boundary record's message: "segment=1 first=1 last=3 tail=<hex>".
[[nodiscard]] std::string boundary_message(const SealedSegment& segment);

// Wall-clock milliseconds since the epoch; 0 before the epoch.
[[nodiscard]] std::uint64_t now_ms(const time::Clock& clock);

}  // namespace zelm::audit
