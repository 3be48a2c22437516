// hub/guards/vault/unmask.h: putting masked values back into an answer.
//
// A token in an answer is any text of the form
//   "<VAULT:" [a-zA-Z0-9_-]+ ":" [a-f0-9]{8} ">"
// found left to right without overlap. Each occurrence whose text the
// call's `CallTokens` recorded is replaced by that text and counted as
// restored; any other occurrence (forged, broken, from another call or
// principal) stays as it is, is counted as missing and logged as
// "vault.unmask.missing". Restored values are never searched again, so a
// value that itself looks like a token is put back as written.
//
// Whole answers go through unmask(); streamed answers through a
// StreamUnmasker, which may hold back the tail of one chunk when it could
// be the beginning of a token that the next chunk completes, so a token
// split across chunks is still restored. It holds back less than the
// call's longest recorded token, so a stream is never delayed by more
// than one token's bytes, and never at all for a call without tokens.
//
// Threads: unmask() is safe from any thread; a StreamUnmasker belongs to
// one stream and is used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hub/guards/vault/token_store.h"

namespace zelm::vault {

inline constexpr std::string_view kLogTarget = "zelm_hub::vault";
inline constexpr std::string_view kUnmaskMissing = "vault.unmask.missing";
inline constexpr std::string_view kUnmaskPartial = "vault.unmask partial";
// At most this many "vault.unmask.missing" lines per answer: an answer
// echoing a prompt full of forged tokens must not flood the log. The
// "vault.unmask partial" line still carries the full counts.
inline constexpr std::uint64_t kMissingLogLimit = 16;

struct UnmaskCounts {
  std::uint64_t restored = 0;
  std::uint64_t missing = 0;
  friend bool operator==(const UnmaskCounts&, const UnmaskCounts&) = default;
};

struct Unmasked {
  std::string body;
  UnmaskCounts counts;
};

// `body` with the call's tokens restored. A body that is not valid UTF-8
// comes back unchanged with zero counts.
[[nodiscard]] Unmasked unmask(const CallTokens& tokens, std::string_view body);

// Logs "vault.unmask partial" (principal, restored, missing) when
// anything was missing; nothing otherwise.
void log_unmask_counts(std::string_view principal, UnmaskCounts counts);

class StreamUnmasker {
 public:
  // Borrows `tokens`, which must outlive the unmasker.
  explicit StreamUnmasker(const CallTokens& tokens) : tokens_(tokens) {}

  // The bytes of `chunk` (after what an earlier chunk held back) that can
  // be passed on now, tokens restored. Bytes are not checked for UTF-8:
  // tokens are ASCII, so a chunk that splits a multi-byte character is
  // passed through as it came.
  [[nodiscard]] std::string feed(std::string_view chunk);

  // Whatever is still held back, at the end of the stream.
  [[nodiscard]] std::string finish();

  // Bytes currently held back.
  [[nodiscard]] std::size_t held() const { return pending_.size(); }
  [[nodiscard]] UnmaskCounts counts() const { return counts_; }

 private:
  const CallTokens& tokens_;
  std::string pending_;
  UnmaskCounts counts_;
};

}  // namespace zelm::vault
