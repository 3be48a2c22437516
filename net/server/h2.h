// net/server/h2.h: internal to net/server. The HTTP/2 side of a connection,
// driven by nghttp2 over any Asio stream, and what the listener's two
// protocol sides share.
//
// One H2Connection runs two coroutines on its connection's executor (which
// runs one handler at a time): a reader that feeds received bytes to the
// nghttp2 session, and a writer that sends what the session wants sent,
// woken whenever a request's answer is ready. Each complete request runs as
// its own coroutine on the same executor.
//
// Bounds, so that one connection cannot hold more than its share:
//   - bodies: a stream's received bytes are counted against the
//     connection's body budget and the process's before the flow-control
//     window they used is granted again, so a client can never have more
//     than one window of unaccounted bytes in flight; when a budget is
//     full the window stays closed and the upload waits. A declared
//     content-length over the route's limit, or data crossing it, is
//     answered at once (the service sees `body_too_large`); what the
//     client still sends is dropped unbuffered, up to kRefusedBodyDrain
//     bytes or the body deadline, after which the stream is reset with
//     NO_ERROR (once the answer is out). Clients that send their whole
//     body before reading the answer thus still read it, and one that
//     keeps sending is cut off. A plan that counts past its limit
//     (BodyPlan::count_to) keeps granting the window and drops what comes,
//     answering at END_STREAM, or as refused once the count passes;
//   - a plan's admission check holds the stream's body unsettled (at most
//     one window of it) until it answers; its refusal is answered at once
//     and the body dropped as a refused one is;
//   - deadlines: a stream's head must arrive whole within `header_timeout`
//     from its first HEADERS frame (else the connection ends with GOAWAY
//     ENHANCE_YOUR_CALM: a half-sent header block blocks the connection),
//     its body within `body_timeout` of its head (else RST_STREAM CANCEL);
//     a connection with no stream closes after `idle_timeout` of having
//     none, whatever control frames arrive meanwhile;
//   - a header block that decodes past `max_header_bytes` ends the
//     connection with GOAWAY ENHANCE_YOUR_CALM;
//   - PING, SETTINGS and PRIORITY frames are rate-limited per connection
//     (a burst of `control_frame_burst`, refilled at `control_frame_rate`
//     a second); a client past the limit gets GOAWAY ENHANCE_YOUR_CALM.
// An idle plain connection holds no read buffer: it waits for readability
// and reads into a per-thread buffer.
//
// A streamed answer (Response::stream) leaves as DATA frames as its chunks
// arrive. What the stream has ready (ResponseStream::ready) is gathered
// before the writer is woken, and only what the pump has released may
// leave, so the head goes with the chunks already there and a burst of
// chunks leaves in one write, in as few DATA frames as the frame size
// allows, even when the writer runs meanwhile for another reason; nothing
// waits to be gathered. A pump per stream pulls the chunks while fewer than
// kStreamedAhead bytes wait unsent, so a client that does not take the
// data (a closed window, an unread socket) slows the producer instead of
// filling memory; one that takes nothing for `write_timeout` gets its
// stream reset with CANCEL. A stream the client resets, or a connection
// that ends, stops the pump: a pending next() is cancelled and the stream object
// destroyed, which ends its upstream. A failed stream is reset with
// INTERNAL_ERROR after the chunks it yielded, so the client can tell a cut
// answer from a whole one.
//
// Every end this side chooses (GOAWAY for an error, a flood, the idle
// deadline or a drain) sends the GOAWAY, shuts the sending side and drops
// input within the linger bounds before closing, so a client still sending
// reads the GOAWAY rather than a reset.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <nghttp2/nghttp2.h>

#include "net/runtime/span_executor.h"
#include "net/server/body_budget.h"
#include "net/server/h2_memory.h"
#include "net/server/response_stream.h"
#include "net/server/server.h"

namespace zelm::net {

// What the listener can ask of any open connection, from any thread.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  // Finish the request under way, take no new ones.
  virtual void drain() = 0;
  // Close now.
  virtual void force_close() = 0;
};

// Runs the service; an escaping exception becomes a 500 answer.
boost::asio::awaitable<Response> invoke_service(const Service& service, Request request);

// Bytes of a streamed answer the listener holds per HTTP/2 stream, ahead of
// what the client has taken, before it stops pulling from the stream.
inline constexpr std::size_t kStreamedAhead = 64 * 1024;
// False for a header that would break the framing (CR, LF, NUL, empty name).
bool is_safe_header(const Header& h);

// Concurrent streams a client may open on one connection.
inline constexpr std::uint32_t kMaxConcurrentStreams = 128;
// What a refused stream may still send (dropped unread) before its reset.
inline constexpr std::uint64_t kRefusedBodyDrain = 1 << 20;

template <class Stream>
class H2Connection final : public ConnectionBase, public std::enable_shared_from_this<H2Connection<Stream>> {
  using Clock = std::chrono::steady_clock;
  static constexpr bool kPlain = std::is_same_v<Stream, boost::beast::tcp_stream>;
  static constexpr std::size_t kReadChunk = 16384;

 public:
  // `owner` keeps `service`, `options` and `budget` alive as long as this
  // connection.
  H2Connection(std::shared_ptr<const void> owner, const Service& service, const ServerOptions& options,
               BodyBudget& budget, Stream stream, PeerAddress peer)
      : owner_(std::move(owner)), service_(service), options_(options), budget_(budget), stream_(std::move(stream)),
        wake_(stream_.get_executor()), sweep_(stream_.get_executor()), linger_(stream_.get_executor()),
        peer_(std::move(peer)),
        tokens_(static_cast<double>(options.control_frame_burst)), refilled_(Clock::now()) {}

  ~H2Connection() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void drain() override {
    boost::asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->session_ == nullptr || self->dead_) return;
      nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(self->session_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      self->wake_.cancel();
    });
  }
  void force_close() override {
    boost::asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->die(); });
  }

  // Serves the connection; `initial` holds bytes already read (the preface).
  boost::asio::awaitable<void> run(std::string_view initial) {
    if (!start()) co_return;
    auto self = this->shared_from_this();
    if constexpr (kPlain) {
      boost::system::error_code ec;
      lowest().socket().non_blocking(true, ec);
      if (ec) co_return;
    }
    // Every read deadline is the sweep's (see check_deadlines).
    lowest().expires_never();
    linger_.expires_at(boost::asio::steady_timer::time_point::max());
    idle_since();
    boost::asio::co_spawn(stream_.get_executor(), self->writer(), boost::asio::detached);
    if (!initial.empty() && !feed(initial)) die_after_flush();
    while (!dead_) {
      std::optional<std::string_view> got = co_await read_some();
      if (!got) break;
      if (closing_) {
        // The connection is ending: input is dropped, within the bounds.
        discarded_ += got->size();
        if (discarded_ > options_.linger_bytes) die();
        continue;
      }
      if (!feed(*got)) die_after_flush();
    }
    // Nothing more can be read. A client gone mid-exchange is not written
    // to any more; an ending connection first finishes sending its GOAWAY.
    peer_done_ = true;
    if (!closing_ || write_shut_) die();
    // The connection counts as open until it is closed.
    while (!dead_) {
      auto [ec] = co_await linger_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (!ec) die();
    }
  }

 private:
  // Body bytes a stream holds against the two budgets.
  struct Held {
    BodyReservation process;
    std::uint64_t connection = 0;
  };
  // A streamed answer under way: the chunks that wait for nghttp2 to take
  // them, and what stops its pump.
  struct StreamedBody {
    explicit StreamedBody(const boost::asio::any_io_executor& ex) : space(ex) {}
    std::deque<SharedChunk> chunks;
    std::size_t offset = 0;    // into chunks.front()
    std::size_t buffered = 0;  // bytes in `chunks` not yet taken
    // The first `released` of them may leave: the pump releases what it
    // holds when the stream has nothing more ready, so a writer that runs
    // for another reason (a write's end, a control frame) cannot split a
    // burst.
    std::size_t released = 0;
    bool ended = false;        // the stream ended cleanly: END_STREAM after the chunks
    bool failed = false;       // the stream failed: RST_STREAM after the chunks
    bool stopped = false;      // the HTTP/2 stream or the connection ended
    // The bytes still due when the answer declared its length.
    std::optional<std::uint64_t> left;
    // The pump waits here while `buffered` is at the bound; every take wakes it.
    boost::asio::steady_timer space;
    // Ends the pump's pending wait (its next() included).
    boost::asio::cancellation_signal cancel;
  };

  struct StreamState {
    Request request;
    std::uint64_t limit = 0;
    std::uint64_t head_bytes = 0;
    // The head's deadline until it is whole, then the body's until the
    // request is dispatched; max() when none runs.
    Clock::time_point deadline = Clock::time_point::max();
    bool head_done = false;
    bool ended = false;  // END_STREAM received
    Held held;
    // Received bytes whose window was not granted again (a budget was full).
    std::uint64_t pending = 0;
    bool dispatched = false;
    // The plan's admission check is under way: the body is held, its
    // window not granted again, until it ends.
    bool admitting = false;
    // Past the limit and counting (BodyPlan::count_to): bytes are dropped as
    // they arrive and counted in request.body_seen.
    bool counting = false;
    std::uint64_t count_to = 0;
    bool closed = false;
    bool answered = false;
    // Answered before the whole body came: what still arrives is dropped.
    bool refused = false;
    std::uint64_t drained = 0;
    bool answer_sent = false;
    // The drain is over: reset the stream once the answer is out.
    bool reset_due = false;
    std::string out;
    std::size_t out_offset = 0;
    std::shared_ptr<StreamedBody> streamed;
    // Cancels the service's work for this stream when the client resets it
    // or the connection ends before the answer.
    std::shared_ptr<boost::asio::cancellation_signal> abandon;
  };

  auto& lowest() { return boost::beast::get_lowest_layer(stream_); }

  static H2Connection* self_of(void* user) { return static_cast<H2Connection*>(user); }

  // The next received bytes; nullopt when the connection ended. A plain
  // connection waits for readability first, so an idle one holds no buffer.
  boost::asio::awaitable<std::optional<std::string_view>> read_some() {
    auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    if constexpr (kPlain) {
      thread_local std::array<char, kReadChunk> scratch;
      for (;;) {
        auto [wait_ec] = co_await lowest().socket().async_wait(boost::asio::ip::tcp::socket::wait_read, tuple);
        if (wait_ec || dead_) co_return std::nullopt;
        boost::system::error_code ec;
        std::size_t n = lowest().socket().read_some(boost::asio::buffer(scratch), ec);
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) continue;
        if (ec) co_return std::nullopt;
        co_return std::string_view(scratch.data(), n);
      }
    } else {
      if (buf_.empty()) buf_.resize(kReadChunk);
      auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(buf_), tuple);
      if (ec) co_return std::nullopt;
      co_return std::string_view(buf_.data(), n);
    }
  }

  bool start() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &on_frame_send);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &on_stream_close);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cb);
      return false;
    }
    // The window a stream's bytes used is granted again only once they are
    // counted (settle), which is what bounds what a client can send.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rc = nghttp2_session_server_new3(&session_, cb, this, opt, memory_.mem());
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rc != 0) return false;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options_.max_header_bytes},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }

  // False when the connection must end (its GOAWAY is queued).
  bool feed(std::string_view bytes) {
    ssize_t rc = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (rc < 0 && !calm_) {
      // nghttp2 gives up on a session without queuing a GOAWAY when the
      // answers to the client's control frames pile up unsent past its own
      // cap (the reader got ahead of the writer), or on a bad preface.
      if (rc == NGHTTP2_ERR_FLOODED) {
        calm_down();
      } else {
        nghttp2_session_terminate_session(session_,
                                          rc == NGHTTP2_ERR_NOMEM ? NGHTTP2_INTERNAL_ERROR : NGHTTP2_PROTOCOL_ERROR);
      }
    }
    wake_.cancel();
    return rc >= 0 && !calm_;
  }

  void die() {
    if (dead_) return;
    dead_ = true;
    boost::system::error_code ignored;
    lowest().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
    wake_.cancel();
    sweep_.cancel();
    linger_.cancel();
    for (auto& [id, st] : streams_) {
      if (st.streamed) stop_streamed(*st.streamed);
      abandon(st);
    }
  }

  // The client no longer waits for this stream's answer: the service's
  // work is cancelled (on the connection's executor, outside any nghttp2
  // callback).
  void abandon(StreamState& s) {
    if (!s.abandon || s.answered) return;
    boost::asio::post(stream_.get_executor(), [signal = std::exchange(s.abandon, nullptr)] {
      signal->emit(boost::asio::cancellation_type::terminal);
    });
  }
  // The connection ends: nghttp2 has queued GOAWAY; the writer sends it,
  // then finish_writing() lingers. Input is dropped from now on.
  void die_after_flush() {
    closing_ = true;
    wake_.cancel();
  }
  // Everything queued is sent. The sending side is shut and input dropped
  // until the client closes, `linger_bytes` have come, or `linger_timeout`
  // has passed: closing with unread input at once would make the kernel
  // reset the connection, and the client could lose the GOAWAY.
  void finish_writing() {
    if (dead_) return;
    closing_ = true;
    boost::system::error_code ec;
    if (!peer_done_) lowest().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (peer_done_ || ec) {
      die();
      return;
    }
    write_shut_ = true;
    linger_.expires_after(options_.linger_timeout);
    linger_.async_wait([weak = this->weak_from_this()](const boost::system::error_code& wait_ec) {
      if (auto self = weak.lock(); self && !wait_ec) self->die();
    });
  }
  // Ends the connection with GOAWAY ENHANCE_YOUR_CALM: the client sends
  // more than any honest one would. Safe inside nghttp2's callbacks.
  void calm_down() {
    if (calm_) return;
    calm_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  }

  boost::asio::awaitable<void> writer() {
    auto self = this->shared_from_this();
    std::string out;
    while (!dead_) {
      out.clear();
      for (;;) {
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        lowest().expires_after(options_.write_timeout);
        auto [ec, n] = co_await boost::asio::async_write(stream_, boost::asio::buffer(out),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) {
          die();
          co_return;
        }
        // The write's expiry would otherwise also end a pending read.
        lowest().expires_never();
        // A large answer's buffer is not kept while the connection idles.
        if (out.capacity() > kReadChunk) std::string().swap(out);
        continue;
      }
      if (closing_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) break;
      wake_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    finish_writing();
  }

  // ---- deadlines ----

  void idle_since() {
    idle_deadline_ = Clock::now() + options_.idle_timeout;
    arm_sweep(idle_deadline_);
  }

  void arm_sweep(Clock::time_point at) {
    if (at >= sweep_at_ || dead_) return;
    sweep_at_ = at;
    std::uint64_t generation = ++sweep_generation_;
    sweep_.expires_at(at);
    sweep_.async_wait([weak = this->weak_from_this(), generation](const boost::system::error_code&) {
      auto self = weak.lock();
      if (!self || generation != self->sweep_generation_) return;
      self->sweep_at_ = Clock::time_point::max();
      self->check_deadlines();
    });
  }

  // Ends what has overrun its deadline and waits for the next one.
  void check_deadlines() {
    if (dead_ || closing_) return;
    Clock::time_point now = Clock::now();
    if (streams_.empty() && idle_deadline_ <= now) {
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      die_after_flush();
      return;
    }
    Clock::time_point next = streams_.empty() ? idle_deadline_ : Clock::time_point::max();
    for (auto& [id, s] : streams_) {
      if ((s.dispatched && !s.refused) || s.deadline == Clock::time_point::max()) continue;
      if (s.deadline > now) {
        next = std::min(next, s.deadline);
        continue;
      }
      s.deadline = Clock::time_point::max();
      if (s.refused) {
        end_drain(id, s);
        continue;
      }
      if (!s.head_done) {
        // Nothing else can pass on the connection until the block ends.
        calm_down();
        die_after_flush();
        return;
      }
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    wake_.cancel();
    if (next != Clock::time_point::max()) arm_sweep(next);
  }

  // ---- budgets ----

  // Counts a stream's pending bytes against both budgets and grants their
  // window again; false when a budget is full (the window stays closed).
  bool settle(std::int32_t id, StreamState& s) {
    if (s.pending == 0) return true;
    if (held_ + s.pending > options_.connection_body_budget) return false;
    if (!s.held.process.grow(s.pending)) {
      if (!waiting_for_process_) {
        waiting_for_process_ = true;
        budget_.on_next_release([weak = this->weak_from_this(), executor = stream_.get_executor()] {
          boost::asio::post(executor, [weak] {
            if (auto self = weak.lock()) {
              self->waiting_for_process_ = false;
              self->resume_stalled();
            }
          });
        });
        // A release between the failed reservation and the registration
        // would be missed: try once more now that the wake is in place.
        if (!s.held.process.grow(s.pending)) return false;
      } else {
        return false;
      }
    }
    held_ += s.pending;
    s.held.connection += s.pending;
    nghttp2_session_consume(session_, id, s.pending);
    s.pending = 0;
    return true;
  }

  void give_back(Held& h) {
    held_ -= h.connection;
    h.connection = 0;
    h.process.reset();
  }

  // Retries the streams whose window a full budget held closed.
  void resume_stalled() {
    if (dead_) return;
    bool any = false;
    for (auto& [id, s] : streams_) {
      if (s.dispatched || s.admitting || s.pending == 0) continue;
      if (!settle(id, s)) continue;
      any = true;
      if (s.ended) dispatch(id, s);
    }
    if (any) wake_.cancel();
  }

  // ---- requests ----

  // A refused stream has drained enough: reset once its answer is out.
  void end_drain(std::int32_t id, StreamState& s) {
    s.reset_due = true;
    if (s.answer_sent) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      wake_.cancel();
    }
  }

  // Answers a stream before its body has come whole (it is over the limit).
  // The drain lasts at most what is left of the body's time.
  void refuse(std::int32_t id, StreamState& s) {
    Clock::time_point until =
        s.deadline != Clock::time_point::max() ? s.deadline : Clock::now() + options_.body_timeout;
    s.refused = true;
    dispatch(id, s);
    s.deadline = until;
    arm_sweep(until);
  }

  // The body has passed the limit with `extra` bytes not yet appended: what
  // was kept is dropped. Then either the rest is counted (the plan counts
  // past the limit), or the stream is answered now and what is still on
  // its way is never read.
  void past_limit(std::int32_t id, StreamState& s, std::uint64_t extra) {
    nghttp2_session_consume(session_, id, extra + s.pending);
    s.pending = 0;
    s.request.body_too_large = true;
    s.request.body_seen = s.request.body.size() + extra;
    std::string().swap(s.request.body);
    give_back(s.held);
    if (s.count_to > s.limit && s.request.body_seen <= s.count_to) {
      s.counting = true;
      if (s.ended) dispatch(id, s);
      return;
    }
    refuse(id, s);
    s.drained = extra;
  }

  // Runs the plan's admission check on a copy of the head; admitted() takes
  // its outcome on this connection's executor.
  void admit(std::int32_t id, StreamState& s,
             std::function<boost::asio::awaitable<std::optional<Response>>(Request)> check) {
    s.admitting = true;
    boost::asio::co_spawn(
        stream_.get_executor(),
        [self = this->shared_from_this(), id, check = std::move(check),
         head = s.request]() mutable -> boost::asio::awaitable<void> {
          std::optional<Response> refusal;
          try {
            refusal = co_await check(std::move(head));
          } catch (...) {
            refusal = make_response(500, "text/plain", "internal error\n");
          }
          self->admitted(id, std::move(refusal));
        },
        boost::asio::detached);
  }

  // A refusal answers the stream in place of the service and drops its
  // body (as a refused body is, see refuse()); otherwise the body held so
  // far is settled and reading goes on as planned.
  void admitted(std::int32_t id, std::optional<Response> refusal) {
    if (dead_) return;
    auto it = streams_.find(id);
    if (it == streams_.end() || !it->second.admitting) return;
    StreamState& s = it->second;
    s.admitting = false;
    if (refusal) {
      nghttp2_session_consume(session_, id, s.pending);
      s.drained = s.pending;
      s.pending = 0;
      std::string().swap(s.request.body);
      give_back(s.held);
      s.dispatched = true;
      if (!s.ended) {
        s.refused = true;
        Clock::time_point until = Clock::now() + options_.body_timeout;
        s.deadline = until;
        arm_sweep(until);
      }
      // The answer's END_STREAM then resets the stream (on_frame_send).
      if (s.refused && s.drained > kRefusedBodyDrain) s.reset_due = true;
      respond(id, std::move(*refusal), s.request.method == "HEAD");
      return;
    }
    if (s.request.body.size() > s.limit) {
      past_limit(id, s, 0);
    } else if (settle(id, s) && s.ended) {
      dispatch(id, s);
    }
    wake_.cancel();
  }

  void dispatch(std::int32_t id, StreamState& s) {
    s.dispatched = true;
    s.deadline = Clock::time_point::max();
    auto self = this->shared_from_this();
    Request request = std::move(s.request);
    if (!request.body_too_large) request.body_seen = request.body.size();
    request.body_budget = std::shared_ptr<BodyBudget>(owner_, &budget_);
    s.abandon = std::make_shared<boost::asio::cancellation_signal>();
    auto slot = s.abandon->slot();
    // A stream's call is a task of its own, with its own log span slot.
    boost::asio::co_spawn(
        runtime::with_span_slot(stream_.get_executor()),
        [self, id, request = std::move(request), held = std::exchange(s.held, Held{}),
         signal = s.abandon]() mutable -> boost::asio::awaitable<void> {
          bool head = request.method == "HEAD";
          Response answer = co_await invoke_service(self->service_, std::move(request));
          self->give_back(held);
          self->respond(id, std::move(answer), head);
          self->resume_stalled();
        },
        boost::asio::bind_cancellation_slot(slot, boost::asio::detached));
  }

  void respond(std::int32_t id, Response answer, bool head) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    if (it->second.closed || dead_) {
      forget(it);
      return;
    }
    StreamState& s = it->second;
    s.answered = true;
    // A streamed answer's length is unknown: END_STREAM ends it.
    const bool streamed = answer.stream != nullptr;
    std::vector<std::string> names;
    std::vector<std::string> values;
    names.emplace_back(":status");
    values.push_back(std::to_string(answer.status));
    for (const auto& h : answer.headers.fields()) {
      if (!is_safe_header(h) || is_connection_header(h.name)) continue;
      if (streamed && iequals(h.name, "content-length")) continue;
      std::string name = h.name;
      for (char& c : name) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
      names.push_back(std::move(name));
      values.push_back(h.value);
    }
    if (!streamed && !answer.headers.contains("content-length")) {
      names.emplace_back("content-length");
      values.push_back(std::to_string(answer.body.size()));
    } else if (streamed && answer.stream_length) {
      names.emplace_back("content-length");
      values.push_back(std::to_string(*answer.stream_length));
    }
    std::vector<nghttp2_nv> nva;
    for (std::size_t i = 0; i < names.size(); ++i) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(names[i].data()),
                               reinterpret_cast<std::uint8_t*>(values[i].data()), names[i].size(), values[i].size(),
                               NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    if (streamed && !head) {
      auto body = std::make_shared<StreamedBody>(stream_.get_executor());
      body->left = answer.stream_length;
      provider.source.ptr = body.get();
      provider.read_callback = &read_streamed;
      if (nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider) != 0) return;
      s.streamed = body;
      // The pump wakes the writer once it has what the stream has ready,
      // so the head leaves with the first chunks.
      // The pump's end clears its slot in `body->cancel` after the
      // completion handler has run, so the handler keeps `body` alive until
      // a later turn of the executor.
      auto executor = stream_.get_executor();
      auto done = [body, executor](std::exception_ptr) { boost::asio::post(executor, [body] {}); };
      boost::asio::co_spawn(executor, pump(this->shared_from_this(), id, body, std::move(answer.stream)),
                            boost::asio::bind_cancellation_slot(body->cancel.slot(), std::move(done)));
      return;
    }
    s.out = head || streamed ? std::string() : std::move(answer.body);
    provider.source.ptr = &s;
    provider.read_callback = &read_body;
    bool no_body = s.out.empty();
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), no_body ? nullptr : &provider);
    wake_.cancel();
  }

  // Pulls `source` into `body` while fewer than kStreamedAhead bytes wait
  // there, and has nghttp2 send them (see the file comment). Dropping
  // `source` at the end cancels its upstream.
  static boost::asio::awaitable<void> pump(std::shared_ptr<H2Connection> self, std::int32_t id,
                                           std::shared_ptr<StreamedBody> body,
                                           std::shared_ptr<ResponseStream> source) {
    // A stop cancels the pending wait; it is noticed through `stopped`.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    // Has nghttp2 send what is held (the head, the chunks, the end): the
    // pump calls it before it waits, and at the end.
    auto flush = [&self, &body, id] {
      body->released = body->buffered;
      if (self->dead_) return;
      // Answers an error when the stream was not waiting; harmless.
      (void)nghttp2_session_resume_data(self->session_, id);
      self->wake_.cancel();
    };
    for (;;) {
      if (body->buffered >= kStreamedAhead) flush();
      while (!body->stopped && body->buffered >= kStreamedAhead) {
        body->space.expires_after(self->options_.write_timeout);
        auto [ec] = co_await body->space.async_wait(tuple);
        if (!ec && !body->stopped && body->buffered >= kStreamedAhead) {
          // The client has taken nothing for the write timeout.
          self->reset_stream(id, NGHTTP2_CANCEL);
          co_return;
        }
      }
      if (body->stopped) co_return;
      if (!source->ready()) flush();
      std::optional<std::expected<SharedChunk, std::string>> item;
      try {
        item = co_await source->next();
      } catch (...) {
        item = std::unexpected(std::string("the answer stream failed"));
      }
      if (body->stopped) co_return;
      if ((item && !*item) || (item && body->left && (**item)->size() > *body->left)) {
        // A stream past its declared length fails before the extra bytes.
        body->failed = true;
      } else if (!item) {
        // One short of its declared length is cut off as a failure would be.
        body->ended = !body->left || *body->left == 0;
        body->failed = !body->ended;
      } else if (!(**item)->empty()) {
        if (body->left) *body->left -= (**item)->size();
        body->buffered += (**item)->size();
        body->chunks.push_back(std::move(**item));
      }
      if (body->ended || body->failed) {
        flush();
        co_return;
      }
    }
  }

  void reset_stream(std::int32_t id, std::uint32_t code) {
    if (dead_) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    wake_.cancel();
  }

  static void stop_streamed(StreamedBody& body) {
    if (body.stopped) return;
    body.stopped = true;
    body.space.cancel();
    body.cancel.emit(boost::asio::cancellation_type::terminal);
  }

  void forget(typename std::map<std::int32_t, StreamState>::iterator it) {
    if (it->second.streamed) stop_streamed(*it->second.streamed);
    give_back(it->second.held);
    streams_.erase(it);
    if (streams_.empty()) idle_since();
  }

  static bool is_connection_header(std::string_view name) {
    return iequals(name, "connection") || iequals(name, "keep-alive") || iequals(name, "transfer-encoding") ||
           iequals(name, "upgrade") || iequals(name, "proxy-connection");
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<StreamState*>(source->ptr);
    std::size_t n = std::min(length, s->out.size() - s->out_offset);
    std::memcpy(buf, s->out.data() + s->out_offset, n);
    s->out_offset += n;
    if (s->out_offset == s->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // What a streamed answer has waiting; deferred (resumed by the pump) when
  // nothing is there yet. After a failed stream's last chunk, nghttp2 resets
  // the stream with INTERNAL_ERROR.
  static ssize_t read_streamed(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* b = static_cast<StreamedBody*>(source->ptr);
    std::size_t n = 0;
    length = std::min(length, b->released);
    while (n < length && !b->chunks.empty()) {
      const std::string& front = *b->chunks.front();
      std::size_t take = std::min(length - n, front.size() - b->offset);
      std::memcpy(buf + n, front.data() + b->offset, take);
      n += take;
      b->offset += take;
      if (b->offset == front.size()) {
        b->chunks.pop_front();
        b->offset = 0;
      }
    }
    b->buffered -= n;
    b->released -= n;
    if (n > 0) b->space.cancel();
    if (b->chunks.empty() && b->ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n > 0) return static_cast<ssize_t>(n);
    return b->failed && b->chunks.empty() ? NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE : NGHTTP2_ERR_DEFERRED;
  }

  // False (and GOAWAY queued) when the client sends control frames faster
  // than the configured rate.
  bool take_control_token() {
    Clock::time_point now = Clock::now();
    double refill = std::chrono::duration<double>(now - refilled_).count() * options_.control_frame_rate;
    refilled_ = now;
    tokens_ = std::min(static_cast<double>(options_.control_frame_burst), tokens_ + refill);
    if (tokens_ < 1) {
      calm_down();
      return false;
    }
    tokens_ -= 1;
    return true;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Connection* self = self_of(user);
    StreamState& s = self->streams_[frame->hd.stream_id];
    s.held.process = BodyReservation(&self->budget_);
    s.request.peer = self->peer_;
    s.request.version = HttpVersion::Http2;
    s.deadline = Clock::now() + self->options_.header_timeout;
    self->arm_sweep(s.deadline);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    H2Connection* self = self_of(user);
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end() || it->second.dispatched) return 0;
    StreamState& s = it->second;
    s.head_bytes += namelen + valuelen + 32;
    if (s.head_bytes > self->options_.max_header_bytes) {
      // A block that decodes past the limit (an HPACK bomb) would keep
      // costing a core for as long as the connection lasts.
      self->calm_down();
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s.request.method = std::move(v);
    } else if (n == ":path") {
      s.request.target = v;
      std::size_t q = v.find('?');
      s.request.path = v.substr(0, q);
      if (q != std::string::npos) s.request.query = v.substr(q + 1);
      if (s.request.path.empty()) s.request.path = "/";
    } else if (n == ":authority") {
      s.request.headers.add("host", std::move(v));
    } else if (!n.empty() && n[0] != ':') {
      s.request.headers.add(std::string(n), std::move(v));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Connection* self = self_of(user);
    bool control = (frame->hd.type == NGHTTP2_PING || frame->hd.type == NGHTTP2_SETTINGS) &&
                   (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0;
    if ((control || frame->hd.type == NGHTTP2_PRIORITY) && !self->take_control_token()) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end() || it->second.dispatched) return 0;
    StreamState& s = it->second;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      s.head_done = true;
      BodyPlan plan = self->service_.body_plan(s.request);
      s.limit = plan.limit;
      s.count_to = plan.count_to;
      s.request.body_limit = s.limit;
      s.request.body_wanted = plan.read;
      // A body nothing reads is dropped as it arrives (on_data_chunk).
      if (auto cl = s.request.headers.get("content-length"); cl && plan.read) {
        std::uint64_t declared = 0;
        bool digits = !cl->empty() && cl->size() <= 19;
        for (char c : *cl) digits = digits && c >= '0' && c <= '9';
        if (digits) declared = std::strtoull(std::string(*cl).c_str(), nullptr, 10);
        if (digits && declared > s.limit) {
          s.request.body_too_large = true;
          s.request.body_seen = declared;
        }
      }
      if (plan.admit && !s.request.body_too_large) self->admit(frame->hd.stream_id, s, std::move(plan.admit));
      if (!end) {
        s.deadline = Clock::now() + self->options_.body_timeout;
        if (s.request.body_too_large) {
          // Refused from its head: answered now, its body never kept.
          self->refuse(frame->hd.stream_id, s);
          return 0;
        }
        self->arm_sweep(s.deadline);
      }
    }
    if (end) {
      s.ended = true;
      if (!s.admitting && self->settle(frame->hd.stream_id, s)) self->dispatch(frame->hd.stream_id, s);
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    H2Connection* self = self_of(user);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
      return 0;
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end() || !it->second.refused) return 0;
    it->second.answer_sent = true;
    // The answer is complete; the client may stop sending the body.
    if (it->second.reset_due) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    H2Connection* self = self_of(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) {
      nghttp2_session_consume_connection(session, len);
      return 0;
    }
    StreamState& s = it->second;
    if (s.refused) {
      // Dropped unread; past the drain allowance the stream is reset.
      nghttp2_session_consume(session, id, len);
      s.drained += len;
      if (s.drained > kRefusedBodyDrain && !s.reset_due) self->end_drain(id, s);
      return 0;
    }
    if (s.dispatched || !s.request.body_wanted) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    if (s.admitting) {
      // Held unsettled: at most the stream's window arrives before the
      // admission's outcome, and none of it is granted again until then.
      s.request.body.append(reinterpret_cast<const char*>(data), len);
      s.pending += len;
      return 0;
    }
    if (s.counting) {
      nghttp2_session_consume(session, id, len);
      s.request.body_seen += len;
      if (s.request.body_seen > s.count_to) self->refuse(id, s);
      return 0;
    }
    if (s.request.body.size() + len > s.limit) {
      self->past_limit(id, s, len);
      return 0;
    }
    s.request.body.append(reinterpret_cast<const char*>(data), len);
    s.pending += len;
    (void)self->settle(id, s);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    H2Connection* self = self_of(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    if (it->second.dispatched && !it->second.answered) {
      // The answer is still being computed: keep the entry until then,
      // and stop computing it, since nobody will read it.
      it->second.closed = true;
      self->abandon(it->second);
      return 0;
    }
    self->forget(it);
    return 0;
  }

  std::shared_ptr<const void> owner_;
  const Service& service_;
  const ServerOptions& options_;
  BodyBudget& budget_;
  Stream stream_;
  boost::asio::steady_timer wake_;
  boost::asio::steady_timer sweep_;
  // Ends the linger (finish_writing); run() waits on it until the close.
  boost::asio::steady_timer linger_;
  Clock::time_point sweep_at_ = Clock::time_point::max();
  std::uint64_t sweep_generation_ = 0;
  Clock::time_point idle_deadline_ = Clock::time_point::max();
  PeerAddress peer_;
  H2SessionMemory memory_;  // outlives session_, which the destructor deletes first
  nghttp2_session* session_ = nullptr;
  std::vector<char> buf_;  // TLS only: the read buffer
  // Body bytes this connection's streams hold (pending ones excluded).
  std::uint64_t held_ = 0;
  bool waiting_for_process_ = false;
  double tokens_;
  Clock::time_point refilled_;
  std::map<std::int32_t, StreamState> streams_;
  bool dead_ = false;
  bool closing_ = false;
  bool calm_ = false;
  bool peer_done_ = false;   // the client closed its side (or the socket is gone)
  bool write_shut_ = false;  // the GOAWAY is out and the sending side shut
  std::uint64_t discarded_ = 0;
};

}  // namespace zelm::net
