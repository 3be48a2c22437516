/*
 * Answers queries over the hub's own audit chain and counts the events and segments held for other
 * hubs. Reads go through a store read transaction, and a store error ends the call and is handed
 * to the caller. The trace search walks from the newest event down, rules events out by their raw
 * bytes where it can, and decodes only the rest. A full page with more below it yields a cursor,
 * from which cursor_seq recovers the number to continue under. Coverage is read in a transaction
 * of its own, so it can include events appended after the page was scanned.
 */
#include "hub/audit/reads.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/time/clock.h"
#include "hub/audit/records.h"

namespace zelm::audit {
namespace {

// Bytes that do not parse are reported as Corrupt, with the context telling which read met them.
AuditError decode_failure(std::string_view context, const json::ParseError& e) {
  return audit_error(AuditErrorCode::Corrupt, std::string(context), e.message());
}

// An unset filter accepts anything, but a set filter rejects an event that lacks the field.
bool equal_opt(const std::optional<std::string>& filter, const std::optional<std::string>& value) {
  return !filter || (value && *value == *filter);
}

// All the filters must hold together. The time window is left to scan_local_chain, because its
// lower end also decides when the walk stops.
bool matches(const TraceQuery& q, const StoredEvent& e) {
  const EventFields& f = e.fields;
  if (!q.all_events && !f.latency_ms) return false;
  if (q.principal && f.principal != *q.principal) return false;
  if (!equal_opt(q.connector, f.connector_id)) return false;
  if (!equal_opt(q.agent, f.agent_id)) return false;
  if (q.request_id && e.request_id != *q.request_id) return false;
  if (q.status && (!f.http_status || *f.http_status != *q.status)) return false;
  if (q.kind && e.kind != *q.kind) return false;
  if (!equal_opt(q.install_id, f.install_id)) return false;
  // The vault filter is a prefix: "masked" accepts "masked:2", and an event without a verdict
  // never matches.
  if (q.vault && (!f.vault_verdict || !f.vault_verdict->starts_with(*q.vault))) return false;
  if (!equal_opt(q.source_ip, f.source_ip)) return false;
  return true;
}

// Texts that the stored bytes of every event matching `q` contain: each
// exact text filter as its JSON string, the vault prefix after an opening
// quote. The chain's events all come from one encoder, which writes a text
// the same way wherever it stands, so an event lacking one cannot match and
// is skipped without being decoded. (Containing them all proves nothing:
// such an event is decoded and matched in full.)
std::vector<std::string> required_texts(const TraceQuery& q) {
  std::vector<std::string> out;
  // Only text filters can be looked for in the bytes. The status and the time window are left to
  // the decoded check.
  for (const auto* filter : {&q.principal, &q.connector, &q.agent, &q.request_id, &q.kind, &q.install_id,
                             &q.source_ip}) {
    if (*filter) out.push_back(json::quoted(**filter));
  }
  if (q.vault) {
    // No closing quote, since the verdict may go on: the filter masked becomes "masked with only
    // its opening quote, which is found in "masked:2".
    std::string text = "\"";
    json::append_escaped(text, *q.vault);
    out.push_back(std::move(text));
  }
  return out;
}

// The timestamp_ms of stored bytes without decoding them: the encoder
// writes seq, then timestamp_ms, before any text, so the first
// "timestamp_ms" key is the event's own.
std::optional<std::uint64_t> peek_timestamp_ms(std::string_view bytes) {
  constexpr std::string_view kKey = "\"timestamp_ms\":";
  std::size_t at = bytes.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = bytes.substr(at + kKey.size());
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A missing digit or a number beyond 64 bits gives no value, and the scan then decodes the event
  // instead of skipping it. Parsing stops at the first non-digit, so the rest of the JSON does no
  // harm.
  if (ec != std::errc() || ptr == digits.data()) return std::nullopt;
  return value;
}

// Pads with zeros on the left, so 4 at width 10 becomes 0000000004. A longer number is kept whole,
// never cut.
std::string padded(std::uint64_t v, std::size_t width) {
  std::string digits = std::to_string(v);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

TraceCursor cursor_after(const StoredEvent& e) {
  // Capped before the cast, because a larger unsigned value would turn into a negative time.
  time::WallTime t = time::wall_from_ms(static_cast<std::int64_t>(std::min<std::uint64_t>(e.timestamp_ms, INT64_MAX)));
  std::string day = time::format_rfc3339(t, time::Precision::Seconds).substr(0, 10);
  // Gives keys such as 1700000000004#hub-b#0000000004. An event without a hub id gets the local
  // one, so the key always has its three parts.
  std::string sk = padded(e.timestamp_ms, 13) + "#" + e.hub_id.value_or(std::string(kLocalHubId)) + "#" +
                   padded(e.seq, 10);
  return TraceCursor{std::move(day), std::move(sk)};
}

}  // namespace

AuditResult<std::vector<std::string>> read_range(const AuditLog& log, std::uint64_t from_seq, std::uint64_t to_seq,
                                                 std::uint64_t limit) {
  std::vector<std::string> out;
  // A limit of zero must be caught here: the walk below adds an event before it compares the size,
  // and would return one.
  if (to_seq < from_seq || limit == 0) return out;
  auto reader = log.store()->begin_read("audit read tx");
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto walked = reader->for_each_event(
      from_seq, to_seq,
      [&](std::uint64_t, std::string_view bytes) {
        out.emplace_back(bytes);
        return out.size() < limit;
      },
      "range events", "read range entry");
  if (!walked) return std::unexpected(std::move(walked.error()));
  return out;
}

AuditResult<std::vector<SealedSegment>> list_segments(const AuditStore& store) {
  auto reader = store.begin_read("audit read tx");
  if (!reader) return std::unexpected(std::move(reader.error()));
  std::vector<SealedSegment> out;
  // The callback can only stop the walk, not return an error, so a decode failure is carried out
  // through this variable and checked after the walk's own result.
  std::optional<AuditError> failure;
  auto walked = reader->for_each_segment(
      [&](std::uint64_t, std::string_view bytes) {
        auto segment = decode_sealed_segment(bytes);
        if (!segment) {
          failure = decode_failure("parse SealedSegment", segment.error());
          return false;
        }
        out.push_back(std::move(*segment));
        return true;
      },
      "iter segments", "read segment entry");
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (failure) return std::unexpected(std::move(*failure));
  // Orders by the id inside the record; segments with equal ids keep the order in which the store
  // gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const SealedSegment& a, const SealedSegment& b) { return a.segment_id < b.segment_id; });
  return out;
}

// Zero means that the chain has no events. The check keeps a next number of zero from wrapping
// round to the largest value.
std::uint64_t highest_seq(const AuditLog& log) {
  std::uint64_t next = log.next_seq();
  return next == 0 ? 0 : next - 1;
}

// Reads through the caller's transaction, so several calls see one state of the store. A missing
// event is an empty value, while one that does not decode is an error.
AuditResult<std::optional<std::uint64_t>> read_event_by_seq(const AuditStore::Reader& reader, std::uint64_t seq) {
  auto bytes = reader.event(seq, "point read");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::nullopt;
  auto event = decode_stored_event(**bytes);
  if (!event) return std::unexpected(decode_failure("parse event", event.error()));
  return event->timestamp_ms;
}

AuditResult<std::vector<FederatedHub>> enumerate_federated_hubs(const AuditStore& store) {
  auto reader = store.begin_read("audit read tx");
  if (!reader) return std::unexpected(std::move(reader.error()));
  // The transparent comparison lets find take a string_view, so a string is built only for a hub
  // not seen before. The map also leaves the result sorted by hub id.
  std::map<std::string, FederatedHub, std::less<>> hubs;
  // Runs once per table on the same reader, so both counts of a hub come from one state of the
  // store.
  auto count = [&](TextTable table, std::string_view iter_ctx, std::string_view key_ctx) {
    return reader->for_each_key(
        table,
        [&](std::string_view key) {
          // The hub id is the part of the key before the first NUL byte. A key without one is
          // taken whole, and an empty id is not counted.
          std::string_view hub = key.substr(0, key.find('\0'));
          if (hub.empty()) return true;
          auto it = hubs.find(hub);
          // A hub found in only one of the two tables still gets an entry, with zero for the other
          // count.
          if (it == hubs.end()) it = hubs.emplace(std::string(hub), FederatedHub{std::string(hub), 0, 0}).first;
          ++(table == TextTable::FederatedEvents ? it->second.events : it->second.segments);
          return true;
        },
        iter_ctx, key_ctx);
  };
  if (auto r = count(TextTable::FederatedEvents, "iter federated events", "read federated event key"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = count(TextTable::FederatedSegments, "iter federated segments", "read federated segment key"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  std::vector<FederatedHub> out;
  out.reserve(hubs.size());
  for (auto& [_, hub] : hubs) out.push_back(std::move(hub));
  return out;
}

std::optional<std::uint64_t> cursor_seq(const TraceCursor& cursor) {
  // Searches from the right, so a '#' inside the hub id does not matter:
  // 1700000000004#hub-b#0000000004 gives 4.
  std::size_t hash = cursor.sk.rfind('#');
  if (hash == std::string::npos) return std::nullopt;
  std::string_view digits = std::string_view(cursor.sk).substr(hash + 1);
  std::uint64_t seq = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
  // The whole tail must be digits; an empty tail, trailing characters or an overflow give no
  // number.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return seq;
}

AuditResult<TracePage> scan_local_chain(const AuditLog& log, const TraceQuery& query) {
  TracePage page;
  // A limit of zero is raised to one, and a large one is cut to the maximum.
  std::uint64_t limit = query.limit == 0 ? 1 : std::min(query.limit, kSearchMaxLimit);
  std::uint64_t top = highest_seq(log);
  // The bound is exclusive: continuing under 4 starts at 3. Both 0 and 1 leave nothing to read and
  // give an empty page, and the test for 0 keeps the subtraction from wrapping.
  if (query.before_seq) top = std::min(top, *query.before_seq == 0 ? 0 : *query.before_seq - 1);
  if (top > 0) {
    auto reader = log.store()->begin_read("audit read tx");
    if (!reader) return std::unexpected(std::move(reader.error()));
    std::uint64_t seq = top;
    std::optional<StoredEvent> last_returned;
    bool stopped_by_from = false;
    const std::vector<std::string> required = required_texts(query);
    for (; seq >= 1; --seq) {
      // Checked before the read, so on leaving here `seq` is still unvisited, which the test for
      // more events after the loop depends on.
      if (page.events.size() >= limit || page.scanned >= kSearchScanCap) break;
      // Counts numbers visited, including gaps and skipped events, so the cap bounds the work even
      // when nothing matches.
      ++page.scanned;
      auto bytes = reader->event(seq, "point read");
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      if (!*bytes) continue;
      std::string_view stored = **bytes;
      bool absent = std::any_of(required.begin(), required.end(),
                                [&](const std::string& text) { return stored.find(text) == std::string_view::npos; });
      if (absent) {
        // With a lower time bound, an event that cannot match may still be the one showing that
        // the walk has left the window, so it is skipped only if its time is known to be inside.
        std::optional<std::uint64_t> ts = query.from ? peek_timestamp_ms(stored) : std::nullopt;
        if (!query.from || (ts && *ts >= *query.from)) continue;
        // Older than the window, or unreadable: decoded below as before.
      }
      auto event = decode_stored_event(**bytes);
      if (!event) continue;
      bool hit = matches(query, *event);
      // The first event older than the window ends the walk, whether or not it matches. This
      // relies on times not rising as the numbers fall.
      if (query.from && event->timestamp_ms < *query.from) {
        stopped_by_from = true;
        break;
      }
      // An event newer than the upper bound is passed over and the walk goes on, since older ones
      // may still fit. The bound itself is included.
      if (hit && (!query.to || event->timestamp_ms <= *query.to)) {
        auto value = json::parse(**bytes);
        if (!value) return std::unexpected(decode_failure("re-parse event json", value.error()));
        page.events.push_back(std::move(*value));
        last_returned = std::move(*event);
      }
    }
    // `seq` is the next number the walk would have visited (0: start reached).
    bool more_below = seq >= 1 && !stopped_by_from;
    // Set only when the scan cap ended the walk before the page was full. A full page gets a
    // cursor instead, so the two never occur together.
    page.truncated = more_below && page.scanned >= kSearchScanCap && page.events.size() < limit;
    // With a limit of 2 and events 5 to 1 all matching, the loop stops at 3 and the cursor names
    // 4, the last event returned. If the page fills exactly at event 1, nothing is left below and
    // no cursor is given.
    if (more_below && page.events.size() >= limit && last_returned) page.next_cursor = cursor_after(*last_returned);
  }
  return page;
}

AuditResult<TracePage> search_local_chain(const AuditLog& log, const TraceQuery& query, const FleetHostCount& fleet) {
  auto page = scan_local_chain(log, query);
  if (!page) return page;
  auto coverage = local_chain_coverage(log, fleet);
  if (!coverage) return std::unexpected(std::move(coverage.error()));
  page->coverage = std::move(*coverage);
  return page;
}

AuditResult<TraceCoverage> local_chain_coverage(const AuditLog& log, const FleetHostCount& fleet) {
  TraceCoverage c;
  c.store = std::string(kLocalStoreName);
  {
    auto reader = log.store()->begin_read("audit read tx");
    if (!reader) return std::unexpected(std::move(reader.error()));
    auto first = reader->first_event("chain first");
    if (!first) return std::unexpected(std::move(first.error()));
    // An empty chain leaves the first and last numbers and the start time unset, which is not an
    // error.
    if (*first) {
      c.chain_first_seq = (*first)->first;
      // A first event that does not decode costs only the start time; the rest of the coverage is
      // still reported.
      if (auto e = decode_stored_event((*first)->second)) c.chain_start_ms = e->timestamp_ms;
      auto last = reader->last_event("chain last");
      if (!last) return std::unexpected(std::move(last.error()));
      if (*last) c.chain_last_seq = (*last)->first;
    }
  }
  if (const std::string* hub = log.hub_id()) c.hub_id = *hub;
  c.chain_is_ephemeral = log.per_instance();
  c.chain_epoch = log.chain_epoch();
  c.chain_mirrored = !log.local_only();
  if (log.stdout_copy()) c.durable_mirror = std::string(kStdoutMirrorNotice);
  c.note = std::string(kNoteStart) +
           std::string(c.chain_is_ephemeral ? kEphemeralChainDescription : kNodeChainDescription) +
           std::string(kNoteOnlyStore);
  // A count is reported whatever its value, but only two or more active hubs make the answer
  // partial, because this chain does not hold the others' events. A failed registry read adds a
  // note only, and the remaining case adds nothing.
  if (const std::uint64_t* count = std::get_if<std::uint64_t>(&fleet)) {
    c.fleet_hubs_active = *count;
    if (*count >= 2) {
      c.partial = true;
      c.note += std::string(kNoteFleetStart) + std::to_string(*count) + std::string(kNoteFleetEnd);
    }
  } else if (std::holds_alternative<FleetReadFailed>(fleet)) {
    c.note += std::string(kNoteRegistryFailed);
  }
  return c;
}

}  // namespace zelm::audit
