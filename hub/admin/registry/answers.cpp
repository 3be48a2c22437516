/*
 * Turns results and errors of registry and secret changes into JSON answers, and checks the
 * request parts a change depends on. The checks report failure by value: parse_if_match gives a
 * finished response, while validate_id and query_flag give a message for the caller to wrap.
 * run_audited frames the change itself: attempt record, change, outcome record, then the answer
 * the change built. Nothing is remembered between calls.
 */
#include "hub/admin/registry/answers.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/log/log.h"
#include "base/text/quote.h"
#include "base/text/unicode.h"
#include "hub/admin/answers.h"
#include "hub/ingress/extract.h"
#include "hub/secrets/secret_ref.h"

namespace zelm::registry::admin {

namespace asio = boost::asio;

net::Response json_response(unsigned status, const json::Value& value) {
  json::WriteOptions options;
  // Sorting happens on writing, so the order in which the builders below add members has no effect
  // on the bytes sent.
  options.sort_keys = true;
  return net::make_response(status, zelm::admin::kJsonUtf8, json::to_string(value, options));
}

net::Response json_error(unsigned status, std::string_view code, std::string_view message) {
  json::Object o;
  o.emplace_back("error", json::Value(code));
  o.emplace_back("message", json::Value(message));
  return json_response(status, json::Value(std::move(o)));
}

net::Response store_error_response(const RegistryError& error) {
  using Code = RegistryError::Code;
  switch (error.code) {
    case Code::Exists:
      return json_error(409, "exists", error.text());
    case Code::NotFound:
      return json_error(404, "not_found", error.text());
    case Code::VersionConflict: {
      json::Object o;
      o.emplace_back("current_version", json::Value(error.current));
      o.emplace_back("error", json::Value("version_conflict"));
      o.emplace_back("message", json::Value(error.text()));
      return json_response(409, json::Value(std::move(o)));
    }
    case Code::Referenced: {
      json::Array ids;
      for (const auto& id : error.referenced_by) ids.emplace_back(id);
      json::Object o;
      o.emplace_back("error", json::Value("referenced"));
      o.emplace_back("message", json::Value(error.text()));
      o.emplace_back("referenced_by", json::Value(std::move(ids)));
      return json_response(409, json::Value(std::move(o)));
    }
    case Code::Store:
      break;
  }
  log::error(kLogTarget, kStoreFailure, {{"error", error.error().one_line()}});
  return json_error(500, "store", kStoreFailure);
}

net::Response secret_error_response(const secrets::SecretError& error) {
  using Code = secrets::SecretErrorCode;
  switch (error.code()) {
    case Code::Invalid:
      return json_error(400, "invalid", error.message());
    case Code::NoProvider:
      return json_error(400, "no_provider", error.message());
    case Code::Unsupported:
      return json_error(405, "unsupported", error.message());
    case Code::NotFound:
      return json_error(404, "not_found", error.message());
    case Code::Refused:
      // The code is built from the operation's name: a refused "purge" answers "purge_refused".
      return json_error(409, error.op() + "_refused", error.message());
    case Code::SoftDeleted: {
      json::Object o;
      o.emplace_back("error", json::Value("soft_deleted"));
      // Doubled braces are the format library's escape for single ones. The lone pair takes the
      // secret's name, while <scheme> is sent literally for the reader to fill in.
      o.emplace_back(
          "hint",
          json::Value(fmt::format(
              "POST /admin/registry/secrets?recover=true with {{scheme, name}} to restore it (add "
              "value to rotate it at once), or DELETE "
              "/admin/registry/secrets/<scheme>/{}?purge=true "
              "to free the name now",
              error.text())));
      o.emplace_back("message", json::Value(error.message()));
      o.emplace_back("name", json::Value(error.text()));
      // Written as null when the error carries no time, so the member is present in every
      // soft_deleted answer.
      o.emplace_back("purge_after",
                     error.purge_after() ? json::Value(*error.purge_after()) : json::Value());
      return json_response(409, json::Value(std::move(o)));
    }
    case Code::Backend:
      break;
  }
  // Here the error's own message goes to the client as well as to the log, unlike a registry store
  // failure, which answers a fixed text.
  log::error(kLogTarget, kSecretStoreFailure, {{"error", error.message()}});
  return json_error(502, "store", error.message());
}

std::expected<std::uint64_t, net::Response> parse_if_match(const net::Headers& headers) {
  std::optional<std::string_view> raw = headers.get("If-Match");
  auto visible = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); };
  // A value with a byte outside tab and 0x20 to 0x7e is answered like a missing header, so the
  // quoted refusal below deals with printable ASCII and tabs only.
  if (!raw || !std::all_of(raw->begin(), raw->end(), visible)) {
    return std::unexpected(json_error(400, "invalid", kIfMatchRequired));
  }
  // Quotes the header as it was sent, before any trimming. The dereference relies on the check
  // above having returned when there is no value.
  auto refuse = [&] {
    return std::unexpected(
        json_error(400, "invalid", std::string(kIfMatchNotInteger) + text::debug_quoted(*raw)));
  };
  // The order decides what is accepted: blanks go first, then quotes, then one plus sign. So "+5"
  // inside quotes reads as 5, but a blank inside the quotes or a quote after the plus is left for
  // the digit loop to refuse.
  std::string_view v = *raw;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  // Without this check, a value of only quotes or a lone plus would skip the loop and come back as
  // version 0.
  if (v.empty()) return refuse();
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return refuse();
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161, a next digit of 5
    // gives a limit equal to n and is taken, reaching UINT64_MAX; a 6 lowers the limit by one and
    // is refused.
    if (n > (UINT64_MAX - digit) / 10) return refuse();
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::string> validate_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return std::string(kIdLength);
  for (std::size_t i = 0; i < id.size();) {
    // Whole code points are decoded so that the message shows the character and not its first
    // byte. Bytes that do not decode stand as U+FFFD, which is outside the allowed set, so they
    // are refused as well.
    auto decoded = text::decode_utf8_at(id, i);
    char32_t c = decoded ? decoded->code_point : char32_t{0xFFFD};
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ':' || c == '-';
    if (!allowed) return "id contains " + secrets::debug_char(c) + "; allowed: [A-Za-z0-9._:-]";
    i += decoded ? decoded->length : 1;
  }
  return std::nullopt;
}

std::expected<bool, std::string> query_flag(std::string_view query, std::string_view name) {
  // Unset is kept apart from false so that a repeat is noticed even after "false". The repeat is
  // tested before the value, so "hard=true&hard=1" is reported as a duplicate.
  std::optional<bool> flag;
  for (const auto& [key, value] : ingress::query_pairs(query)) {
    if (key != name) continue;
    if (flag) return std::unexpected(fmt::format("duplicate field `{}`", name));
    if (value != "true" && value != "false") {
      return std::unexpected(fmt::format("{}: provided string was not `true` or `false`", name));
    }
    flag = value == "true";
  }
  return flag.value_or(false);
}

json::Value snapshot_summary_json(const SnapshotSummary& summary) {
  json::Object o;
  o.emplace_back("counts", counts_to_json(summary.counts));
  o.emplace_back("version", json::Value(summary.version));
  return json::Value(std::move(o));
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would become a huge time in the future.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

ChangeOutcome refused(net::Response answer) {
  return ChangeOutcome{.answer = std::move(answer), .success = false};
}

// The change is taken by value so that its closure, whose captures the running change may still
// use, stays in this frame until the change has finished.
asio::awaitable<net::Response> run_audited(const state::HubState& state,
                                           const auth::AuthenticatedPrincipal& actor,
                                           std::string_view action, const json::Value& detail,
                                           Change change) {
  json::WriteOptions sorted;
  sorted.sort_keys = true;
  std::string detail_text = json::to_string(detail, sorted);
  auto first = co_await zelm::admin::attempt(state, actor, action, detail_text);
  if (!first) {
    log::error(kLogTarget, kAuditFirstFailed,
               {{"error", first.error().one_line()}, {"event", std::string(action)}});
    co_return json_error(500, "audit_unavailable", kAuditUnavailable);
  }
  // The change's awaitable is named before it is awaited (g++ 12 mishandles
  // awaiting the result of a std::function call in place).
  asio::awaitable<ChangeOutcome> pending = change();
  ChangeOutcome outcome = co_await std::move(pending);
  json::Object o;
  o.emplace_back("detail", detail);
  // A result given along with a refusal is left out of the record.
  if (outcome.success && outcome.result) o.emplace_back("result", *outcome.result);
  o.emplace_back("status", json::Value(outcome.answer.status));
  // The flag decides the name, not the status: a change that committed and then answered 500 is
  // recorded as a success with "status":500.
  std::string outcome_action =
      fmt::format("{}.{}", action, outcome.success ? "success" : "refused");
  std::string outcome_text = json::to_string(json::Value(std::move(o)), sorted);
  auto second = co_await zelm::admin::record(state, actor, outcome_action, std::move(outcome_text));
  if (!second) {
    log::warn(kLogTarget, kPostMutationAuditFailed,
              {{"error", second.error().one_line()}, {"event", std::string(action)}});
  }
  co_return std::move(outcome.answer);
}

}  // namespace zelm::registry::admin
