/*
 * Answers one inference call over HTTP. infer reads the client address, run id and cache
 * directives from the headers, awaits pipeline::handle, and turns its result into a response: an
 * error gets a status, a stream is wrapped and relayed, and a whole body gets a content type
 * judged by its first significant byte. The `admitted` flag gathered on the way decides whether
 * the connector's name may label the metrics. An answered call is recorded once, just before the
 * return; a cancelled one is recorded where the exception is caught, which then travels on.
 */
#include "hub/ingress/infer.h"

#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "hub/cache/cache_headers.h"
#include "hub/ingress/inflight.h"
#include "hub/ingress/outcome.h"
#include "hub/ingress/request_info.h"
#include "hub/pipeline/pipeline.h"
#include "hub/plugins/supervisor.h"
#include "hub/state/hub_state.h"
#include "net/codec/codec.h"
#include "net/runtime/span_executor.h"
#include "net/server/response_stream.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSpanTarget = "zelm_hub::ingress";
constexpr std::string_view kSpanName = "infer";

// The pipeline's stream as the listener's: the same items, moved through.
class RelayedStream final : public net::ResponseStream {
 public:
  explicit RelayedStream(pipeline::ChunkStreamPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::optional<std::expected<net::SharedChunk, std::string>>> next() override {
    co_return co_await inner_->next();
  }
  bool ready() const override { return inner_->ready(); }

 private:
  pipeline::ChunkStreamPtr inner_;
};

// ASCII only, with no dependence on the locale.
bool run_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

// A name the hub knows as a connector: bounded by configuration.
bool known_connector(const state::HubState& state, std::string_view name) {
  // Each table is optional and skipped when its pointer is null; the first hit ends the search.
  // With none present, every name is unknown.
  if (state.proxy_registry && state.proxy_registry->load()->connectors.contains(std::string(name))) return true;
  if (state.fallback_chains && state.fallback_chains->contains(std::string(name))) return true;
  if (state.model_aliases && state.model_aliases->load()->contains(name)) return true;
  if (state.connectors && state.connectors->has_connector(name)) return true;
  return false;
}

}  // namespace

// Other visible characters are dropped, not refused: "a/b#1" becomes "ab1". A value that is not
// visible text is rejected as a whole.
std::optional<std::string> run_id(const net::Headers& headers) {
  auto value = headers.get(kRunIdHeader);
  if (!value || !net::is_visible_text(*value)) return std::nullopt;
  std::string out;
  for (char c : *value) {
    if (!run_id_char(c)) continue;
    out.push_back(c);
    // The limit counts kept characters only, and a longer id is cut without notice.
    if (out.size() == kRunIdMax) break;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The branch is picked at compile time by the error's type. A new alternative without its own
// branch lands in the last one and answers 500, with no compile error as a reminder.
unsigned pipeline_error_status(const pipeline::PipelineError& error) {
  return std::visit(
      [](const auto& e) -> unsigned {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, pipeline::Unauthorized>) {
          return 401;
        } else if constexpr (std::is_same_v<E, pipeline::Forbidden> || std::is_same_v<E, pipeline::ContentDenied>) {
          return 403;
        } else if constexpr (std::is_same_v<E, pipeline::Throttled>) {
          return 429;
        } else if constexpr (std::is_same_v<E, pipeline::VaultBlocked>) {
          return 422;
        } else if constexpr (std::is_same_v<E, pipeline::Unavailable>) {
          return 503;
        } else if constexpr (std::is_same_v<E, pipeline::BadRequest>) {
          return 400;
        } else if constexpr (std::is_same_v<E, pipeline::ContextOverflow>) {
          return 413;
        } else if constexpr (std::is_same_v<E, pipeline::BadGateway>) {
          return e.status;
        } else {
          return 500;  // Internal
        }
      },
      error);
}

// 401, 403 and 429 have to be tested before the 4xx range, which would otherwise count them as
// ClientError. Whatever is neither 2xx nor 4xx ends as ServerError, 1xx and 3xx included.
metrics::RequestOutcome request_outcome(unsigned status) {
  using O = metrics::RequestOutcome;
  if (status >= 200 && status <= 299) return O::Ok;
  if (status == 401) return O::Unauthorized;
  if (status == 403) return O::Forbidden;
  if (status == 429) return O::Throttled;
  if (status >= 400 && status <= 499) return O::ClientError;
  return O::ServerError;
}

namespace {

// The first byte that is not white space, when there is one.
std::optional<char> first_significant_byte(std::string_view body) {
  // Form feed is skipped here but not in sniff_content_type of the passthrough route, so "\f{}" is
  // JSON here and an octet stream there.
  for (char c : body) {
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') continue;
    return c;
  }
  return std::nullopt;
}

std::string_view type_of_first_byte(std::optional<char> c) {
  return c && (*c == '{' || *c == '[') ? kApplicationJson : kOctetStream;
}

}  // namespace

std::string_view whole_content_type(std::string_view body) { return type_of_first_byte(first_significant_byte(body)); }

std::string_view compressed_content_type(std::string_view coded) {
  auto decoder = codec::make_decoder(codec::Coding::Zstd, kSniffPiece);
  // Without a decoder the answer still goes out, only with the generic type.
  if (!decoder) return kOctetStream;
  std::optional<char> first;
  // A piece of white space alone leaves `first` empty and asks for the next piece, so a bracket
  // further on is still found.
  codec::Sink sink = [&first](std::string_view piece) {
    first = first_significant_byte(piece);
    return !first;  // stop decoding once the type is known
  };
  (void)(*decoder)->push(coded, sink);
  // The result of push is ignored: with damaged input the type rests on what was decoded before
  // the damage, or is an octet stream if nothing was.
  return type_of_first_byte(first);
}

namespace {

void record_outcome(const state::HubState& state, std::string_view connector, bool admitted,
                    metrics::RequestOutcome outcome, std::chrono::steady_clock::time_point started) {
  metrics::HubMetrics* metrics = state.metrics.get();
  if (metrics == nullptr) return;
  // Each distinct label starts its own metric series, so unchecked names could make them grow
  // without bound. Names neither admitted nor configured share one label.
  std::string_view label = admitted || known_connector(state, connector) ? connector : kUnknownConnector;
  metrics->requests.get({label, outcome}).inc();
  auto elapsed = std::chrono::steady_clock::now() - started;
  double seconds = elapsed.count() > 0 ? std::chrono::duration<double>(elapsed).count() : 0.0;
  metrics->request_latency_seconds.get({label}).observe(seconds);
}

}  // namespace

void record_request_metrics(const state::HubState& state, std::string_view connector, bool admitted, unsigned status,
                            std::chrono::steady_clock::time_point started) {
  record_outcome(state, connector, admitted, request_outcome(status), started);
}

void record_cancelled_call(const state::HubState& state, std::string_view connector,
                           std::chrono::steady_clock::time_point started) {
  // `admitted` is false because the pipeline ended before giving its verdict; the name is used as
  // a label only if the configuration knows it.
  record_outcome(state, connector, false, metrics::RequestOutcome::Cancelled, started);
}

asio::awaitable<net::Response> infer(const state::HubState& state, pipeline::InferCall call) {
  metrics::HubMetrics* metrics = state.metrics.get();
  const auto started = std::chrono::steady_clock::now();
  // The guard is released on every way out of the coroutine, also when an exception passes
  // through.
  InflightGuard inflight(metrics);
  std::string client = client_ip(call.peer, call.headers, state.trust_proxy_hops);
  std::optional<std::string> run = run_id(call.headers);

  net::Response answer;
  bool admitted = false;  // the pipeline got past authentication and the ACL
  // Has to come first, since the next branch dereferences the cache.
  if (!state.response_cache) {
    answer = net::make_response(500, kTextPlain, std::string(kInternalErrorBody));
  } else if (auto directives = pipeline::cache::request_directives(*state.response_cache, call.headers);
             !directives) {
    answer = std::move(directives.error());
  } else {
    std::optional<std::string> notice;
    pipeline::PipelineRequest request;
    request.source_ip = client;
    request.model = call.model;
    // This and the notice are pointers to locals of this block, read again after the await. They
    // stay valid because handle is awaited before the block ends.
    request.cache_directives = &*directives;
    request.context_notice = &notice;
    request.credential = client_token(call.headers);
    request.connector = call.connector;
    request.install = call.install;
    // The body is moved out and must not be read from `call` afterwards. The connector is not
    // moved, as the metrics still need it.
    request.body = pipeline::make_bytes(std::move(call.body));
    // Every log line of the pipeline carries the connector and run id; the
    // span is an info-level one, so a stricter filter leaves it out. It is
    // the connection task's for the call: the call stays on that task, so
    // its upstream request goes out from the connection's own thread.
    std::optional<runtime::TaskLogSpan> in_span;
    if (log::global().enabled(log::Level::Info, kSpanTarget)) {
      in_span.emplace(std::make_shared<const log::Span>(
          kSpanName, log::Fields{{"connector", call.connector}, {"run_id", run ? std::string_view(*run) : "-"}}));
    }
    pipeline::PipelineResult result;
    try {
      result = co_await pipeline::handle(state, std::move(request));
    } catch (const boost::system::system_error& e) {
      // The listener cancels the task when the client goes away: nobody is
      // left to answer, and the call is only counted.
      if (e.code() == asio::error::operation_aborted) {
        record_cancelled_call(state, call.connector, started);
      }
      // Rethrowing skips the recording at the end, so a cancelled call is not counted twice.
      throw;
    }
    if (!result) {
      // Any other error, Throttled for example, counts as past both checks. This is read before
      // the next statement moves the error away.
      admitted = !std::holds_alternative<pipeline::Unauthorized>(result.error()) &&
                 !std::holds_alternative<pipeline::Forbidden>(result.error());
      answer = pipeline_error_response(std::move(result.error()));
    } else if (pipeline::is_streamed(*result)) {
      admitted = true;
      // The body stays empty because the bytes come from `stream`, which the response keeps alive.
      answer = net::make_response(200, kEventStream, std::string());
      answer.stream = std::make_shared<RelayedStream>(std::move(std::get<1>(result->body)));
      // A compressor gathers input before it emits output, which could hold events back.
      answer.no_compress = true;
    } else {
      admitted = true;
      std::string body = std::move(std::get<0>(result->body));
      // Must run before the body is moved below. The first byte of a compressed body belongs to
      // its coding and says nothing about the content, so the beginning is decoded.
      std::string_view type =
          directives->served_compressed ? compressed_content_type(body) : whole_content_type(body);
      // A status of 0 means the pipeline set none.
      const unsigned status = result->status == 0 ? 200 : result->status;
      answer = net::make_response(status, type, std::move(body));
    }
    // Applies to errors, streams and whole bodies alike; the two early answers above do not pass
    // here.
    pipeline::cache::set_status_header(directives->served_compressed, directives->status, answer.headers);
    set_context_warning_header(answer.headers, notice);
  }
  // Sends back the filtered id and not the raw header, on the early answers too.
  if (run) answer.headers.set(std::string(kRunIdHeader), *run);

  // For a streamed answer this runs before the chunks are pulled: the latency ends where the
  // stream begins, and an error inside the stream later does not change the recorded 200.
  record_request_metrics(state, call.connector, admitted, answer.status, started);
  co_return answer;
}

}  // namespace zelm::ingress
