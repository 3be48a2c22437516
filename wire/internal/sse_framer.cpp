/*
 * Cuts a byte stream into blocks ended by an empty line and extracts the data payload of a block.
 * Bytes gather in one buffer, where head_ marks the first byte not yet handed out and scan_ the
 * place where the search goes on. Blocks are views into that buffer, so they must be used before a
 * later call changes it.
 */
#include "wire/internal/sse_framer.h"

#include <algorithm>

namespace zelm::wire::internal {

namespace {

constexpr std::string_view kDataField = "data:";

}  // namespace

void SseFramer::append(std::string_view chunk) {
  if (overflowed_) return;
  // Copy runs between carriage returns; most chunks have none.
  while (!chunk.empty()) {
    std::size_t cr = chunk.find('\r');
    // Dropping carriage returns turns CRLF into a plain newline, even when the pair is split
    // between two chunks.
    buffer_.append(chunk.substr(0, cr));
    if (cr == std::string_view::npos) break;
    chunk.remove_prefix(cr + 1);
  }
}

std::optional<std::string_view> SseFramer::next_block() {
  if (overflowed_) return std::nullopt;
  std::size_t end = buffer_.find("\n\n", scan_);
  if (end == std::string::npos) {
    if (pending() > max_event_) {
      overflow();
      return std::nullopt;
    }
    // A pair may straddle the current end: resume at the last byte.
    scan_ = std::max(head_, buffer_.empty() ? 0 : buffer_.size() - 1);
    return std::nullopt;
  }
  if (end - head_ > max_event_) {
    overflow();
    return std::nullopt;
  }
  std::string_view block(buffer_.data() + head_, end - head_);
  // Steps over both newlines: with head_ at 0 and a three-byte block, end is 3 and head_ becomes
  // 5.
  head_ = end + 2;
  scan_ = head_;
  return block;
}

std::string_view SseFramer::take_tail() {
  std::string_view tail(buffer_.data() + head_, buffer_.size() - head_);
  head_ = buffer_.size();
  scan_ = head_;
  return tail;
}

void SseFramer::compact() {
  if (head_ == 0) return;
  buffer_.erase(0, head_);
  scan_ -= head_;
  head_ = 0;
}

void SseFramer::clear() {
  buffer_.clear();
  head_ = 0;
  scan_ = 0;
  overflowed_ = false;
}

void SseFramer::overflow() {
  std::string().swap(buffer_);  // the memory goes too, not only the bytes
  head_ = 0;
  scan_ = 0;
  overflowed_ = true;
}

std::optional<std::string_view> block_payload(std::string_view block, std::string& scratch) {
  std::optional<std::string_view> payload;
  bool joined = false;
  while (true) {
    std::size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    if (line.starts_with(kDataField)) {
      line.remove_prefix(kDataField.size());
      if (line.starts_with(' ')) line.remove_prefix(1);
      if (!payload) {
        payload = line;
      } else {
        // The first join copies the payload so far into scratch; a single data line stays a view
        // into block and leaves scratch untouched.
        if (!joined) {
          scratch.assign(*payload);
          joined = true;
        }
        scratch.push_back('\n');
        scratch.append(line);
      }
    }
    if (nl == std::string_view::npos) break;
    block.remove_prefix(nl + 1);
  }
  if (joined) payload = scratch;
  return payload;
}


}  // namespace zelm::wire::internal
