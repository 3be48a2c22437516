// wire/internal/sse_framer.h: cuts an upstream server-sent-event byte stream
// into event blocks.
//
// The framer owns the unfinished tail of the stream. Bytes are appended as
// they arrive, with every carriage return dropped, so "\r\n" and "\n" framing
// read alike. A block is the text before a blank line ("\n\n"). The search
// for the next blank line resumes where the previous search stopped, and the
// consumed head is only released once per `compact()` call, so a chunk that
// holds many small events costs one pass over its bytes and one move of its
// unfinished tail.
//
// An event is bounded: a block, or an unfinished tail, longer than the
// framer's `max_event` bytes makes the framer overflowed. It then drops what
// it holds and every further byte, so its memory is at most `max_event`
// plus the latest appended chunk, whatever the upstream sends.
//
// One framer serves one stream; it is not shared between threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelm::wire::internal {

// Longest event a framer takes unless told otherwise: 1 MiB.
inline constexpr std::size_t kDefaultMaxEventBytes = std::size_t{1} << 20;

class SseFramer {
 public:
  explicit SseFramer(std::size_t max_event = kDefaultMaxEventBytes) : max_event_(max_event) {}

  // Appends `chunk`, dropping every byte 0x0D; once overflowed, drops it all.
  void append(std::string_view chunk);

  // The next complete block (without its terminating blank line), or none
  // when the buffered bytes hold no further blank line. None, and the
  // framer overflowed, when that block or the unfinished bytes after the
  // last block are longer than `max_event`. The view stays valid until the
  // next append(), compact() or clear().
  [[nodiscard]] std::optional<std::string_view> next_block();

  // True once an event went over `max_event`; stays true until clear().
  [[nodiscard]] bool overflowed() const { return overflowed_; }
  [[nodiscard]] std::size_t max_event() const { return max_event_; }

  // The bytes after the last complete block, which no blank line ended; they
  // are consumed by this call. The view stays valid until the next append(),
  // compact() or clear().
  [[nodiscard]] std::string_view take_tail();

  // Releases the consumed head of the buffer.
  void compact();

  // Drops everything buffered, and the overflow.
  void clear();

  // Bytes buffered and not yet returned as a block or tail.
  [[nodiscard]] std::size_t pending() const { return buffer_.size() - head_; }

 private:
  void overflow();

  std::string buffer_;
  std::size_t head_ = 0;  // start of the first byte not yet returned
  std::size_t scan_ = 0;  // where the search for "\n\n" resumes (>= head_)
  std::size_t max_event_;
  bool overflowed_ = false;
};

// The payload of one event block: the text after "data:" (less one leading
// space) of every line that starts with "data:", joined with "\n". Lines that
// are shorter than five bytes or start otherwise are ignored. None when the
// block holds no data line. The view points into `block` when the block has
// one data line, else into `scratch`, which is overwritten.
[[nodiscard]] std::optional<std::string_view> block_payload(std::string_view block,
                                                            std::string& scratch);

}  // namespace zelm::wire::internal
