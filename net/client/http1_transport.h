// net/client/http1_transport.h: the client's own HTTP/1.1 transport for
// plain http calls (internal to net/client; see http_client.h for which
// calls it serves).
//
// One Http1Lane belongs to one lane of the client and runs on that lane's
// executor: every member is called there, and the coroutines it answers
// run there. It keeps a keep-alive pool per origin (host, port) of plain
// TCP connections, bounded by `max_idle_connections` in all, and a small
// cache of resolved names. A connection's socket is registered with the
// reactor once, when it is opened, and never re-armed per call: reads and
// writes are the socket's own operations.
//
// Time-outs (whole request, connect, idle for a streamed body) are
// deadlines swept by one lane timer, which is moved only when a deadline
// earlier than the armed one comes up: a call costs no timer syscall.
// Errors carry the same codes and texts as the curl transport's.
//
// Cancellation: the coroutines obey the awaiting coroutine's cancellation
// state (terminal cancellation answers Cancelled and closes the
// connection). A pooled connection that fails before the first byte of its
// answer (the peer closed it while idle) is replaced by a fresh one, once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/client/http_client.h"

namespace zelm::net::http1 {

// A URL this transport serves, cut into the pieces a request needs.
struct PlainUrl {
  std::string host;           // brackets of an IPv6 literal removed
  std::uint16_t port = 80;
  std::string host_header;    // "host[:port]" as the Host field carries it
  std::size_t target_pos = 0;  // the path and query in the URL
  std::size_t target_len = 0;  // zero: the target is "/"
};

// Parses `url` when it is one this transport serves: "http://" (any case),
// a host of letters, digits, dots and dashes or a bracketed IPv6 literal,
// an optional port (1-65535), and a path and query of URL characters with
// no fragment, no user info and no dot segments. Anything else is left to
// the curl transport, whose answers (errors included) are then the
// reference.
std::optional<PlainUrl> parse_plain_url(std::string_view url);

// The request checks both transports make: a method or field name is an
// RFC 9110 token; a field value holds no CR, LF or NUL.
[[nodiscard]] bool is_token(std::string_view s);
[[nodiscard]] bool is_header_value(std::string_view s);

// The bytes of a request line and head as this transport sends them, the
// same set the curl transport sends: the request line, Host (unless the
// caller set one), User-Agent (when configured and the caller set none),
// the caller's fields in order (a Content-Length of theirs is replaced),
// and Content-Length for a body, or for POST, PUT and PATCH without one.
// Answers false and sets `refused` when the method or a field cannot be
// sent (the same checks and texts as the curl transport's).
bool build_request_head(const ClientRequest& request, const PlainUrl& url, std::string_view user_agent,
                        std::string& out, ClientError& refused);

class Http1Stream;

struct Http1Head {
  unsigned status = 0;
  int http_version = 11;
  Headers headers;
  std::shared_ptr<Http1Stream> body;
};

class Http1Lane {
 public:
  // The counters are the client's; `owner` keeps them alive as long as
  // any call or stream of this lane is.
  Http1Lane(const boost::asio::any_io_executor& executor, const ClientOptions& options,
            std::atomic<std::size_t>& in_flight, std::atomic<std::size_t>& registrations,
            std::shared_ptr<const void> owner);
  ~Http1Lane();
  Http1Lane(const Http1Lane&) = delete;
  Http1Lane& operator=(const Http1Lane&) = delete;

  // The whole answer. REQUIRES: on the lane; `url` is parse_plain_url of
  // request.url; the request has no body source.
  boost::asio::awaitable<ClientResult<ClientResponse>> send(ClientRequest request, PlainUrl url);
  // The head; the body follows through the stream.
  boost::asio::awaitable<ClientResult<Http1Head>> open(ClientRequest request, PlainUrl url);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The body of a streamed answer. Every member runs on the lane.
class Http1Stream {
 public:
  virtual ~Http1Stream() = default;
  // The next piece (never empty), nullopt at the end; after the end or an
  // error, the same answer again. Reads only when asked, so the read-ahead
  // is one read buffer. At most one call outstanding.
  virtual boost::asio::awaitable<ClientResult<std::optional<std::string>>> next() = 0;
  // Stops the transfer if it has not ended: the connection is closed.
  virtual void drop() = 0;
  [[nodiscard]] virtual bool ended() const = 0;
  // next() would answer without reading: a piece, the end or the error is
  // there. Decodes what the last read left over into the next piece; reads
  // nothing. False while a next() is outstanding.
  [[nodiscard]] virtual bool ready() = 0;
};

}  // namespace zelm::net::http1
