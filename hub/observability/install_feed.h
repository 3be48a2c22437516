// hub/observability/install_feed.h: the checks of the install feed, through
// which an outside update-check and bug-report service reports that an
// install was seen (the route is POST /v1/installs/seen).
//
// The service proves itself with the shared secret of the feed; the header
// and the secret are compared as BLAKE3 digests in constant time, so
// neither their bytes nor their lengths leak through timing. The body is
// an object {install_id, build?, platform?, source?} (unknown keys
// ignored; only source may be null) or the same values as an array in that
// order; at most 1024 bytes.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "hub/observability/install_tracker.h"

namespace zelm::installs {

inline constexpr std::size_t kFeedBodyLimit = 1024;

// True when `header` (the x-zelm-feed-secret value; none when absent)
// matches `secret`: a header holding a byte other than tab or 0x20..0x7E
// counts as empty, and both sides are trimmed of white space first.
[[nodiscard]] bool feed_secret_matches(std::optional<std::string_view> header, std::string_view secret);

struct FeedRefusal {
  unsigned status;
  std::string body;  // text/plain, ends in a line feed
};

// The report of one valid body (principal empty, id source header), or
// the refusal: 413 "body too large\n", 400 "invalid body: <reason>\n",
// 400 "install_id must be 8-64 chars of [A-Za-z0-9._-]\n",
// 400 "source must be update-check or bug-report\n".
[[nodiscard]] std::expected<ActivityReport, FeedRefusal> read_feed_body(std::string_view body);

}  // namespace zelm::installs
