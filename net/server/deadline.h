// net/server/deadline.h: internal to net/server. One timer per connection
// that enforces whichever timeout the connection's current operation has.
//
// Arming is cheap (a clock read and a store), so a connection can arm it for
// every read and write: the timer itself is only re-armed when it fires, or
// when a new deadline falls before its pending wait. Each wait lasts at most
// `longest_wait`; choosing it no longer than the shortest timeout the owner
// arms means a new deadline never falls before the pending wait, so the
// steady state re-arms no timer at all and still detects every expiry on
// time.
//
// When the armed deadline passes, the owner's on_deadline() is called on the
// timer's executor (the owner closes its socket there). disarm() lifts the
// deadline, e.g. while the service computes an answer.
//
// Threads: only on the owner's executor (the connection's own, which runs
// one handler at a time). The Deadline must be a member of `Owner`, which is
// held by a shared_ptr and attach()es itself: a pending wait keeps only a
// weak reference.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zelm::net {

template <class Owner>
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(const boost::asio::any_io_executor& executor, Clock::duration longest_wait)
      : timer_(executor), longest_wait_(longest_wait) {}

  // Names the owner told of expiries; once, before the first arm().
  void attach(std::weak_ptr<Owner> owner) { owner_ = std::move(owner); }

  // The current operation must end within `timeout` from now.
  void arm(Clock::duration timeout) {
    deadline_ = Clock::now() + timeout;
    if (!waiting_ || deadline_ < fire_at_) wait();
  }
  // No deadline until the next arm(); a pending wait then ends quietly.
  void disarm() { deadline_ = Clock::time_point::max(); }

 private:
  void wait() {
    Clock::time_point now = Clock::now();
    fire_at_ = deadline_ - now > longest_wait_ ? now + longest_wait_ : deadline_;
    waiting_ = true;
    std::uint64_t generation = ++generation_;
    // Re-arming cancels the pending wait; its handler sees an old generation.
    timer_.expires_at(fire_at_);
    timer_.async_wait([this, owner = owner_, generation](const boost::system::error_code& ec) {
      std::shared_ptr<Owner> self = owner.lock();
      if (!self || generation != generation_) return;  // `this` lives in `self`
      waiting_ = false;
      if (ec || deadline_ == Clock::time_point::max()) return;
      if (Clock::now() >= deadline_) {
        deadline_ = Clock::time_point::max();
        self->on_deadline();
        return;
      }
      wait();
    });
  }

  boost::asio::steady_timer timer_;
  std::weak_ptr<Owner> owner_;
  Clock::duration longest_wait_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point fire_at_{};
  bool waiting_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace zelm::net
