// hub/stream/chunk_stream.h: a streamed answer body, the bounded channel
// that feeds one, and the keepalive framing of streamed model answers.
//
// A ChunkStream yields the body of a streamed answer one chunk at a time,
// each chunk either bytes or the error text that ended the upstream body.
// Whoever relays the answer pulls from it; nothing here buffers a stream
// whole.
//
// A chunk channel joins a producer task (the relay that reads an upstream)
// to the consumer that relays the answer. It holds at most `capacity`
// items: a full channel makes the producer's send() wait, so a slow client
// slows the upstream read rather than filling memory. Destroying the
// receiving end tells the producer at its next send (which answers false),
// and the producer then stops reading its upstream; destroying or closing
// the sending end ends the stream after the items already queued.
//
// The keepalive stream wraps a channel's receiving end: its first item is
// kKeepaliveComment at once, then every channel item unchanged, with the
// same comment again after each `interval` in which no item came.
//
// Threads: a channel has one producer and one consumer, each on its own
// executor (any); sender and receiver may live on different threads.
// Waiting in send() or next() is cancellable by Asio's per-operation
// cancellation (Task::abort): the cancelled wait answers false or the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace zelm::pipeline {

// The same type as cache::SharedBytes: chunks pass to the stream tee and
// the response cache without a copy.
using ChunkBytes = std::shared_ptr<const std::string>;

// A chunk of the body, or the text of the error that ended it.
using StreamItem = std::expected<ChunkBytes, std::string>;

[[nodiscard]] inline ChunkBytes make_chunk(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  // The next item, or nullopt once the body has ended. An error item is the
  // last item. At most one call may be outstanding.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<StreamItem>> next() = 0;
  // True only when next() would answer without waiting (an item or the end
  // is already there), so a relay may send it with what it holds; a stream
  // that cannot tell answers false.
  [[nodiscard]] virtual bool ready() const { return false; }
};

using ChunkStreamPtr = std::unique_ptr<ChunkStream>;

namespace internal {
struct ChannelState;
}

class ChunkSender {
 public:
  ChunkSender() = default;
  explicit ChunkSender(std::shared_ptr<internal::ChannelState> state) : state_(std::move(state)) {}
  ChunkSender(ChunkSender&&) noexcept = default;
  ChunkSender& operator=(ChunkSender&& other) noexcept;
  ChunkSender(const ChunkSender&) = delete;
  ChunkSender& operator=(const ChunkSender&) = delete;
  // Closes the channel (see close()).
  ~ChunkSender();

  // Queues `item`, waiting while the channel is full. Answers false, with
  // the item dropped, when the receiving end is gone (or the wait was
  // cancelled): the producer should stop.
  [[nodiscard]] boost::asio::awaitable<bool> send(StreamItem item);

  // No more items: the receiver ends after those already queued.
  // Idempotent.
  void close();

  // True once the receiving end has been destroyed.
  [[nodiscard]] bool receiver_gone() const;

 private:
  std::shared_ptr<internal::ChannelState> state_;
};

class ChunkReceiver final : public ChunkStream {
 public:
  explicit ChunkReceiver(std::shared_ptr<internal::ChannelState> state) : state_(std::move(state)) {}
  ChunkReceiver(const ChunkReceiver&) = delete;
  ChunkReceiver& operator=(const ChunkReceiver&) = delete;
  // Tells the producer that nobody reads any more, then runs the on_drop
  // action.
  ~ChunkReceiver() override;

  // Runs `action` when this receiver is destroyed: a producer that may wait
  // long on something other than send() (a silent upstream) is stopped at
  // once rather than at its next send(). Replaces an earlier action.
  void on_drop(std::function<void()> action) { on_drop_ = std::move(action); }

  [[nodiscard]] boost::asio::awaitable<std::optional<StreamItem>> next() override;
  [[nodiscard]] bool ready() const override;

  struct TimedOut {};
  // Like next(), but gives up after `timeout` without an item.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<StreamItem>, TimedOut>> next_for(
      std::chrono::steady_clock::duration timeout);

 private:
  std::shared_ptr<internal::ChannelState> state_;
  std::function<void()> on_drop_;
};

// REQUIRES: capacity >= 1.
[[nodiscard]] std::pair<ChunkSender, std::unique_ptr<ChunkReceiver>> make_chunk_channel(std::size_t capacity);

// The SSE comment sent first in a streamed connector answer and after each
// quiet interval: 13 bytes.
inline constexpr std::string_view kKeepaliveComment = ": keepalive\n\n";
inline constexpr std::chrono::seconds kKeepaliveInterval{15};

// The keepalive framing around `receiver` (see the file comment). With
// `keepalive_first` false the comment comes only after a quiet interval.
[[nodiscard]] ChunkStreamPtr keepalive_stream(std::unique_ptr<ChunkReceiver> receiver,
                                              std::chrono::steady_clock::duration interval = kKeepaliveInterval,
                                              bool keepalive_first = true);

}  // namespace zelm::pipeline
