/*
 * Feeds literal HTTP answers to ResponseParser and checks the state, head, body, reuse flag and
 * error that come out. Most tests go through run(), which resets a local parser, feeds the answer
 * whole or in pieces, optionally reports the close, and copies the results into an Outcome. The
 * split and reset tests drive a parser themselves, since they need control over each feed() call
 * or over reuse. The order is the same throughout: reset(), then feed() until the parser is done
 * or the bytes run out, then finish() if the peer closes, then the getters.
 */
#include "net/client/response_parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelm::net::http1 {
namespace {

// Outlives the parser, which is local to run(). The status, version and fields are copied only
// when the head is done, so a failed answer shows status 0 and version 0. Since code starts as
// Transport, that value alone proves no failure; check state with it.
struct Outcome {
  ResponseParser::State state = ResponseParser::State::Head;
  unsigned status = 0;
  int version = 0;
  std::string fields;  // "Name=value;" in order
  std::string body;
  bool keep_alive = false;
  // Set only when feed() takes less than its piece. An answer that ends exactly at a piece's end
  // leaves it 0 whatever follows, so it is compared only for runs that feed the answer whole.
  std::size_t unused = 0;  // bytes feed() did not take
  ClientErrorCode code = ClientErrorCode::Transport;
  std::string text;
};

// Feeds `answer` in pieces of `step` bytes (0: whole), then the close
// when `close` is set.
Outcome run(std::string_view answer, std::size_t step = 0, bool close = false, bool head_request = false,
            std::uint32_t max_head = 1024, std::uint64_t max_body = 1024) {
  ResponseParser p;
  p.reset(max_head, max_body, head_request, true);
  Outcome out;
  std::size_t at = 0;
  // An empty answer skips the loop, so finish() then meets a parser that has seen no byte at all.
  while (at < answer.size() && !p.done() && !p.failed()) {
    std::size_t n = step == 0 ? answer.size() - at : std::min(step, answer.size() - at);
    std::size_t used = p.feed(answer.substr(at, n), out.body);
    EXPECT_LE(used, n);
    // Taking less than the piece is allowed only for an answer that is done or failed. The loop
    // has to stop here, as moving on by n would skip bytes nobody took.
    if (used < n) {
      EXPECT_TRUE(p.done() || p.failed());
      // Counts from the whole answer, not from the piece. With "okEXTRA" behind a 38-byte head, 45
      // bytes are given and 40 taken, which leaves 5.
      out.unused = answer.size() - at - used;
      break;
    }
    at += n;
  }
  if (close) p.finish();
  out.state = p.state();
  if (p.head_done()) {
    out.status = p.status();
    out.version = p.version();
    for (const auto& f : p.headers().fields()) out.fields += f.name + "=" + f.value + ";";
  }
  out.keep_alive = p.keep_alive();
  if (p.failed()) {
    out.code = p.error().code;
    out.text = p.error().text;
  }
  return out;
}

using State = ResponseParser::State;

// No close is reported, so Done can only come from counting the five body bytes.
TEST(ResponseParser, ContentLengthBody) {
  auto o = run("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(o.state, State::Done);
  EXPECT_EQ(o.status, 200U);
  EXPECT_EQ(o.version, 11);
  EXPECT_EQ(o.fields, "Content-Type=text/plain;Content-Length=5;");
  EXPECT_EQ(o.body, "hello");
  EXPECT_TRUE(o.keep_alive);
}

// Blanks are cut at both ends of a value but kept inside it. Reaching Done without a close also
// shows that the lower-case content-length was recognised; otherwise the body would still be open.
TEST(ResponseParser, NamesAreKeptAsSentAndValuesTrimmed) {
  auto o = run("HTTP/1.1 201 Created\r\nX-MiXeD:  \t v a \t\r\ncontent-length:0\r\nEmpty:\r\n\r\n");
  EXPECT_EQ(o.state, State::Done);
  EXPECT_EQ(o.status, 201U);
  EXPECT_EQ(o.fields, "X-MiXeD=v a;content-length=0;Empty=;");
}

// The continuation's two leading spaces become a single one, so "1" and "more" join as "1 more".
TEST(ResponseParser, BareLineFeedsAndFoldedLines) {
  auto o = run("HTTP/1.1 200 OK\nA: 1\n  more\nContent-Length: 2\n\nok");
  EXPECT_EQ(o.state, State::Done);
  EXPECT_EQ(o.fields, "A=1 more;Content-Length=2;");
  EXPECT_EQ(o.body, "ok");
}

// Sizes are hexadecimal: 5, 1 and A give 5 + 1 + 10 = 16 body bytes. The coding name matches in
// any case and as the last of a list. With nothing unused, the trailer and the empty line after it
// were taken as part of the answer.
TEST(ResponseParser, ChunkedWithExtensionsAndTrailers) {
  auto o = run(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
      "5;name=value\r\nhello\r\n1 ; x\r\n \r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n");
  EXPECT_EQ(o.state, State::Done);
  EXPECT_EQ(o.body, "hello 0123456789");
  EXPECT_TRUE(o.keep_alive);
  EXPECT_EQ(o.unused, 0U);
}

// The same bytes are run with and without the close, since only the close tells a complete body
// from one still arriving. A connection that ended this way cannot be reused.
TEST(ResponseParser, ReadUntilCloseWithoutLength) {
  auto open = run("HTTP/1.1 200 OK\r\n\r\nsome body");
  EXPECT_EQ(open.state, State::Body);
  auto closed = run("HTTP/1.1 200 OK\r\n\r\nsome body", 0, true);
  EXPECT_EQ(closed.state, State::Done);
  EXPECT_EQ(closed.body, "some body");
  EXPECT_FALSE(closed.keep_alive);
  // A coding other than chunked is read until the close too.
  auto coded = run("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzz", 0, true);
  EXPECT_EQ(coded.state, State::Done);
  EXPECT_EQ(coded.body, "zz");
  EXPECT_FALSE(coded.keep_alive);
}

// The Link field of the 103 must not show up among the final answer's fields, so each interim head
// has to be dropped whole.
TEST(ResponseParser, InterimAnswersAreSkipped) {
  auto o = run(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(o.state, State::Done);
  EXPECT_EQ(o.status, 200U);
  EXPECT_EQ(o.fields, "Content-Length=2;");
  EXPECT_EQ(o.body, "ok");
}

// Were 101 skipped like other 1xx answers, "raw" would be read as a status line and fail.
TEST(ResponseParser, ProtocolSwitchIsTheAnswer) {
  auto o = run("HTTP/1.1 101 Switching Protocols\r\nConnection: close\r\n\r\nraw", 0, true);
  EXPECT_EQ(o.state, State::Done);
  EXPECT_EQ(o.status, 101U);
  EXPECT_EQ(o.body, "raw");
  EXPECT_FALSE(o.keep_alive);
}

// None of these runs reports a close or sends body bytes, so a parser that believed the lengths
// 500 or 9 would stay in Body. As the end is known from the head, the connection stays reusable.
TEST(ResponseParser, AnswersWithoutBody) {
  auto head = run("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", 0, false, true);
  EXPECT_EQ(head.state, State::Done);
  EXPECT_TRUE(head.keep_alive);
  for (std::string_view a : {"HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n"}) {
    auto o = run(a);
    EXPECT_EQ(o.state, State::Done) << a;
    EXPECT_TRUE(o.keep_alive) << a;
  }
}

TEST(ResponseParser, ConnectionsThatMayNotCarryMore) {
  // The body is delimited, so the version is the only reason left to refuse reuse.
  EXPECT_FALSE(run("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n").keep_alive);
  EXPECT_EQ(run("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n").version, 10);
  // Close counts anywhere in the list and in any case, and wins over keep-alive beside it.
  EXPECT_FALSE(run("HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 0\r\n\r\n").keep_alive);
  // Two framings at once, a length of 2 and chunks, rule out reuse even for HTTP/1.1 without
  // Close.
  EXPECT_FALSE(run("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n").keep_alive);
  // Bytes after the answer are not taken.
  auto extra = run("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA");
  EXPECT_EQ(extra.state, State::Done);
  EXPECT_EQ(extra.body, "ok");
  EXPECT_EQ(extra.unused, 5U);
}

TEST(ResponseParser, LimitsHold) {
  auto head = run("HTTP/1.1 200 OK\r\nX: " + std::string(2000, 'h') + "\r\n\r\n");
  EXPECT_EQ(head.state, State::Failed);
  EXPECT_EQ(head.code, ClientErrorCode::TooLarge);
  EXPECT_EQ(head.text, "answer too large: head over 1024 bytes");
  // No body byte is sent and no close reported, so the refusal must come from the announced length
  // alone.
  auto length = run("HTTP/1.1 200 OK\r\nContent-Length: 1025\r\n\r\n");
  EXPECT_EQ(length.code, ClientErrorCode::TooLarge);
  EXPECT_EQ(length.text, "answer too large: over 1024 bytes");
  // Hex 400 is 1024, which fills the bound exactly; the one-byte chunk after it goes over.
  auto chunked = run("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'x') +
                     "\r\n1\r\nx\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.code, ClientErrorCode::TooLarge);
  auto close = run("HTTP/1.1 200 OK\r\n\r\n" + std::string(1025, 'x'));
  EXPECT_EQ(close.code, ClientErrorCode::TooLarge);
  // The body is empty here, so it is the long trailer line that has to be bounded.
  auto trailers = run("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(1100, 't') + "\r\n\r\n");
  EXPECT_EQ(trailers.code, ClientErrorCode::TooLarge);
  // Interim heads count towards the bound.
  std::string interims;
  // Each interim head is 25 bytes, so 50 of them make 1250, over the 1024 allowed, though each
  // alone is far below it.
  for (int i = 0; i < 50; ++i) interims += "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(run(interims + "HTTP/1.1 200 OK\r\n\r\n").code, ClientErrorCode::TooLarge);
}

// Covers a close inside a counted body, a chunk, a head, and before the first byte. Ten bytes
// announced and three received give the 7 in the text. The wording follows libcurl's own error
// strings.
TEST(ResponseParser, CutAnswersFailAtTheClose) {
  auto length = run("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, true);
  EXPECT_EQ(length.state, State::Failed);
  EXPECT_EQ(length.code, ClientErrorCode::Transport);
  EXPECT_EQ(length.text, "transport: Transferred a partial file (transfer closed with 7 bytes remaining to read)");
  auto chunk = run("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 0, true);
  EXPECT_EQ(chunk.state, State::Failed);
  EXPECT_EQ(chunk.code, ClientErrorCode::Transport);
  auto head = run("HTTP/1.1 200 OK\r\nContent-", 0, true);
  EXPECT_EQ(head.state, State::Failed);
  auto nothing = run("", 0, true);
  EXPECT_EQ(nothing.state, State::Failed);
  EXPECT_EQ(nothing.text, "transport: Server returned nothing (no headers, no data)");
}

TEST(ResponseParser, BadInputsAreTransportErrors) {
  // The entry with a NUL gives its length, 27, because a plain literal would end at the NUL. In
  // the overflow entries, twenty nines exceed 64 bits, and a 1 with sixteen zeros in hex is
  // exactly 2 to the 64th.
  const std::vector<std::string> bad = {
      "\r\nHTTP/1.1 200 OK\r\n\r\n",                                     // empty line first
      "HTTP/1.1 200OK\r\n\r\n",                                          // no space after the code
      "HTTP/1.1 20 OK\r\n\r\n",                                          // two digits
      "HTTP/1.1 2000 OK\r\n\r\n",                                        // four digits
      "HTTP/1.1 099 Low\r\n\r\n",                                        // below 100
      "HTTP/1.2 200 OK\r\n\r\n",                                         // unknown minor version
      "HTTP/2 200\r\n\r\n",                                              // not HTTP/1.x
      "ICY 200 OK\r\n\r\n",                                              // not HTTP
      "HTTP/1.1 200 O\x01K\r\n\r\n",                                     // control byte in the reason
      "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n",                        // field without colon
      "HTTP/1.1 200 OK\r\n: empty name\r\n\r\n",                         // empty name
      "HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n",                          // space in the name
      "HTTP/1.1 200 OK\r\nName : v\r\n\r\n",                             // space before the colon
      std::string("HTTP/1.1 200 OK\r\nA: b\0c\r\n\r\n", 27),                // NUL in a value
      "HTTP/1.1 200 OK\r\n folded first\r\n\r\n",                        // continuation without field
      "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",                   // negative length
      "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n",                   // not a number
      "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",  // overflow
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",  // two lengths
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",    // chunk size not hex
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\n",    // no digits
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1 2\r\n",   // junk after the size
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",  // size overflow
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n",  // data longer than its size
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(2000, '0'),  // endless size line
  };
  for (const auto& a : bad) {
    // Whole and bytewise, so that a check cannot depend on a line arriving in one piece.
    for (std::size_t step : {std::size_t{0}, std::size_t{1}}) {
      // The body bound is raised to 1 GiB so that a bad length or chunk size is reported as
      // Transport and not as TooLarge. The endless size line must be Transport too, though it is
      // longer than the head bound.
      auto o = run(std::string_view(a.data(), a.size()), step, true, false, 1024, 1u << 30);
      EXPECT_EQ(o.state, State::Failed) << a;
      EXPECT_EQ(o.code, ClientErrorCode::Transport) << a << ": " << o.text;
    }
  }
}

// Every answer gives the same result however its bytes are split.
TEST(ResponseParser, SplitAtEveryByte) {
  // One answer for each way a body ends: by length, by chunks after an interim head, by the close,
  // with no body, and with foreign bytes behind it.
  const std::vector<std::string> answers = {
      "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 11\r\n\r\nhello world",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;e=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nT: v\r\n\r\n",
      "HTTP/1.0 200 OK\nA: 1\n b\n\nuntil the close",
      "HTTP/1.1 204 No Content\r\nX: y\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcEXTRA",
  };
  for (const auto& a : answers) {
    auto whole = run(a, 0, true);
    // The whole run is the yardstick for the splits, so comparing makes sense only if it
    // succeeded.
    ASSERT_EQ(whole.state, State::Done) << a << ": " << whole.text;
    // Starts at 1 and stops before the size, so both pieces hold at least one byte.
    for (std::size_t split = 1; split < a.size(); ++split) {
      ResponseParser p;
      p.reset(1024, 1024, false, false);
      std::string body;
      std::size_t used = p.feed(std::string_view(a).substr(0, split), body);
      // The rest is fed only while the answer is still open. In the last answer, 41 of 46 bytes
      // belong to it: a split at 41 takes everything yet is done, and a split at 43 takes only 41.
      // Either way 5 bytes remain, as in the whole run.
      if (used == split && !p.done()) used += p.feed(std::string_view(a).substr(split), body);
      // Needed by the answer that lasts until the close; the others are already done and must stay
      // so.
      p.finish();
      ASSERT_EQ(p.state(), State::Done) << a << " split at " << split;
      EXPECT_EQ(body, whole.body) << a << " split at " << split;
      EXPECT_EQ(a.size() - used, whole.unused) << a << " split at " << split;
      std::string fields;
      for (const auto& f : p.headers().fields()) fields += f.name + "=" + f.value + ";";
      EXPECT_EQ(fields, whole.fields) << a << " split at " << split;
    }
    auto bytewise = run(a, 1, true);
    EXPECT_EQ(bytewise.body, whole.body) << a;
  }
}

TEST(ResponseParser, ResetServesTheNextAnswer) {
  ResponseParser p;
  std::string body;
  p.reset(1024, 1024, false, true);
  p.feed("HTTP/1.1 500 Oops\r\nContent-Length: 1\r\n\r\nx", body);
  ASSERT_TRUE(p.done());
  // feed() appends and reset() is not given the string, so without this the body would read "xok".
  body.clear();
  p.reset(1024, 1024, false, true);
  p.feed("HTTP/1.1 200 OK\r\nB: 2\r\nContent-Length: 2\r\n\r\nok", body);
  ASSERT_TRUE(p.done());
  EXPECT_EQ(p.status(), 200U);
  // Two, not three: the first answer's Content-Length must be gone after reset().
  EXPECT_EQ(p.headers().fields().size(), 2U);
  EXPECT_EQ(body, "ok");
}

}  // namespace
}  // namespace zelm::net::http1
