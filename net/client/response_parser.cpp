// The head is copied into one buffer until its empty line arrives, then
// parsed in place; body bytes go straight to the caller's string. Every
// buffer is bounded: the head by the head bound, a chunk-size line by
// kMaxChunkLine, trailers by the head bound.
#include "net/client/response_parser.h"

#include <algorithm>
#include <cstring>

namespace zelm::net::http1 {
namespace {

// Longest chunk-size line accepted, in bytes, with extensions and the line end counted.
constexpr std::size_t kMaxChunkLine = 1024;

// The range test drops controls, space, DEL and bytes from 0x80 up; the string lists the printable
// separators a field name may not hold.
bool is_tchar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A line without its "\n" or "\r\n".
std::string_view chomp(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // Looked at only after the "\n" is gone, because until then the "\r" is not the last byte.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Compares whole items, so "keep-alive, Close" contains "close" but "closed" does not.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = trim(list.substr(0, comma));
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The last coding of a Transfer-Encoding list.
std::string_view last_coding(std::string_view list) {
  auto comma = list.rfind(',');
  return trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
}

// Takes digits only: a sign, a blank or an empty string gives nullopt. Nineteen digits reach at
// most 10^19 - 1, which fits 64 bits, so the loop needs no overflow test; leading zeros count
// towards the 19.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const std::string kWeird = "transport: Weird server reply";
const std::string kPartial = "transport: Transferred a partial file";

}  // namespace

// Sets every piece of per-answer state, so it has to run before the first byte of each answer.
// head_request must come from the caller, because the answer to a HEAD may declare a length with
// no body behind it.
void ResponseParser::reset(std::uint32_t max_head, std::uint64_t max_body, bool head_request, bool reserve_body) {
  state_ = State::Head;
  max_head_ = max_head;
  max_body_ = max_body;
  head_request_ = head_request;
  reserve_body_ = reserve_body;
  started_ = false;
  head_bytes_ = 0;
  head_.clear();
  line_start_ = 0;
  status_ = 0;
  version_ = 11;
  headers_ = Headers();
  content_length_.reset();
  keep_alive_ = false;
  body_ = Body::None;
  left_ = 0;
  body_bytes_ = 0;
  chunk_ = Chunk::Size;
  line_.clear();
  error_ = ClientError{};
}

// Always returns false so that a bool step can fail and return in one statement. The Failed state
// is what ends the loops in feed() and feed_chunked().
bool ResponseParser::fail(ClientErrorCode code, std::string text) {
  state_ = State::Failed;
  keep_alive_ = false;
  error_ = ClientError{code, std::move(text)};
  return false;
}

// Counts n bytes against the body bound before they are stored. body_bytes_ stays at or below
// max_body_, so the subtraction cannot wrap, whereas body_bytes_ + n could for a huge n.
bool ResponseParser::add_body(std::uint64_t n) {
  if (n > max_body_ - body_bytes_) {
    return fail(ClientErrorCode::TooLarge, "answer too large: over " + std::to_string(max_body_) + " bytes");
  }
  body_bytes_ += n;
  return true;
}

// Returns how many bytes were taken. Once the answer is Done or Failed the loop stops, so bytes
// after its end stay with the caller. One call may pass through several interim heads, the final
// head and its body.
std::size_t ResponseParser::feed(std::string_view in, std::string& body) {
  if (!in.empty()) started_ = true;
  std::size_t used = 0;
  while (used < in.size() && (state_ == State::Head || state_ == State::Body)) {
    std::string_view rest = in.substr(used);
    used += state_ == State::Head ? feed_head(rest) : feed_body(rest, body);
    // A head just parsed may be an interim one (back to Head) or the final
    // one: the body, if any, follows in the same bytes.
    if (state_ == State::Body && body_ == Body::None) state_ = State::Done;
  }
  if (state_ == State::Body && body_ == Body::None) state_ = State::Done;
  return used;
}

std::size_t ResponseParser::feed_head(std::string_view in) {
  std::size_t used = 0;
  while (used < in.size()) {
    const char* start = in.data() + used;
    const void* nl = std::memchr(start, '\n', in.size() - used);
    std::size_t n = nl == nullptr ? in.size() - used : static_cast<const char*>(nl) - start + 1;
    // Counted before the copy, so head_ cannot grow past the bound. The count is not restarted
    // after an interim answer: all heads of one answer, and later its trailers, share max_head_.
    head_bytes_ += n;
    if (head_bytes_ > max_head_) {
      fail(ClientErrorCode::TooLarge, std::string(kHeadTooLargeText) + std::to_string(max_head_) + " bytes");
      return used + n;
    }
    head_.append(start, n);
    used += n;
    // The line is unfinished: its start stays in head_ and line_start_ still points at it, so a
    // "\r" and "\n" split over two calls are still seen as one empty line.
    if (nl == nullptr) return used;
    std::string_view line = chomp(std::string_view(head_).substr(line_start_));
    if (!line.empty()) {
      line_start_ = head_.size();
      continue;
    }
    if (line_start_ == 0) {
      // An empty line before the status line: nothing a peer may send.
      fail(ClientErrorCode::Transport, kWeird + " (empty line before the status line)");
      return used;
    }
    parse_head();
    return used;
  }
  return used;
}

// Parses the complete head in head_ and decides how the body is framed.
bool ResponseParser::parse_head() {
  std::string_view text(head_);
  // Cuts the next line off text, which views head_. The head ends with an empty line, and that is
  // what stops the field loop below.
  auto next_line = [&text]() {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl + 1);
    text.remove_prefix(line.size());
    return chomp(line);
  };
  std::string_view status_line = next_line();
  // "HTTP/1.x SSS[ reason]"
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") ||
      (status_line[7] != '0' && status_line[7] != '1') || status_line[8] != ' ') {
    return fail(ClientErrorCode::Transport, kWeird + " (malformed status line)");
  }
  unsigned status = 0;
  // In "HTTP/1.1 204 No Content" the code sits at indexes 9 to 11 and builds up as 2, 20, 204. A
  // reason is optional, but index 12, if present, must be a space.
  for (std::size_t i = 9; i < 12; ++i) {
    char c = status_line[i];
    if (c < '0' || c > '9') return fail(ClientErrorCode::Transport, kWeird + " (malformed status line)");
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  if (status < 100 || (status_line.size() > 12 && status_line[12] != ' ')) {
    return fail(ClientErrorCode::Transport, kWeird + " (malformed status line)");
  }
  // Bytes from 0x80 up are let through in the reason; control bytes other than tab are not, and
  // that includes a "\r" inside the line.
  for (unsigned char c : status_line.substr(12)) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return fail(ClientErrorCode::Transport, kWeird + " (malformed status line)");
  }
  version_ = status_line[7] == '0' ? 10 : 11;
  status_ = status;

  Headers fields;
  // Counts the closing empty line too and folded lines singly, so it is an upper bound on the
  // number of fields.
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  fields.reserve(lines);
  std::string folded;  // the last field, while continuation lines may follow
  std::string folded_name;
  bool pending = false;
  // A field is added only when the next one starts or the head ends, since until then a
  // continuation line may still extend its value.
  auto flush = [&] {
    if (pending) fields.add(std::move(folded_name), std::move(folded));
    pending = false;
  };
  for (;;) {
    std::string_view line = next_line();
    if (line.empty()) break;
    for (unsigned char c : line) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) return fail(ClientErrorCode::Transport, kWeird + " (control byte in a field)");
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete continuation line folds into the field before it.
      if (!pending) return fail(ClientErrorCode::Transport, kWeird + " (continuation without a field)");
      // One space replaces the line break and the blanks around it: "X: a" followed by "   b"
      // gives "a b".
      folded += ' ';
      folded += trim(line);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(ClientErrorCode::Transport, kWeird + " (malformed field)");
    std::string_view name = line.substr(0, colon);
    for (unsigned char c : name) {
      // A blank is no name character, so "Name : v" fails here instead of being stored under a
      // name with a space.
      if (!is_tchar(c)) return fail(ClientErrorCode::Transport, kWeird + " (malformed field name)");
    }
    flush();
    folded_name.assign(name);
    folded.assign(trim(line.substr(colon + 1)));
    pending = true;
  }
  flush();

  // The lines above were views into head_, so it may be emptied only now that fields holds its own
  // strings. Both resets let a following head start from zero.
  head_.clear();
  line_start_ = 0;
  // An interim answer: the final one follows. 101 (a protocol switch no
  // request here asks for) is handed over as the answer, as the curl
  // transport does, and its connection is not reused.
  if (status < 200 && status != 101) return true;

  // Reuse starts as allowed for HTTP/1.1 alone; the steps below only ever take it away. An
  // HTTP/1.0 answer stays not reusable whatever its Connection field says.
  keep_alive_ = version_ == 11 && status != 101;
  std::optional<std::uint64_t> length;
  bool chunked = false;
  bool has_coding = false;
  for (const auto& f : fields.fields()) {
    if (iequals(f.name, "content-length")) {
      auto v = parse_decimal(f.value);
      // Repeated lengths are accepted if they agree: 5 and 5 pass, 5 and 6 fail, because the end
      // of the body would be in doubt.
      if (!v || (length && *length != *v)) return fail(ClientErrorCode::Transport, kWeird + " (bad Content-Length)");
      length = v;
    } else if (iequals(f.name, "transfer-encoding")) {
      has_coding = true;
      // Only the final coding tells where the body ends: "gzip, chunked" is read as chunks,
      // "chunked, gzip" until the connection closes. With several such fields the last one
      // decides.
      chunked = iequals(last_coding(f.value), "chunked");
    } else if (iequals(f.name, "connection")) {
      if (has_token(f.value, "close")) keep_alive_ = false;
    }
  }
  headers_ = std::move(fields);
  state_ = State::Body;
  // These answers carry no body whatever their fields say, so this test comes before any framing.
  // The declared length is still kept in content_length_.
  if (head_request_ || status == 204 || status == 304) {
    body_ = Body::None;
    content_length_ = length;
    return true;
  }
  if (has_coding) {
    // A coding wins over a length; a peer that sends both is not trusted
    // with a second request.
    if (length) keep_alive_ = false;
    body_ = chunked ? Body::Chunked : Body::Close;
    if (!chunked) keep_alive_ = false;
    return true;
  }
  if (length) {
    content_length_ = length;
    // Refused before any body byte is read. This check also lets feed_body() add to body_bytes_
    // without calling add_body().
    if (*length > max_body_) {
      return fail(ClientErrorCode::TooLarge, "answer too large: over " + std::to_string(max_body_) + " bytes");
    }
    body_ = *length == 0 ? Body::None : Body::Length;
    left_ = *length;
    return true;
  }
  // With neither a coding nor a length, only the close of the connection marks the end, so nothing
  // can follow on it.
  body_ = Body::Close;
  keep_alive_ = false;
  return true;
}

std::size_t ResponseParser::feed_body(std::string_view in, std::string& body) {
  switch (body_) {
    case Body::None:
      return 0;
    case Body::Length: {
      // As bytes arrive, body grows by what left_ loses, so the sum stays the same and one
      // reservation serves the whole body.
      if (reserve_body_ && body.capacity() < body.size() + left_) body.reserve(body.size() + left_);
      // Stops at the declared length; anything beyond it is left unconsumed for the caller.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size()));
      body.append(in.data(), n);
      left_ -= n;
      body_bytes_ += n;
      if (left_ == 0) state_ = State::Done;
      return n;
    }
    case Body::Close:
      // A piece that would cross the bound is dropped whole, not appended up to the limit.
      if (!add_body(in.size())) return in.size();
      body.append(in);
      return in.size();
    case Body::Chunked:
      return feed_chunked(in, body);
  }
  return 0;
}

// "1a;ext=v" -> 0x1a; at least one hex digit, then optional white space
// and extensions.
bool ResponseParser::take_chunk_size() {
  std::string_view line = chomp(line_);
  std::uint64_t size = 0;
  std::size_t digits = 0;
  while (digits < line.size() && hex_value(line[digits]) >= 0) {
    // Fifteen hex digits stay below 2^60, so size cannot overflow; a sixteenth fails even if the
    // leading ones are zeros.
    if (digits == 15) return fail(ClientErrorCode::Transport, kWeird + " (chunk size too large)");
    size = size * 16 + static_cast<unsigned>(hex_value(line[digits]));
    ++digits;
  }
  std::string_view rest = trim(line.substr(digits));
  if (digits == 0 || (!rest.empty() && rest.front() != ';')) {
    return fail(ClientErrorCode::Transport, kWeird + " (malformed chunk size)");
  }
  line_.clear();
  // A zero size is the last chunk: no data follows, only trailer lines up to an empty one.
  if (size == 0) {
    chunk_ = Chunk::Trailer;
    return true;
  }
  // The whole chunk is charged to the body bound here, before its data arrives, so the Data step
  // appends without counting again.
  if (!add_body(size)) return false;
  left_ = size;
  chunk_ = Chunk::Data;
  return true;
}

std::size_t ResponseParser::feed_chunked(std::string_view in, std::string& body) {
  std::size_t used = 0;
  while (used < in.size() && state_ == State::Body) {
    std::string_view rest = in.substr(used);
    switch (chunk_) {
      case Chunk::Size:
      case Chunk::Trailer: {
        auto nl = rest.find('\n');
        std::size_t n = nl == std::string_view::npos ? rest.size() : nl + 1;
        std::size_t bound = chunk_ == Chunk::Size ? kMaxChunkLine : max_head_;
        if (chunk_ == Chunk::Trailer) head_bytes_ += n;
        // Tested before the append, so line_ stays within its bound even when a line trickles in:
        // 1000 bytes held plus 30 new ones make 1030, over 1024. Trailers must also fit in what
        // the heads left of max_head_.
        if (line_.size() + n > bound || (chunk_ == Chunk::Trailer && head_bytes_ > max_head_)) {
          fail(chunk_ == Chunk::Size ? ClientErrorCode::Transport : ClientErrorCode::TooLarge,
               chunk_ == Chunk::Size ? kWeird + " (chunk size line too long)"
                                     : std::string(kHeadTooLargeText) + std::to_string(max_head_) + " bytes");
          return used + n;
        }
        line_.append(rest.data(), n);
        used += n;
        // No line end yet: the part read so far waits in line_ for the next call.
        if (nl == std::string_view::npos) break;
        if (chunk_ == Chunk::Size) {
          if (!take_chunk_size()) return used;
        } else {
          // Trailer fields are read and dropped; the empty line ends the body.
          bool end = chomp(line_).empty();
          line_.clear();
          if (end) state_ = State::Done;
        }
        break;
      }
      case Chunk::Data: {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
        body.append(rest.data(), n);
        left_ -= n;
        used += n;
        if (left_ == 0) chunk_ = Chunk::DataEnd;
        break;
      }
      case Chunk::DataEnd: {
        // "\r\n" (or a bare "\n") after the chunk's data.
        line_.push_back(rest.front());
        ++used;
        if (line_ == "\n" || line_ == "\r\n") {
          line_.clear();
          chunk_ = Chunk::Size;
        } else if (line_ != "\r") {
          fail(ClientErrorCode::Transport, kWeird + " (chunk not followed by its line end)");
          return used;
        }
        break;
      }
    }
  }
  return used;
}

// For the end of the connection: decides whether what has arrived is a whole answer. Does nothing
// once the answer is Done or Failed, so an earlier error is kept.
void ResponseParser::finish() {
  if (state_ == State::Done || state_ == State::Failed) return;
  if (state_ == State::Head) {
    // started_ tells a connection closed without a single byte from one cut off inside a head.
    // After an interim answer alone it is already set, so that case is reported as partial.
    if (!started_) {
      fail(ClientErrorCode::Transport, "transport: Server returned nothing (no headers, no data)");
    } else {
      fail(ClientErrorCode::Transport, kPartial + " (closed in the answer's head)");
    }
    return;
  }
  switch (body_) {
    case Body::None:
    // For a body framed by the close, this is its regular end and not an error.
    case Body::Close:
      state_ = State::Done;
      keep_alive_ = false;
      return;
    case Body::Length:
      fail(ClientErrorCode::Transport,
           kPartial + " (transfer closed with " + std::to_string(left_) + " bytes remaining to read)");
      return;
    case Body::Chunked:
      fail(ClientErrorCode::Transport, kPartial + " (transfer closed with outstanding read data remaining)");
      return;
  }
}

}  // namespace zelm::net::http1
