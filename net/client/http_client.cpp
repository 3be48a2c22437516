// libcurl's multi interface driven by the Asio reactor.
//
// Every curl call happens on the pool's strand. curl tells us which sockets
// to watch (socket callback) and when to wake it (timer callback); each
// socket is wrapped in a stream_descriptor that waits for readiness and
// never owns the descriptor (curl opens and closes it). Asio's epoll reactor
// is edge-triggered, while curl expects level-triggered readiness (it may
// leave bytes unread), so before each wait a zero-time poll() checks whether
// the socket is ready already.
#include "net/client/http_client.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

namespace zelm::net {
namespace {

namespace asio = boost::asio;

// Unread bytes a streamed answer may hold before the transfer is paused,
// and the level at which it is resumed.
constexpr std::size_t kStreamHighWater = 256 * 1024;
constexpr std::size_t kStreamLowWater = 64 * 1024;

template <class R>
using Completion = std::move_only_function<void(R)>;

// Wraps an Asio completion handler so that it may be called from the
// pool's strand: the result is posted to the handler's own executor, whose
// work is counted meanwhile. The handler's cancellation slot is cleared
// there, on the caller's executor, just before it runs.
template <class R, class Handler>
Completion<R> make_completion(Handler handler) {
  auto work = asio::make_work_guard(asio::get_associated_executor(handler));
  return [handler = std::move(handler), work = std::move(work)](R result) mutable {
    auto executor = work.get_executor();
    asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(result));
    });
    work.reset();
  };
}

ClientError error(ClientErrorCode code, std::string text) { return ClientError{code, std::move(text)}; }

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

bool is_header_value(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::once_flag g_curl_init_once;
CURLcode g_curl_init = CURLE_OK;

ClientErrorCode code_of(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return ClientErrorCode::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return ClientErrorCode::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ClientErrorCode::Timeout;
    case CURLE_FILESIZE_EXCEEDED:
      return ClientErrorCode::TooLarge;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
      return ClientErrorCode::Tls;
    default:
      return ClientErrorCode::Transport;
  }
}

std::string_view code_word(ClientErrorCode code) {
  switch (code) {
    case ClientErrorCode::InvalidRequest: return "invalid request";
    case ClientErrorCode::Connect: return "connect";
    case ClientErrorCode::Tls: return "tls";
    case ClientErrorCode::Timeout: return "timed out";
    case ClientErrorCode::TooLarge: return "answer too large";
    case ClientErrorCode::Cancelled: return "cancelled";
    case ClientErrorCode::Transport: return "transport";
  }
  return "transport";
}

}  // namespace

// One request in flight. Owned by the pool's map; touched only on the strand.
struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string request_body;
  BodySource body_source;
  std::uint64_t max_body = 0;
  std::uint32_t max_header = 0;
  std::uint64_t header_bytes = 0;
  std::uint64_t body_bytes = 0;
  long timeout_ms = 0;
  bool too_large = false;
  bool head_too_large = false;
  bool source_failed = false;
  bool head_done = false;
  bool follows_redirects = false;
  std::vector<Header> fields;  // the head being read
  ClientResponse response;     // status, version, headers; body in whole mode
  // Whole mode.
  Completion<ClientResult<ClientResponse>> on_done;
  // Streamed mode.
  Completion<ClientResult<StreamedResponse>> on_head;
  std::shared_ptr<BodyStream::State> stream;
};

// The body of a streamed answer: filled on the pool's strand, taken by the
// reader on its own thread. Taking what has already arrived needs no trip
// to the strand and back (a whole answer usually has its body and its end
// queued by the time the reader asks), so the queue is guarded by `mutex`
// instead of belonging to the strand. Never held while curl runs or a
// completion is called.
struct BodyStream::State {
  std::shared_ptr<HttpClient::Pool> pool;
  std::uint64_t transfer_id = 0;
  std::mutex mutex;
  std::deque<std::string> pieces;
  std::size_t queued = 0;
  bool ended = false;
  bool paused = false;
  std::optional<ClientError> failure;
  Completion<ClientResult<std::optional<std::string>>> waiter;
};

struct HttpClient::Pool : std::enable_shared_from_this<HttpClient::Pool> {
  struct Socket {
    Socket(const asio::strand<asio::any_io_executor>& strand, int fd) : descriptor(strand, fd), fd(fd) {}
    asio::posix::stream_descriptor descriptor;
    int fd;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool live = true;
  };

  Pool(const asio::any_io_executor& executor, ClientOptions opts)
      : strand(asio::make_strand(executor)), timer(strand), options(std::move(opts)) {}

  ~Pool() {
    for (auto& [fd, socket] : sockets) {
      socket->live = false;
      boost::system::error_code ec;
      socket->descriptor.cancel(ec);
      (void)socket->descriptor.release();
    }
    sockets.clear();
    if (multi != nullptr) {
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
      for (auto& [id, transfer] : transfers) {
        curl_multi_remove_handle(multi, transfer->easy);
        release(*transfer);
      }
      curl_multi_cleanup(multi);
    }
  }

  // ---- curl callbacks (on the strand, inside curl calls) ----

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* pool = static_cast<Pool*>(userp);
    if (what == CURL_POLL_REMOVE) {
      pool->forget(fd);
      return 0;
    }
    auto& socket = pool->sockets[fd];
    if (!socket) socket = std::make_shared<Socket>(pool->strand, fd);
    socket->want = what;
    pool->arm(socket);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* pool = static_cast<Pool*>(userp);
    if (timeout_ms < 0) {
      pool->timer.cancel();
      return 0;
    }
    if (timeout_ms == 0) {
      // "Act now" (every added transfer asks for it): a posted action
      // instead of a timer that expires at once, which would reprogram the
      // reactor's timer descriptor and wait for its wake-up. Requests made
      // before the action has run share it.
      pool->timer.cancel();
      if (!pool->timeout_posted) {
        pool->timeout_posted = true;
        asio::post(pool->strand, [weak = pool->weak_from_this()] {
          auto self = weak.lock();
          if (!self) return;
          self->timeout_posted = false;
          self->act(CURL_SOCKET_TIMEOUT, 0);
        });
      }
      return 0;
    }
    pool->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    pool->timer.async_wait(asio::bind_executor(pool->strand, [weak = pool->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  static int on_close_socket(void* clientp, curl_socket_t fd) {
    static_cast<Pool*>(clientp)->forget(fd);
    return ::close(fd);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::size_t n = size * count;
    t->header_bytes += n;
    if (t->header_bytes > t->max_header) {
      t->head_too_large = true;
      return 0;
    }
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      t->fields.clear();  // a new head (after 1xx or a followed redirect)
      return n;
    }
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status < 200) return n;
      if (t->follows_redirects && status >= 300 && status < 400) {
        char* location = nullptr;
        curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
        if (location != nullptr) return n;
      }
      Pool::head_complete(*t);
      return n;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // A continuation line folds into the previous field's value.
      if (!t->fields.empty()) {
        t->fields.back().value += ' ';
        t->fields.back().value += trim(line);
      }
      return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t->fields.push_back(Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return n;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::size_t n = size * count;
    if (!t->head_done) head_complete(*t);
    if (t->stream) {
      auto& s = *t->stream;
      {
        std::lock_guard lock(s.mutex);
        if (s.queued >= kStreamHighWater) {
          s.paused = true;
          return CURL_WRITEFUNC_PAUSE;
        }
        if (t->body_bytes + n > t->max_body) {
          t->too_large = true;
          return 0;
        }
        t->body_bytes += n;
        s.queued += n;
        s.pieces.emplace_back(data, n);
        if (!s.waiter) return n;
      }
      deliver(s);
      return n;
    }
    if (t->body_bytes + n > t->max_body) {
      t->too_large = true;
      return 0;
    }
    t->body_bytes += n;
    t->response.body.append(data, n);
    return n;
  }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    auto wrote = t->body_source(std::span<char>(buffer, size * count));
    if (!wrote || *wrote > size * count) {
      t->source_failed = true;
      return CURL_READFUNC_ABORT;
    }
    return *wrote;
  }

  // ---- readiness ----

  void arm(const std::shared_ptr<Socket>& socket) {
    if (!socket->live) return;
    short ready = 0;
    short events = 0;
    if (socket->want & CURL_POLL_IN) events |= POLLIN;
    if (socket->want & CURL_POLL_OUT) events |= POLLOUT;
    if (events != 0) {
      pollfd p{socket->fd, events, 0};
      if (::poll(&p, 1, 0) > 0) ready = p.revents;
    }
    if (ready != 0) {
      int mask = 0;
      if (ready & (POLLIN | POLLHUP | POLLERR)) mask |= CURL_CSELECT_IN;
      if (ready & POLLOUT) mask |= CURL_CSELECT_OUT;
      if (ready & POLLERR) mask |= CURL_CSELECT_ERR;
      asio::post(strand, [weak = weak_from_this(), socket, mask] {
        auto self = weak.lock();
        if (!self || !socket->live) return;
        self->act(socket->fd, mask);
        self->arm(socket);
      });
      return;
    }
    if ((socket->want & CURL_POLL_IN) && !socket->reading) {
      socket->reading = true;
      wait(socket, asio::posix::stream_descriptor::wait_read, CURL_CSELECT_IN, &Socket::reading);
    }
    if ((socket->want & CURL_POLL_OUT) && !socket->writing) {
      socket->writing = true;
      wait(socket, asio::posix::stream_descriptor::wait_write, CURL_CSELECT_OUT, &Socket::writing);
    }
  }

  void wait(const std::shared_ptr<Socket>& socket, asio::posix::stream_descriptor::wait_type type, int mask,
            bool Socket::*flag) {
    socket->descriptor.async_wait(
        type, asio::bind_executor(strand, [weak = weak_from_this(), socket, mask, flag](boost::system::error_code ec) {
          (*socket).*flag = false;
          auto self = weak.lock();
          if (!self || !socket->live) return;
          if (!ec) self->act(socket->fd, mask);
          self->arm(socket);
        }));
  }

  void forget(curl_socket_t fd) {
    auto it = sockets.find(fd);
    if (it == sockets.end()) return;
    it->second->live = false;
    boost::system::error_code ec;
    it->second->descriptor.cancel(ec);
    (void)it->second->descriptor.release();
    sockets.erase(it);
  }

  void act(curl_socket_t fd, int mask) {
    int running = 0;
    curl_multi_socket_action(multi, fd, mask, &running);
    reap();
  }

  void reap() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      auto* t = static_cast<Transfer*>(priv);
      CURLcode rc = msg->data.result;
      finish(t->id, rc);
    }
  }

  // ---- transfer lifecycle ----

  static void head_complete(Transfer& t) {
    if (t.head_done) return;
    t.head_done = true;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    long version = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
    t.response.status = static_cast<unsigned>(status);
    t.response.http_version = version == CURL_HTTP_VERSION_2_0 ? 20 : version == CURL_HTTP_VERSION_1_0 ? 10 : 11;
    for (auto& f : t.fields) t.response.headers.add(std::move(f.name), std::move(f.value));
    t.fields.clear();
    if (t.on_head) {
      StreamedResponse head;
      head.status = t.response.status;
      head.http_version = t.response.http_version;
      head.headers = std::move(t.response.headers);
      head.body = BodyStream(t.stream);
      auto done = std::move(t.on_head);
      t.on_head = nullptr;
      done(std::move(head));
    }
  }

  using PieceResult = ClientResult<std::optional<std::string>>;

  // The next queued piece, else the failure, else the end. REQUIRES: the
  // state's mutex is held.
  static PieceResult take_locked(BodyStream::State& s) {
    if (!s.pieces.empty()) {
      std::string piece = std::move(s.pieces.front());
      s.pieces.pop_front();
      s.queued -= piece.size();
      return std::optional<std::string>(std::move(piece));
    }
    if (s.failure) return std::unexpected(*s.failure);
    return std::optional<std::string>();
  }

  // Whether a paused transfer may read again. REQUIRES: the mutex is held.
  static bool wants_resume_locked(const BodyStream::State& s) { return s.paused && s.queued <= kStreamLowWater; }

  // Answers the waiting reader, if any, once there is something to answer:
  // a delivery posted earlier may find the piece it was for already taken
  // and a later reader waiting. On the strand.
  static void deliver(BodyStream::State& s) {
    Completion<PieceResult> waiter;
    PieceResult result;
    {
      std::lock_guard lock(s.mutex);
      if (!s.waiter || (s.pieces.empty() && !s.ended)) return;
      waiter = std::move(s.waiter);
      s.waiter = nullptr;
      result = take_locked(s);
    }
    waiter(std::move(result));
    s.pool->maybe_resume(s);
  }

  // What the reader may take at once on its own thread: a queued piece, or
  // the end (or failure) once the transfer has finished; nothing while the
  // body is still on its way. A reader that makes room in a paused
  // transfer has the strand resume it.
  static std::optional<PieceResult> take_ready(const std::shared_ptr<BodyStream::State>& state) {
    std::optional<PieceResult> result;
    bool resume = false;
    {
      std::lock_guard lock(state->mutex);
      if (state->pieces.empty() && !state->ended) return std::nullopt;
      result = take_locked(*state);
      resume = wants_resume_locked(*state);
    }
    if (resume) asio::post(state->pool->strand, [state] { state->pool->maybe_resume(*state); });
    return result;
  }

  static bool ended(BodyStream::State& s) {
    std::lock_guard lock(s.mutex);
    return s.ended;
  }

  // On the strand.
  void maybe_resume(BodyStream::State& s) {
    {
      std::lock_guard lock(s.mutex);
      if (!wants_resume_locked(s)) return;
    }
    auto it = transfers.find(s.transfer_id);
    if (it == transfers.end()) return;
    {
      std::lock_guard lock(s.mutex);
      s.paused = false;
    }
    // Delivers the held-back bytes through on_write at once; curl asks for
    // its timer to resume reading the socket.
    curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
  }

  ClientError error_of(const Transfer& t, CURLcode rc) const {
    if (t.head_too_large) {
      return error(ClientErrorCode::TooLarge, "answer too large: head over " + std::to_string(t.max_header) + " bytes");
    }
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return error(ClientErrorCode::TooLarge, "answer too large: over " + std::to_string(t.max_body) + " bytes");
    }
    if (t.source_failed) return error(ClientErrorCode::Transport, "request body: the body source failed");
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return error(ClientErrorCode::Timeout, "timed out after " + std::to_string(t.timeout_ms) + " ms");
    }
    auto code = code_of(rc);
    std::string text(code_word(code));
    text += ": ";
    text += curl_easy_strerror(rc);
    if (t.error_buffer[0] != '\0') {
      text += " (";
      text += trim(t.error_buffer);
      text += ")";
    }
    return error(code, std::move(text));
  }

  void finish(std::uint64_t id, CURLcode rc, std::optional<ClientError> forced = std::nullopt) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers.erase(it);
    in_flight.fetch_sub(1, std::memory_order_relaxed);
    curl_multi_remove_handle(multi, t->easy);
    std::optional<ClientError> failure = std::move(forced);
    if (!failure && rc != CURLE_OK) failure = error_of(*t, rc);
    if (!failure && !t->head_done) head_complete(*t);
    if (t->on_done) {
      auto done = std::move(t->on_done);
      if (failure) {
        done(std::unexpected(std::move(*failure)));
      } else {
        done(std::move(t->response));
      }
    } else if (t->on_head) {
      auto done = std::move(t->on_head);
      done(std::unexpected(failure ? std::move(*failure) : error(ClientErrorCode::Transport, "transport: no answer")));
    } else if (t->stream) {
      auto& s = *t->stream;
      {
        std::lock_guard lock(s.mutex);
        s.ended = true;
        if (failure) s.failure = std::move(failure);
      }
      deliver(s);
    }
    release(*t);
  }

  static void release(Transfer& t) {
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
  }

  void cancel(std::uint64_t id) { finish(id, CURLE_OK, error(ClientErrorCode::Cancelled, "cancelled")); }

  // Builds the easy handle from the request. Runs on the strand.
  std::expected<std::unique_ptr<Transfer>, ClientError> prepare(ClientRequest& request, std::uint64_t id) {
    if (!is_token(request.method)) return std::unexpected(error(ClientErrorCode::InvalidRequest, "invalid request: method"));
    CURLU* url = curl_url();
    CURLUcode uc = curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0);
    char* scheme = nullptr;
    bool scheme_ok = false;
    if (uc == CURLUE_OK && curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      scheme_ok = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
      curl_free(scheme);
    }
    curl_url_cleanup(url);
    if (uc != CURLUE_OK) return std::unexpected(error(ClientErrorCode::InvalidRequest, "invalid request: malformed URL"));
    if (!scheme_ok) return std::unexpected(error(ClientErrorCode::InvalidRequest, "invalid request: scheme is not http or https"));

    auto t = std::make_unique<Transfer>();
    t->id = id;
    t->easy = curl_easy_init();
    if (t->easy == nullptr) return std::unexpected(error(ClientErrorCode::Transport, "transport: out of handles"));
    CURL* e = t->easy;
    t->max_body = request.max_body_bytes.value_or(options.max_body_bytes);
    t->max_header = options.max_header_bytes;
    t->timeout_ms = static_cast<long>(request.timeout.value_or(options.timeout).count());
    t->follows_redirects = options.max_redirects > 0;

    bool has_accept = false;
    bool has_content_type = false;
    std::optional<curl_off_t> content_length;
    for (const auto& h : request.headers.fields()) {
      if (!is_token(h.name) || !is_header_value(h.value)) {
        release(*t);
        return std::unexpected(error(ClientErrorCode::InvalidRequest, "invalid request: header " + h.name));
      }
      if (iequals(h.name, "accept")) has_accept = true;
      if (iequals(h.name, "content-type")) has_content_type = true;
      if (iequals(h.name, "content-length")) {
        char* end = nullptr;
        long long v = std::strtoll(h.value.c_str(), &end, 10);
        if (end == h.value.c_str() || *end != '\0' || v < 0) {
          release(*t);
          return std::unexpected(error(ClientErrorCode::InvalidRequest, "invalid request: header Content-Length"));
        }
        content_length = v;
        continue;  // curl writes its own from the size below
      }
      // "Name;" is curl's spelling of a field with an empty value.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // curl's own defaults are left out, so a request carries what was asked.
    if (!has_accept) t->header_list = curl_slist_append(t->header_list, "Accept:");
    if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    t->header_list = curl_slist_append(t->header_list, "Expect:");

    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // An empty proxy text makes curl ignore the proxy environment variables
    // for this transfer; otherwise it reads them (no_proxy included).
    if (!request.environment_proxy.value_or(options.environment_proxy)) curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (options.max_redirects > 0) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    }
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
    if (!ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir.c_str());
    if (replace_trust && ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    if (replace_trust && ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, t->timeout_ms);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (options.idle_timeout.count() > 0) {
      long seconds = static_cast<long>((options.idle_timeout.count() + 999) / 1000);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, seconds);
    }
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->max_body));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Pool::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Pool::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Pool::on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);

    const std::string& method = request.method;
    bool has_body = request.body_source || !request.body.empty();
    if (method == "HEAD" && !has_body) {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !has_body) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (has_body || method == "POST" || method == "PUT" || method == "PATCH") {
      if (request.body_source) {
        t->body_source = std::move(request.body_source);
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Pool::on_read);
        curl_easy_setopt(e, CURLOPT_READDATA, t.get());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, content_length.value_or(-1));
      } else {
        t->request_body = std::move(request.body);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
      }
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return t;
  }

  void start(std::unique_ptr<Transfer> t) {
    CURL* e = t->easy;
    std::uint64_t id = t->id;
    transfers.emplace(id, std::move(t));
    in_flight.fetch_add(1, std::memory_order_relaxed);
    CURLMcode mc = curl_multi_add_handle(multi, e);
    if (mc != CURLM_OK) {
      finish(id, CURLE_OK, error(ClientErrorCode::Transport, std::string("transport: ") + curl_multi_strerror(mc)));
    }
  }

  // Called in the initiating thread, which owns the slot.
  void watch_cancellation(asio::cancellation_slot slot, std::uint64_t id) {
    if (!slot.is_connected()) return;
    slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
      if (auto self = weak.lock()) asio::post(self->strand, [self, id] { self->cancel(id); });
    });
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  ClientOptions options;
  std::string ca_file;
  std::string ca_dir;
  bool replace_trust = false;
  CURLM* multi = nullptr;
  bool timeout_posted = false;  // an "act now" is queued on the strand
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  std::atomic<std::uint64_t> next_id{0};
  std::atomic<std::size_t> in_flight{0};
};

// ---- BodyStream ----

BodyStream::BodyStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

BodyStream::~BodyStream() {
  if (!state_) return;
  auto pool = state_->pool;
  asio::post(pool->strand, [pool, state = state_] {
    if (!HttpClient::Pool::ended(*state)) pool->cancel(state->transfer_id);
  });
}

BodyStream::BodyStream(BodyStream&& other) noexcept : state_(std::move(other.state_)) {}

BodyStream& BodyStream::operator=(BodyStream&& other) noexcept {
  if (this != &other) {
    BodyStream dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

asio::awaitable<ClientResult<std::optional<std::string>>> BodyStream::next() {
  if (!state_) co_return std::optional<std::string>();
  auto state = state_;
  if (auto ready = HttpClient::Pool::take_ready(state)) co_return std::move(*ready);
  auto initiate = [state](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto done = make_completion<ClientResult<std::optional<std::string>>>(std::move(handler));
    auto& pool = state->pool;
    if (slot.is_connected()) {
      slot.assign([pool = std::weak_ptr(pool), state](asio::cancellation_type) {
        if (auto self = pool.lock()) {
          asio::post(self->strand, [self, state] {
            if (!HttpClient::Pool::ended(*state)) self->cancel(state->transfer_id);
            HttpClient::Pool::deliver(*state);
          });
        }
      });
    }
    // The waiter is left for the strand's next delivery, unless something
    // arrived since take_ready looked.
    {
      std::lock_guard lock(state->mutex);
      state->waiter = std::move(done);
      if (state->pieces.empty() && !state->ended) return;
    }
    asio::post(pool->strand, [state] { HttpClient::Pool::deliver(*state); });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(ClientResult<std::optional<std::string>>)>(std::move(initiate),
                                                                                          asio::use_awaitable);
}

// ---- HttpClient ----

HttpClient::HttpClient(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

std::expected<HttpClient, ClientError> HttpClient::create(const asio::any_io_executor& executor, ClientOptions options) {
  std::call_once(g_curl_init_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init != CURLE_OK) {
    return std::unexpected(error(ClientErrorCode::Transport, std::string("transport: ") + curl_easy_strerror(g_curl_init)));
  }
  if (options.timeout.count() < 0 || options.connect_timeout.count() < 0 || options.idle_timeout.count() < 0) {
    return std::unexpected(error(ClientErrorCode::InvalidRequest, "invalid request: negative time-out"));
  }
  auto pool = std::make_shared<Pool>(executor, std::move(options));
  if (!pool->options.ca_file.empty() || !pool->options.ca_dir.empty()) {
    pool->ca_file = pool->options.ca_file;
    pool->ca_dir = pool->options.ca_dir;
    pool->replace_trust = true;
  } else {
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') pool->ca_file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') pool->ca_dir = d;
  }
  pool->multi = curl_multi_init();
  if (pool->multi == nullptr) return std::unexpected(error(ClientErrorCode::Transport, "transport: out of handles"));
  curl_multi_setopt(pool->multi, CURLMOPT_SOCKETFUNCTION, &Pool::on_socket);
  curl_multi_setopt(pool->multi, CURLMOPT_SOCKETDATA, pool.get());
  curl_multi_setopt(pool->multi, CURLMOPT_TIMERFUNCTION, &Pool::on_timer);
  curl_multi_setopt(pool->multi, CURLMOPT_TIMERDATA, pool.get());
  curl_multi_setopt(pool->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(pool->multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(pool->options.max_host_connections));
  curl_multi_setopt(pool->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(pool->options.max_idle_connections));
  return HttpClient(std::move(pool));
}

namespace {

// Starts one transfer of `request` whose result type is R; `attach` hands
// the completion to the prepared transfer (whole or streamed mode).
template <class R, class Attach>
asio::awaitable<ClientResult<R>> run_transfer(std::shared_ptr<HttpClient::Pool> pool, ClientRequest request,
                                             Attach attach) {
  auto initiate = [pool, attach](auto handler, ClientRequest req) {
    std::uint64_t id = pool->next_id.fetch_add(1, std::memory_order_relaxed) + 1;
    pool->watch_cancellation(asio::get_associated_cancellation_slot(handler), id);
    auto done = make_completion<ClientResult<R>>(std::move(handler));
    asio::post(pool->strand, [pool, id, attach, req = std::move(req), done = std::move(done)]() mutable {
      auto t = pool->prepare(req, id);
      if (!t) {
        done(std::unexpected(std::move(t.error())));
        return;
      }
      attach(pool, **t, std::move(done));
      pool->start(std::move(*t));
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ClientResult<R>)>(
      std::move(initiate), asio::use_awaitable, std::move(request));
}

}  // namespace

asio::awaitable<ClientResult<ClientResponse>> HttpClient::send(ClientRequest request) const {
  auto attach = [](const std::shared_ptr<Pool>&, Transfer& t, Completion<ClientResult<ClientResponse>> done) {
    t.on_done = std::move(done);
  };
  return run_transfer<ClientResponse>(pool_, std::move(request), attach);
}

asio::awaitable<ClientResult<StreamedResponse>> HttpClient::open(ClientRequest request) const {
  auto attach = [](const std::shared_ptr<Pool>& pool, Transfer& t, Completion<ClientResult<StreamedResponse>> done) {
    t.on_head = std::move(done);
    t.stream = std::make_shared<BodyStream::State>();
    t.stream->pool = pool;
    t.stream->transfer_id = t.id;
  };
  return run_transfer<StreamedResponse>(pool_, std::move(request), attach);
}

std::size_t HttpClient::in_flight() const { return pool_->in_flight.load(std::memory_order_relaxed); }

const ClientOptions& HttpClient::options() const { return pool_->options; }

}  // namespace zelm::net
