// net/client/response_parser.h: an HTTP/1.x answer read as its bytes arrive.
//
// The parser takes the bytes of one answer in pieces of any size, and
// gives back its status, version and header fields (names as the peer
// sent them), then its body bytes, appended to a string the caller names.
// It is strict and bounded: a malformed status line or field, a bad
// Content-Length or chunk size fails with Transport; a head over the head
// bound or a body over the body bound fails with TooLarge. Interim answers
// (1xx other than 101) are skipped, and their bytes count towards the head
// bound; a 101 is the answer, its body read until the close. Bodies: Content-Length, chunked (extensions and trailers read and
// dropped), or, with neither, everything until the peer closes. Answers to
// HEAD and 204/304 answers have none.
//
// Reuse: after the answer is done, keep_alive() says whether the
// connection may carry another request (HTTP/1.1, no `Connection: close`,
// a delimited body); bytes the peer sent after the answer are the caller's
// to notice (feed() does not take them).
//
// One parser serves many answers in turn: reset() keeps its buffers'
// capacity. Not thread-safe; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/client/http_client.h"

namespace zelm::net::http1 {

class ResponseParser {
 public:
  enum class State : std::uint8_t { Head, Body, Done, Failed };

  // Starts a new answer. `head_request`: the request was HEAD, so the
  // answer has no body whatever its head says. `reserve_body`: when the
  // head gives a Content-Length, the body string is sized for it once.
  void reset(std::uint32_t max_head, std::uint64_t max_body, bool head_request, bool reserve_body);

  // Takes a prefix of `in`: head bytes, then body bytes appended to
  // `body`. Answers how many bytes it took; fewer than given only once the
  // answer is done (the rest belongs to no answer) or has failed.
  std::size_t feed(std::string_view in, std::string& body);

  // The peer closed the connection: ends a body read until the close, and
  // fails any other answer that is not done.
  void finish();

  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] bool head_done() const { return state_ == State::Body || state_ == State::Done; }
  [[nodiscard]] bool done() const { return state_ == State::Done; }
  [[nodiscard]] bool failed() const { return state_ == State::Failed; }
  // Whether any byte of the answer has arrived.
  [[nodiscard]] bool started() const { return started_; }

  // The final answer's head; meaningful once head_done().
  [[nodiscard]] unsigned status() const { return status_; }
  [[nodiscard]] int version() const { return version_; }  // 10 or 11
  [[nodiscard]] Headers& headers() { return headers_; }
  [[nodiscard]] std::optional<std::uint64_t> content_length() const { return content_length_; }
  // Whether the connection may carry another request once the answer is done.
  [[nodiscard]] bool keep_alive() const { return keep_alive_; }

  // What failed; meaningful once failed().
  [[nodiscard]] const ClientError& error() const { return error_; }

 private:
  enum class Body : std::uint8_t { None, Length, Chunked, Close };
  enum class Chunk : std::uint8_t { Size, Data, DataEnd, Trailer };

  std::size_t feed_head(std::string_view in);
  std::size_t feed_body(std::string_view in, std::string& body);
  std::size_t feed_chunked(std::string_view in, std::string& body);
  bool parse_head();
  bool take_chunk_size();
  bool fail(ClientErrorCode code, std::string text);
  bool add_body(std::uint64_t n);

  State state_ = State::Head;
  std::uint32_t max_head_ = 0;
  std::uint64_t max_body_ = 0;
  bool head_request_ = false;
  bool reserve_body_ = false;
  bool started_ = false;
  // Head bytes of this answer so far, interim heads included.
  std::uint64_t head_bytes_ = 0;
  std::string head_;       // the head being read, line ends included
  std::size_t line_start_ = 0;  // where head_'s unfinished line starts
  unsigned status_ = 0;
  int version_ = 11;
  Headers headers_;
  std::optional<std::uint64_t> content_length_;
  bool keep_alive_ = false;
  Body body_ = Body::None;
  std::uint64_t left_ = 0;       // Length: bytes to come; Chunked: of this chunk
  std::uint64_t body_bytes_ = 0;
  Chunk chunk_ = Chunk::Size;
  std::string line_;  // a chunk-size or trailer line being read
  ClientError error_;
};

}  // namespace zelm::net::http1
