// hub/audit/test_support.h: scratch directories and small builders for the
// audit tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto/bytes.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hex.h"
#include "hub/audit/audit_log.h"
#include "base/json/json.h"
#include "hub/audit/event.h"
#include "hub/audit/reads.h"

namespace zelm::audit::testing {

// A fresh directory removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelm-audit-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline AuditEvent event(std::string message, EventKind kind = EventKind::Ingress) {
  AuditEvent e;
  e.request_id = RequestId{0, 7};
  e.kind = kind;
  e.fields.principal = "key:test";
  e.fields.message = std::move(message);
  return e;
}

inline SigningKey test_key() {
  crypto::Ed25519Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  SigningKey key;
  key.seed = seed;
  key.pubkey_hex = crypto::hex_encode(*crypto::ed25519_public_key(seed));
  return key;
}

// A second key, for a sender that is not who it claims.
inline SigningKey other_key() {
  crypto::Ed25519Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(200 - i);
  SigningKey key;
  key.seed = seed;
  key.pubkey_hex = crypto::hex_encode(*crypto::ed25519_public_key(seed));
  return key;
}

// Signs `segment` with `key` as a sealing hub does.
inline void sign(SealedSegment& segment, const SigningKey& key) {
  std::string message = seal_message(segment.first_seq, segment.last_seq, segment.last_hash_hex);
  segment.signature_hex = crypto::hex_encode(*crypto::ed25519_sign(key.seed, crypto::bytes_of(message)));
  segment.pubkey_hex = key.pubkey_hex;
}

// What a sending hub hands over: the stored texts of seqs first..last of a
// chain of its own and the signed segment over them.
struct Sent {
  std::string hub = "edge-1";
  SealedSegment segment;
  std::vector<std::string> events;

  // The request body, each event embedded as its exact text.
  [[nodiscard]] std::string body() const {
    std::string out = R"({"source_hub_id":)" + json::to_string(json::Value(hub)) + R"(,"segment":)" +
                      encode_sealed_segment(segment) + R"(,"events":[)";
    for (std::size_t i = 0; i < events.size(); ++i) out += (i == 0 ? "" : ",") + events[i];
    return out + "]}";
  }
};

// The stored text of one event of `hub`.
inline std::string stored_text(std::uint64_t seq, const std::string& prev, const std::string& hub, std::string message) {
  StoredEvent e;
  e.seq = seq;
  e.timestamp_ms = 1'700'000'000'000 + seq;
  e.request_id = request_id_hex(RequestId{0, seq});
  e.kind = "Ingress";
  e.fields.principal = "key:test";
  e.fields.message = std::move(message);
  e.prev_hash_hex = prev;
  e.hub_id = hub;
  return serialize_event(e);
}

// Seqs first..last of a chain (seq 1 links to zeros, a later first seq to
// 64 "a"), sealed as segment `segment_id` by `key`.
inline Sent chain(std::uint64_t first, std::uint64_t last, const SigningKey& key = test_key(),
           std::uint64_t segment_id = 1, std::string message = "m", std::string hub = "edge-1") {
  Sent sent;
  sent.hub = std::move(hub);
  std::string prev = first == 1 ? zero_hash_hex() : std::string(64, 'a');
  for (std::uint64_t seq = first; seq <= last; ++seq) {
    sent.events.push_back(stored_text(seq, prev, sent.hub, message + std::to_string(seq)));
    prev = hex32(chain_hash(sent.events.back()));
  }
  sent.segment = SealedSegment{segment_id, first, last, prev, 1'700'000'000'500, "", ""};
  sign(sent.segment, key);
  return sent;
}


// Every event stored so far, in order: appends already started are stored
// before a marker appended now, which is left out.
inline std::vector<StoredEvent> events_so_far(AuditLog& log) {
  AuditEvent marker;
  marker.fields.principal = "test";
  marker.fields.message = "marker";
  auto seq = log.append_wait(std::move(marker));
  std::vector<StoredEvent> out;
  if (!seq) return out;
  auto rows = read_range(log, 1, *seq, 1000);
  if (!rows) return out;
  for (const auto& row : *rows) {
    auto e = decode_stored_event(row);
    if (e && e->fields.message != "marker") out.push_back(*e);
  }
  return out;
}

}  // namespace zelm::audit::testing
