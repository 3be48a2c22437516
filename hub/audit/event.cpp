/*
 * Turns audit events and sealed segments into compact JSON and back, and computes the hash and
 * seal text that protect them. One field list per record type drives everything: a visitor walks
 * the list and writes bytes, builds a JSON value, or reads fields from a parsed object. The chain
 * hash covers the exact stored bytes, so key order and the rule for leaving out empty fields are
 * part of the format. Decoding reports its first failure as an error value and returns no partial
 * record.
 */
#include "hub/audit/event.h"

#include <array>
#include <chrono>
#include <limits>

#include "base/crypto/bytes.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hex.h"
#include "base/json/decode.h"
#include "base/json/record_array.h"

namespace zelm::audit {
namespace {

// Calls f(name, member) for each stored field in declaration order. The one
// place that fixes names and order; serialising, decoding and the JSON value
// all walk it.
template <class E, class F>
void visit_fields(E& e, F&& f) {
  // Fields nested in e.fields and those held by the event itself come out as one flat object. E
  // may be const or not, so the same list serves the writers, which read, and the decoder, which
  // assigns. Moving, renaming or adding an entry changes the bytes of new events and therefore
  // their hashes.
  auto& x = e.fields;
  f("seq", e.seq);
  f("timestamp_ms", e.timestamp_ms);
  f("request_id", e.request_id);
  f("principal", x.principal);
  f("kind", e.kind);
  f("message", x.message);
  f("prev_hash_hex", e.prev_hash_hex);
  f("session_id", x.session_id);
  f("source_ip", x.source_ip);
  f("connector_id", x.connector_id);
  f("http_method", x.http_method);
  f("http_status", x.http_status);
  f("latency_ms", x.latency_ms);
  f("request_bytes", x.request_bytes);
  f("response_bytes", x.response_bytes);
  f("vault_verdict", x.vault_verdict);
  f("vault_rules_matched", x.vault_rules_matched);
  f("policy_decision", x.policy_decision);
  f("user_agent", x.user_agent);
  f("request_body", x.request_body);
  f("response_body", x.response_body);
  f("agent_id", x.agent_id);
  f("hub_id", e.hub_id);
  f("input_tokens", x.input_tokens);
  f("output_tokens", x.output_tokens);
  f("stage_latency_ms", x.stage_latency_ms);
  f("content_encoding", x.content_encoding);
  f("request_wire_bytes", x.request_wire_bytes);
  f("cache", x.cache);
  f("context_notice", x.context_notice);
  f("install_id", x.install_id);
  f("app_version", x.app_version);
  f("build_sha", x.build_sha);
  f("channel", x.channel);
  f("chain_epoch", e.chain_epoch);
}

// The same single list for seal records: its order is the key order of the encoded segment, and
// decoding looks up the same names.
template <class S, class F>
void visit_segment(S& s, F&& f) {
  f("segment_id", s.segment_id);
  f("first_seq", s.first_seq);
  f("last_seq", s.last_seq);
  f("last_hash_hex", s.last_hash_hex);
  f("signed_at_ms", s.signed_at_ms);
  f("signature_hex", s.signature_hex);
  f("pubkey_hex", s.pubkey_hex);
}

// ---- compact writer ----------------------------------------------------------

class CompactWriter {
 public:
  // The opening brace is appended to whatever out already holds, and finish() must follow the last
  // field to close the object.
  explicit CompactWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  void finish() { out_.push_back('}'); }

  void operator()(std::string_view name, std::uint64_t v) {
    key(name);
    json::append_integer(out_, v);
  }
  void operator()(std::string_view name, const std::string& v) {
    key(name);
    json::append_quoted(out_, v);
  }
  // A set optional goes back through the plain overloads, so it is written just like a required
  // field. An unset one never reaches key(), so it leaves neither a name nor a stray comma. A set
  // but empty string is still written, as "".
  template <class T>
  void operator()(std::string_view name, const std::optional<T>& v) {
    if (v) (*this)(name, widen(*v));
  }
  // An empty list is left out entirely rather than written as [].
  void operator()(std::string_view name, const std::vector<std::string>& v) {
    if (v.empty()) return;
    key(name);
    out_.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out_.push_back(',');
      json::append_quoted(out_, v[i]);
    }
    out_.push_back(']');
  }
  // Each stage becomes a two-element array, so the stages auth 3 and dispatch 12 give
  // [["auth",3],["dispatch",12]]. Order and repeated names are kept, which an object keyed by
  // stage name would not ensure.
  void operator()(std::string_view name, const std::vector<StageLatency>& v) {
    if (v.empty()) return;
    key(name);
    out_.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out_.push_back(',');
      out_.push_back('[');
      json::append_quoted(out_, v[i].first);
      out_.push_back(',');
      json::append_integer(out_, v[i].second);
      out_.push_back(']');
    }
    out_.push_back(']');
  }

 private:
  static std::uint64_t widen(std::uint16_t v) { return v; }
  static std::uint64_t widen(std::uint64_t v) { return v; }
  static const std::string& widen(const std::string& v) { return v; }

  // Writes the comma before every field but the first, so skipped fields need no clean-up. The
  // name goes out unescaped, which holds only for names without quotes, backslashes or control
  // characters.
  void key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
  }
  std::string& out_;
  bool first_ = true;
};

// ---- value builder -------------------------------------------------------------

class ValueBuilder {
 public:
  explicit ValueBuilder(json::Object& object) : object_(object) {}
  void operator()(std::string_view name, std::uint64_t v) { object_.emplace_back(std::string(name), v); }
  void operator()(std::string_view name, const std::string& v) { object_.emplace_back(std::string(name), v); }
  // Being no template, this overload wins over the one below for 16-bit optionals, which lets
  // http_status go through the shared helper.
  void operator()(std::string_view name, const std::optional<std::uint16_t>& v) {
    if (name == "http_status") {
      http_status_field(object_, v);
    } else if (v) {
      object_.emplace_back(std::string(name), *v);
    }
  }
  template <class T>
  void operator()(std::string_view name, const std::optional<T>& v) {
    if (v) object_.emplace_back(std::string(name), *v);
  }
  void operator()(std::string_view name, const std::vector<std::string>& v) {
    if (v.empty()) return;
    json::Array items;
    for (const auto& s : v) items.emplace_back(s);
    object_.emplace_back(std::string(name), std::move(items));
  }
  // The name is ignored because the helper writes its own fixed key; a second field of this type
  // would end up under that same key.
  void operator()(std::string_view, const std::vector<StageLatency>& v) { stage_latency_field(object_, v); }

 private:
  json::Object& object_;
};

// ---- decoder -------------------------------------------------------------------

using json::ParseError;
using json::Value;

// An explicit null reads as an empty list, the value for which the writer leaves the key out.
std::expected<std::vector<std::string>, ParseError> decode_text_list(const Value& v) {
  if (v.is_null()) return std::vector<std::string>{};
  return json::decode<std::vector<std::string>>(v);
}

// Reads the nested form the writer produces, [["auth",3]], back into name and number pairs. Null
// gives an empty list; the first malformed item fails the whole list.
std::expected<std::vector<StageLatency>, ParseError> decode_stage_list(const Value& v) {
  std::vector<StageLatency> out;
  if (v.is_null()) return out;
  const json::Array* items = v.if_array();
  if (items == nullptr) return std::unexpected(json::invalid_type(v, "a sequence"));
  for (const Value& item : *items) {
    const json::Array* pair = item.if_array();
    if (pair == nullptr) return std::unexpected(json::invalid_type(item, "a tuple of size 2"));
    // The exact size is checked before at(0) and at(1) are read, so a short pair becomes a parse
    // error instead of an out-of-range exception.
    if (pair->size() != 2) {
      return std::unexpected(json::fault_at(item, json::invalid_length_text(pair->size(), "a tuple of size 2")));
    }
    auto name = json::decode<std::string>(pair->at(0));
    if (!name) return std::unexpected(std::move(name.error()));
    auto ms = json::decode<std::uint64_t>(pair->at(1));
    if (!ms) return std::unexpected(std::move(ms.error()));
    out.emplace_back(std::move(*name), *ms);
  }
  return out;
}

// Picks required or optional reading from the member's type, so making a member optional also
// makes its key optional. Nothing is returned here: failures stay in the ObjectReader until
// finish() is called.
class FieldReader {
 public:
  explicit FieldReader(json::ObjectReader& reader) : r_(reader) {}
  void operator()(std::string_view name, std::uint64_t& v) { r_.required(name, v); }
  void operator()(std::string_view name, std::string& v) { r_.required(name, v); }
  template <class T>
  void operator()(std::string_view name, std::optional<T>& v) { r_.optional(name, v); }
  void operator()(std::string_view name, std::vector<std::string>& v) { r_.optional(name, v, decode_text_list); }
  void operator()(std::string_view name, std::vector<StageLatency>& v) { r_.optional(name, v, decode_stage_list); }

 private:
  json::ObjectReader& r_;
};

// The names of a record's fields in declaration order.
template <class Record, class Visit>
std::vector<std::string_view> field_names(Visit visit) {
  std::vector<std::string_view> names;
  // Only gives the visitor members to bind to; their values are never read. The collected views
  // point to string literals, which last as long as the program, so a static list may keep them.
  Record dummy;
  visit(dummy, [&](std::string_view name, auto&) { names.push_back(name); });
  return names;
}

template <class Record, class Visit>
std::expected<Record, ParseError> decode_record_value(const Value& parsed, Visit visit, std::string_view expecting) {
  // Built once for each pair of Record and visitor type, on first use. The visitor must therefore
  // be stateless and name the same fields on every call.
  static const std::vector<std::string_view> names = field_names<Record>(visit);
  auto value = json::record_from_array(parsed, names, expecting);
  if (!value) return std::unexpected(std::move(value.error()));
  Record record;
  // Keys outside the field list do not fail the decode, but they are dropped from the record.
  // Encoding a decoded record again may thus give other bytes than the stored ones, and another
  // hash.
  json::ObjectReader reader(*value, expecting, json::ObjectReader::Unknown::Ignore);
  visit(record, FieldReader(reader));
  // The record may be incomplete until this check passes, so it must come before the return.
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return record;
}

template <class Record, class Visit>
std::expected<Record, ParseError> decode_record(std::string_view bytes, Visit visit, std::string_view expecting) {
  return json::decode_text(bytes, [&](const Value& parsed) { return decode_record_value<Record>(parsed, visit, expecting); });
}

}  // namespace

std::string_view kind_text(EventKind kind) {
  switch (kind) {
    case EventKind::Ingress: return "Ingress";
    case EventKind::AuthSuccess: return "AuthSuccess";
    case EventKind::AuthFailure: return "AuthFailure";
    case EventKind::Dispatch: return "Dispatch";
    case EventKind::Response: return "Response";
    case EventKind::Error: return "Error";
    case EventKind::AdminMutation: return "AdminMutation";
  }
  // Reached only by a value outside the enumerators, which reads as "Error".
  return "Error";
}

// Fixed width of 32 lowercase digits, high half first, leading zeros kept. Each half is filled
// from its lowest four bits backwards: with high 0 and low 0x2a, out[31] gets 'a', out[30] gets
// '2', and the rest stay '0'.
std::string request_id_hex(RequestId id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[15 - i] = kDigits[(id.high >> (4 * i)) & 0xF];
    out[31 - i] = kDigits[(id.low >> (4 * i)) & 0xF];
  }
  return out;
}

// Appends without clearing out, so a caller that reuses a buffer must empty it first if it wants
// one event's bytes alone.
void serialize_event(const StoredEvent& event, std::string& out) {
  CompactWriter writer(out);
  visit_fields(event, writer);
  writer.finish();
}

std::string serialize_event(const StoredEvent& event) {
  std::string out;
  out.reserve(256);
  serialize_event(event, out);
  return out;
}

std::expected<StoredEvent, json::ParseError> decode_stored_event(std::string_view bytes) {
  return decode_record<StoredEvent>(
      bytes, [](auto& e, auto&& f) { visit_fields(e, f); }, "struct StoredEvent");
}

json::Value event_to_value(const StoredEvent& event) {
  json::Object object;
  object.reserve(16);
  visit_fields(event, ValueBuilder(object));
  return json::Value(std::move(object));
}

void stage_latency_field(json::Object& object, const std::vector<StageLatency>& stages) {
  if (stages.empty()) return;
  json::Array items;
  items.reserve(stages.size());
  for (const auto& [name, ms] : stages) items.emplace_back(json::Array{json::Value(name), json::Value(ms)});
  object.emplace_back("stage_latency_ms", std::move(items));
}

void http_status_field(json::Object& object, std::optional<std::uint16_t> status) {
  if (status) object.emplace_back("http_status", *status);
}

// For output only: the added "ev" key and the sorted keys make this text differ from the stored
// bytes, so it cannot be used to recompute the chain hash.
std::string stdout_line(const StoredEvent& event) {
  json::Value value = event_to_value(event);
  value.as_object().emplace_back("ev", "audit");
  std::string line = json::to_string(value, {.pretty = false, .sort_keys = true});
  line.push_back('\n');
  return line;
}

void encode_sealed_segment(const SealedSegment& segment, std::string& out) {
  CompactWriter writer(out);
  visit_segment(segment, writer);
  writer.finish();
}

std::string encode_sealed_segment(const SealedSegment& segment) {
  std::string out;
  out.reserve(320);
  encode_sealed_segment(segment, out);
  return out;
}

std::string encode_segments(const std::vector<SealedSegment>& segments) {
  std::string out;
  out.reserve(128);
  out.push_back('[');
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back(',');
    encode_sealed_segment(segments[i], out);
  }
  out.push_back(']');
  return out;
}

std::expected<SealedSegment, json::ParseError> decode_sealed_segment(std::string_view bytes) {
  return decode_record<SealedSegment>(
      bytes, [](auto& s, auto&& f) { visit_segment(s, f); }, "struct SealedSegment");
}

std::expected<SealedSegment, json::ParseError> sealed_segment_from_value(const json::Value& value) {
  return decode_record_value<SealedSegment>(
      value, [](auto& s, auto&& f) { visit_segment(s, f); }, "struct SealedSegment");
}

// Takes the bytes as stored, not a re-encoded event, since any difference in spacing, key order or
// unknown keys changes the result.
ChainHash chain_hash(std::string_view stored_bytes) { return crypto::blake3(stored_bytes); }

std::string hex32(const ChainHash& hash) { return crypto::hex_encode(hash); }

// 64 digits, the same width as a real 32-byte hash in hex.
const std::string& zero_hash_hex() {
  static const std::string zeros(64, '0');
  return zeros;
}

// The NUL separators keep number pairs apart: without them, 1 and 64 would run together as "164",
// just like 16 and 4. Signing and verifying must build identical bytes, so any change here
// invalidates existing seals.
std::string seal_message(std::uint64_t first_seq, std::uint64_t last_seq, std::string_view last_hash_hex) {
  std::string out;
  // Room for three separators and two numbers of up to 20 digits each, the longest an unsigned
  // 64-bit value can be.
  out.reserve(kSealDomain.size() + 3 + 40 + last_hash_hex.size());
  out.append(kSealDomain);
  out.push_back('\0');
  out.append(std::to_string(first_seq));
  out.push_back('\0');
  out.append(std::to_string(last_seq));
  out.push_back('\0');
  out.append(last_hash_hex);
  return out;
}

// Rebuilds the signed text from the segment's own fields and checks it with the key the segment
// carries. Success shows that this key signed the range and tail hash; it says nothing about whose
// key it is or whether the stored events match. segment_id and signed_at_ms are not in the signed
// text.
std::expected<void, std::string> verify_seal(const SealedSegment& segment) {
  auto key = crypto::hex_decode(segment.pubkey_hex);
  if (!key) return std::unexpected("pubkey_hex: " + key.error().message);
  auto signature = crypto::hex_decode(segment.signature_hex);
  if (!signature) return std::unexpected("signature_hex: " + signature.error().message);
  std::string message = seal_message(segment.first_seq, segment.last_seq, segment.last_hash_hex);
  auto verified = crypto::ed25519_verify(*key, crypto::bytes_of(message), *signature);
  if (!verified) return std::unexpected(verified.error().message);
  return {};
}

std::string boundary_message(const SealedSegment& segment) {
  return "segment=" + std::to_string(segment.segment_id) + " first=" + std::to_string(segment.first_seq) +
         " last=" + std::to_string(segment.last_seq) + " tail=" + segment.last_hash_hex;
}

std::uint64_t now_ms(const time::Clock& clock) {
  std::int64_t us = clock.wall_now().time_since_epoch().count();
  // A clock at or before the epoch gives 0; cast to unsigned, a negative count would wrap to a
  // huge time. Otherwise the division rounds down, so 1999 gives 1.
  if (us <= 0) return 0;
  return static_cast<std::uint64_t>(us) / 1000;
}

}  // namespace zelm::audit
