#include "wire/internal/sse_framer.h"

#include <algorithm>

namespace zelm::wire::internal {

namespace {

constexpr std::string_view kDataField = "data:";

// Length of the White_Space code point at the start of `s`, or 0.
std::size_t leading_space_length(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the White_Space code point at the end of `s`, or 0.
std::size_t trailing_space_length(std::string_view s) {
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (s.size() < n) break;
    std::string_view last = s.substr(s.size() - n);
    if (leading_space_length(last) == n) return n;
  }
  return 0;
}

}  // namespace

void SseFramer::append(std::string_view chunk) {
  // Copy runs between carriage returns; most chunks have none.
  while (!chunk.empty()) {
    std::size_t cr = chunk.find('\r');
    buffer_.append(chunk.substr(0, cr));
    if (cr == std::string_view::npos) break;
    chunk.remove_prefix(cr + 1);
  }
}

std::optional<std::string_view> SseFramer::next_block() {
  std::size_t end = buffer_.find("\n\n", scan_);
  if (end == std::string::npos) {
    // A pair may straddle the current end: resume at the last byte.
    scan_ = std::max(head_, buffer_.empty() ? 0 : buffer_.size() - 1);
    return std::nullopt;
  }
  std::string_view block(buffer_.data() + head_, end - head_);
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

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = leading_space_length(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

}  // namespace zelm::wire::internal
