/*
 * Checks the outgoing HTTP requests of WebAssembly components and streams the answers back.
 * ComponentSender::admit parses the target and applies the gate. ComponentSender::send then adds
 * credentials and hands the request to EgressClient::send, which parses the target again, picks an
 * executor and spawns exchange_task there. That coroutine opens the connection, delivers the head
 * and pushes body pieces as the shared Exchange has room. send never calls admit, so a caller that
 * wants the gate must call admit first.
 */
#include "hub/plugins/egress_client.h"

#include <cstdlib>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "net/runtime/own_thread.h"
#include "net/server/http.h"

namespace zelm::plugins {
namespace {

namespace asio = boost::asio;
namespace http = wasm::wasi::http;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "zelm_hub::egress";
constexpr std::string_view kDenied = "egress denied: host not in allow-list";
constexpr std::string_view kThrottled = "upstream qos throttle";
constexpr std::string_view kAllowed = "egress allowed";
// error_code_of matches this as a prefix of the client's error text. If that wording changes,
// failed lookups turn into connection-refused.
constexpr std::string_view kResolveFailed = "connect: Couldn't resolve host name";
constexpr std::string_view kAddressNotAvailable = "address not available";

http::ErrorCode code(http::ErrorCode::Case c) { return http::ErrorCode{c, std::nullopt, std::nullopt}; }

// The host of an authority as written (letter case kept), and its port.
std::pair<std::string_view, std::optional<std::string_view>> split_authority(std::string_view authority) {
  // A bracketed IPv6 literal has colons of its own, so the port is looked for only after the "]":
  // "[::1]:8080" gives "[::1]" and "8080". The results are views into `authority`, which must
  // outlive them.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return {authority, std::nullopt};
    std::string_view host = authority.substr(0, close + 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') return {host, authority.substr(close + 2)};
    return {host, std::nullopt};
  }
  // The last colon splits, so "h:1:2" gives "h:1" and "2". "h:" gives an empty port, which differs
  // from no port at all.
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return {authority, std::nullopt};
  return {authority.substr(0, colon), authority.substr(colon + 1)};
}

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Waits until the exchange has room for more of the body (or is cancelled).
asio::awaitable<void> wait_for_room(const std::shared_ptr<http::Exchange>& exchange) {
  if (exchange->has_room()) co_return;
  auto executor = co_await asio::this_coro::executor;
  // This timer never expires by itself; it serves as a wake-up signal, and cancelling it ends the
  // wait below.
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  // The cancel is posted, not called directly, so the timer is touched only on its own executor,
  // and only after the coroutine has suspended in async_wait. A cancel before that would wake
  // nobody. The shared pointer keeps the timer valid if the callback runs late.
  exchange->on_room([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

using ClientPiece = net::ClientResult<std::optional<std::string>>;

// Arguments are taken by value because the coroutine outlives the call that spawned it. The
// exchange hears of a failure through fail() before the head is delivered and through end_with()
// after it.
asio::awaitable<void> exchange_task(net::HttpClient client, std::string url, http::Request request,
                                    http::SendSettings settings, std::shared_ptr<http::Exchange> exchange) {
  net::ClientRequest out;
  out.method = std::move(request.method);
  out.url = std::move(url);
  for (auto& [name, value] : request.fields) {
    // The guest's own Host field is dropped, so it cannot name a host other than the one in the
    // checked URL.
    if (!net::iequals(name, "host")) out.headers.add(std::move(name), std::move(value));
  }
  out.body = std::move(request.body);
  out.environment_proxy = false;
  out.max_body_bytes = std::numeric_limits<std::uint64_t>::max();

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Both timeouts form one budget: 10 s to connect and 5 s for the first byte allow 15 s in total,
  // however the two phases share it.
  timer.expires_after(settings.connect_timeout + settings.first_byte_timeout);
  // The first side to finish cancels the other. A failed open is still a value, so it arrives as
  // index 0; index 1 means that the time ran out.
  auto head = co_await (client.open(std::move(out)) || timer.async_wait(asio::use_awaitable));
  if (head.index() == 1) {
    exchange->fail(code(http::ErrorCode::ConnectionReadTimeout));
    co_return;
  }
  auto& opened = std::get<0>(head);
  if (!opened) {
    // A cancelled open is not reported: the signal that stops a transfer comes from the exchange's
    // own on_cancel.
    if (opened.error().code != net::ClientErrorCode::Cancelled) exchange->fail(error_code_of(opened.error()));
    co_return;
  }
  http::Fields fields;
  for (const auto& h : opened->headers.fields()) fields.emplace_back(h.name, h.value);
  // The body already received goes with the head, so a guest waiting for
  // a small answer is woken once for all of it rather than per piece.
  std::string first;
  bool ended = false;
  std::optional<http::ErrorCode> failed;
  // Only pieces that are already there are taken, so the head is not held back by a slow body. The
  // size is tested before each piece, so `first` can pass the window by up to one piece.
  while (first.size() < http::kExchangeWindow && opened->body.ready()) {
    auto got = co_await opened->body.next();
    if (!got) {
      // The error is kept until respond() has delivered the head and the bytes received before it.
      failed = error_code_of(got.error());
      break;
    }
    if (!*got) {
      ended = true;
      break;
    }
    first += **got;
  }
  exchange->respond(static_cast<std::uint16_t>(opened->status), std::move(fields), std::move(first), ended);
  if (failed) exchange->end_with(std::move(*failed));
  if (ended || failed) co_return;
  for (;;) {
    co_await wait_for_room(exchange);
    if (exchange->cancelled()) co_return;
    ClientPiece got;
    if (opened->body.ready()) {
      got = co_await opened->body.next();
    } else {
      // Armed anew for each piece and only after wait_for_room, so time the guest spends not
      // reading does not count against the upstream.
      timer.expires_after(settings.between_bytes_timeout);
      auto piece = co_await (opened->body.next() || timer.async_wait(asio::use_awaitable));
      if (piece.index() == 1) {
        exchange->end_with(code(http::ErrorCode::ConnectionReadTimeout));
        co_return;
      }
      got = std::move(std::get<0>(piece));
    }
    if (!got) {
      exchange->end_with(error_code_of(got.error()));
      co_return;
    }
    if (!*got) {
      exchange->end();
      co_return;
    }
    if (!exchange->push(std::move(**got))) co_return;
  }
}

}  // namespace

http::ErrorCode error_code_of(const net::ClientError& e) {
  switch (e.code) {
    case net::ClientErrorCode::InvalidRequest: return code(http::ErrorCode::HttpRequestUriInvalid);
    case net::ClientErrorCode::Connect:
      // Both transports of the client name a failed lookup with this text;
      // any other connect failure is a refusal.
      if (e.text.starts_with(kResolveFailed)) {
        return http::ErrorCode{http::ErrorCode::DnsError, std::string(kAddressNotAvailable), 0};
      }
      return code(http::ErrorCode::ConnectionRefused);
    case net::ClientErrorCode::Tls: return code(http::ErrorCode::TlsProtocolError);
    case net::ClientErrorCode::Timeout: return code(http::ErrorCode::ConnectionReadTimeout);
    // Body size is unlimited for these transfers, which leaves the answer's head as the part that
    // can be too large.
    case net::ClientErrorCode::TooLarge:
      return http::ErrorCode{http::ErrorCode::HttpResponseHeaderSectionSize, std::nullopt, std::nullopt};
    case net::ClientErrorCode::Cancelled: return code(http::ErrorCode::InternalError);
    case net::ClientErrorCode::Transport: return code(http::ErrorCode::HttpProtocolError);
    case net::ClientErrorCode::Busy: return code(http::ErrorCode::ConnectionLimitReached);
  }
  return code(http::ErrorCode::HttpProtocolError);
}

std::expected<pipeline::egress::Target, http::ErrorCode> component_target(const http::Request& request) {
  if (request.authority.empty()) return std::unexpected(code(http::ErrorCode::HttpRequestUriInvalid));
  // Joined text is parsed once below; a path that does not begin with "/"
  // would let the guest extend the authority ("@other-host/...") after the
  // allow-list saw it. The asterisk form cannot be sent by the transport.
  if (!request.path_with_query.starts_with('/')) return std::unexpected(code(http::ErrorCode::HttpRequestUriInvalid));
  // The host is taken from the authority alone, before any joining, to have something independent
  // to compare the parsed URL with.
  auto authority = pipeline::egress::host_of_authority(request.authority);
  if (!authority) return std::unexpected(code(http::ErrorCode::DestinationNotFound));
  auto target = pipeline::egress::parse_target(request.scheme + "://" + request.authority + request.path_with_query);
  if (!target) {
    return std::unexpected(code(target.error().code == pipeline::egress::TargetErrorCode::InvalidUrl
                                    ? http::ErrorCode::HttpRequestUriInvalid
                                    : http::ErrorCode::DestinationNotFound));
  }
  // The host the URL names must be the authority's own, whatever the path
  // holds.
  if (target->host != *authority) return std::unexpected(code(http::ErrorCode::HttpRequestUriInvalid));
  return std::move(*target);
}

Result<std::string> egress_trust_anchors() {
  std::string anchors(web_roots_pem());
  const char* extra = std::getenv("SSL_CERT_FILE");
  if (extra == nullptr || *extra == '\0') return anchors;
  // Read as each client is made (at start-up), from a file the operator
  // named; a bound keeps a wrong path from filling memory.
  auto bytes = fs::read_file(extra, 16 * 1024 * 1024);
  if (!bytes) return std::unexpected(bytes.error().to_error().context("trust anchors of SSL_CERT_FILE"));
  // The newline keeps the last END line of the built-in roots and the first BEGIN line of the file
  // from running together.
  anchors += '\n';
  anchors += *bytes;
  return anchors;
}

Result<std::shared_ptr<const EgressClient>> EgressClient::create(std::vector<asio::any_io_executor> executors) {
  auto anchors = egress_trust_anchors();
  if (!anchors) return std::unexpected(anchors.error().context("build component egress client"));
  net::ClientOptions options;
  options.ca_pem = std::move(*anchors);
  options.user_agent = "";
  options.timeout = std::chrono::milliseconds(0);
  // Ten minutes is only an outer limit; the timer in exchange_task ends an open sooner when the
  // request's own timeouts are shorter.
  options.connect_timeout = std::chrono::milliseconds(600'000);
  options.max_header_bytes = kMaxHeadBytes;
  options.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  // Following a redirect would contact a host that the allow-list was never asked about.
  options.max_redirects = 0;
  options.environment_proxy = false;
  options.http2 = false;
  auto client = net::HttpClient::create(executors.front(), options);
  if (!client) return fail("build component egress client: " + client.error().text);
  // A transfer on a worker's own thread is driven by that thread's reactor,
  // without a hop to another thread, and over the plain transport where it
  // applies; on any other executor a strand keeps its steps apart.
  for (auto& e : executors) {
    if (runtime::own_thread_context(e) == nullptr) e = asio::make_strand(e);
  }
  return std::make_shared<const EgressClient>(std::move(*client), std::move(executors));
}

void EgressClient::send(http::Request request, http::SendSettings settings, std::shared_ptr<http::Exchange> exchange,
                        const asio::any_io_executor& near) const {
  // The URL dialled is the one parsed and checked, never a text joined
  // after the check.
  auto target = component_target(request);
  if (!target) {
    exchange->fail(target.error());
    return;
  }
  // Shared by the cancel callback and the completion handler, because the signal must live as long
  // as the transfer bound to its slot.
  auto signal = std::make_shared<asio::cancellation_signal>();
  // The caller's own io thread waits for this call: running the transfer
  // there saves waking another worker for it.
  const asio::any_io_executor lane = runtime::own_thread_context(near) != nullptr
                                         ? near
                                         : lanes_[turn_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()];
  // A cancellation signal is not thread-safe, so emit is posted to the lane on which the transfer
  // runs.
  exchange->on_cancel([signal, lane] {
    asio::post(lane, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
  // A cancelled coroutine may end by throwing; the completion handler receives that exception and
  // drops it.
  asio::co_spawn(lane, exchange_task(client_, std::move(target->url), std::move(request), settings, exchange),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

ComponentSender::ComponentSender(std::shared_ptr<const EgressClient> client, std::string name,
                                 std::shared_ptr<const EgressAuthTable> auth, std::optional<ConnectorGate> gate,
                                 asio::any_io_executor near)
    : client_(std::move(client)),
      name_(std::move(name)),
      auth_(std::move(auth)),
      gate_(std::move(gate)),
      near_(std::move(near)) {}

std::optional<http::ErrorCode> ComponentSender::admit(const http::Request& request, const http::SendSettings&) {
  if (!gate_) return std::nullopt;
  const ConnectorGate& g = *gate_;
  auto target = component_target(request);
  // A malformed request is refused here without a log line or a count. Other target errors go on
  // to be logged and counted as denied.
  if (!target && target.error().code == http::ErrorCode::HttpRequestUriInvalid) return target.error();
  const auto [raw_host, port] = split_authority(request.authority);
  // When parsing failed, the host as written, lowercased, still labels the log and the metric:
  // "[::1%25LO]:80" gives "[::1%25lo]".
  const std::string host = target ? target->host : lowered(raw_host);
  auto count = [&](metrics::EgressOutcome outcome) {
    if (g.metrics) g.metrics->egress_requests.get({host, outcome}).inc();
  };
  static const pipeline::egress::EgressState kNone;
  if (!target || !pipeline::egress::host_allowed(g.egress ? *g.egress : kNone, host)) {
    log::warn(kTarget, kDenied, {{"connector", g.connector_id}, {"host", host}});
    count(metrics::EgressOutcome::Denied);
    return code(http::ErrorCode::DestinationNotFound);
  }
  if (!g.upstream) return std::nullopt;
  const std::string key = guards::upstream_key(raw_host, port);
  // The limiter is asked last, so a host refused by the allow-list never reaches it. Without a
  // limiter or a principal the request passes.
  if (g.qos && g.principal && g.qos->admit_upstream(*g.principal, key) != guards::Admission::Admitted) {
    log::warn(kTarget, kThrottled, {{"connector", g.connector_id}, {"host", host}, {"principal", *g.principal}});
    count(metrics::EgressOutcome::Denied);
    return code(http::ErrorCode::DestinationUnavailable);
  }
  log::debug(kTarget, kAllowed, {{"connector", g.connector_id}, {"host", host}, {"method", request.method}});
  count(metrics::EgressOutcome::Allowed);
  // Recorded on admission, before anything is sent, so a transfer that fails later stays in the
  // list, and repeated upstreams appear repeatedly.
  contacted_.push_back(key);
  return std::nullopt;
}

void ComponentSender::send(http::Request request, http::SendSettings settings,
                           std::shared_ptr<http::Exchange> exchange) {
  // Credentials are added after admission and just before the transfer, so admit sees the request
  // without them.
  if (auth_) apply_egress_auth(*auth_, name_, request, std::chrono::system_clock::now());
  if (!client_) {
    exchange->fail(code(http::ErrorCode::InternalError));
    return;
  }
  client_->send(std::move(request), settings, std::move(exchange), near_);
}

std::vector<std::string> ComponentSender::take_contacted() { return std::exchange(contacted_, {}); }

}  // namespace zelm::plugins
