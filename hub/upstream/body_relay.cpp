/*
 * Pumps an upstream body into a bounded chunk channel from a task of its own, so that reading the
 * upstream and writing to the client are joined by the channel alone. relay() ends after the
 * body's end, a failed read, an oversized event or a refused send; relay_body() starts it and ties
 * its life to the receiver.
 */
#include "hub/upstream/body_relay.h"

#include <fmt/format.h>

#include "hub/upstream/proxy_call.h"
#include "net/runtime/task.h"

namespace zelm::pipeline::proxy {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kEventTooLong = "proxy connector {} upstream stream event is longer than {} bytes";

// Everything is taken by value because the task outlives the call that started it.
asio::awaitable<void> relay(net::BodyStream body, ChunkSender tx, std::optional<wire::ChatStreamTranslator> translator,
                            std::string connector_id) {
  for (;;) {
    auto piece = co_await body.next();
    if (!piece) {
      (void)co_await tx.send(std::unexpected(piece.error().text));
      co_return;
    }
    if (!*piece) break;
    std::string out;
    if (translator) {
      translator->feed(**piece, out);
      if (translator->overflowed()) {
        // Text translated before the oversized event goes out first, so the error stays the last
        // item.
        if (!out.empty() && !co_await tx.send(make_chunk(std::move(out)))) co_return;
        (void)co_await tx.send(std::unexpected(fmt::format(kEventTooLong, connector_id, translator->max_event_bytes())));
        co_return;  // dropping the body stops the transfer
      }
      // A piece may complete no event; nothing is queued for it.
      if (out.empty()) continue;
    } else {
      out = std::move(**piece);
    }
    if (!co_await tx.send(make_chunk(std::move(out)))) co_return;  // the reader went away
  }
  if (translator) {
    std::string closing;
    // The translator may still hold text when the body ends.
    translator->finish(closing);
    if (!closing.empty()) (void)co_await tx.send(make_chunk(std::move(closing)));
  }
}

}  // namespace

std::unique_ptr<ChunkReceiver> relay_body(const asio::any_io_executor& executor, net::BodyStream body,
                                          std::optional<wire::ChatStreamTranslator> translator,
                                          std::string connector_id) {
  auto [tx, rx] = make_chunk_channel(kRelayCapacity);
  runtime::Task task =
      runtime::Task::spawn(executor, relay(std::move(body), std::move(tx), std::move(translator), std::move(connector_id)));
  // A reader gone while the upstream is silent stops the transfer now, not
  // at the upstream's next piece.
  rx->on_drop([task] { task.abort(); });
  // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied.
  return std::move(rx);
}

}  // namespace zelm::pipeline::proxy
