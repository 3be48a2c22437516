#include "hub/ingress/ws_infer_session.h"

#include <chrono>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log/log.h"
#include "base/text/quote.h"
#include "hub/ingress/infer.h"
#include "hub/ingress/inflight.h"
#include "hub/ingress/outcome.h"
#include "hub/ingress/stream_watch.h"
#include "hub/pipeline/pipeline.h"
#include "net/server/ws_read_ahead.h"

namespace zelm::ingress {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kIngressTarget = "zelm_hub::ingress";

// The integer part, then the fraction (of `scale` digits' width) without
// trailing zeros, then the unit.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (fraction > 0) {
    std::string frac = std::to_string(fraction);
    frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += unit;
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::debug_quoted(items[i]);
  }
  return out + "]";
}

// A streamed answer joined into one message, at most `limit` bytes.
asio::awaitable<std::expected<std::string, pipeline::PipelineError>> join_stream(pipeline::ChunkStreamPtr stream,
                                                                               std::uint64_t limit) {
  std::string out;
  while (auto item = co_await stream->next()) {
    if (!*item) co_return std::unexpected(pipeline::Internal{"streamed answer failed: " + item->error()});
    const std::string& chunk = ***item;
    if (chunk.size() > limit - out.size()) {
      co_return std::unexpected(pipeline::Internal{"streamed answer is larger than the largest message"});
    }
    out += chunk;
  }
  co_return out;
}

}  // namespace

std::string duration_text(pipeline::RetryAfter wait) {
  if (wait.seconds > 0) return decimal(wait.seconds, wait.nanos, 9, "s");
  const std::uint64_t ns = wait.nanos;
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 3, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

std::string session_error_text(const pipeline::PipelineError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, pipeline::Throttled>) {
          return "Throttled { retry_after: " + duration_text(e.retry_after) + " }";
        } else if constexpr (std::is_same_v<E, pipeline::VaultBlocked>) {
          std::string masked = e.masked_body ? "Some(" + text::debug_quoted(*e.masked_body) + ")" : "None";
          return "VaultBlocked { rules: " + quoted_list(e.rules) + ", matches: " + std::to_string(e.matches) +
                 ", masked_body: " + masked + " }";
        } else if constexpr (std::is_same_v<E, pipeline::BadRequest>) {
          return "BadRequest(" + text::debug_quoted(e.message) + ")";
        } else if constexpr (std::is_same_v<E, pipeline::Internal>) {
          return "Internal(" + text::debug_quoted(e.message) + ")";
        } else if constexpr (std::is_same_v<E, pipeline::Unavailable>) {
          return "Unavailable(" + text::debug_quoted(e.message) + ")";
        } else if constexpr (std::is_same_v<E, pipeline::BadGateway>) {
          return "BadGateway(" + text::debug_quoted(e.message) + ")";
        } else if constexpr (std::is_same_v<E, pipeline::Unauthorized>) {
          return "Unauthorized";
        } else if constexpr (std::is_same_v<E, pipeline::Forbidden>) {
          return "Forbidden";
        } else if constexpr (std::is_same_v<E, pipeline::ContentDenied>) {
          return "ContentDenied";
        } else {
          return "ContextOverflow { model: " + text::debug_quoted(e.model) +
                 ", estimated_tokens: " + std::to_string(e.estimated_tokens) +
                 ", limit_tokens: " + std::to_string(e.limit_tokens) + " }";
        }
      },
      error);
}

pipeline::PipelineError client_error(pipeline::PipelineError error) {
  if (auto* internal = std::get_if<pipeline::Internal>(&error)) {
    log::error(kIngressTarget, kPipelineInternalError, {{"error", internal->message}});
    internal->message = std::string(kInternalErrorText);
  }
  return error;
}

asio::awaitable<std::expected<std::string, pipeline::PipelineError>> answer_message(const StreamSession& session,
                                                                                    std::string body) {
  std::optional<std::string> notice;  // a session has no header to carry it
  pipeline::PipelineRequest request;
  request.source_ip = session.source_ip;
  request.context_notice = &notice;
  request.credential = session.credential;
  request.connector = session.requested;
  request.body = pipeline::make_bytes(std::move(body));
  pipeline::PipelineResult result = co_await pipeline::handle(session.state, std::move(request));
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (!pipeline::is_streamed(*result)) co_return std::move(std::get<0>(result->body));
  co_return co_await join_stream(std::move(std::get<1>(result->body)), stream_limits(session.state).max_message_bytes);
}

asio::awaitable<void> ws_infer_session(net::WebSocket& client, StreamSession session) {
  net::WsReadAhead reads(client, co_await asio::this_coro::executor);
  StreamActivity activity;
  std::optional<StreamEnding> ending;
  std::uint64_t messages = 0;
  auto decide = [&](StreamEnding why) -> asio::awaitable<void> {
    activity.closing = true;
    ending = std::move(why);
    net::WsClose how(ending->code, ending->reason);
    co_await client.close(std::move(how));
  };

  // Messages one at a time; the read of the next stays pending meanwhile,
  // and a client that goes away drops the call under way.
  auto serve = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto frame = co_await reads.next();
      if (!frame) co_return;
      ++messages;
      const auto started = std::chrono::steady_clock::now();
      std::variant<std::expected<std::string, pipeline::PipelineError>, net::WsReadEnd> raced;
      {
        BusyScope busy(activity);
        InflightGuard inflight(session.state.metrics.get());
        raced = co_await (answer_message(session, std::move(frame->payload)) || reads.ended());
        frame->held.reset();  // the message has been sent on
      }
      if (raced.index() == 1) {
        // Dropped with its client: counted as an HTTP call whose client
        // went away.
        record_cancelled_call(session.state, session.requested, started);
        co_return;
      }
      auto& answer = std::get<0>(raced);
      // Counted as the inference entry counts a call, under the name as
      // written (an alias is the model override).
      const bool admitted = answer || (!std::holds_alternative<pipeline::Unauthorized>(answer.error()) &&
                                       !std::holds_alternative<pipeline::Forbidden>(answer.error()));
      record_request_metrics(session.state, session.requested, admitted,
                             answer ? 200u : pipeline_error_status(answer.error()), started);
      if (answer) {
        if (!co_await client.write(net::WsKind::Binary, *answer)) co_return;
        continue;
      }
      pipeline::PipelineError& error = answer.error();
      if (std::holds_alternative<pipeline::Unauthorized>(error) || std::holds_alternative<pipeline::Forbidden>(error)) {
        // The principal lost its standing since the upgrade.
        std::optional<StreamEnding> why = co_await check_standing(session);
        if (!activity.closing) {
          // Named, not a temporary of the co_await: this compiler destroys
          // such a temporary twice.
          StreamEnding end = why ? std::move(*why)
                                 : StreamEnding(net::kWsClosePolicy,
                                                std::string(std::holds_alternative<pipeline::Unauthorized>(error)
                                                                ? kEndedRevoked
                                                                : kEndedNotGranted),
                                                true);
          co_await decide(std::move(end));
        }
        co_return;
      }
      const bool throttled = std::holds_alternative<pipeline::Throttled>(error);
      (void)co_await client.write(net::WsKind::Text, session_error_text(client_error(std::move(error))));
      if (!throttled) co_return;
    }
  };
  auto watch = [&]() -> asio::awaitable<void> {
    StreamEnding end = co_await watch_stream(session, activity, session.bounds);
    co_await decide(std::move(end));
  };
  co_await (serve() || watch());
  if (ending && ending->standing) co_await record_stream_ended(session, *ending);
  co_await reads.stop();
  co_await record_stream_close(session, messages);
}

}  // namespace zelm::ingress
