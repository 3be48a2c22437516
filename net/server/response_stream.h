// net/server/response_stream.h: an answer body that arrives piece by piece.
//
// A handler that answers with a stream sets `Response::stream`; the
// listener then writes the head at once and relays each chunk as next()
// yields it (HTTP/1.1 chunked transfer coding, HTTP/2 DATA frames). On
// HTTP/1.1, what ready() says is there already goes out in the same write
// (the head with the first chunks, a chunk with those queued behind it,
// the last chunk with the end); nothing waits to be gathered. It asks
// for the next chunk only once the client has taken the earlier ones (on
// HTTP/1.1 each chunk is written first; on HTTP/2 at most kStreamedAhead
// bytes wait unsent per stream), so a slow client slows the stream and
// nothing is buffered whole. next() ends the body:
//   - nullopt: the stream ended cleanly (the last chunk / END_STREAM goes out);
//   - an error text: the stream failed; the listener ends the exchange
//     abnormally (HTTP/1.1: the connection closes without the last chunk;
//     HTTP/2: the stream is reset), so the client can tell a cut answer
//     from a complete one.
// A client that goes away, or a server that stops, destroys the stream
// object between two next() calls; an implementation cancels its upstream
// in its destructor. A pending next() is first ended by Asio's terminal
// cancellation when the client leaves: on HTTP/2 when it resets the
// stream or the connection ends, on HTTP/1.1 when it closes its side of
// the connection (so a client that shuts its sending side while it still
// reads a streamed answer loses the rest) or resets it; what next() then
// answers is ignored.
//
// Threads: next() is called by the one task that writes the body, never
// twice at once.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace zelm::net {

// A chunk shared without copying (the response cache keeps the same buffers).
using SharedChunk = std::shared_ptr<const std::string>;

class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // The next chunk (never null; may be empty), nullopt at the clean end, or
  // the error that ended the stream. Not called again after an end or an
  // error.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::expected<SharedChunk, std::string>>> next() = 0;
  // True only when next() would answer without waiting: a chunk, the end or
  // the error is already there. A stream that cannot tell answers false.
  [[nodiscard]] virtual bool ready() const { return false; }
};

}  // namespace zelm::net
