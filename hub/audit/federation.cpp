/*
 * Takes in a signed range of another hub's audit chain, checks it and stores it under that hub's
 * id. read_federated_ingest() decodes the request but keeps the events as slices of the original
 * text, because the chain hash covers their exact bytes and a re-encoding could differ.
 * ingest_federated() then verifies the seal, recomputes the chain over those slices and does its
 * store checks and writes in one transaction. The first ingest of a hub pins its public key, and
 * later ones must use the same key.
 */
#include "hub/audit/federation.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/crypto/bytes.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hex.h"
#include "base/json/decode.h"

namespace zelm::audit {
namespace {

using json::ParseError;
using json::Value;

constexpr std::string_view kRecordName = "struct FederatedIngestRequest";
constexpr std::string_view kPinTag = "pin";

// ---- raw texts ---------------------------------------------------------------

// Walks a document the strict reader has already accepted, so it only needs
// to find where values begin and end; every step is bounded by the text.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  [[nodiscard]] bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
  [[nodiscard]] bool take(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  [[nodiscard]] bool done() const { return i_ >= t_.size(); }

  // The text of the string starting here, quotes included.
  std::string_view string() {
    // The opening quote is stepped over unchecked, so callers test for it first. A backslash skips
    // two characters, so an escaped quote does not end the string; that step can pass the end of
    // the text, which the min below brings back.
    std::size_t start = i_++;
    while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
    i_ = std::min(i_ + 1, t_.size());
    return t_.substr(start, i_ - start);
  }

  // The text of the value starting here.
  std::string_view value() {
    std::size_t start = i_;
    if (at('"')) return string();
    if (at('{') || at('[')) {
      // One counter serves braces and brackets, which is enough because the accepted text is known
      // to nest properly. Strings are skipped whole, so in {"a":"}"} the quoted brace is not
      // counted and the value ends at the last one.
      std::size_t depth = 0;
      while (i_ < t_.size()) {
        char c = t_[i_];
        if (c == '"') {
          (void)string();
          continue;
        }
        ++i_;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) break;
      }
      return t_.substr(start, i_ - start);
    }
    while (i_ < t_.size() && std::string_view(",]} \t\r\n").find(t_[i_]) == std::string_view::npos) ++i_;
    // A number or literal has no closing mark, so it ends before a comma, a closing bracket or
    // white space: "12," gives "12".
    return t_.substr(start, i_ - start);
  }

  // The element texts of the array starting here.
  std::optional<std::vector<std::string_view>> elements() {
    // An empty array gives an empty list, while nullopt means that the text is not a complete
    // array.
    if (!take('[')) return std::nullopt;
    std::vector<std::string_view> out;
    space();
    if (take(']')) return out;
    while (!done()) {
      out.push_back(value());
      space();
      if (take(']')) return out;
      if (!take(',')) return std::nullopt;
      space();
    }
    return std::nullopt;
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

// Expects the opening brace to be taken already. Returns nullopt when there is no "events" member,
// when its value is not an array or when the walk fails.
std::optional<std::vector<std::string_view>> object_events(Scanner& s) {
  std::optional<std::vector<std::string_view>> found;
  s.space();
  if (s.take('}')) return found;
  while (!s.done()) {
    s.space();
    if (!s.at('"')) return std::nullopt;
    // A key may be written with escapes: read it as the reader does.
    auto key = json::parse(s.string());
    s.space();
    if (!s.take(':')) return std::nullopt;
    s.space();
    if (key && key->is_string() && key->as_string() == "events") {
      found = s.elements();
    } else {
      (void)s.value();
    }
    s.space();
    if (s.take('}')) return found;
    if (!s.take(',')) return std::nullopt;
  }
  return std::nullopt;
}

// In the array form events is the third element, so the hub id and the segment are stepped over;
// the opening bracket is already taken.
std::optional<std::vector<std::string_view>> array_events(Scanner& s) {
  for (int skipped = 0; skipped < 2; ++skipped) {
    s.space();
    (void)s.value();
    s.space();
    if (!s.take(',')) return std::nullopt;
  }
  s.space();
  return s.elements();
}

// ---- checks ------------------------------------------------------------------

Error fail(std::string text) { return Error(std::move(text)); }

// Puts the failed step and its cause under one common "segment signature" error.
Error signature_error(std::string step, std::string cause) {
  return Error("segment signature").caused_by(std::move(step)).caused_by(std::move(cause));
}

// Decodes and checks the key and the signature before verifying the seal message rebuilt from the
// segment's own range and last hash. On success it returns the key as hex.
std::expected<std::string, Error> verified_key(const SealedSegment& segment) {
  auto key = crypto::hex_decode(segment.pubkey_hex);
  if (!key) return std::unexpected(signature_error("decode pubkey hex", key.error().message));
  if (key->size() != crypto::kEd25519PublicKeyLen) {
    return std::unexpected(Error("segment signature")
                               .caused_by(fmt::format("pubkey must be {} bytes", crypto::kEd25519PublicKeyLen)));
  }
  if (auto valid = crypto::ed25519_check_public_key(*key); !valid) {
    return std::unexpected(signature_error("parse pubkey", valid.error().message));
  }
  auto signature = crypto::hex_decode(segment.signature_hex);
  if (!signature) return std::unexpected(signature_error("decode signature hex", signature.error().message));
  if (signature->size() != crypto::kEd25519SignatureLen) {
    return std::unexpected(Error("segment signature")
                               .caused_by(fmt::format("signature must be {} bytes", crypto::kEd25519SignatureLen)));
  }
  std::string message = seal_message(segment.first_seq, segment.last_seq, segment.last_hash_hex);
  if (auto verified = crypto::ed25519_verify(*key, crypto::bytes_of(message), *signature); !verified) {
    return std::unexpected(signature_error("seal signature", verified.error().message));
  }
  // Encoding the decoded bytes again gives one spelling per key, so the later pin comparison does
  // not depend on how the segment wrote it.
  return crypto::hex_encode(*key);
}

// The checks over the events' texts (count, seqs, links, sealed last hash).
std::expected<void, Error> check_events(const FederatedIngest& ingest) {
  const SealedSegment& segment = ingest.segment;
  // A range from 0 to the largest 64-bit value would make the count below wrap to 0, so it is
  // refused along with a reversed range.
  if (segment.last_seq < segment.first_seq ||
      segment.last_seq - segment.first_seq == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(fail("segment seq range overflow"));
  }
  // Both ends are included: seqs 5 to 7 make 3 events. The count is at least 1, so an ingest
  // without events fails the next check.
  std::uint64_t count = segment.last_seq - segment.first_seq + 1;
  if (ingest.events.size() != count) {
    return std::unexpected(
        fail(fmt::format("events.len()={} but segment covers {} seqs", ingest.events.size(), count)));
  }
  ChainHash previous{};
  for (std::size_t i = 0; i < ingest.events.size(); ++i) {
    auto event = decode_stored_event(ingest.events[i]);
    if (!event) return std::unexpected(fail(fmt::format("parse event[{}]", i)).caused_by(event.error().message()));
    std::uint64_t expected = 0;
    if (__builtin_add_overflow(segment.first_seq, i, &expected)) {
      return std::unexpected(fail(fmt::format("seq arithmetic overflow at index {}", i)));
    }
    if (event->seq != expected) {
      return std::unexpected(fail(fmt::format("event[{}] seq={} but expected {}", i, event->seq, expected)));
    }
    // The first event links to one before the range, which the ingest does not carry, so links are
    // compared from the second event on.
    if (i > 0 && event->prev_hash_hex != hex32(previous)) {
      return std::unexpected(fail(
          fmt::format("event[{}] prev_hash_hex={} but expected {}", i, event->prev_hash_hex, hex32(previous))));
    }
    // An event without a hub_id passes; one that names a hub must name the source.
    if (event->hub_id && *event->hub_id != ingest.source_hub_id) {
      return std::unexpected(
          fail(fmt::format("event[{}] hub_id={} but source_hub_id is {}", i, *event->hub_id, ingest.source_hub_id)));
    }
    // Hashes the received slice, not a re-encoding, so unknown members and spacing count as they
    // were sent.
    previous = chain_hash(ingest.events[i]);
  }
  // After the loop this is the hash of the last event. The seal signs last_hash_hex, so this match
  // ties the events to the signature.
  if (std::string computed = hex32(previous); segment.last_hash_hex != computed) {
    return std::unexpected(
        fail(fmt::format("segment.last_hash_hex={} but computed {}", segment.last_hash_hex, computed)));
  }
  return {};
}

Error store_error(const AuditError& error) { return error.error(); }

// Fails when `key` holds bytes other than `value`; true when it holds them.
std::expected<bool, Error> held_as(const AuditStore::Writer& txn, TextTable table, const std::string& key,
                                   std::string_view value, std::string_view context, const Error& conflict) {
  auto held = txn.get_text(table, key, context);
  if (!held) return std::unexpected(store_error(held.error()));
  // False means that the key is free, which is how the caller learns whether a pin must still be
  // written.
  if (!*held) return false;
  if (**held != value) return std::unexpected(conflict);
  return true;
}

}  // namespace

// The slices point into `text` and are valid only as long as it is.
std::optional<std::vector<std::string_view>> raw_event_texts(std::string_view text) {
  Scanner s(text);
  s.space();
  if (s.take('{')) return object_events(s);
  if (s.take('[')) return array_events(s);
  return std::nullopt;
}

// Needs both the parsed value and the text it was parsed from. The returned events refer to that
// text, so it must outlive the result.
std::expected<FederatedIngest, ParseError> read_federated_ingest(const Value& value, std::string_view text) {
  auto located = [&](ParseError e) {
    e.locate(text);
    return std::unexpected(std::move(e));
  };
  const Value* hub = nullptr;
  const Value* segment = nullptr;
  const Value* events = nullptr;
  json::ObjectReader reader(value, kRecordName, json::ObjectReader::Unknown::Ignore);
  if (const json::Array* items = value.if_array()) {
    if (items->size() != 3) {
      return located(json::fault_at(value, json::invalid_length_text(
                                               items->size(), std::string(kRecordName) + " with 3 elements")));
    }
    hub = &items->at(0);
    segment = &items->at(1);
    events = &items->at(2);
  } else {
    hub = reader.field("source_hub_id");
    segment = reader.field("segment");
    events = reader.field("events");
    if (auto done = reader.finish(); !done) return located(done.error());
    // Missing members are reported in this order, so an empty object names source_hub_id.
    for (auto [member, name] : {std::pair{hub, "source_hub_id"}, {segment, "segment"}, {events, "events"}}) {
      if (member == nullptr) return located(ParseError(json::missing_field_text(name)));
    }
  }
  FederatedIngest out;
  auto id = json::decode<std::string>(*hub);
  if (!id) return located(id.error());
  out.source_hub_id = std::move(*id);
  auto sealed = sealed_segment_from_value(*segment);
  if (!sealed) return located(sealed.error());
  out.segment = std::move(*sealed);
  if (!events->is_array()) return located(json::invalid_type(*events, "a sequence"));
  auto texts = raw_event_texts(text);
  // The text walk and the parsed value must agree on the number of events; otherwise slices could
  // be paired with the wrong content.
  if (!texts || texts->size() != events->size()) {
    return located(json::fault_at(*events, "events could not be read"));
  }
  out.events = std::move(*texts);
  return out;
}

// Twenty digits hold the largest 64-bit number, so keys of one hub sort in numeric order: 9 comes
// before 10 because both are padded with zeros. The NUL ends the hub id, so hub "a" is no prefix
// match for "ab".
std::string federated_key(std::string_view hub_id, std::uint64_t n) {
  std::string key(hub_id);
  key.push_back('\0');
  key += fmt::format("{:020}", n);
  return key;
}

// Pins share a table with segments. The leading NUL keeps them apart, since ingest_federated()
// refuses hub ids that are empty or hold a NUL, and so no segment key starts with one.
std::string federated_pin_key(std::string_view hub_id) {
  std::string key(1, '\0');
  key += kPinTag;
  key.push_back('\0');
  key += hub_id;
  return key;
}

// Sending the same ingest again succeeds, since identical stored bytes are no conflict. Different
// bytes under an existing segment or event key are refused, as is a second key for the hub.
std::expected<void, Error> ingest_federated(AuditStore& store, const FederatedIngest& ingest) {
  const std::string& hub = ingest.source_hub_id;
  if (hub.empty()) return std::unexpected(fail("source_hub_id must be non-empty"));
  // A NUL inside the id would blur the separator in the keys, letting one hub's keys run into
  // another's or into the pins.
  if (hub.find('\0') != std::string::npos) return std::unexpected(fail("source_hub_id must not contain NUL bytes"));
  auto key = verified_key(ingest.segment);
  if (!key) return std::unexpected(std::move(key.error()));
  if (auto checked = check_events(ingest); !checked) return checked;
  std::string segment_bytes = encode_sealed_segment(ingest.segment);

  // The pin, the no-replacement checks and the writes share one
  // transaction, so two ingests of one hub cannot both pass the checks.
  auto txn = store.begin_write("fed begin_write");
  if (!txn) return std::unexpected(store_error(txn.error()));
  const Error bound = fail(fmt::format("source_hub_id {} is bound to another key", hub));
  auto pinned = held_as(*txn, TextTable::FederatedSegments, federated_pin_key(hub), *key, "read federated key pin",
                        bound);
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  const Error replaced = fail(fmt::format("segment {} already stored with another range", ingest.segment.segment_id));
  std::string segment_key = federated_key(hub, ingest.segment.segment_id);
  auto held = held_as(*txn, TextTable::FederatedSegments, segment_key, segment_bytes, "read federated segment",
                      replaced);
  if (!held) return std::unexpected(std::move(held.error()));
  std::vector<std::string> event_keys;
  event_keys.reserve(ingest.events.size());
  // All event keys are checked before the first put. The sum cannot wrap, because check_events()
  // has matched the number of events to the range.
  for (std::size_t i = 0; i < ingest.events.size(); ++i) {
    event_keys.push_back(federated_key(hub, ingest.segment.first_seq + i));
    auto event_held = held_as(*txn, TextTable::FederatedEvents, event_keys.back(), ingest.events[i],
                              "read federated event", replaced);
    if (!event_held) return std::unexpected(std::move(event_held.error()));
  }
  for (std::size_t i = 0; i < ingest.events.size(); ++i) {
    if (auto put = txn->put_text(TextTable::FederatedEvents, event_keys[i], ingest.events[i], "insert federated event");
        !put) {
      return std::unexpected(store_error(put.error()));
    }
  }
  if (auto put = txn->put_text(TextTable::FederatedSegments, segment_key, segment_bytes, "insert federated segment");
      !put) {
    return std::unexpected(store_error(put.error()));
  }
  // Written only on the first ingest of this hub; otherwise the stored pin already equals the key.
  if (!*pinned) {
    if (auto put = txn->put_text(TextTable::FederatedSegments, federated_pin_key(hub), *key, "insert federated key pin");
        !put) {
      return std::unexpected(store_error(put.error()));
    }
  }
  // Reached only when all checks and puts have succeeded.
  if (auto done = txn->commit("commit federated ingest"); !done) return std::unexpected(store_error(done.error()));
  return {};
}

}  // namespace zelm::audit
