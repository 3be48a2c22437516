// net/server/h2.h: internal to net/server. The HTTP/2 side of a connection,
// driven by nghttp2 over any Asio stream, and what the listener's two
// protocol sides share.
//
// One H2Connection runs two coroutines on its connection's executor (which
// runs one handler at a time): a reader that feeds received bytes to the
// nghttp2 session, and a writer that sends what the session wants sent,
// woken whenever a request's answer is ready. Each complete request runs as
// its own coroutine on the same executor.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <nghttp2/nghttp2.h>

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
// False for a header that would break the framing (CR, LF, NUL, empty name).
bool is_safe_header(const Header& h);

// Concurrent streams a client may open on one connection.
inline constexpr std::uint32_t kMaxConcurrentStreams = 128;

template <class Stream>
class H2Connection final : public ConnectionBase, public std::enable_shared_from_this<H2Connection<Stream>> {
 public:
  // `owner` keeps `service` and `options` alive as long as this connection.
  H2Connection(std::shared_ptr<const void> owner, const Service& service, const ServerOptions& options, Stream stream,
               PeerAddress peer)
      : owner_(std::move(owner)), service_(service), options_(options), stream_(std::move(stream)), wake_(stream_.get_executor()),
        peer_(std::move(peer)) {}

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
    boost::asio::co_spawn(stream_.get_executor(), self->writer(), boost::asio::detached);
    if (!initial.empty() && !feed(initial)) {
      die_after_flush();
      co_return;
    }
    std::vector<char> buf(16384);
    while (!dead_) {
      lowest().expires_after(streams_.empty() ? options_.idle_timeout : options_.body_timeout);
      auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(buf),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      if (!feed(std::string_view(buf.data(), n))) {
        die_after_flush();
        co_return;
      }
    }
    die();
  }

 private:
  struct StreamState {
    Request request;
    std::uint64_t limit = 0;
    std::uint64_t head_bytes = 0;
    bool dispatched = false;
    bool closed = false;
    bool answered = false;
    std::string out;
    std::size_t out_offset = 0;
  };

  auto& lowest() { return boost::beast::get_lowest_layer(stream_); }

  static H2Connection* self_of(void* user) { return static_cast<H2Connection*>(user); }

  bool start() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &on_stream_close);
    int rc = nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rc != 0) return false;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options_.max_header_bytes},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }

  bool feed(std::string_view bytes) {
    ssize_t rc = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    wake_.cancel();
    return rc >= 0;
  }

  void die() {
    if (dead_) return;
    dead_ = true;
    boost::system::error_code ignored;
    lowest().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
    wake_.cancel();
  }
  // A protocol error: nghttp2 has queued GOAWAY; send it, then close.
  void die_after_flush() {
    closing_ = true;
    wake_.cancel();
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
        if (ec) break;
        continue;
      }
      if (closing_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) break;
      wake_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    die();
  }

  void dispatch(std::int32_t id, StreamState& s) {
    s.dispatched = true;
    auto self = this->shared_from_this();
    Request request = std::move(s.request);
    boost::asio::co_spawn(
        stream_.get_executor(),
        [self, id, request = std::move(request)]() mutable -> boost::asio::awaitable<void> {
          bool head = request.method == "HEAD";
          Response answer = co_await invoke_service(self->service_, std::move(request));
          self->respond(id, std::move(answer), head);
        },
        boost::asio::detached);
  }

  void respond(std::int32_t id, Response answer, bool head) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    if (it->second.closed || dead_) {
      streams_.erase(it);
      return;
    }
    StreamState& s = it->second;
    s.answered = true;
    std::vector<std::string> names;
    std::vector<std::string> values;
    names.emplace_back(":status");
    values.push_back(std::to_string(answer.status));
    for (const auto& h : answer.headers.fields()) {
      if (!is_safe_header(h) || is_connection_header(h.name)) continue;
      std::string name = h.name;
      for (char& c : name) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
      names.push_back(std::move(name));
      values.push_back(h.value);
    }
    if (!answer.headers.contains("content-length")) {
      names.emplace_back("content-length");
      values.push_back(std::to_string(answer.body.size()));
    }
    std::vector<nghttp2_nv> nva;
    for (std::size_t i = 0; i < names.size(); ++i) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(names[i].data()),
                               reinterpret_cast<std::uint8_t*>(values[i].data()), names[i].size(), values[i].size(),
                               NGHTTP2_NV_FLAG_NONE});
    }
    s.out = head ? std::string() : std::move(answer.body);
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = &read_body;
    bool no_body = head || s.out.empty();
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), no_body ? nullptr : &provider);
    wake_.cancel();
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

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Connection* self = self_of(user);
    StreamState& s = self->streams_[frame->hd.stream_id];
    s.request.peer = self->peer_;
    s.request.version = HttpVersion::Http2;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    H2Connection* self = self_of(user);
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end() || it->second.dispatched) return 0;
    StreamState& s = it->second;
    s.head_bytes += namelen + valuelen + 32;
    if (s.head_bytes > self->options_.max_header_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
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
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end() || it->second.dispatched) return 0;
    StreamState& s = it->second;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      BodyPlan plan = self->service_.body_plan(s.request);
      s.limit = plan.limit;
      s.request.body_limit = s.limit;
      s.request.body_wanted = plan.read;
      // A body nothing reads is dropped as it arrives (on_data_chunk).
      if (auto cl = s.request.headers.get("content-length"); cl && plan.read) {
        std::uint64_t declared = 0;
        bool digits = !cl->empty();
        for (char c : *cl) digits = digits && c >= '0' && c <= '9';
        if (digits) declared = std::strtoull(std::string(*cl).c_str(), nullptr, 10);
        if (digits && declared > s.limit) s.request.body_too_large = true;
      }
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) self->dispatch(frame->hd.stream_id, s);
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                           void* user) {
    H2Connection* self = self_of(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end() || it->second.dispatched) return 0;
    StreamState& s = it->second;
    if (s.request.body_too_large || !s.request.body_wanted) return 0;
    if (s.request.body.size() + len > s.limit) {
      s.request.body_too_large = true;
      s.request.body.clear();
      return 0;
    }
    s.request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    H2Connection* self = self_of(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    if (it->second.dispatched && !it->second.answered) {
      // The answer is still being computed: keep the entry until then.
      it->second.closed = true;
      return 0;
    }
    self->streams_.erase(it);
    return 0;
  }

  std::shared_ptr<const void> owner_;
  const Service& service_;
  const ServerOptions& options_;
  Stream stream_;
  boost::asio::steady_timer wake_;
  PeerAddress peer_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, StreamState> streams_;
  bool dead_ = false;
  bool closing_ = false;
};

}  // namespace zelm::net
