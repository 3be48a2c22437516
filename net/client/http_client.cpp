// libcurl's multi interface driven by the Asio reactor.
//
// A client keeps one lane per io thread that calls it: a curl multi handle
// with its own connections, DNS cache and TLS trust cache, touched only on
// that thread. A call is served by the lane of the thread it is made on, so
// starting a transfer, waking it and answering it never cross threads. Only
// io_contexts built for one thread (concurrency hint 1, as the process
// runtime builds them) get their own lane; a caller anywhere else is served
// by the lane of create()'s executor, through posts (a strand when that
// executor is not a one-thread io_context either).
//
// curl tells us which sockets to watch (socket callback) and when to wake it
// (timer callback); each socket is wrapped in a stream_descriptor that waits
// for readiness and never owns the descriptor. Connection sockets are opened
// and closed through our callbacks, so we know their whole life: they stay
// registered with the reactor while they idle in curl's cache and are
// dropped only when curl closes them. Any other descriptor curl asks us to
// watch (its resolver's) may be closed without a word, so it is dropped as
// soon as curl stops watching it, and a stale entry whose number a new
// connection socket takes is dropped at that socket's opening.
//
// Asio's reactor is edge-triggered, but each wait started on a descriptor
// with no wait pending re-arms its registration, and the kernel then
// reports readiness that is already there: bytes curl left unread, or room
// to write, wake the next wait at once. So no readiness check is needed
// before a wait. The same re-arming makes a registration that once asked
// for writability report room to write at every later read wait: a
// wake-up for nothing, on every call over that connection. Asio never
// narrows a registration, so a connection socket whose connect phase asked
// for writability is registered afresh (once) when curl first wants to
// read it and nothing else.
#include "net/client/http_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "net/client/curl_transfers.h"
#include "net/client/http1_transport.h"
#include "net/client/no_proxy.h"
#include "net/runtime/own_thread.h"

namespace zelm::net {
namespace {

namespace asio = boost::asio;

std::atomic<std::size_t> g_curl_transfers{0};  // see curl_transfers.h

// Unread bytes a streamed answer may hold before the transfer is paused,
// and the level at which it is resumed. A client that stops reading keeps
// this much of its answer here (and one piece of curl's, up to its 16 KiB
// buffer), for as long as it stays: it is kept small.
constexpr std::size_t kStreamHighWater = 32 * 1024;
constexpr std::size_t kStreamLowWater = 16 * 1024;

template <class R>
using Completion = std::move_only_function<void(R)>;

// Set on a lane's thread while the lane hands over results from a reactor
// completion, outside any curl call and outside any initiating function:
// a caller on this very thread may then be resumed at once instead of
// through the queue. The resumed caller runs with it cleared, so what it
// finishes in turn is queued and the stack stays shallow.
thread_local bool t_resume_inline = false;

class ResumeInline {
 public:
  ResumeInline() : was_(std::exchange(t_resume_inline, true)) {}
  ~ResumeInline() { t_resume_inline = was_; }
  ResumeInline(const ResumeInline&) = delete;
  ResumeInline& operator=(const ResumeInline&) = delete;

 private:
  bool was_;
};

// Wraps an Asio completion handler so that it may be called from the
// pool's strand: the result is posted to the handler's own executor, whose
// work is counted meanwhile, or, under ResumeInline, dispatched (run at once
// when that executor is the running one). The handler's cancellation slot
// is cleared there, on the caller's executor, just before it runs.
template <class R, class Handler>
Completion<R> make_completion(Handler handler) {
  auto work = asio::make_work_guard(asio::get_associated_executor(handler));
  return [handler = std::move(handler), work = std::move(work)](R result) mutable {
    auto executor = work.get_executor();
    auto run = [handler = std::move(handler), result = std::move(result)]() mutable {
      bool was = std::exchange(t_resume_inline, false);
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(result));
      t_resume_inline = was;
    };
    if (t_resume_inline) {
      asio::dispatch(executor, std::move(run));
    } else {
      asio::post(executor, std::move(run));
    }
    work.reset();
  };
}

ClientError error(ClientErrorCode code, std::string text) { return ClientError{code, std::move(text)}; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool is_https(std::string_view url) {
  return url.size() >= 8 && iequals(url.substr(0, 8), "https://");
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
    case ClientErrorCode::Busy: return "busy";
  }
  return "transport";
}

}  // namespace

struct ClientLane;

// One request in flight. Owned by its lane's map; touched only on the lane.
struct Transfer {
  std::uint64_t id = 0;
  ClientLane* lane = nullptr;  // the owner
  CURL* easy = nullptr;
  // The request's header lines, '\0'-separated in `header_text`, handed to
  // curl as a list of nodes pointing into it (curl only reads the list).
  std::string header_text;
  std::vector<curl_slist> header_nodes;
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
  bool head_ended = false;    // the final head's closing blank line was read
  bool head_pending = false;  // streamed: the head is read, not yet handed over
  bool follows_redirects = false;
  std::vector<Header> fields;  // the head being read
  ClientResponse response;     // status, version, headers; body in whole mode
  // Whole mode.
  Completion<ClientResult<ClientResponse>> on_done;
  // Streamed mode.
  Completion<ClientResult<StreamedResponse>> on_head;
  std::shared_ptr<BodyStream::State> stream;

  // Makes a finished transfer ready for another request: every member back
  // to its default, the buffers keeping their capacity.
  void clear() {
    Transfer fresh;
    fresh.lane = lane;
    fresh.header_text = std::move(header_text);
    fresh.header_text.clear();
    fresh.header_nodes = std::move(header_nodes);
    fresh.header_nodes.clear();
    fresh.fields = std::move(fields);
    fresh.fields.clear();
    *this = std::move(fresh);
  }
};

// The pieces of a streamed body not yet taken, oldest first. Taken pieces
// leave a gap at the front that is closed once it is the larger part, so a
// reader that keeps up costs no allocation beyond the pieces themselves.
class PieceQueue {
 public:
  [[nodiscard]] bool empty() const { return first_ == items_.size(); }
  void push(const char* data, std::size_t n) { items_.emplace_back(data, n); }
  std::string pop() {
    std::string piece = std::move(items_[first_++]);
    if (first_ == items_.size()) {
      items_.clear();
      first_ = 0;
    } else if (first_ * 2 > items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(first_));
      first_ = 0;
    }
    return piece;
  }

 private:
  std::vector<std::string> items_;
  std::size_t first_ = 0;
};

// What every lane of one client shares: settings read once by create(),
// and the counters.
struct ClientShared {
  ClientOptions options;
  std::string ca_file;
  std::string ca_dir;
  bool replace_trust = false;
  // Whether any proxy variable curl reads was set when the client was built;
  // when none was, requests skip curl's look-ups of them.
  bool proxy_environment = false;
  // Whether one that applies to http URLs was (http_proxy, all_proxy).
  bool http_proxy_environment = false;
  // no_proxy (else NO_PROXY) as it was then.
  std::string no_proxy;
  std::atomic<std::uint64_t> next_id{0};
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::size_t> registrations{0};
  // Calls in flight per origin, for `max_origin_calls`; an origin's entry
  // goes with its last call.
  std::mutex origin_mutex;
  std::unordered_map<std::string, unsigned> origin_calls;  // GUARDED_BY(origin_mutex)
};

namespace {

// "scheme://host:port" of an absolute URL, the scheme and host in lower
// case and the default port written out; the text before any "/", "?" or
// "#" after the scheme, without user information. Empty: no scheme.
std::string origin_of(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string origin = scheme + "://" + std::string(authority);
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t bracket = authority.rfind(']');
  const std::size_t port = authority.rfind(':');
  const bool has_port = port != std::string_view::npos && (bracket == std::string_view::npos || port > bracket);
  if (!has_port) origin += scheme.size() == 5 ? ":443" : ":80";
  return origin;
}

// One call's place in its origin's count, given back when the last copy
// goes (a streamed answer's copy lives with its body).
class OriginHold {
 public:
  OriginHold(std::shared_ptr<ClientShared> shared, std::string origin)
      : shared_(std::move(shared)), origin_(std::move(origin)) {}
  OriginHold(const OriginHold&) = delete;
  OriginHold& operator=(const OriginHold&) = delete;
  ~OriginHold() {
    std::lock_guard lock(shared_->origin_mutex);
    auto found = shared_->origin_calls.find(origin_);
    if (found != shared_->origin_calls.end() && --found->second == 0) shared_->origin_calls.erase(found);
  }

 private:
  std::shared_ptr<ClientShared> shared_;
  std::string origin_;
};

// A hold for one more call to the origin of `url`; null when the options
// bound nothing; Busy when the origin already has the most calls allowed.
ClientResult<std::shared_ptr<OriginHold>> hold_origin(const std::shared_ptr<ClientShared>& shared,
                                                     std::string_view url) {
  const unsigned bound = shared->options.max_origin_calls;
  if (bound == 0) return nullptr;
  std::string origin = origin_of(url);
  if (origin.empty()) return nullptr;  // refused later as an invalid request
  {
    std::lock_guard lock(shared->origin_mutex);
    unsigned& calls = shared->origin_calls[origin];
    if (calls >= bound) {
      return std::unexpected(ClientError{ClientErrorCode::Busy, "busy: " + std::to_string(calls) +
                                                                    " calls in flight to this origin, the most allowed"});
    }
    ++calls;
  }
  return std::make_shared<OriginHold>(shared, std::move(origin));
}

}  // namespace

// The body of a streamed answer: filled on the lane, taken by the reader on
// its own thread. Taking what has already arrived needs no trip to the lane
// and back (a whole answer usually has its body and its end queued by the
// time the reader asks), so the queue is guarded by `mutex` instead of
// belonging to the lane. Never held while curl runs or a completion is
// called.
struct BodyStream::State {
  std::shared_ptr<ClientLane> lane;
  std::uint64_t transfer_id = 0;
  std::mutex mutex;
  PieceQueue pieces;
  std::size_t queued = 0;
  bool ended = false;
  bool paused = false;
  std::optional<ClientError> failure;
  Completion<ClientResult<std::optional<std::string>>> waiter;
  // Set: the body comes through the plain HTTP/1.1 transport, read on the
  // lane as the reader asks; nothing above is used.
  std::shared_ptr<http1::Http1Stream> native;
  // The call's place in its origin's count (null: no bound); held until
  // the stream goes.
  std::shared_ptr<void> origin_hold;
};

// One curl multi handle and everything it drives, on one thread (or
// strand). Every member is touched only there, except `shared`.
struct ClientLane : std::enable_shared_from_this<ClientLane> {
  struct Socket {
    Socket(const asio::any_io_executor& executor, int fd) : descriptor(executor), fd(fd) {}
    asio::posix::stream_descriptor descriptor;  // assigned at the first wait
    int fd;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool live = true;
    // Opened through on_open_socket: its close is reported, so it may stay
    // registered while idle.
    bool connection = false;
    // The registration asks for writability (a write wait was started on
    // it), and whether the socket was registered afresh to drop that.
    bool out_registered = false;
    bool narrowed = false;
  };

  // `context`: the one-thread io_context whose thread is the lane's; null
  // when the lane runs on a strand of `executor`.
  ClientLane(std::shared_ptr<ClientShared> shared_state, const asio::any_io_executor& base, asio::io_context* context)
      : shared(std::move(shared_state)),
        context(context),
        strand(context != nullptr ? std::nullopt : std::optional(asio::make_strand(base))),
        executor(strand ? asio::any_io_executor(*strand) : base),
        timer(executor) {}

  ~ClientLane() {
    for (auto& [fd, socket] : sockets) drop(*socket);
    sockets.clear();
    if (multi != nullptr) {
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
      for (auto& [id, transfer] : transfers) {
        curl_multi_remove_handle(multi, transfer->easy);
        curl_easy_cleanup(transfer->easy);
        transfer->easy = nullptr;
      }
      curl_multi_cleanup(multi);
    }
    for (CURL* e : spare) curl_easy_cleanup(e);
  }

  std::optional<ClientError> init() {
    multi = curl_multi_init();
    if (multi == nullptr) return error(ClientErrorCode::Transport, "transport: out of handles");
    const auto& options = shared->options;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &ClientLane::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &ClientLane::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(options.max_host_connections));
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(options.max_idle_connections));
    if (options.native_http1) {
      http1 = std::make_shared<http1::Http1Lane>(executor, options, shared->in_flight, shared->registrations, shared);
    }
    return std::nullopt;
  }

  // ---- running on the lane ----

  bool on_lane() const {
    return context != nullptr ? context->get_executor().running_in_this_thread() : strand->running_in_this_thread();
  }

  // Runs `f` on the lane: at once when the caller is already there and not
  // inside a curl call, else posted.
  template <class F>
  void run(F&& f) {
    if (curl_depth == 0 && on_lane()) {
      std::forward<F>(f)();
      return;
    }
    asio::post(executor, std::forward<F>(f));
  }

  // ---- curl callbacks (on the lane, inside curl calls) ----

  static curl_socket_t on_open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
    auto* lane = static_cast<ClientLane*>(clientp);
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // An entry under this number belongs to a descriptor closed without a
    // word: it is stale and must not be waited on.
    lane->forget(fd);
    auto socket = std::make_shared<Socket>(lane->executor, fd);
    socket->connection = true;
    lane->sockets.emplace(fd, std::move(socket));
    return fd;
  }

  static int on_close_socket(void* clientp, curl_socket_t fd) {
    static_cast<ClientLane*>(clientp)->forget(fd);
    return ::close(fd);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* lane = static_cast<ClientLane*>(userp);
    auto it = lane->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == lane->sockets.end()) return 0;
      if (!it->second->connection) {
        lane->forget(fd);
        return 0;
      }
      // Idle in curl's cache (or paused): stays registered; a wait still
      // pending ends without waking curl.
      it->second->want = 0;
      return 0;
    }
    if (it != lane->sockets.end() && !it->second->connection) {
      // Not a connection socket: curl may have closed it since and the
      // number may be another descriptor's now, so it is registered afresh.
      lane->forget(fd);
      it = lane->sockets.end();
    }
    if (it == lane->sockets.end()) it = lane->sockets.emplace(fd, std::make_shared<Socket>(lane->executor, fd)).first;
    auto socket = it->second;
    socket->want = what;
    lane->arm(socket);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* lane = static_cast<ClientLane*>(userp);
    if (timeout_ms < 0) {
      // An armed timer is left to expire to nothing: cheaper than disarming.
      lane->deadline.reset();
      return 0;
    }
    if (timeout_ms == 0) {
      lane->deadline.reset();
      lane->act_soon();
      return 0;
    }
    lane->set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
    return 0;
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
      t->head_ended = true;
      if (t->follows_redirects && status >= 300 && status < 400) {
        char* location = nullptr;
        curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
        if (location != nullptr) return n;
      }
      head_complete(*t);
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
        s.pieces.push(data, n);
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
    if (!t->body_source) return 0;  // a body given whole is not read through here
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
    if (!socket->descriptor.is_open()) {
      boost::system::error_code ec;
      socket->descriptor.assign(socket->fd, ec);
      if (ec) {
        // Not registrable (never seen for sockets): let curl find out.
        socket->live = false;
        return;
      }
      shared->registrations.fetch_add(1, std::memory_order_relaxed);
    }
    if (socket->want == CURL_POLL_IN && socket->out_registered && !socket->narrowed && socket->connection &&
        !socket->reading && !socket->writing) {
      narrow(*socket);
      if (!socket->live) return;
    }
    if ((socket->want & CURL_POLL_IN) && !socket->reading) {
      socket->reading = true;
      wait(socket, asio::posix::stream_descriptor::wait_read, CURL_CSELECT_IN, &Socket::reading);
    }
    if ((socket->want & CURL_POLL_OUT) && !socket->writing) {
      socket->writing = true;
      socket->out_registered = true;
      wait(socket, asio::posix::stream_descriptor::wait_write, CURL_CSELECT_OUT, &Socket::writing);
    }
  }

  void wait(const std::shared_ptr<Socket>& socket, asio::posix::stream_descriptor::wait_type type, int mask,
            bool Socket::*flag) {
    socket->descriptor.async_wait(type, [weak = weak_from_this(), socket, mask, flag](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      (*socket).*flag = false;
      if (!socket->live || ec == asio::error::operation_aborted) return;
      // An event on a socket curl no longer watches (idle, paused) is not
      // curl's business: its next use starts from a fresh look.
      if ((socket->want & (mask == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;
      self->act(socket->fd, ec ? mask | CURL_CSELECT_ERR : mask);
      self->arm(socket);
    });
  }

  // Registers `socket` afresh, for readability only. REQUIRES: no wait
  // pending on it. Not counted as a registration: the socket is the same.
  static void narrow(Socket& socket) {
    socket.narrowed = true;
    socket.out_registered = false;
    (void)socket.descriptor.release();
    boost::system::error_code ec;
    socket.descriptor.assign(socket.fd, ec);
    if (ec) socket.live = false;  // as in arm(): curl finds out
  }

  // Stops waiting on `socket` and gives its descriptor back unclosed.
  static void drop(Socket& socket) {
    socket.live = false;
    if (!socket.descriptor.is_open()) return;
    boost::system::error_code ec;
    socket.descriptor.cancel(ec);
    (void)socket.descriptor.release();
  }

  void forget(curl_socket_t fd) {
    auto it = sockets.find(fd);
    if (it == sockets.end()) return;
    drop(*it->second);
    sockets.erase(it);
  }

  // Drives curl from a reactor completion (readiness, timer, posted
  // action). Transfers it finished are answered after curl returns, and a
  // caller waiting on this thread is resumed at once.
  void act(curl_socket_t fd, int mask) {
    drive(fd, mask);
    ResumeInline resume;
    flush_heads();
    reap();
  }

  void drive(curl_socket_t fd, int mask) {
    int running = 0;
    ++curl_depth;
    curl_multi_socket_action(multi, fd, mask, &running);
    --curl_depth;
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

  // ---- timing ----

  // curl's "act now" (every added transfer asks for it): a posted action
  // instead of a timer that expires at once. Requests made before it runs
  // share it; a transfer being started on the lane runs it at once instead.
  void act_soon() {
    if (starting) {
      due_now = true;
      return;
    }
    if (act_posted) return;
    act_posted = true;
    asio::post(executor, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->act_posted = false;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // curl's next deadline. The reactor's timer is moved only when the new
  // deadline is earlier than the armed one: a later one (each request asks
  // for its own) is taken up when the armed one expires, which saves
  // reprogramming the kernel's timer on every call.
  void set_deadline(std::chrono::steady_clock::time_point at) {
    deadline = at;
    if (timer_armed && armed_at <= at) return;
    arm_timer(at);
  }

  void arm_timer(std::chrono::steady_clock::time_point at) {
    timer_armed = true;
    armed_at = at;
    std::uint64_t generation = ++timer_generation;
    timer.expires_at(at);
    timer.async_wait([weak = weak_from_this(), generation](boost::system::error_code) {
      auto self = weak.lock();
      if (!self || generation != self->timer_generation) return;
      self->timer_armed = false;
      self->on_deadline();
    });
  }

  void on_deadline() {
    if (!deadline) return;
    auto now = std::chrono::steady_clock::now();
    if (now < *deadline) {
      arm_timer(*deadline);
      return;
    }
    deadline.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
    // curl reports a deadline only when it changes; ask it directly in
    // case the one just served is still its earliest (rounding).
    if (deadline || act_posted) return;
    long ms = -1;
    curl_multi_timeout(multi, &ms);
    if (ms == 0) {
      act_soon();
    } else if (ms > 0) {
      set_deadline(now + std::chrono::milliseconds(ms));
    }
  }

  // ---- transfer lifecycle ----

  // A streamed answer's head is handed over once curl has returned (it is
  // read inside a curl callback), with whatever body arrived in the same
  // read already queued behind it.
  static void head_complete(Transfer& t) {
    if (t.head_done) return;
    t.head_done = true;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    long version = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
    t.response.status = static_cast<unsigned>(status);
    t.response.http_version = version == CURL_HTTP_VERSION_2_0 ? 20 : version == CURL_HTTP_VERSION_1_0 ? 10 : 11;
    t.response.headers.reserve(t.fields.size());
    for (auto& f : t.fields) t.response.headers.add(std::move(f.name), std::move(f.value));
    t.fields.clear();
    if (!t.on_head) return;
    if (t.lane->curl_depth > 0) {
      t.head_pending = true;
      t.lane->heads_ready.push_back(t.id);
      return;
    }
    hand_head(t);
  }

  static void hand_head(Transfer& t) {
    t.head_pending = false;
    StreamedResponse head;
    head.status = t.response.status;
    head.http_version = t.response.http_version;
    head.headers = std::move(t.response.headers);
    head.body = BodyStream(t.stream);
    auto done = std::move(t.on_head);
    t.on_head = nullptr;
    done(std::move(head));
  }

  // Hands over the heads read during the last curl call. A caller resumed
  // here may start transfers whose heads queue anew meanwhile.
  void flush_heads() {
    if (heads_ready.empty()) return;
    std::vector<std::uint64_t> batch;
    batch.swap(heads_ready);
    for (std::uint64_t id : batch) {
      auto it = transfers.find(id);
      if (it != transfers.end() && it->second->head_pending) hand_head(*it->second);
    }
    batch.clear();
    if (heads_ready.empty()) heads_ready.swap(batch);  // keeps the capacity
  }

  using PieceResult = ClientResult<std::optional<std::string>>;

  // The next queued piece, else the failure, else the end. REQUIRES: the
  // state's mutex is held.
  static PieceResult take_locked(BodyStream::State& s) {
    if (!s.pieces.empty()) {
      std::string piece = s.pieces.pop();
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
  // and a later reader waiting. On the lane.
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
    s.lane->maybe_resume(s);
  }

  // What the reader may take at once on its own thread: a queued piece, or
  // the end (or failure) once the transfer has finished; nothing while the
  // body is still on its way. A reader that makes room in a paused
  // transfer has the lane resume it.
  static std::optional<PieceResult> take_ready(const std::shared_ptr<BodyStream::State>& state) {
    std::optional<PieceResult> result;
    bool resume = false;
    {
      std::lock_guard lock(state->mutex);
      if (state->pieces.empty() && !state->ended) return std::nullopt;
      result = take_locked(*state);
      resume = wants_resume_locked(*state);
    }
    if (resume) asio::post(state->lane->executor, [state] { state->lane->maybe_resume(*state); });
    return result;
  }

  static bool ended(BodyStream::State& s) {
    std::lock_guard lock(s.mutex);
    return s.ended;
  }

  // On the lane.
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
    ++curl_depth;
    curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
    --curl_depth;
    flush_heads();
  }

  static ClientError error_of(const Transfer& t, CURLcode rc) {
    // curl refuses a single header line over its own bound (100 KiB) with
    // an out-of-memory code before the line reaches the header callback.
    if (t.head_too_large || (rc == CURLE_OUT_OF_MEMORY && !t.head_ended)) {
      return error(ClientErrorCode::TooLarge, std::string(kHeadTooLargeText) + std::to_string(t.max_header) + " bytes");
    }
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return error(ClientErrorCode::TooLarge, "answer too large: over " + std::to_string(t.max_body) + " bytes");
    }
    if (t.source_failed) return error(ClientErrorCode::Transport, "request body: the body source failed");
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return error(ClientErrorCode::Timeout, "timed out after " + std::to_string(t.timeout_ms) + " ms");
    }
    // The URL's syntax past its scheme is checked by curl as the transfer
    // starts, before anything is sent.
    if (rc == CURLE_URL_MALFORMAT) return error(ClientErrorCode::InvalidRequest, "invalid request: malformed URL");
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
    auto node = transfers.extract(it);
    std::unique_ptr<Transfer> t = std::move(node.mapped());
    if (spare_nodes.size() < kSpareHandles) spare_nodes.push_back(std::move(node));
    shared->in_flight.fetch_sub(1, std::memory_order_relaxed);
    ++curl_depth;
    curl_multi_remove_handle(multi, t->easy);
    --curl_depth;
    if (t->head_pending) hand_head(*t);
    std::optional<ClientError> failure = std::move(forced);
    if (!failure && rc != CURLE_OK) failure = error_of(*t, rc);
    // curl ends an answer whose connection closed inside its head as if
    // the head were whole.
    if (!failure && !t->head_done && !t->head_ended) {
      failure = error(ClientErrorCode::Transport, "transport: Transferred a partial file (closed in the answer's head)");
    }
    if (!failure && !t->head_done) head_complete(*t);
    // Before the caller is answered: it may send its next request at once.
    recycle(*t, !failure);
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
    if (spare_transfers.size() < kSpareHandles) {
      t->clear();
      spare_transfers.push_back(std::move(t));
    }
  }

  // Keeps the transfer's easy handle for a later request, with the lane's
  // options still set (connections and the DNS cache belong to the multi
  // handle). The next request sets every option of its own anew. A
  // transfer that did not end cleanly (failed, cancelled, dropped while
  // paused) leaves a handle that is reset to curl's defaults first.
  void recycle(Transfer& t, bool clean) {
    if (t.easy == nullptr) return;
    if (spare.size() < kSpareHandles) {
      if (clean) {
        // Nothing may point into the transfer being freed.
        curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(t.easy, CURLOPT_ERRORBUFFER, nullptr);
      } else {
        curl_easy_reset(t.easy);
        configure(t.easy);
      }
      spare.push_back(t.easy);
    } else {
      curl_easy_cleanup(t.easy);
    }
    t.easy = nullptr;
  }

  CURL* take_handle() {
    if (spare.empty()) {
      CURL* e = curl_easy_init();
      if (e != nullptr) configure(e);
      return e;
    }
    CURL* e = spare.back();
    spare.pop_back();
    return e;
  }

  // The options every transfer of this client shares, set once per handle.
  void configure(CURL* e) {
    const auto& options = shared->options;
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (options.max_redirects > 0) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    }
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_pem.empty()) {
      // The options outlive every handle of the pool, so curl need not copy.
      curl_blob anchors{const_cast<char*>(options.ca_pem.data()), options.ca_pem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &anchors);
    }
    if (!shared->ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, shared->ca_file.c_str());
    if (!shared->ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, shared->ca_dir.c_str());
    if (shared->replace_trust && shared->ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    if (shared->replace_trust && shared->ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (options.idle_timeout.count() > 0) {
      long seconds = static_cast<long>((options.idle_timeout.count() + 999) / 1000);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, seconds);
    }
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &ClientLane::on_header);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ClientLane::on_write);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &ClientLane::on_read);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &ClientLane::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &ClientLane::on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  }

  void cancel(std::uint64_t id) { finish(id, CURLE_OK, error(ClientErrorCode::Cancelled, "cancelled")); }

  // Builds the transfer from the request. On the lane.
  std::expected<std::unique_ptr<Transfer>, ClientError> prepare(ClientRequest& request, std::uint64_t id) {
    if (!http1::is_token(request.method)) return std::unexpected(error(ClientErrorCode::InvalidRequest, "invalid request: method"));
    if (auto refused = check_scheme(request.url)) return std::unexpected(std::move(*refused));
    const auto& options = shared->options;

    std::unique_ptr<Transfer> t;
    if (spare_transfers.empty()) {
      t = std::make_unique<Transfer>();
      t->lane = this;
    } else {
      t = std::move(spare_transfers.back());
      spare_transfers.pop_back();
    }
    t->id = id;
    bool has_accept = false;
    bool has_content_type = false;
    std::optional<curl_off_t> content_length;
    std::size_t lines = 0;
    for (const auto& h : request.headers.fields()) {
      if (!http1::is_token(h.name) || !http1::is_header_value(h.value)) {
        return std::unexpected(error(ClientErrorCode::InvalidRequest, "invalid request: header " + h.name));
      }
      if (iequals(h.name, "accept")) has_accept = true;
      if (iequals(h.name, "content-type")) has_content_type = true;
      if (iequals(h.name, "content-length")) {
        char* end = nullptr;
        long long v = std::strtoll(h.value.c_str(), &end, 10);
        if (end == h.value.c_str() || *end != '\0' || v < 0) {
          return std::unexpected(error(ClientErrorCode::InvalidRequest, "invalid request: header Content-Length"));
        }
        content_length = v;
        continue;  // curl writes its own from the size below
      }
      // "Name;" is curl's spelling of a field with an empty value.
      t->header_text += h.name;
      t->header_text += h.value.empty() ? ";" : ": ";
      t->header_text += h.value;
      t->header_text += '\0';
      ++lines;
    }
    // curl's own defaults are left out, so a request carries what was asked.
    auto add_line = [&](std::string_view line) {
      t->header_text += line;
      t->header_text += '\0';
      ++lines;
    };
    if (!has_accept) add_line("Accept:");
    if (!has_content_type) add_line("Content-Type:");
    add_line("Expect:");
    t->header_nodes.resize(lines);
    char* text = t->header_text.data();
    for (std::size_t i = 0; i < lines; ++i) {
      t->header_nodes[i].data = text;
      t->header_nodes[i].next = i + 1 < lines ? &t->header_nodes[i + 1] : nullptr;
      text += std::strlen(text) + 1;
    }

    t->easy = take_handle();
    if (t->easy == nullptr) return std::unexpected(error(ClientErrorCode::Transport, "transport: out of handles"));
    CURL* e = t->easy;
    t->max_body = request.max_body_bytes.value_or(options.max_body_bytes);
    t->max_header = options.max_header_bytes;
    t->timeout_ms = static_cast<long>(request.timeout.value_or(options.timeout).count());
    t->follows_redirects = options.max_redirects > 0;

    // Per call: every option a request sets is set on every call, to its
    // value or back to curl's default, so nothing of an earlier request on
    // this handle carries over.
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    // Waiting for a connection still being set up pays only where it may
    // turn out to multiplex (HTTP/2, offered over TLS only). Elsewhere a
    // transfer that waits would queue behind that connection's first
    // request, however long its answer takes: it opens its own instead.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, options.http2 && is_https(request.url) ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    // An empty proxy text makes curl skip the proxy environment variables
    // for this transfer; none (curl's default) makes it read them, no_proxy
    // included.
    bool environment_proxy = request.environment_proxy.value_or(options.environment_proxy) && shared->proxy_environment;
    curl_easy_setopt(e, CURLOPT_PROXY, environment_proxy ? nullptr : "");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, t->timeout_ms);
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->max_body));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_nodes.data());
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    // The method and body, from curl's defaults: GET (which also ends an
    // earlier HEAD's no-body), no body. Setting the body pointer picks
    // POST, so it comes first.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);

    const std::string& method = request.method;
    bool has_body = request.body_source || !request.body.empty();
    if (method == "HEAD" && !has_body) {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !has_body) {
      // The default set above.
    } else if (has_body || method == "POST" || method == "PUT" || method == "PATCH") {
      if (request.body_source) {
        t->body_source = std::move(request.body_source);
        curl_easy_setopt(e, CURLOPT_POST, 1L);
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

  // Refuses a URL that is not http or https. An http(s) prefix is all that
  // is looked at here; curl parses the rest as the transfer starts.
  static std::optional<ClientError> check_scheme(const std::string& text) {
    auto has_prefix = [&](std::string_view prefix) {
      return text.size() >= prefix.size() && iequals(std::string_view(text).substr(0, prefix.size()), prefix);
    };
    if (has_prefix("http://") || has_prefix("https://")) return std::nullopt;
    CURLU* url = curl_url();
    CURLUcode uc = curl_url_set(url, CURLUPART_URL, text.c_str(), 0);
    curl_url_cleanup(url);
    if (uc != CURLUE_OK) return error(ClientErrorCode::InvalidRequest, "invalid request: malformed URL");
    return error(ClientErrorCode::InvalidRequest, "invalid request: scheme is not http or https");
  }

  void start(std::unique_ptr<Transfer> t) {
    CURL* e = t->easy;
    std::uint64_t id = t->id;
    if (spare_nodes.empty()) {
      transfers.emplace(id, std::move(t));
    } else {
      auto node = std::move(spare_nodes.back());
      spare_nodes.pop_back();
      node.key() = id;
      node.mapped() = std::move(t);
      transfers.insert(std::move(node));
    }
    shared->in_flight.fetch_add(1, std::memory_order_relaxed);
    g_curl_transfers.fetch_add(1, std::memory_order_relaxed);
    starting = true;
    ++curl_depth;
    CURLMcode mc = curl_multi_add_handle(multi, e);
    --curl_depth;
    starting = false;
    if (mc != CURLM_OK) {
      due_now = false;
      finish(id, CURLE_OK, error(ClientErrorCode::Transport, std::string("transport: ") + curl_multi_strerror(mc)));
      return;
    }
    // Inside the caller's initiating function: what finishes at once is
    // answered through the queue.
    if (std::exchange(due_now, false)) {
      drive(CURL_SOCKET_TIMEOUT, 0);
      flush_heads();
      reap();
    }
  }

  // Called in the initiating thread, which owns the slot.
  void watch_cancellation(asio::cancellation_slot slot, std::uint64_t id) {
    if (!slot.is_connected()) return;
    slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
      if (auto self = weak.lock()) asio::post(self->executor, [self, id] { self->cancel(id); });
    });
  }

  static constexpr std::size_t kSpareHandles = 32;

  std::shared_ptr<ClientShared> shared;
  asio::io_context* context;
  std::optional<asio::strand<asio::any_io_executor>> strand;
  asio::any_io_executor executor;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  int curl_depth = 0;        // curl calls (and their callbacks) under way
  bool starting = false;     // inside start()'s curl_multi_add_handle
  bool due_now = false;      // curl asked to act at once while starting
  bool act_posted = false;   // an "act now" is queued on the lane
  std::optional<std::chrono::steady_clock::time_point> deadline;  // curl's, if any
  bool timer_armed = false;
  std::chrono::steady_clock::time_point armed_at;
  std::uint64_t timer_generation = 0;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  using TransferMap = std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>>;
  TransferMap transfers;
  // Finished transfers and the map nodes that held them, for later
  // requests: a call then allocates neither.
  std::vector<std::unique_ptr<Transfer>> spare_transfers;
  std::vector<TransferMap::node_type> spare_nodes;
  std::vector<CURL*> spare;  // reset easy handles, for later requests
  std::vector<std::uint64_t> heads_ready;  // transfers whose head waits for curl to return
  std::shared_ptr<http1::Http1Lane> http1;  // null when the options turn it off
};

namespace {

using runtime::own_thread_context;

// Whether a coroutine on `caller` runs on `lane`'s own thread with the
// lane's io_context as its executor: the plain transport's coroutines may
// then run inline in it.
bool on_own_lane(const ClientLane& lane, const asio::any_io_executor& caller) {
  return lane.context != nullptr && own_thread_context(caller) == lane.context &&
         lane.context->get_executor().running_in_this_thread();
}

std::atomic<std::uint64_t> g_next_pool_serial{1};

// The lane this thread used last, per client: saves the look-up (and its
// lock) on every call. A client's serial is never reused, so an entry of a
// client that is gone is never taken for another.
struct LaneCache {
  std::uint64_t pool_serial = 0;
  asio::io_context* context = nullptr;
  ClientLane* lane = nullptr;
};
thread_local LaneCache t_lane_cache;

}  // namespace

struct HttpClient::Pool {
  Pool(const asio::any_io_executor& executor, std::shared_ptr<ClientShared> shared_state)
      : shared(std::move(shared_state)), home(executor), serial(g_next_pool_serial.fetch_add(1)) {
    home_context = own_thread_context(home);
    // A bound on connections per host holds for the whole client only if
    // every call shares one multi handle.
    single_lane = shared->options.max_host_connections > 0;
  }

  // Whether the plain HTTP/1.1 transport serves `request` (see http_client.h).
  [[nodiscard]] std::optional<http1::PlainUrl> plain_route(const ClientRequest& request) const {
    const auto& options = shared->options;
    if (!options.native_http1 || options.max_redirects > 0 || options.max_host_connections > 0 || request.body_source) {
      return std::nullopt;
    }
    // A body framed by the caller's own Transfer-Encoding is curl's to encode.
    for (const auto& h : request.headers.fields()) {
      if (iequals(h.name, "transfer-encoding")) return std::nullopt;
    }
    auto plain = http1::parse_plain_url(request.url);
    // A call that may go through a proxy is curl's, unless no_proxy surely
    // sends this host direct.
    if (plain && request.environment_proxy.value_or(options.environment_proxy) && shared->http_proxy_environment &&
        !no_proxy_exempts(shared->no_proxy, plain->host)) {
      return std::nullopt;
    }
    return plain;
  }

  // The lane for a call whose completion runs on `caller`, made on the
  // calling thread.
  std::expected<std::shared_ptr<ClientLane>, ClientError> lane_for(const asio::any_io_executor& caller) {
    asio::io_context* context = nullptr;
    if (!single_lane) {
      auto* io = own_thread_context(caller);
      if (io != nullptr && io->get_executor().running_in_this_thread()) context = io;
    }
    if (context == nullptr) context = home_context;
    auto& cache = t_lane_cache;
    if (context != nullptr && cache.pool_serial == serial && cache.context == context) {
      return cache.lane->shared_from_this();
    }
    auto lane = lane_at(context);
    if (lane && context != nullptr) cache = LaneCache{serial, context, lane->get()};
    return lane;
  }

  // The lane of `context` (null: the strand lane), built on first use.
  std::expected<std::shared_ptr<ClientLane>, ClientError> lane_at(asio::io_context* context) {
    std::lock_guard lock(mutex);
    std::shared_ptr<ClientLane>* slot = nullptr;
    if (context == nullptr) {
      slot = &strand_lane;
    } else {
      for (auto& [io, lane] : lanes) {
        if (io == context) slot = &lane;
      }
      if (slot == nullptr) slot = &lanes.emplace_back(context, nullptr).second;
    }
    if (!*slot) {
      auto lane = context != nullptr ? std::make_shared<ClientLane>(shared, context->get_executor(), context)
                                     : std::make_shared<ClientLane>(shared, home, nullptr);
      if (auto failed = lane->init()) return std::unexpected(std::move(*failed));
      *slot = std::move(lane);
    }
    return *slot;
  }

  std::shared_ptr<ClientShared> shared;
  asio::any_io_executor home;
  asio::io_context* home_context = nullptr;
  std::uint64_t serial;
  bool single_lane = false;
  std::mutex mutex;
  std::vector<std::pair<asio::io_context*, std::shared_ptr<ClientLane>>> lanes;  // GUARDED_BY(mutex)
  std::shared_ptr<ClientLane> strand_lane;                                       // GUARDED_BY(mutex)
};

// ---- BodyStream ----

BodyStream::BodyStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

BodyStream::~BodyStream() {
  if (!state_) return;
  if (state_->native) {
    if (state_->native->ended()) return;
    asio::post(state_->lane->executor, [native = std::move(state_->native)] { native->drop(); });
    return;
  }
  if (ClientLane::ended(*state_)) return;
  auto lane = state_->lane;
  asio::post(lane->executor, [lane, state = state_] {
    if (!ClientLane::ended(*state)) lane->cancel(state->transfer_id);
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

bool BodyStream::ready() const {
  if (!state_) return true;
  if (state_->native) {
    const ClientLane& lane = *state_->lane;
    if (lane.context == nullptr || !lane.context->get_executor().running_in_this_thread()) return false;
    return state_->native->ready();
  }
  std::lock_guard lock(state_->mutex);
  return !state_->pieces.empty() || state_->ended;
}

asio::awaitable<ClientResult<std::optional<std::string>>> BodyStream::next() {
  if (!state_) co_return std::optional<std::string>();
  auto state = state_;
  if (state->native) {
    auto caller = co_await asio::this_coro::executor;
    auto native = state->native;
    if (on_own_lane(*state->lane, caller)) co_return co_await native->next();
    // From another thread: the read runs on the lane, and a cancellation
    // here drops the stream there (posted, holding the stream), instead of
    // reaching into the lane's coroutine across threads.
    auto slot = (co_await asio::this_coro::cancellation_state).slot();
    if (slot.is_connected()) {
      slot.assign([native, executor = state->lane->executor](asio::cancellation_type) {
        asio::post(executor, [native] { native->drop(); });
      });
    }
    auto piece = co_await asio::co_spawn(state->lane->executor, native->next(),
                                         asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    if (slot.is_connected()) slot.clear();
    co_return piece;
  }
  if (auto ready = ClientLane::take_ready(state)) co_return std::move(*ready);
  auto initiate = [state](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto done = make_completion<ClientResult<std::optional<std::string>>>(std::move(handler));
    auto& lane = state->lane;
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr(lane), state](asio::cancellation_type) {
        if (auto self = weak.lock()) {
          asio::post(self->executor, [self, state] {
            if (!ClientLane::ended(*state)) self->cancel(state->transfer_id);
            ClientLane::deliver(*state);
          });
        }
      });
    }
    // The waiter is left for the lane's next delivery, unless something
    // arrived since take_ready looked.
    {
      std::lock_guard lock(state->mutex);
      state->waiter = std::move(done);
      if (state->pieces.empty() && !state->ended) return;
    }
    asio::post(lane->executor, [state] { ClientLane::deliver(*state); });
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
  auto shared = std::make_shared<ClientShared>();
  shared->options = std::move(options);
  if (!shared->options.ca_pem.empty() || !shared->options.ca_file.empty() || !shared->options.ca_dir.empty()) {
    shared->ca_file = shared->options.ca_file;
    shared->ca_dir = shared->options.ca_dir;
    shared->replace_trust = true;
  } else {
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') shared->ca_file = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') shared->ca_dir = d;
  }
  // The proxy variables curl consults (it reads HTTP_PROXY in lower case only).
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      shared->proxy_environment = true;
      if (std::string_view(name).find("https") == std::string_view::npos) shared->http_proxy_environment = true;
    }
  }
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      shared->no_proxy = v;
      break;
    }
  }
  auto pool = std::make_shared<Pool>(executor, std::move(shared));
  // The home lane is built now, so that a transport that cannot start fails
  // here rather than on the first call.
  if (auto home = pool->lane_at(pool->home_context); !home) return std::unexpected(std::move(home.error()));
  return HttpClient(std::move(pool));
}

namespace {

// Starts one transfer of `request` whose result type is R; `attach` hands
// the completion to the prepared transfer (whole or streamed mode).
template <class R, class Attach>
asio::awaitable<ClientResult<R>> run_transfer(std::shared_ptr<HttpClient::Pool> pool, ClientRequest request,
                                             Attach attach) {
  auto initiate = [pool, attach](auto handler, ClientRequest req) {
    auto lane = pool->lane_for(asio::get_associated_executor(handler));
    std::uint64_t id = pool->shared->next_id.fetch_add(1, std::memory_order_relaxed) + 1;
    if (lane) (*lane)->watch_cancellation(asio::get_associated_cancellation_slot(handler), id);
    auto done = make_completion<ClientResult<R>>(std::move(handler));
    if (!lane) {
      done(std::unexpected(std::move(lane.error())));
      return;
    }
    ClientLane* l = lane->get();
    l->run([lane = std::move(*lane), id, attach, req = std::move(req), done = std::move(done)]() mutable {
      auto t = lane->prepare(req, id);
      if (!t) {
        done(std::unexpected(std::move(t.error())));
        return;
      }
      attach(lane, **t, std::move(done));
      lane->start(std::move(*t));
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ClientResult<R>)>(
      std::move(initiate), asio::use_awaitable, std::move(request));
}

}  // namespace

namespace {

// The calls themselves, on a pool held by value: a call may outlive the
// handle it was made through.
asio::awaitable<ClientResult<ClientResponse>> send_on(std::shared_ptr<HttpClient::Pool> pool, ClientRequest request) {
  auto hold = hold_origin(pool->shared, request.url);
  if (!hold) co_return std::unexpected(std::move(hold.error()));
  if (auto plain = pool->plain_route(request)) {
    auto caller = co_await asio::this_coro::executor;
    auto lane = pool->lane_for(caller);
    if (!lane) co_return std::unexpected(std::move(lane.error()));
    if (on_own_lane(**lane, caller)) co_return co_await (*lane)->http1->send(std::move(request), std::move(*plain));
  }
  auto attach = [](const std::shared_ptr<ClientLane>&, Transfer& t, Completion<ClientResult<ClientResponse>> done) {
    t.on_done = std::move(done);
  };
  co_return co_await run_transfer<ClientResponse>(std::move(pool), std::move(request), attach);
}

asio::awaitable<ClientResult<StreamedResponse>> open_on(std::shared_ptr<HttpClient::Pool> pool, ClientRequest request) {
  auto hold = hold_origin(pool->shared, request.url);
  if (!hold) co_return std::unexpected(std::move(hold.error()));
  if (auto plain = pool->plain_route(request)) {
    auto caller = co_await asio::this_coro::executor;
    auto lane = pool->lane_for(caller);
    if (!lane) co_return std::unexpected(std::move(lane.error()));
    if (on_own_lane(**lane, caller)) {
      auto head = co_await (*lane)->http1->open(std::move(request), std::move(*plain));
      if (!head) co_return std::unexpected(std::move(head.error()));
      auto state = std::make_shared<BodyStream::State>();
      state->lane = *lane;
      state->native = std::move(head->body);
      state->origin_hold = std::move(*hold);
      co_return StreamedResponse{head->status, head->http_version, std::move(head->headers),
                                 BodyStream(std::move(state))};
    }
  }
  auto attach = [hold = std::move(*hold)](const std::shared_ptr<ClientLane>& lane, Transfer& t,
                                         Completion<ClientResult<StreamedResponse>> done) {
    t.on_head = std::move(done);
    t.stream = std::make_shared<BodyStream::State>();
    t.stream->lane = lane;
    t.stream->transfer_id = t.id;
    t.stream->origin_hold = hold;
  };
  co_return co_await run_transfer<StreamedResponse>(std::move(pool), std::move(request), attach);
}

}  // namespace

asio::awaitable<ClientResult<ClientResponse>> HttpClient::send(ClientRequest request) const {
  return send_on(pool_, std::move(request));
}

asio::awaitable<ClientResult<StreamedResponse>> HttpClient::open(ClientRequest request) const {
  return open_on(pool_, std::move(request));
}

std::size_t HttpClient::in_flight() const { return pool_->shared->in_flight.load(std::memory_order_relaxed); }

std::size_t HttpClient::registrations() const { return pool_->shared->registrations.load(std::memory_order_relaxed); }

std::size_t curl_transfers_started() { return g_curl_transfers.load(std::memory_order_relaxed); }

const ClientOptions& HttpClient::options() const { return pool_->shared->options; }

}  // namespace zelm::net
