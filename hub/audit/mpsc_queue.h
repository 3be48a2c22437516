// hub/audit/mpsc_queue.h: a bounded queue for many producers and one
// consumer whose producers never take a lock while the consumer is busy.
//
//   MpscQueue<Item> queue(capacity);            // 0 counts as 1
//   queue.try_push(std::move(item));            // Placed, Full or Closed
//   queue.push_wait(std::move(item), deadline); // waits for room
//   queue.pop(out, deadline);                   // Message, Empty or Closed
//
// Contract:
//   - at most `capacity` items are held; try_push never waits: a full queue
//     answers Full, a closed one Closed (closed wins when both hold);
//   - the value given to try_push / push_wait is moved from only when it was
//     placed, so a caller may offer it again or count it as not sent;
//   - items leave in the order their producers claimed their places;
//   - close() refuses every later push; everything placed before it is still
//     delivered, and pop answers Closed only once the queue is closed and
//     every placed item has been taken;
//   - pop waits until an item is ready, the queue is closed and drained, or
//     the deadline passes (Empty); push_wait waits until there is room, the
//     queue closes (false) or the deadline passes (false).
//
// How: a ring of cells, each with a sequence number that says whose turn
// the cell is (free for the producer of position p when it equals 2p, ready
// for the consumer when it equals 2p + 1; the factor two keeps "ready for p"
// and "free for p + capacity" apart even with one cell). A producer claims a position by a
// compare-and-swap on the tail, fills the cell and publishes it by storing
// the sequence. The closed flag is the tail's top bit, so a push either
// claims its position before the close or sees it. The consumer sleeps on a
// condition variable only when the queue is empty, after raising a flag
// that producers read after publishing: a producer takes the mutex only to
// wake a sleeping consumer, or to wake push_wait callers when the consumer
// frees a cell for them.
//
// Threads: try_push, push_wait and close from any thread; try_pop and pop
// from one consumer thread at a time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace zelm::audit {

template <class T>
class MpscQueue {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  enum class Pushed : std::uint8_t { Placed, Full, Closed };
  enum class Got : std::uint8_t { Message, Empty, Closed };

  explicit MpscQueue(std::size_t capacity)
      : capacity_(std::max<std::size_t>(capacity, 1)),
        sequence_(std::make_unique<std::atomic<std::uint64_t>[]>(capacity_)),
        // Left uninitialised: the pages of a large ring are only touched as
        // items arrive.
        cells_(new Cell[capacity_]) {
    for (std::size_t i = 0; i < capacity_; ++i) sequence_[i].store(2 * i, std::memory_order_relaxed);
  }

  ~MpscQueue() {
    for (std::uint64_t pos = head_; ready(pos); ++pos) cell(pos)->~T();
  }

  MpscQueue(const MpscQueue&) = delete;
  MpscQueue& operator=(const MpscQueue&) = delete;

  [[nodiscard]] std::size_t capacity() const { return capacity_; }

  template <class U>
  [[nodiscard]] Pushed try_push(U&& value) {
    std::uint64_t pos = tail_.load(std::memory_order_relaxed);
    while (true) {
      if ((pos & kClosedBit) != 0) return Pushed::Closed;
      std::uint64_t seq = sequence_[pos % capacity_].load(std::memory_order_acquire);
      auto lag = static_cast<std::int64_t>(seq - 2 * pos);
      if (lag == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (lag < 0) {
        // The cell still holds the item of one lap ago.
        return (tail_.load(std::memory_order_relaxed) & kClosedBit) != 0 ? Pushed::Closed : Pushed::Full;
      } else {
        pos = tail_.load(std::memory_order_relaxed);  // another producer took it
      }
    }
    ::new (static_cast<void*>(cell(pos))) T(std::forward<U>(value));
    // Sequentially consistent with the flag's load below, against the
    // consumer's flag store and re-check: one of the two sees the other.
    sequence_[pos % capacity_].store(2 * pos + 1, std::memory_order_seq_cst);
    if (consumer_sleeping_.load(std::memory_order_seq_cst)) {
      std::lock_guard lock(mutex_);
      ready_cv_.notify_one();
    }
    return Pushed::Placed;
  }

  template <class U>
  [[nodiscard]] bool push_wait(U&& value, Deadline deadline) {
    while (true) {
      Pushed pushed = try_push(std::forward<U>(value));
      if (pushed == Pushed::Placed) return true;
      if (pushed == Pushed::Closed) return false;
      std::unique_lock lock(mutex_);
      room_waiters_.fetch_add(1, std::memory_order_seq_cst);
      auto room = [&] { return has_room_or_closed(); };
      bool woken = true;
      if (deadline) {
        woken = room_cv_.wait_until(lock, *deadline, room);
      } else {
        room_cv_.wait(lock, room);
      }
      room_waiters_.fetch_sub(1, std::memory_order_relaxed);
      if (!woken) return false;
    }
  }

  // The next item without waiting. Empty also while the next position is
  // claimed but not yet filled (pop waits for it).
  [[nodiscard]] Got try_pop(T& out) {
    if (ready(head_)) {
      take(out);
      return Got::Message;
    }
    std::uint64_t tail = tail_.load(std::memory_order_acquire);
    if ((tail & kClosedBit) != 0 && (tail & ~kClosedBit) == head_) return Got::Closed;
    return Got::Empty;
  }

  [[nodiscard]] Got pop(T& out, Deadline deadline) {
    while (true) {
      Got got = try_pop(out);
      if (got != Got::Empty) return got;
      std::unique_lock lock(mutex_);
      consumer_sleeping_.store(true, std::memory_order_seq_cst);
      auto can_go = [&] { return ready(head_) || drained_and_closed(); };
      bool woken = true;
      if (deadline) {
        woken = ready_cv_.wait_until(lock, *deadline, can_go);
      } else {
        ready_cv_.wait(lock, can_go);
      }
      consumer_sleeping_.store(false, std::memory_order_relaxed);
      if (!woken) return Got::Empty;
    }
  }

  void close() {
    tail_.fetch_or(kClosedBit, std::memory_order_seq_cst);
    std::lock_guard lock(mutex_);
    ready_cv_.notify_all();
    room_cv_.notify_all();
  }

  [[nodiscard]] bool closed() const { return (tail_.load(std::memory_order_acquire) & kClosedBit) != 0; }

 private:
  static constexpr std::uint64_t kClosedBit = std::uint64_t{1} << 63;

  struct Cell {
    alignas(T) std::byte bytes[sizeof(T)];
  };

  T* cell(std::uint64_t pos) { return std::launder(reinterpret_cast<T*>(cells_[pos % capacity_].bytes)); }

  bool ready(std::uint64_t pos) const {
    return sequence_[pos % capacity_].load(std::memory_order_seq_cst) == 2 * pos + 1;
  }

  bool drained_and_closed() const {
    std::uint64_t tail = tail_.load(std::memory_order_seq_cst);
    return (tail & kClosedBit) != 0 && (tail & ~kClosedBit) == head_;
  }

  bool has_room_or_closed() const {
    std::uint64_t tail = tail_.load(std::memory_order_seq_cst);
    if ((tail & kClosedBit) != 0) return true;
    return static_cast<std::int64_t>(sequence_[tail % capacity_].load(std::memory_order_seq_cst) - 2 * tail) >= 0;
  }

  void take(T& out) {
    T* item = cell(head_);
    out = std::move(*item);
    item->~T();
    // Free for the producer of the next lap.
    sequence_[head_ % capacity_].store(2 * (head_ + capacity_), std::memory_order_seq_cst);
    ++head_;
    if (room_waiters_.load(std::memory_order_seq_cst) > 0) {
      std::lock_guard lock(mutex_);
      room_cv_.notify_all();
    }
  }

  const std::size_t capacity_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> sequence_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // next position to claim; top bit: closed
  alignas(64) std::uint64_t head_ = 0;              // consumer only
  std::atomic<bool> consumer_sleeping_{false};
  std::atomic<std::uint32_t> room_waiters_{0};
  std::mutex mutex_;  // only for sleeping and waking
  std::condition_variable ready_cv_;
  std::condition_variable room_cv_;
};

}  // namespace zelm::audit
