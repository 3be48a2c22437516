/*
 * Moves stream items between two coroutines through a bounded queue that both ends share, and
 * fills quiet gaps with a comment. Each end loops the same way: look at the queue under the mutex,
 * act if possible, otherwise park on a timer and look again. A push, a pop, a close or a drop
 * cancels the other end's timer while the mutex is still held. The keepalive wrapper has no queue
 * of its own; it turns a timed-out receive into a comment.
 */
#include "hub/stream/chunk_stream.h"

#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelm::pipeline {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace internal {

// The queue and the two parties' pending waits. A waiting party parks on a
// timer of its own coroutine frame, registered here; the other party wakes
// it by cancelling that timer. Timers are touched only under `mutex`, so a
// wake cannot race with a wait starting or ending.
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<StreamItem> items;         // GUARDED_BY(mutex)
  const std::size_t capacity;
  bool closed = false;                  // GUARDED_BY(mutex): the sender is done
  bool receiver_gone = false;           // GUARDED_BY(mutex)
  asio::steady_timer* receiver_wait = nullptr;  // GUARDED_BY(mutex)
  asio::steady_timer* sender_wait = nullptr;    // GUARDED_BY(mutex)
};

}  // namespace internal

namespace {

using internal::ChannelState;

// Call with the mutex held: the parked side clears its slot under the same lock before its timer
// dies. The slot stays set here, so a second wake merely cancels a timer that has no wait left.
void wake(asio::steady_timer* waiter) {
  if (waiter != nullptr) waiter->cancel();
}

// Parks the calling coroutine on `timer` (already given its expiry) until
// `ready` holds, the timer expires or the wait is cancelled. Answers false
// when the coroutine itself was cancelled.
template <class Ready>
asio::awaitable<bool> park(ChannelState& state, asio::steady_timer& timer, asio::steady_timer* ChannelState::*slot,
                           Ready ready) {
  auto start = [&state, &timer, slot, ready](auto handler) {
    // The readiness test, the registration and the start of the wait share one lock. If the
    // receiver pops after send() saw a full queue but before this point, its wake found an empty
    // slot, and only this second test notices the room.
    std::lock_guard lock(state.mutex);
    // An expiry in the past makes the wait below complete at once.
    if (ready()) timer.expires_at(Clock::time_point::min());
    state.*slot = &timer;
    timer.async_wait(std::move(handler));
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  (void)co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(start), token);
  {
    std::lock_guard lock(state.mutex);
    state.*slot = nullptr;
  }
  // A wake and a cancellation of the coroutine both abort the timer wait, so the error code is
  // ignored and the coroutine's own cancellation state tells them apart.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

Clock::time_point deadline_after(Clock::duration timeout) {
  auto now = Clock::now();
  // Compares with the remaining range instead of adding first, because now + Duration::max() would
  // overflow. Such a timeout becomes time_point::max(), which next_for() treats as no deadline.
  if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

class KeepaliveStream final : public ChunkStream {
 public:
  KeepaliveStream(std::unique_ptr<ChunkReceiver> receiver, Clock::duration interval, bool first)
      : receiver_(std::move(receiver)), interval_(interval), pending_first_(first) {}

  asio::awaitable<std::optional<StreamItem>> next() override {
    if (pending_first_) {
      pending_first_ = false;
      co_return StreamItem(comment());
    }
    auto got = co_await receiver_->next_for(interval_);
    // Only a timeout lands here. The end of the channel is a value holding nullopt, so it passes
    // through below and is not mistaken for silence.
    if (!got) co_return StreamItem(comment());
    co_return std::move(*got);
  }
  bool ready() const override { return pending_first_ || receiver_->ready(); }

 private:
  static ChunkBytes comment() {
    static const ChunkBytes bytes = make_chunk(std::string(kKeepaliveComment));
    return bytes;
  }

  std::unique_ptr<ChunkReceiver> receiver_;
  Clock::duration interval_;
  bool pending_first_;
};

}  // namespace

ChunkSender& ChunkSender::operator=(ChunkSender&& other) noexcept {
  if (this != &other) {
    // Ends the old channel first; otherwise its receiver would wait for a sender that no longer
    // exists.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ChunkSender::~ChunkSender() { close(); }

asio::awaitable<bool> ChunkSender::send(StreamItem item) {
  if (!state_) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone || state_->closed) co_return false;
      if (state_->items.size() < state_->capacity) {
        // Moved only once there is room, so the item survives any number of waits in this loop.
        state_->items.push_back(std::move(item));
        wake(state_->receiver_wait);
        co_return true;
      }
    }
    timer.expires_at(Clock::time_point::max());
    ChannelState& s = *state_;
    bool alive = co_await park(s, timer, &ChannelState::sender_wait,
                               [&s] { return s.receiver_gone || s.items.size() < s.capacity; });
    if (!alive) co_return false;
  }
}

void ChunkSender::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  wake(state_->receiver_wait);
}

bool ChunkSender::receiver_gone() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->receiver_gone;
}

ChunkReceiver::~ChunkReceiver() {
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->items.clear();
    wake(state_->sender_wait);
  }
  // Runs after the lock is released, because an action that closes or destroys the sender takes
  // the same non-recursive mutex.
  if (on_drop_) on_drop_();
}

asio::awaitable<std::optional<StreamItem>> ChunkReceiver::next() {
  auto got = co_await next_for(Clock::duration::max());
  if (!got) co_return std::nullopt;  // cannot happen without a bound
  co_return std::move(*got);
}

bool ChunkReceiver::ready() const {
  std::lock_guard lock(state_->mutex);
  return !state_->items.empty() || state_->closed;
}

asio::awaitable<std::expected<std::optional<StreamItem>, ChunkReceiver::TimedOut>> ChunkReceiver::next_for(
    Clock::duration timeout) {
  // Fixed once, so wakes that bring no item do not extend the wait.
  const auto deadline = deadline_after(timeout);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      // Looked at before `closed`, so items queued ahead of the close are still delivered.
      if (!state_->items.empty()) {
        StreamItem item = std::move(state_->items.front());
        state_->items.pop_front();
        wake(state_->sender_wait);
        co_return std::optional<StreamItem>(std::move(item));
      }
      if (state_->closed) co_return std::optional<StreamItem>();
    }
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) co_return std::unexpected(TimedOut{});
    // Set again on each round, since park() may have moved the expiry into the past.
    timer.expires_at(deadline);
    ChannelState& s = *state_;
    bool alive =
        co_await park(s, timer, &ChannelState::receiver_wait, [&s] { return !s.items.empty() || s.closed; });
    if (!alive) co_return std::optional<StreamItem>();
  }
}

std::pair<ChunkSender, std::unique_ptr<ChunkReceiver>> make_chunk_channel(std::size_t capacity) {
  // Both ends share ownership, so either may be destroyed first. With a capacity of 0 send() would
  // never find room.
  auto state = std::make_shared<ChannelState>(capacity);
  return {ChunkSender(state), std::make_unique<ChunkReceiver>(state)};
}

ChunkStreamPtr keepalive_stream(std::unique_ptr<ChunkReceiver> receiver, Clock::duration interval,
                                bool keepalive_first) {
  return std::make_unique<KeepaliveStream>(std::move(receiver), interval, keepalive_first);
}

}  // namespace zelm::pipeline
