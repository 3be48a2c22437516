/*
 * Produces the parts of a trace answer: page cursors, a coverage statement saying how complete a
 * page is, lookup rows grouped by chain, and the JSON text of it all. The coverage for the durable
 * store merges the local log, the writer's own mirror counters, the chain registry and the host
 * lists into one state per chain, then derives lag, drops, the readable note and the partial flag
 * from those states. If reading the store fails, a coverage already built is amended instead. The
 * functions keep no state between calls, and the current time is passed in where it matters.
 */
#include "hub/audit/trace_answer.h"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/crypto/hex.h"
#include "base/json/json.h"
#include "base/time/clock.h"

namespace zelm::audit {
namespace {

constexpr std::uint64_t kDayMs = 86'400'000;
// Used in two ways: an unlisted registry row younger than this is not yet judged, and a stale host
// is taken to have run for up to this long after it was last seen.
constexpr std::uint64_t kLiveMs = 45'000;
// The fallback for when a chain stopped, used if no stale host entry tells when its hub was last
// seen.
constexpr std::uint64_t kPresumedDeadMs = 900'000;
// The bound is exclusive: a lag of 25 events is tolerated in silence, while 26 adds a sentence to
// the note and makes the page partial.
constexpr std::uint64_t kLagSentenceAbove = 25;
// The last millisecond of the year 9999, since an RFC 3339 year has four digits.
constexpr std::uint64_t kLastFormattableMs = 253'402'300'799'999;

// Stops at zero where unsigned subtraction would wrap: 5 minus 9 gives 0. Timestamps come from
// different hosts, so the second one may well lie ahead of the first.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  // Compares with the room left below the maximum before adding, since the sum itself would
  // already have wrapped.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  // The test for zero comes first because b is the divisor. The product overflows exactly when a
  // exceeds the maximum divided by b.
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                     : a * b;
}

// Accepts two shapes, the array [day, sk] and an object with these names, and ignores other object
// members. Only the presence and type of the strings are settled here; their format is left to
// decode_trace_cursor.
std::expected<TraceCursor, std::string> cursor_fields(const json::Value& value) {
  // Turns an absent member and a member of another type into the same null, so both end in the
  // same "missing string field" message.
  auto text = [](const json::Value* v) { return v != nullptr ? v->if_string() : nullptr; };
  if (const json::Array* array = value.if_array()) {
    if (array->size() != 2) return std::unexpected(fmt::format("expected 2 elements, found {}", array->size()));
    const std::string* day = text(&(*array)[0]);
    const std::string* sk = text(&(*array)[1]);
    if (day == nullptr || sk == nullptr) return std::unexpected(std::string("elements must be strings"));
    return TraceCursor{*day, *sk};
  }
  const json::Object* object = value.if_object();
  if (object == nullptr) return std::unexpected(std::string("expected an object or an array"));
  const std::string* day = text(object->find("day"));
  const std::string* sk = text(object->find("sk"));
  if (day == nullptr) return std::unexpected(std::string("missing string field `day`"));
  if (sk == nullptr) return std::unexpected(std::string("missing string field `sk`"));
  return TraceCursor{*day, *sk};
}

// The result points into fleet.chains and is valid only as long as that vector is left alone. The
// epoch is part of the match, so the figures of another chain of the same hub are not picked up.
std::optional<const ChainRow*> registry_row(const FleetInputs& fleet, const std::string& hub_id,
                                            std::uint64_t epoch) {
  for (const ChainRow& row : fleet.chains) {
    if (row.hub_id == hub_id && row.epoch == epoch) return &row;
  }
  return std::nullopt;
}

// Both ranges are closed, and a missing window bound is open on that side. Events from 100 to 200
// overlap a window that starts at 200, but not one that starts at 201.
bool overlaps(std::uint64_t first, std::uint64_t last, const DurableWindow& window) {
  return (!window.from || last >= *window.from) && (!window.to || first <= *window.to);
}

// Raises the answering hub's figures to what its own writer has sent.
void raise_to_counters(ChainMirrorState& state, const std::optional<MirrorStatsSnapshot>& stats) {
  // Takes the larger figure of the two, so the result cannot fall: with 90 in the registry and 120
  // sent by the writer, the state says 120. Without counters the registry's figures stand.
  if (!stats) return;
  state.mirrored_last_seq = std::max(state.mirrored_last_seq, stats->max_seq_sent);
  state.dropped = std::max(state.dropped, stats->dropped);
}

// Writes its own leading comma, so it cannot produce the first member of an object. An absent
// value becomes an explicit null, in contrast to the optional members that are left out
// altogether.
void write_opt(std::string& out, std::string_view key, const std::optional<std::uint64_t>& value) {
  out += fmt::format(",\"{}\":", key);
  out += value ? std::to_string(*value) : "null";
}

// Figures that may be unknown are left out when absent, so a reader can tell "not known" from
// zero.
void write_chain(std::string& out, const ChainMirrorState& c) {
  out += "{\"hub_id\":";
  json::append_quoted(out, c.hub_id);
  out += fmt::format(",\"epoch\":{},\"mirrored\":{},\"mirrored_last_seq\":{}", c.epoch, c.mirrored,
                     c.mirrored_last_seq);
  if (c.local_last_seq) out += fmt::format(",\"local_last_seq\":{}", *c.local_last_seq);
  out += fmt::format(",\"dropped\":{}", c.dropped);
  if (c.ended_ms) out += fmt::format(",\"ended_ms\":{}", *c.ended_ms);
  if (c.ended) {
    out += ",\"ended\":";
    json::append_quoted(out, *c.ended);
  }
  if (c.unmirrored_tail_ms) {
    out += fmt::format(",\"unmirrored_tail_ms\":[{},{}]", c.unmirrored_tail_ms->first, c.unmirrored_tail_ms->second);
  }
  out += "}";
}

// Members appear in a fixed order under two conventions: some are written as null when unset,
// others are dropped. A flag such as from_before_floor appears only when true, and an empty chain
// list is omitted.
void write_coverage(std::string& out, const TraceCoverage& c) {
  out += "{\"hub_id\":";
  if (c.hub_id) {
    json::append_quoted(out, *c.hub_id);
  } else {
    out += "null";
  }
  out += ",\"store\":";
  json::append_quoted(out, c.store);
  write_opt(out, "chain_first_seq", c.chain_first_seq);
  write_opt(out, "chain_last_seq", c.chain_last_seq);
  write_opt(out, "chain_start_ms", c.chain_start_ms);
  if (c.local_chain) {
    const LocalChainRange& range = *c.local_chain;
    // Written by hand because write_opt would put a comma straight after the opening brace.
    out += ",\"local_chain\":{\"first_seq\":";
    out += range.first_seq ? std::to_string(*range.first_seq) : "null";
    write_opt(out, "last_seq", range.last_seq);
    write_opt(out, "start_ms", range.start_ms);
    out += "}";
  }
  if (c.retention_days) out += fmt::format(",\"retention_days\":{}", *c.retention_days);
  if (c.window_floor_ms) out += fmt::format(",\"window_floor_ms\":{}", *c.window_floor_ms);
  if (c.durable_since_ms) out += fmt::format(",\"durable_since_ms\":{}", *c.durable_since_ms);
  if (c.from_before_floor) out += ",\"from_before_floor\":true";
  out += fmt::format(",\"chain_is_ephemeral\":{}", c.chain_is_ephemeral);
  if (c.chain_epoch) out += fmt::format(",\"chain_epoch\":{}", *c.chain_epoch);
  out += fmt::format(",\"chain_mirrored\":{}", c.chain_mirrored);
  write_opt(out, "fleet_hubs_active", c.fleet_hubs_active);
  out += fmt::format(",\"partial\":{},\"durable_mirror\":", c.partial);
  if (c.durable_mirror) {
    json::append_quoted(out, *c.durable_mirror);
  } else {
    out += "null";
  }
  if (c.chains_total) out += fmt::format(",\"chains_total\":{}", *c.chains_total);
  if (!c.chains.empty()) {
    out += ",\"chains\":[";
    for (std::size_t i = 0; i < c.chains.size(); ++i) {
      if (i > 0) out += ",";
      write_chain(out, c.chains[i]);
    }
    out += "]";
  }
  if (c.mirror_lag_events) out += fmt::format(",\"mirror_lag_events\":{}", *c.mirror_lag_events);
  if (c.durable_error) {
    out += ",\"durable_error\":";
    json::append_quoted(out, *c.durable_error);
  }
  if (c.chains_error) {
    out += ",\"chains_error\":";
    json::append_quoted(out, *c.chains_error);
  }
  out += ",\"note\":";
  json::append_quoted(out, c.note);
  out += "}";
}

}  // namespace

// The cursor travels as the hex form of a small JSON object. Hex digits need no escaping, which
// trace_page_json relies on when it puts the text between quotes as it is.
std::string encode_trace_cursor(const TraceCursor& cursor) {
  std::string text = "{\"day\":" + json::quoted(cursor.day) + ",\"sk\":" + json::quoted(cursor.sk) + "}";
  return crypto::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Undoes encode_trace_cursor one layer at a time, hex, then JSON, then the two fields, with an
// error text that names the layer that failed.
std::expected<TraceCursor, std::string> decode_trace_cursor(std::string_view hex) {
  auto bytes = crypto::hex_decode(hex);
  if (!bytes) return std::unexpected("cursor is not hex: " + bytes.error().message);
  // A view into the decoded bytes, which stay alive to the end of the function; the cursor fields
  // are copied out as strings.
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto value = json::parse(text);
  if (!value) return std::unexpected("cursor is not a cursor: " + value.error().message());
  auto cursor = cursor_fields(*value);
  if (!cursor) return std::unexpected("cursor is not a cursor: " + cursor.error());
  const std::string& day = cursor->day;
  // Checks the shape: ten characters with dashes at indexes 4 and 7. The length is tested first,
  // which keeps both indexes in range.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') {
    return std::unexpected("cursor day " + json::quoted(day) + " is not YYYY-MM-DD");
  }
  // The separator must stand at index 13, so at least 14 characters are needed, and the size test
  // guards the index.
  if (cursor->sk.size() < 14 || cursor->sk[13] != '#') return std::unexpected(std::string("cursor sort key is malformed"));
  return cursor;
}

std::optional<std::uint64_t> parse_rfc3339_ms(std::string_view text) {
  auto parsed = time::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  std::int64_t us = parsed->time_since_epoch().count();
  // A time less than one millisecond before 1970 is taken as 0, and anything earlier has no
  // unsigned form and gives nullopt. So -999 microseconds gives 0 and -1000 gives nothing, while
  // 1500 is cut to 1 ms.
  if (us <= -1000) return std::nullopt;
  return us < 0 ? 0 : static_cast<std::uint64_t>(us / 1000);
}

std::string format_ms(std::uint64_t ms) {
  // Larger values are shown as a plain number. This also keeps the cast below within the signed
  // 64-bit range.
  if (ms > kLastFormattableMs) return std::to_string(ms) + " ms";
  return time::format_rfc3339(time::wall_from_ms(static_cast<std::int64_t>(ms)), time::Precision::Seconds);
}

// Amends a coverage that is already filled in. The sentence is appended with a leading space, so
// the existing note survives; call it after the note is set, because a later assignment would wipe
// it out.
void mark_durable_failure(TraceCoverage& c, std::string_view store, std::string_view error) {
  c.durable_error = fmt::format("{}: {}", store, error);
  c.partial = true;
  c.note += fmt::format(
      " The durable trace store ({}) could not be read ({}); this page was answered from the local chain instead "
      "and is partial.",
      store, error);
}

AuditResult<TraceCoverage> durable_trace_coverage(const AuditLog& log, const FleetInputs& fleet,
                                                  std::string_view store_name,
                                                  std::optional<std::uint32_t> retention_days,
                                                  const DurableWindow& window, std::uint64_t now_ms) {
  // The one failure that is returned as an error. Trouble with the registries is reported inside
  // the coverage, so the page can still be answered.
  auto local = local_chain_coverage(log, fleet.count);
  if (!local) return std::unexpected(std::move(local.error()));
  std::optional<MirrorStatsSnapshot> stats;
  // The counters exist only when the log has a mirror with statistics. One snapshot is taken and
  // reused, so the lag and the drops below rest on the same figures.
  if (const MirrorHandoff* mirror = log.mirror(); mirror != nullptr && mirror->stats) {
    stats = stats_snapshot(*mirror->stats);
  }
  // When the hosts could not be read, a hub missing from the live list may still be running. The
  // flag keeps such chains from being declared dead.
  const bool registry_failed = std::holds_alternative<FleetReadFailed>(fleet.count);

  // Without a retention limit the floor is 0, which puts nothing before it. With 30 days it is now
  // minus 2,592,000,000 ms, and it stops at 0 if that would go below the epoch.
  std::uint64_t floor = retention_days ? sat_sub(now_ms, sat_mul(*retention_days, kDayMs)) : 0;
  std::optional<std::uint64_t> durable_since;
  for (const ChainRow& row : fleet.chains) {
    // Only the chain with epoch 1 can date the start of the store's history. A zero registration
    // time counts as unknown, and in that case the note leaves the sentence about history out.
    if (row.epoch == 1 && row.registered_ms != 0) {
      durable_since = row.registered_ms;
      break;
    }
  }
  // The later of the two limits is where the searchable data begins. With a floor of 100 and
  // history from 250, a window starting at 200 is flagged; a window without a start is not.
  const bool from_before_floor = window.from && *window.from < std::max(floor, durable_since.value_or(0));
  std::optional<std::uint64_t> chains_total;
  // The highest epoch serves as the number of chains, so rows missing from the list do not lower
  // it. With no rows the total stays unset.
  for (const ChainRow& row : fleet.chains) chains_total = std::max(chains_total.value_or(0), row.epoch);

  // Points into local, which therefore must not be moved from while the note is still being built.
  const std::string* own_id = local->hub_id ? &*local->hub_id : nullptr;
  std::vector<ChainMirrorState> chains;
  bool own_listed = false;
  for (const LiveHost& host : fleet.live) {
    ChainMirrorState state;
    state.hub_id = host.hub_id;
    // For the answering hub, the epoch and the mirror flag come from its own log and not from its
    // entry in the host list.
    const bool own = own_id != nullptr && host.hub_id == *own_id;
    std::uint64_t epoch = own ? local->chain_epoch.value_or(0) : host.chain_epoch;
    bool mirrored_flag = own ? local->chain_mirrored : host.chain_mirrored;
    state.epoch = epoch;
    // Epoch 0 stands for a chain without a known registration, so it does not count as mirrored
    // whatever the flag says.
    state.mirrored = epoch != 0 && mirrored_flag;
    // The condition groups as "own and known". In all other cases, including an own chain whose
    // last seq is unknown, the host's event count stands in for it.
    state.local_last_seq = own && local->chain_last_seq ? local->chain_last_seq : std::optional(host.audit_events);
    if (state.mirrored && !fleet.chains.empty()) {
      if (auto row = registry_row(fleet, host.hub_id, epoch)) {
        state.mirrored_last_seq = (*row)->progress.mirrored_last_seq;
        state.dropped = (*row)->progress.dropped;
        // An end time in the registry marks an orderly end. Setting ended also takes the chain out
        // of the lag sum below.
        if ((*row)->ended_ms) {
          state.ended_ms = (*row)->ended_ms;
          state.ended = "clean";
        }
      }
    }
    // Must follow the registry lookup, because it takes the maximum with the figures found there.
    if (own && state.mirrored) raise_to_counters(state, stats);
    own_listed = own_listed || own;
    chains.push_back(std::move(state));
  }
  // The answering hub can be absent from the live list, for example when the host registry could
  // not be read. It is then added from local facts, so its chain is still judged.
  if (own_id != nullptr && !own_listed) {
    ChainMirrorState state;
    state.hub_id = *own_id;
    state.local_last_seq = local->chain_last_seq;
    state.epoch = local->chain_epoch.value_or(0);
    state.mirrored = local->chain_mirrored && local->chain_epoch.has_value();
    if (state.mirrored) {
      if (auto row = registry_row(fleet, state.hub_id, state.epoch)) {
        state.mirrored_last_seq = (*row)->progress.mirrored_last_seq;
        state.dropped = (*row)->progress.dropped;
      }
      raise_to_counters(state, stats);
    }
    chains.push_back(std::move(state));
  }
  // Fixed before registry rows are appended, so the search below covers only hubs known from the
  // live list or the local log. The loop asks for begin() anew each time because push_back may
  // move the elements.
  const std::size_t represented = chains.size();
  for (const ChainRow& row : fleet.chains) {
    bool listed = std::any_of(chains.begin(), chains.begin() + static_cast<std::ptrdiff_t>(represented),
                              [&](const ChainMirrorState& c) { return c.hub_id == row.hub_id && c.epoch == row.epoch; });
    // Passes over chains already listed, chains with a recorded end, and chains registered under
    // 45 seconds ago, whose hub may not show up as live yet. A registration time ahead of this
    // clock gives an age of 0 and is passed over too.
    if (listed || row.ended_ms || sat_sub(now_ms, row.registered_ms) < kLiveMs) continue;
    ChainMirrorState state;
    state.hub_id = row.hub_id;
    state.epoch = row.epoch;
    state.mirrored = true;
    state.mirrored_last_seq = row.progress.mirrored_last_seq;
    state.dropped = row.progress.dropped;
    if (registry_failed) {
      // Without the host lists no tail window can be worked out. The state still counts as ended,
      // so it adds nothing to the lag.
      state.ended = "unknown";
    } else {
      state.ended = "unclean";
      // The tail covers the time in which events may have been queued but not mirrored. It starts
      // at the last recorded progress, or at registration if that is later. With progress at
      // 2,000,000 and the hub last seen at 2,030,000, it runs from 2,000,000 to 2,075,000.
      std::uint64_t tail_from = std::max(row.registered_ms, row.progress.updated_ms);
      std::uint64_t tail_to = sat_sub(now_ms, kPresumedDeadMs);
      for (const StaleHost& stale : fleet.stale) {
        if (stale.host.hub_id == row.hub_id && stale.host.chain_epoch == row.epoch) {
          tail_to = sat_add(stale.last_seen_ms, kLiveMs);
          state.local_last_seq = stale.host.audit_events;
          break;
        }
      }
      // Keeps the range from being inverted. If the last progress is five minutes old and no stale
      // entry exists, the fallback end of fifteen minutes ago lies before the start, and the
      // window shrinks to a single point.
      state.unmirrored_tail_ms = std::pair(tail_from, std::max(tail_to, tail_from));
    }
    chains.push_back(std::move(state));
  }

  std::uint64_t lag = 0;
  for (const ChainMirrorState& c : chains) {
    // A chain whose mirror figure is ahead of the local one is skipped, as the unsigned difference
    // would wrap. Local 130 against mirrored 100 and local 50 against mirrored 60 give a lag of
    // 30, not 20.
    if (!c.ended && c.local_last_seq && *c.local_last_seq >= c.mirrored_last_seq) {
      lag = sat_add(lag, *c.local_last_seq - c.mirrored_last_seq);
    }
  }
  bool drops_in_window = false;
  for (const ChainRow& row : fleet.chains) {
    const MirrorProgress& p = row.progress;
    // A drop count matters only if both of its times are known, since otherwise it cannot be
    // placed in or out of the window. Ended chains are included, as their lost events may fall
    // inside it.
    if (p.dropped > 0 && p.dropped_first_ms && p.dropped_last_ms &&
        overlaps(*p.dropped_first_ms, *p.dropped_last_ms, window)) {
      drops_in_window = true;
    }
  }
  // The writer's own counters are the second source, for drops that the registry rows do not show,
  // as when the registry could not be read.
  if (!drops_in_window && stats && stats->dropped > 0 && stats->dropped_first_ms && stats->dropped_last_ms) {
    drops_in_window = overlaps(*stats->dropped_first_ms, *stats->dropped_last_ms, window);
  }
  std::vector<std::string> not_mirroring;
  std::vector<std::string> ended_undrained;
  for (const ChainMirrorState& c : chains) {
    // A hub that has served no events has nothing missing from the page, so it is not reported.
    if (!c.mirrored && c.local_last_seq && *c.local_last_seq > 0) {
      not_mirroring.push_back(fmt::format("{} ({} events)", c.hub_id, *c.local_last_seq));
    }
    // An unset optional compares unequal to the text, so running chains fall through here, as do
    // those marked "clean" or "unknown".
    if (c.ended == "unclean" && c.unmirrored_tail_ms &&
        overlaps(c.unmirrored_tail_ms->first, c.unmirrored_tail_ms->second, window)) {
      std::string seen = c.local_last_seq ? fmt::format(" of a chain last seen at seq {}", *c.local_last_seq) : "";
      ended_undrained.push_back(fmt::format("{} (epoch {}, mirrored to seq {}{}, tail window {} – {})", c.hub_id,
                                            c.epoch, c.mirrored_last_seq, seen,
                                            format_ms(c.unmirrored_tail_ms->first),
                                            format_ms(c.unmirrored_tail_ms->second)));
    }
  }

  // A clause that is joined to the retention sentence below, hence the leading space and no full
  // stop. It stays empty when the start of the history is unknown.
  std::string history;
  if (durable_since) {
    history = fmt::format(
        " and its history begins at {} — the first chain registered after the store was configured; nothing "
        "before that was mirrored",
        format_ms(*durable_since));
  }
  std::string status;
  // The mirror flag is asked first, so that an epoch is not shown for a chain whose events are
  // absent from the store.
  if (!local->chain_mirrored) {
    status = "NOT registered with the store: its own chain is not on this page";
  } else if (local->chain_epoch) {
    status = fmt::format("chain epoch {}", *local->chain_epoch);
  } else {
    status = "chain epoch unknown";
  }
  std::string retains = retention_days ? fmt::format("It retains {} days (floor {}){}", *retention_days,
                                                     format_ms(floor), history)
                                       : fmt::format("It keeps every row (no retention floor){}", history);
  // The base text comes first, and each later addition starts with a space. The conditions that
  // follow correspond to those of the partial flag further down; a new reason for missing events
  // belongs in both places.
  std::string note = fmt::format(
      "Searched the durable, fleet-wide trace store ({}) that every hub mirrors its chain into; rows from "
      "different hubs are ordered by each writer's clock. {}. Answered by {} ({}).",
      store_name, retains, own_id != nullptr ? *own_id : std::string("an unidentified hub"), status);
  if (from_before_floor) {
    // Reading window.from is valid here because the flag can be true only when a start was given.
    note += fmt::format(
        " The requested window starts at {} — before that floor — so it was NOT searched in full, and an empty "
        "page is not evidence that nothing happened then: older records, if any, are in the stdout mirror (the "
        "container log group), which this endpoint cannot query (zelm#218).",
        format_ms(*window.from));
  }
  if (!not_mirroring.empty()) {
    note += fmt::format(
        " {} active hub(s) are not mirroring into the store — {} — their chain registration has not succeeded (or "
        "their build predates the mirror), so every event they served is missing from this page; their local "
        "chains and the stdout mirror still hold them.",
        not_mirroring.size(), fmt::join(not_mirroring, ", "));
  }
  if (lag > kLagSentenceAbove) {
    note += fmt::format(" The mirror is {} events behind the local chains, so the newest events may be missing here.",
                        lag);
  }
  if (drops_in_window) {
    note +=
        " At least one chain reports events the mirror could not store inside this window; the local chain and "
        "the stdout mirror still hold them.";
  }
  if (!ended_undrained.empty()) {
    note += fmt::format(
        " {} chain(s) ended without a graceful drain (killed, or the server exited on an error) — {} — so whatever "
        "they had queued after their last mirror flush (at least one batch; more under a slow store) never reached "
        "the store and is missing from this page; the stdout mirror still holds it.",
        ended_undrained.size(), fmt::join(ended_undrained, "; "));
  }
  // Independent of the host registry failure below; when both could not be read, both sentences
  // appear.
  if (fleet.chains_error) {
    note += fmt::format(
        " The chain registry could not be read ({}), so mirror lag, drops and chain ends are known for the "
        "answering hub only; this page is partial because the others could not be checked.",
        *fleet.chains_error);
  }
  if (registry_failed) {
    note +=
        " The host registry could not be read, so the peers could not be enumerated: mirror lag is computed from "
        "the answering hub only, a registered chain cannot be told live from dead, and this page is partial "
        "because the fleet could not be checked.";
  }

  TraceCoverage c;
  c.hub_id = local->hub_id;
  c.store = std::string(store_name);
  // The answering hub's own range goes under local_chain. The top-level seq range is not filled in
  // here, because the page describes the fleet-wide store and not one chain.
  c.local_chain = LocalChainRange{local->chain_first_seq, local->chain_last_seq, local->chain_start_ms};
  c.retention_days = retention_days;
  // Set only with a retention limit, since the 0 used internally would otherwise be published as a
  // real floor.
  if (retention_days) c.window_floor_ms = floor;
  c.durable_since_ms = durable_since;
  c.from_before_floor = from_before_floor;
  c.chain_is_ephemeral = local->chain_is_ephemeral;
  c.chain_epoch = local->chain_epoch;
  c.chain_mirrored = local->chain_mirrored;
  c.fleet_hubs_active = local->fleet_hubs_active;
  // True as soon as one reason exists for events to be missing from the page, or for their absence
  // to be unverifiable.
  c.partial = lag > kLagSentenceAbove || fleet.chains_error.has_value() || registry_failed || drops_in_window ||
              !not_mirroring.empty() || !ended_undrained.empty() || from_before_floor;
  c.durable_mirror = local->durable_mirror;
  c.chains_total = chains_total;
  c.chains = std::move(chains);
  c.mirror_lag_events = lag;
  c.durable_error = local->durable_error;
  c.chains_error = fleet.chains_error;
  c.note = std::move(note);
  return c;
}

// Takes the rows by value and moves them into groups, each being one hub's chain under one epoch,
// because seqs are comparable only within a chain. A group comes into being with its first
// accepted row, so none is empty.
std::vector<ChainGroup> group_lookup_rows(std::vector<MirrorItem> rows, const DurableWindow& window) {
  std::map<std::pair<std::string, std::uint64_t>, std::vector<MirrorItem>> by_chain;
  for (MirrorItem& row : rows) {
    // Both window bounds are inclusive.
    if (window.from && row.timestamp_ms < *window.from) continue;
    if (window.to && row.timestamp_ms > *window.to) continue;
    by_chain[{row.hub_id, row.chain_epoch}].push_back(std::move(row));
  }
  std::vector<ChainGroup> groups;
  groups.reserve(by_chain.size());
  for (auto& [key, members] : by_chain) {
    std::sort(members.begin(), members.end(), [](const MirrorItem& a, const MirrorItem& b) {
      // Time comes first, and the seq settles the order of rows that share a millisecond.
      return std::tie(a.timestamp_ms, a.seq) < std::tie(b.timestamp_ms, b.seq);
    });
    groups.push_back(ChainGroup{key.first, key.second, std::move(members)});
  }
  // Puts the group with the latest first row on top, so one starting at 300 precedes one starting
  // at 100. Being stable, the sort leaves ties in the map's order of hub id and then epoch, which
  // makes the result repeatable.
  std::stable_sort(groups.begin(), groups.end(), [](const ChainGroup& a, const ChainGroup& b) {
    return a.rows.front().timestamp_ms > b.rows.front().timestamp_ms;
  });
  return groups;
}

// Summarises each group without its rows. It needs groups that are sorted and not empty, as
// group_lookup_rows returns them: front() supplies the earliest time and is undefined on an empty
// vector.
json::Value chain_matches(const std::vector<ChainGroup>& groups) {
  json::Array matches;
  matches.reserve(groups.size());
  for (const ChainGroup& group : groups) {
    json::Object match;
    match.emplace_back("hub_id", group.hub_id);
    match.emplace_back("chain_epoch", group.chain_epoch);
    match.emplace_back("count", static_cast<std::uint64_t>(group.rows.size()));
    match.emplace_back("first_ms", group.rows.front().timestamp_ms);
    matches.emplace_back(std::move(match));
  }
  return json::Value(std::move(matches));
}

json::Value trace_coverage_value(const TraceCoverage& coverage) {
  // The writer's text is valid JSON by construction.
  auto value = json::parse(trace_coverage_json(coverage));
  return value ? std::move(*value) : json::Value();
}

std::string trace_coverage_json(const TraceCoverage& coverage) {
  std::string out;
  write_coverage(out, coverage);
  return out;
}

// Events are serialised one by one, and the coverage is appended by the same writer as the
// standalone form, so the two agree.
std::string trace_page_json(const TracePage& page) {
  std::string out = "{\"events\":[";
  for (std::size_t i = 0; i < page.events.size(); ++i) {
    if (i > 0) out += ",";
    out += json::to_string(page.events[i]);
  }
  out += fmt::format("],\"scanned\":{},\"truncated\":{}", page.scanned, page.truncated);
  // Left out when there is no further page, so its presence tells the caller to go on.
  if (page.next_cursor) out += ",\"next_cursor\":\"" + encode_trace_cursor(*page.next_cursor) + "\"";
  out += ",\"coverage\":";
  write_coverage(out, page.coverage);
  out += "}";
  return out;
}

}  // namespace zelm::audit
