#include "hub/guards/vault/unmask.h"

#include "base/log/log.h"
#include "base/text/utf8.h"

namespace zelm::vault {
namespace {

enum class Shape {
  Token,     // a whole token starts here
  Partial,   // the text ends while it could still become a token
  NotToken,  // no token starts here
};

constexpr bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
constexpr bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// What starts at text[at], a '<'; sets `length` for a Token.
Shape classify(std::string_view text, std::size_t at, std::size_t& length) {
  std::size_t i = at;
  for (char expected : kTokenOpen) {
    if (i == text.size()) return Shape::Partial;
    if (text[i] != expected) return Shape::NotToken;
    ++i;
  }
  std::size_t id_start = i;
  while (i < text.size() && id_char(text[i])) ++i;
  if (i == text.size()) return Shape::Partial;
  if (i == id_start || text[i] != ':') return Shape::NotToken;
  ++i;
  for (std::size_t k = 0; k < kTokenHexDigits; ++k, ++i) {
    if (i == text.size()) return Shape::Partial;
    if (!hex_char(text[i])) return Shape::NotToken;
  }
  if (i == text.size()) return Shape::Partial;
  if (text[i] != '>') return Shape::NotToken;
  length = i + 1 - at;
  return Shape::Token;
}

void note_missing(const CallTokens& tokens, std::string_view token, UnmaskCounts& counts) {
  if (counts.missing < kMissingLogLimit) {
    log::warn(kLogTarget, kUnmaskMissing, {{"principal", tokens.principal()}, {"token", token}});
  }
  ++counts.missing;
}

// Appends `text` to `out` with the call's tokens restored. With `hold` set,
// a tail that could still become one of the call's tokens is left out and
// its offset returned; otherwise (and when there is none) text.size().
std::size_t restore_into(const CallTokens& tokens, std::string_view text, bool hold, std::string& out,
                         UnmaskCounts& counts) {
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t lt = text.find('<', from);
    if (lt == std::string_view::npos) break;
    out.append(text.substr(from, lt - from));
    std::size_t length = 0;
    switch (classify(text, lt, length)) {
      case Shape::Token: {
        std::string_view token = text.substr(lt, length);
        if (auto value = tokens.lookup(token)) {
          out.append(*value);
          ++counts.restored;
        } else {
          out.append(token);
          note_missing(tokens, token, counts);
        }
        from = lt + length;
        continue;
      }
      case Shape::Partial:
        // A longer text than the longest recorded token can never be
        // restored, so it is not worth delaying the stream for.
        if (hold && text.size() - lt < tokens.longest_token()) return lt;
        break;
      case Shape::NotToken:
        break;
    }
    out.push_back('<');
    from = lt + 1;
  }
  if (from < text.size()) out.append(text.substr(from));
  return text.size();
}

}  // namespace

Unmasked unmask(const CallTokens& tokens, std::string_view body) {
  Unmasked result;
  if (!text::is_valid_utf8(body)) {
    result.body = std::string(body);
    return result;
  }
  result.body.reserve(body.size());
  restore_into(tokens, body, false, result.body, result.counts);
  return result;
}

void log_unmask_counts(std::string_view principal, UnmaskCounts counts) {
  if (counts.missing == 0) return;
  log::warn(kLogTarget, kUnmaskPartial,
            {{"principal", principal}, {"restored", counts.restored}, {"missing", counts.missing}});
}

std::string StreamUnmasker::feed(std::string_view chunk) {
  std::string out;
  if (tokens_.empty()) {
    // Nothing of this call can be restored: pass the bytes on at once.
    out.reserve(pending_.size() + chunk.size());
    out.append(pending_).append(chunk);
    pending_.clear();
    return out;
  }
  std::string joined;
  std::string_view text = chunk;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    joined.append(chunk);
    text = joined;
  }
  out.reserve(text.size());
  std::size_t kept = restore_into(tokens_, text, true, out, counts_);
  pending_.assign(text.substr(kept));
  return out;
}

std::string StreamUnmasker::finish() {
  std::string out;
  restore_into(tokens_, pending_, false, out, counts_);
  pending_.clear();
  return out;
}

}  // namespace zelm::vault
