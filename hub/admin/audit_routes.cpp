/*
 * Answers the audit requests of the hub: an export of chained events, two listings of sealed
 * segments and the intake of a segment from elsewhere. Each handler is a coroutine in which every
 * check ends the request with its own co_return, so the order of the checks decides which answer a
 * doubly wrong request gets. The export and the ingest parse their input before authenticating,
 * while the listings authenticate first. Work sent to the blocking pool captures shared pointers
 * and copies, so what it reads stays alive until the job is done.
 */
#include "hub/admin/audit_routes.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "hub/admin/answers.h"
#include "hub/admin/read_slots.h"
#include "hub/audit/federation.h"
#include "hub/audit/reads.h"
#include "hub/ingress/admin_guard.h"
#include "hub/ingress/extract.h"
#include "net/runtime/run_blocking.h"

namespace zelm::admin {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kAuditTarget = "zelm_hub::audit";
constexpr std::string_view kJsonLines = "application/jsonl; charset=utf-8";

// An empty member means the key was absent. read_export_query uses that to notice a repeated key,
// and audit_export to decide where a default goes in.
struct ExportQuery {
  std::optional<std::uint64_t> from_seq;
  std::optional<std::uint64_t> to_seq;
  std::optional<std::uint64_t> limit;
};

// Accepts digits and nothing else: from_chars skips no whitespace and takes no sign for an
// unsigned type, so "-1" fails at its first character.
std::expected<std::uint64_t, std::string> unsigned_value(std::string_view name, std::string_view text) {
  if (text.empty()) return std::unexpected(fmt::format("{}: cannot parse integer from empty string", name));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Has to come before the general test below, which would also be true on overflow and would
  // report a number such as 18446744073709551616 as an invalid digit.
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(fmt::format("{}: number too large to fit in target type", name));
  }
  // from_chars stops quietly at the first character it cannot use. For "12x" it yields 12 with no
  // error, and only `end` falling short of the text shows the leftover "x".
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(fmt::format("{}: invalid digit found in string", name));
  }
  return value;
}

std::expected<ExportQuery, std::string> read_export_query(std::string_view query) {
  ExportQuery out;
  for (const auto& [name, value] : ingress::query_pairs(query)) {
    std::optional<std::uint64_t>* slot = name == "from_seq" ? &out.from_seq
                                         : name == "to_seq" ? &out.to_seq
                                         : name == "limit"  ? &out.limit
                                                            : nullptr;
    if (slot == nullptr) continue;
    // Tested before the value is parsed, so "limit=1&limit=x" is reported as a duplicate and not
    // as a bad digit.
    if (slot->has_value()) return std::unexpected(fmt::format("duplicate field `{}`", name));
    auto parsed = unsigned_value(name, value);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    *slot = *parsed;
  }
  return out;
}

// The pointer is borrowed, and null when the hub has no audit log. Callers keep their own copy of
// the state in the coroutine frame, which keeps the log alive across suspensions.
const audit::AuditLog* chain(const state::HubState& state) { return state.audit.get(); }

}  // namespace

asio::awaitable<net::Response> audit_export(state::HubState state, ingress::RouteRequest routed, Gate gate) {
  auto query = read_export_query(routed.request.query);
  if (!query) co_return ingress::query_refusal(query.error());
  auto admitted = co_await authenticate(state, routed.request, gate.label, gate.grant);
  if (!admitted) co_return std::move(admitted.error());

  std::uint64_t from = std::max<std::uint64_t>(query->from_seq.value_or(1), 1);
  std::uint64_t to = query->to_seq.value_or(std::numeric_limits<std::uint64_t>::max());
  std::uint64_t limit = std::clamp<std::uint64_t>(query->limit.value_or(kExportDefaultLimit), 1, kExportMaxLimit);
  // Compares after the defaults and the floor of 1 are applied: from_seq=0&to_seq=0 becomes 1 and
  // 0, and is refused.
  if (from > to) co_return text_response(400, fmt::format("from_seq ({}) > to_seq ({})\n", from, to));

  std::shared_ptr<const audit::AuditLog> log = state.audit;
  if (log == nullptr || state.blocking == nullptr) co_return text_response(500, "audit read failed\n");
  // Asked for only once the request is admitted and its range makes sense, so refused requests
  // take no place in the queue. The slot lives in this frame and so covers all the pieces, not
  // just one job.
  auto slot = co_await admit_heavy_read();
  if (!slot) co_return heavy_reads_busy();
  // Read on the blocking pool, kExportPiece events per job, so that no
  // read holds a pool thread (or a read transaction) for a whole export.
  std::string body;
  std::uint64_t left = limit;
  while (left > 0 && from <= to) {
    const std::uint64_t piece = std::min<std::uint64_t>(left, kExportPiece);
    // `from` and `piece` are copied, so each turn of the loop builds a job with that turn's range.
    auto job = [log, from, to, piece] {
      auto events = audit::read_range(*log, from, to, piece);
      std::string text;
      if (!events) return audit::AuditResult<std::pair<std::string, std::size_t>>(std::unexpected(std::move(events.error())));
      for (const auto& bytes : *events) {
        if (text::is_valid_utf8(bytes)) text += bytes;
        // Pushed even when the bytes were skipped, so line i of the answer still belongs to event
        // from + i.
        text.push_back('\n');
      }
      // The count travels with the text because the loop advances by events read, which the length
      // of the text does not tell.
      return audit::AuditResult<std::pair<std::string, std::size_t>>(std::pair(std::move(text), events->size()));
    };
    auto read = co_await runtime::run_blocking(*state.blocking, std::move(job));
    // A failure in a later piece drops the text gathered so far: the client gets a plain 500 and
    // never a shortened export with status 200.
    if (!read) {
      log::error(kAuditTarget, "audit events read failed", {{"error", read.error().one_line()}});
      co_return text_response(500, "audit read failed\n");
    }
    body += read->first;
    // Sequence numbers have no gaps: the next piece starts after this one.
    if (read->second < piece || from + read->second - 1 >= to) break;
    // With from 1 and a full piece of 500 the next job starts at 501. The break above has already
    // left the loop if the last event read reached `to`, so the sum is at most `to` and cannot
    // wrap, even with no upper bound given.
    from += read->second;
    left -= read->second;
  }
  co_return net::make_response(200, kJsonLines, std::move(body));
}

asio::awaitable<net::Response> audit_segments(state::HubState state, ingress::RouteRequest routed, Gate gate) {
  auto admitted = co_await authenticate(state, routed.request, gate.label, gate.grant);
  if (!admitted) co_return std::move(admitted.error());
  const audit::AuditLog* log = chain(state);
  if (log == nullptr) co_return text_response(500, "segments read failed\n");
  auto segments = audit::list_segments(*log->store());
  if (!segments) {
    log::error(kAuditTarget, "audit segments read failed", {{"error", segments.error().one_line()}});
    co_return text_response(500, "segments read failed\n");
  }
  // The encoder writes plain records and cannot fail, so the Part's
  // serialise failure has no path here.
  co_return json_response(audit::encode_segments(*segments));
}

asio::awaitable<net::Response> audit_ingest(state::HubState state, ingress::RouteRequest routed, Gate gate) {
  auto body = ingress::json_body(routed.request);
  if (!body) co_return std::move(body.error());
  // The event views point into the body's text, which this frame owns and
  // never moves until the job has ended.
  auto shared = std::make_shared<const ingress::JsonBody>(std::move(*body));
  auto ingest = audit::read_federated_ingest(shared->value, shared->text);
  if (!ingest) co_return ingress::json_data_refusal(ingest.error().message());
  auto admitted = co_await authenticate(state, routed.request, gate.label, gate.grant);
  if (!admitted) co_return std::move(admitted.error());

  std::shared_ptr<audit::AuditStore> store = state.audit != nullptr ? state.audit->store() : nullptr;
  if (store == nullptr || state.blocking == nullptr) {
    co_return text_response(400, "fed begin_write: no audit store\n");
  }
  // `shared` is captured though the job never names it: the views inside `ingest` point into its
  // text.
  auto job = [store, shared, ingest = std::move(*ingest)] { return audit::ingest_federated(*store, ingest); };
  auto stored = co_await runtime::run_blocking(*state.blocking, std::move(job));
  if (!stored) {
    // The client is told the same cause that is logged. The read handlers instead send a fixed
    // text and keep the cause in the log.
    std::string text = stored.error().one_line();
    log::warn(kAuditTarget, "federated ingest rejected", {{"error", text}});
    co_return text_response(400, text + "\n");
  }
  co_return text_response(202, "accepted\n");
}

namespace {

asio::awaitable<net::Response> main_segments(state::HubState state, ingress::RouteRequest routed) {
  auto admitted = co_await ingress::require_admin_read(state, routed.request, routed.install);
  if (!admitted) co_return std::move(admitted.error());
  const audit::AuditLog* log = chain(state);
  if (log == nullptr || state.blocking == nullptr) co_return text_response(500, "segments read failed\n");
  auto job = [store = log->store()] { return audit::list_segments(*store); };
  // The optional only lets the result be declared outside the try block. Past the catch it is
  // always filled, so the inner result can be tested without asking again.
  std::optional<audit::AuditResult<std::vector<audit::SealedSegment>>> listed;
  // A job that throws is logged apart from one that returns an error, though both give the client
  // the same 500.
  try {
    listed = co_await runtime::run_blocking(*state.blocking, std::move(job));
  } catch (const std::exception& e) {
    log::error(kAuditTarget, "segments task panicked", {{"error", e.what()}});
    co_return text_response(500, "segments read failed\n");
  }
  if (!*listed) {
    log::error(kAuditTarget, "segment list failed", {{"error", listed->error().one_line()}});
    co_return text_response(500, "segments read failed\n");
  }
  co_return net::make_response(200, "application/json", audit::encode_segments(**listed));
}

}  // namespace

ingress::SuppliedRoute main_segments_route(const state::HubState& state) {
  // The handler keeps its own copy of the state, so the route may outlive the reference passed in.
  ingress::Handler handler = [state](ingress::RouteRequest routed) { return main_segments(state, std::move(routed)); };
  return ingress::SuppliedRoute{"GET", "/admin/segments", std::move(handler)};
}

}  // namespace zelm::admin
