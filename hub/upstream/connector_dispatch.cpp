/*
 * Sends one request to its connector and turns the outcome into an UpstreamAnswer or a
 * PipelineError. dispatch_one() reads the stream flag, lets choose_kind() pick the route and
 * awaits proxy_try(), stream_forwarded() or component_try(); stream_passthrough() goes to
 * stream_forwarded() directly. Failures that may carry an upstream status pass through
 * count_upstream_status(), which counts and classifies them, while broken_exchange() covers
 * exchanges that gave no usable answer. Proxy calls also get a dial hook from
 * proxy_call_options(), whose decisions are kept in a small table per thread.
 */
#include "hub/upstream/connector_dispatch.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/json/select.h"
#include "base/log/log.h"
#include "base/text/trim.h"
#include "hub/plugins/driver.h"
#include "hub/upstream/fallback.h"

namespace zelm::pipeline {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zelm_hub::pipeline";
constexpr std::string_view kDispatchStart = "dispatch start";
constexpr std::string_view kBadBodyFormat = "proxy connector {}: {}";
constexpr std::string_view kMissingUpstream = "stream: missing x-zelm-upstream";
constexpr std::string_view kHostRefused = "stream passthrough: host not in egress allow-list";
constexpr std::string_view kNoClient = "stream client: {}";
constexpr std::string_view kSendFailed = "stream upstream send: {}";
constexpr std::string_view kNon2xx = "stream upstream non-2xx (forwarding body)";
constexpr std::string_view kPassthroughInterim = "stream upstream sent the interim status {} as its answer";
constexpr std::string_view kInferAborted = "dispatch ABORTED \u2014 connector exceeded timeout";
constexpr std::string_view kSetupAborted = "dispatch ABORTED \u2014 streaming setup exceeded timeout";
constexpr std::string_view kInferTimedOut = "connector {} timed out after {}s";
constexpr std::string_view kSetupTimedOut = "connector {} stream setup timed out after {}s";
constexpr std::string_view kConnectorError = "connector error";
constexpr std::string_view kStreamingConnectorError = "streaming connector error";
constexpr std::string_view kOddStatus = "connector answered status {}";
constexpr std::string_view kUpstreamFailed = "upstream gave no usable answer";
constexpr std::string_view kPassthroughSubject = "stream passthrough";
constexpr std::string_view kRedirectRefused = "proxy upstream redirect to another origin refused";

// A passthrough answer: the upstream's body as it arrives, no framing. It
// reads only as the client takes pieces, and says what is there already, so
// an answer that came whole leaves in one write.
class UpstreamBody final : public ChunkStream {
 public:
  explicit UpstreamBody(net::BodyStream body) : body_(std::move(body)) {}
  asio::awaitable<std::optional<StreamItem>> next() override {
    auto piece = co_await body_.next();
    // A failed read becomes an item with the error text, while the end of the body is the absence
    // of an item; the reader can so tell a broken stream from a finished one.
    if (!piece) co_return StreamItem(std::unexpected(piece.error().text));
    if (!*piece) co_return std::nullopt;
    co_return StreamItem(make_chunk(std::move(**piece)));
  }
  [[nodiscard]] bool ready() const override { return body_.ready(); }

 private:
  net::BodyStream body_;  // destroying it stops the upstream transfer
};

// RFC 9110 token characters: what a method may be made of.
bool is_method_token(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Names the client headers that a passthrough does not copy. Host, connection and the framing
// headers describe the client's exchange with the hub, not the new one with the upstream.
bool dropped_header(std::string_view name) {
  static constexpr std::string_view kDropped[] = {"host", "connection", "content-length", "accept-encoding",
                                                 "transfer-encoding"};
  for (auto d : kDropped) {
    if (net::iequals(name, d)) return true;
  }
  // The prefix is 7 characters long, so "x-zelm-upstream", which tells the hub where to send the
  // request, does not travel on to that upstream.
  return name.size() >= 7 && net::iequals(name.substr(0, 7), "x-zelm-");
}

// Gives callers a reference in every case, to an empty state when none is configured. That state
// is static, so the reference does not dangle; otherwise it lives as long as settings.egress.
const egress::EgressState& egress_of(const DispatchSettings& settings) {
  static const egress::EgressState kEmpty;
  return settings.egress ? *settings.egress : kEmpty;
}

proxy::CallOptions proxy_options_of(const DispatchSettings& settings) {
  proxy::CallOptions options = proxy_call_options(settings.egress);
  // The body limit is the one option taken over from the settings; the dial hook comes from
  // proxy_call_options().
  options.max_body_bytes = settings.proxy_options.max_body_bytes;
  return options;
}

using ComponentKind = plugins::ComponentCallError::Kind;

// Builds the component's view of the request. With a passthrough the method, path, query, headers
// and body all come from it and `body` is ignored; without one `body` is the only field set. The
// inputs are copied, because component_try() may need a second request after a failed stream
// attempt.
plugins::ConnectorRequest component_request(const ForwardedRequest* passthrough, const std::string& body) {
  plugins::ConnectorRequest r;
  if (passthrough == nullptr) {
    r.body = body;
    return r;
  }
  r.method = passthrough->method;
  r.path = passthrough->path;
  r.query = passthrough->query;
  for (const auto& f : passthrough->headers.fields()) r.headers.emplace_back(f.name, f.value);
  r.body = passthrough->body;
  return r;
}

// Drops the fraction: 1500 ms reads as 1 s in the log and in the client's message.
std::uint64_t whole_seconds(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Makes one whole call to a component and maps each kind of failure to the error the client gets.
// The caller's strings are held by reference, so they must outlive the await.
asio::awaitable<UpstreamResult> component_infer(const DispatchSettings& settings, const std::string& request_id_hex,
                                                const std::string& principal, const std::string& connector_id,
                                                plugins::ConnectorRequest request) {
  const auto limit = settings.component_deadline;
  auto r = co_await settings.components->call_infer(principal, connector_id, std::move(request),
                                                    plugins::deadline_after(limit));
  if (!r) {
    const plugins::ComponentCallError& e = r.error();
    // Looked at before the kind, so a timeout is answered as Internal with the limit in its text,
    // whatever kind came with it.
    if (e.timed_out) {
      log::error(kTarget, kInferAborted,
                 {{"request_id", request_id_hex}, {"connector", connector_id}, {"timeout_s", whole_seconds(limit)}});
      co_return std::unexpected(
          PipelineError(Internal{fmt::format(kInferTimedOut, connector_id, whole_seconds(limit))}));
    }
    switch (e.kind) {
      case ComponentKind::Unimplemented:
      case ComponentKind::Unavailable:
        co_return std::unexpected(PipelineError(Unavailable{e.text}));
      case ComponentKind::Rejected:
        co_return std::unexpected(PipelineError(BadRequest{e.text}));
      case ComponentKind::Internal:
        log::error(kTarget, kConnectorError, {{"connector", connector_id}, {"error", e.display()}});
        co_return std::unexpected(PipelineError(Internal{e.display()}));
      // This kind alone is counted as an upstream error, and its text decides the class: one that
      // names status 429, for example, is answered as Throttled.
      case ComponentKind::Connector:
        co_return std::unexpected(count_upstream_status(*settings.metrics, connector_id, e.text));
    }
  }
  // A component that leaves the status at 0 means 200. Anything else outside 200 to 599 is refused
  // before the narrowing below, so 199 and 600 both become a bad gateway.
  const unsigned status = r->status == 0 ? 200 : r->status;
  if (status < 200 || status > 599) co_return std::unexpected(bad_gateway(fmt::format(kOddStatus, status)));
  net::Headers headers;
  for (auto& [name, value] : r->headers) headers.add(std::move(name), std::move(value));
  co_return UpstreamAnswer{static_cast<std::uint16_t>(status), content_type_of(headers), std::move(r->body)};
}

// Tries the component's streaming interface first when a stream is wanted, and falls back to the
// whole call when that interface is unavailable. A request that wants no stream goes straight to
// component_infer().
asio::awaitable<UpstreamResult> component_try(const DispatchSettings& settings, const std::string& request_id_hex,
                                              const std::string& principal, const std::string& connector_id,
                                              const std::string& body, const ForwardedRequest* passthrough,
                                              bool stream) {
  if (!settings.components) co_return std::unexpected(PipelineError(Unavailable{std::string(kConnectorNotFound)}));
  if (stream) {
    const auto limit = settings.component_deadline;
    auto opened = co_await settings.components->open_stream(principal, connector_id,
                                                            component_request(passthrough, body),
                                                            plugins::deadline_after(limit));
    if (opened) co_return UpstreamAnswer{200, std::nullopt, keepalive_stream(std::move(*opened), settings.keepalive)};
    const plugins::ComponentCallError& e = opened.error();
    if (e.timed_out) {
      log::error(kTarget, kSetupAborted,
                 {{"request_id", request_id_hex}, {"connector", connector_id}, {"timeout_s", whole_seconds(limit)}});
      co_return std::unexpected(
          PipelineError(Internal{fmt::format(kSetupTimedOut, connector_id, whole_seconds(limit))}));
    }
    if (e.kind == ComponentKind::Connector) {
      co_return std::unexpected(count_upstream_status(*settings.metrics, connector_id, e.text));
    }
    // Unavailable is the one failure that goes on to the whole call. The others end here, so a
    // component that failed during setup is not called a second time for the same request.
    if (e.kind != ComponentKind::Unavailable) {
      log::error(kTarget, kStreamingConnectorError, {{"connector", connector_id}, {"error", e.display()}});
      co_return std::unexpected(PipelineError(Internal{e.display()}));
    }
    // Unknown, or no streaming interface: the whole call instead.
  }
  // component_infer() computes a new deadline, so the time spent on the stream attempt is not
  // taken off the whole call.
  co_return co_await component_infer(settings, request_id_hex, principal, connector_id,
                                     component_request(passthrough, body));
}

}  // namespace

namespace {

// What the dial hook decided for one URL under one allow-list (held, so
// that an allow-list that is gone is never mistaken for a new one at its
// address).
struct DialDecision {
  std::shared_ptr<const egress::EgressState> state;
  std::string url;
  std::optional<std::string> checked;  // the URL to send; none: refused by the parse, dialled as given
  bool environment_proxy = false;
  // Tells a filled slot from a blank one. A blank slot holds a null state and an empty URL, and
  // without the flag it would match a lookup for just those.
  bool used = false;
};

// The decisions of the latest URLs this thread dialled, replaced in turn.
constexpr std::size_t kDialDecisions = 16;
// One table per thread needs no lock. A reference into it holds until its slot is reused, so the
// dial hook copies what it needs at once and keeps no reference.
thread_local std::array<DialDecision, kDialDecisions> t_dial_decisions;
thread_local std::size_t t_next_dial_decision = 0;

// Returns the decision for this URL under this allow-list, making it on a miss. The state is
// compared by pointer, so a new allow-list misses even if its content is the same, and the
// decision is made again. A hit does not renew a slot: slots are reused in the order they were
// filled, the 17th distinct URL taking slot 0.
const DialDecision& dial_decision(const std::shared_ptr<const egress::EgressState>& state, std::string_view url) {
  for (const DialDecision& d : t_dial_decisions) {
    if (d.used && d.state == state && d.url == url) return d;
  }
  DialDecision& d = t_dial_decisions[t_next_dial_decision++ % kDialDecisions];
  // The slot is cleared before it is filled. If the parse then refuses the URL, a `checked` left
  // from the slot's previous URL would send the request to that other address.
  d = DialDecision{};
  d.state = state;
  d.url = std::string(url);
  d.used = true;
  // On a refused parse both results keep their defaults: no checked URL and no environment proxy.
  if (auto target = egress::parse_target(url)) {
    static const egress::EgressState kEmpty;
    d.environment_proxy = egress::host_allowed(state ? *state : kEmpty, target->host);
    d.checked = std::move(target->url);
  }
  return d;
}

}  // namespace

// Proxy connectors are not held against the allow-list (their URLs are the
// operator's), but a proxy named by the environment carries a request only
// to an admitted host; a URL the egress parse refuses is dialled directly.
//
// A connector's URL is the same on every call, so the decision for a URL
// under one allow-list is kept, per thread, for the next calls: the URL is
// parsed once per thread, not once per call.
proxy::CallOptions proxy_call_options(std::shared_ptr<const egress::EgressState> state) {
  proxy::CallOptions options;
  // The hook owns a reference to the allow-list, so the options may outlive the caller's settings.
  // It returns success in every case: it adjusts the request and does not refuse a dial.
  options.dial = [state](std::string_view url, net::ClientRequest& request) -> std::expected<void, std::string> {
    const DialDecision& decided = dial_decision(state, url);
    request.environment_proxy = decided.environment_proxy;
    // Copied and not moved, since the entry has to serve later calls. When there is no checked
    // URL, the request keeps the one it came with.
    if (decided.checked) request.url = *decided.checked;
    return {};
  };
  return options;
}

namespace {

// Decides what the client reads after a failed proxy call, and what is counted and logged. The
// order matters: failures that are not the upstream's fault return before the count, then a broken
// exchange, a refused size, head, interim status or redirect, and a refused credential each
// replace the general class. What none of these claims keeps the class from
// count_upstream_status(), such as Throttled for a 429.
PipelineError map_proxy_error(metrics::HubMetrics& metrics, std::string_view connector_id,
                              const proxy::CallError& error) {
  using proxy::CallFailure;
  // The request body was at fault, so the error returns before anything is counted against the
  // upstream.
  if (error.failure == CallFailure::BadBody) {
    return BadRequest{fmt::format(kBadBodyFormat, connector_id, error.error.message())};
  }
  const std::string text = error.text();
  if (error.client_code == net::ClientErrorCode::Cancelled) return Internal{text};
  // The hub's own bound, not a fault of the upstream: not counted as one.
  if (error.failure == CallFailure::OverBudget) {
    log::warn(kTarget, kUpstreamFailed, {{"connector", std::string(connector_id)}, {"error", text}});
    return Unavailable{std::string(kAnswerBudgetBusyText)};
  }
  // Called for its count as much as for its result: the failure is counted even when a more exact
  // answer replaces `classified` below.
  PipelineError classified = count_upstream_status(metrics, connector_id, text);
  // `shown` is the wording meant for the client and falls back to the full text when it is empty;
  // the log lines below use the full text.
  const std::string& shown = error.shown.empty() ? text : error.shown;
  std::optional<PipelineError> answered = broken_exchange(error.client_code, shown);
  if (!answered && (error.failure == CallFailure::TooLarge || error.failure == CallFailure::HeadTooLarge ||
                    error.failure == CallFailure::Interim || error.failure == CallFailure::Redirect)) {
    answered = bad_gateway(shown);
  }
  // Without this a 401 or 403 would keep its BadRequest class and blame the client for a
  // credential it did not supply.
  if (!answered && error.status && (*error.status == 401 || *error.status == 403)) {
    answered = credential_refused(text);
  }
  if (!answered) return classified;
  // The client reads the connector and the kind of failure; the URL and the
  // HTTP client's own words are for the operator. A refused redirect's
  // status never reaches the client (it gets a 502), so its line keeps it.
  if (error.failure == CallFailure::Redirect) {
    log::warn(kTarget, kRedirectRefused,
              {{"connector", connector_id},
               {"status", static_cast<std::uint64_t>(error.status.value_or(0))},
               {"error", text}});
  } else if (std::holds_alternative<BadGateway>(*answered)) {
    // Only answers that became a bad gateway are logged here; a busy client, answered as
    // Unavailable, passes without a line.
    log::warn(kTarget, kUpstreamFailed, {{"connector", std::string(connector_id)}, {"error", text}});
  }
  return std::move(*answered);
}

// Calls a proxy connector, whole or as a stream. `entry` is a reference into the registry snapshot
// that dispatch_one() holds for the length of the try. connector_id is not moved into the calls,
// because the error mapping still needs it afterwards.
asio::awaitable<UpstreamResult> proxy_try(const DispatchSettings& settings, const proxy::ProxyConnectorEntry& entry,
                                          std::string connector_id, std::string body,
                                          std::optional<std::string> alias_model, bool streamed) {
  if (!streamed) {
    auto got = co_await proxy::call_connector(*settings.registry, connector_id, std::move(body), std::move(alias_model),
                                              proxy_options_of(settings));
    if (!got) {
        co_return std::unexpected(map_proxy_error(*settings.metrics, connector_id, got.error()));
    }
    co_return UpstreamAnswer{200, std::nullopt, std::move(*got)};
  }
  auto rx = co_await proxy::call_connector_stream(*settings.registry, entry, connector_id, std::move(body),
                                                  std::move(alias_model), proxy_options_of(settings));
  if (!rx) {
    co_return std::unexpected(map_proxy_error(*settings.metrics, connector_id, rx.error()));
  }
  // The status is fixed at 200 because a failure before the stream opened has already returned
  // above; a later one arrives as an item of the stream.
  co_return UpstreamAnswer{200, std::nullopt, keepalive_stream(std::move(*rx), settings.keepalive)};
}

}  // namespace

// Answers true only for a top-level "stream" member that is the boolean true. Text that does not
// parse, a missing member and a value of another type, such as the string "true", all read as
// false, so a malformed body is not refused here.
bool stream_flag(std::string_view body) {
  auto raw = json::read_raw(body);
  if (!raw) return false;
  auto member = raw->find("stream");
  return member && member->if_bool().value_or(false);
}

// Picks the route for one connector. The registry is asked first, so an entry with the passthrough
// connector's name would win over the passthrough. Whatever matches neither goes to the
// components, where an unknown name gets its error.
DispatchKind choose_kind(const proxy::ProxyRegistry* registry, std::string_view connector_id, bool stream,
                         const ForwardedRequest* passthrough) {
  if (registry != nullptr) {
    auto found = registry->connectors.find(std::string(connector_id));
    if (found != registry->connectors.end()) {
      // With the OpenAi format the client's flag decides. With another format the connector's own
      // setting does, so a client that asks for a stream can get a whole answer, and the reverse.
      const bool streamed = found->second.wire_format == config::ConnectorWireFormat::OpenAi
                                ? stream
                                : found->second.stream_response;
      return streamed ? DispatchKind::ProxyStream : DispatchKind::ProxyWhole;
    }
  }
  // All three are needed: the reserved connector name, a forwarded request and its stream header.
  // A passthrough request without the header is handled as a component call.
  if (connector_id == kPassthroughConnector && passthrough != nullptr && passthrough->headers.contains(kStreamHeader)) {
    return DispatchKind::StreamingPassthrough;
  }
  return DispatchKind::Component;
}

// Reads a status out of the error text, counts it under its label and picks the class. 429 and 503
// are tested before the 4xx range and the default: 429 gives Throttled and not BadRequest, 503
// gives Unavailable and not Internal. A 500, or a text without a status, gives Internal.
PipelineError count_upstream_status(metrics::HubMetrics& metrics, std::string_view connector_id,
                                    std::string_view error_text) {
  const auto status = fallback::upstream_status(error_text);
  metrics.upstream_errors.get({connector_id, fallback::status_label(status)}).inc();
  if (status && *status == 429) return Throttled{RetryAfter{1, 0}};
  if (status && *status == 503) return Unavailable{std::string(error_text)};
  if (status && *status >= 400 && *status <= 499) return BadRequest{std::string(error_text)};
  return Internal{std::string(error_text)};
}

std::optional<std::string> content_type_of(const net::Headers& headers) {
  auto value = headers.get("content-type");
  // A blank value counts as none. Any other is returned as it stands, since the trimming serves
  // this test alone.
  if (!value || text::trim_ascii_space(*value).empty()) return std::nullopt;
  return std::string(*value);
}

// The message is the client's plain-text body: it ends in a line feed.
PipelineError bad_gateway(std::string text) {
  // Added only when missing, so a text that already ends in one keeps a single line feed.
  if (!text.ends_with('\n')) text += '\n';
  return BadGateway{std::move(text)};
}

// Maps the client codes that mean no usable answer came back. An absent code matches none of the
// comparisons, and like a code not listed here it gives nullopt, which leaves the class to the
// caller.
std::optional<PipelineError> broken_exchange(std::optional<net::ClientErrorCode> code, std::string text) {
  using C = net::ClientErrorCode;
  if (code == C::Transport || code == C::Connect || code == C::Tls || code == C::TooLarge) {
    return bad_gateway(std::move(text));
  }
  if (code == net::ClientErrorCode::Busy) return Unavailable{std::string(kUpstreamBusyText)};
  if (code == net::ClientErrorCode::Timeout) {
    PipelineError timed_out = bad_gateway(std::move(text));
    // bad_gateway() returns a BadGateway in every case, so the get() cannot throw. The status
    // turns the timeout into a 504.
    std::get<BadGateway>(timed_out).status = 504;
    return timed_out;
  }
  return std::nullopt;
}

// The client is told what the operator can fix; the upstream's own text
// was counted and is in the fallback warning of a chain.
PipelineError credential_refused(std::string) { return BadGateway{std::string(fallback::kCredentialRefusedText)}; }

namespace {

// The streaming passthrough of `request`, which the caller keeps until the
// answer's head is there; only its body is copied, into the upstream call.
asio::awaitable<UpstreamResult> stream_forwarded(const DispatchSettings& settings, const ForwardedRequest& request) {
  auto upstream = request.headers.get(kUpstreamHeader);
  if (!upstream) co_return std::unexpected(PipelineError(Internal{std::string(kMissingUpstream)}));
  // Trailing slashes are cut so that the join yields one: a base ending in "/" and the path "/v1"
  // would otherwise meet as "//v1".
  std::string_view base = *upstream;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url;
  url.reserve(base.size() + request.path.size() + 1 + request.query.size());
  url.append(base).append(request.path);
  if (!request.query.empty()) url.append("?").append(request.query);

  // The URL is parsed once: the host tested is the host dialled.
  auto target = egress::parse_target(url);
  const std::string host = target ? target->host : std::string();
  // A URL that does not parse, one without a host and a host that is not admitted get the same
  // Forbidden, which does not tell the client the reason. In the first two cases the logged host
  // is empty.
  if (!target || host.empty() || !egress::host_allowed(egress_of(settings), host)) {
    log::warn(kTarget, kHostRefused, {{"host", host}});
    co_return std::unexpected(PipelineError(Forbidden{}));
  }
  // The outbound HTTP client belongs to the registry, so without a registry there is nothing to
  // send with.
  if (!settings.registry) {
    co_return std::unexpected(PipelineError(Internal{fmt::format(kNoClient, "no outbound client")}));
  }

  net::ClientRequest out;
  // The method goes into the request line, where a space or a line break would change the meaning
  // of the line.
  out.method = is_method_token(request.method) ? request.method : "POST";
  out.body = request.body;
  out.max_body_bytes = proxy::kUnboundedBody;
  out.headers.reserve(request.headers.fields().size());
  for (const auto& field : request.headers.fields()) {
    if (!dropped_header(field.name)) out.headers.add(field.name, field.value);
  }
  // No URL has been set on `out` so far: the target parsed above is handed over here, which must
  // happen before open().
  egress::prepare(egress_of(settings), *target, out);
  auto opened = co_await settings.registry->http.open(std::move(out));
  if (!opened) {
    std::string failed = fmt::format(kSendFailed, opened.error().text);
    // Two texts are kept apart. The client gets the one built from the subject and the code, while
    // `failed`, with the HTTP client's own words, goes to the log.
    if (auto broken = broken_exchange(opened.error().code,
                                      proxy::exchange_failure_text(kPassthroughSubject, opened.error().code))) {
      if (std::holds_alternative<BadGateway>(*broken)) {
        log::warn(kTarget, kUpstreamFailed,
                  {{"connector", std::string(kPassthroughConnector)}, {"url", proxy::redact_url(url)}, {"error", failed}});
      }
      co_return std::unexpected(std::move(*broken));
    }
    // Codes that broken_exchange() does not claim are answered as Internal with the full text.
    co_return std::unexpected(PipelineError(Internal{std::move(failed)}));
  }
  const unsigned status = opened->status;
  // A status below 200 announces a later answer and cannot serve as the final one.
  if (status < 200) co_return std::unexpected(bad_gateway(fmt::format(kPassthroughInterim, status)));
  // An upstream error is passed on, not mapped: a 404 reaches the client as a 404 with its body,
  // and the warning is its only trace here.
  if (status > 299) {
    log::warn(kTarget, kNon2xx, {{"status", static_cast<std::uint64_t>(status)}, {"url", proxy::redact_url(url)}});
  }
  UpstreamAnswer answer;
  answer.status = static_cast<std::uint16_t>(status);
  answer.content_type = content_type_of(opened->headers);
  answer.body = ChunkStreamPtr(std::make_unique<UpstreamBody>(std::move(opened->body)));
  co_return answer;
}

}  // namespace

// Runs one try against one connector. The views, the settings and the passthrough are not copied
// on entry, so the caller must keep them until the result is there; the id and the body are owned,
// because the proxy route moves them on.
asio::awaitable<UpstreamResult> dispatch_one(const DispatchSettings& settings, std::string_view request_id_hex,
                                             std::string_view principal, std::string connector_id, std::string body,
                                             std::optional<std::string> alias_model,
                                             const ForwardedRequest* passthrough, std::optional<bool> stream_known) {
  // With a passthrough the flag and the logged size come from its body, and `body` is left out of
  // account.
  const std::string_view probe = passthrough != nullptr ? std::string_view(passthrough->body) : std::string_view(body);
  // A caller that already knows the flag saves the parse of the body.
  const bool stream = stream_known ? *stream_known : stream_flag(probe);
  log::info(kTarget, kDispatchStart,
            {{"request_id", request_id_hex},
             {"principal", principal},
             {"connector", connector_id},
             {"bytes", static_cast<std::uint64_t>(probe.size())},
             {"stream", stream}});
  // Held for the whole try: a snapshot swap cannot free the entry in use.
  const std::shared_ptr<const proxy::ProxyRegistry> registry = settings.registry;
  const DispatchKind kind = choose_kind(registry.get(), connector_id, stream, passthrough);
  switch (kind) {
    case DispatchKind::ProxyWhole:
    case DispatchKind::ProxyStream: {
      // at() cannot throw here, as choose_kind() has just found this id in the same snapshot. The
      // entry is bound before connector_id is moved from below.
      const auto& entry = registry->connectors.at(connector_id);
      const bool streamed = kind == DispatchKind::ProxyStream;
      co_return co_await proxy_try(settings, entry, std::move(connector_id), std::move(body), std::move(alias_model),
                                   streamed);
    }
    case DispatchKind::StreamingPassthrough:
      // The pointer is set: choose_kind() gives this kind only when a forwarded request is
      // present.
      co_return co_await stream_forwarded(settings, *passthrough);
    case DispatchKind::Component:
      break;
  }
  // The temporary strings live until the awaited call is complete, which covers the references
  // that component_try() holds.
  co_return co_await component_try(settings, std::string(request_id_hex), std::string(principal), connector_id, body,
                                   passthrough, stream);
}

// Takes the request by value, so that it lives in this coroutine's frame while stream_forwarded()
// works on a reference to it.
asio::awaitable<UpstreamResult> stream_passthrough(const DispatchSettings& settings, ForwardedRequest request) {
  co_return co_await stream_forwarded(settings, request);
}

}  // namespace zelm::pipeline
