// hub/pipeline/request_texts.h: the texts of a passthrough request, other
// than its body, that reach the upstream.
//
// Personal data in a URL or a header reaches the upstream as surely as in
// a body, so the vault scans these beside it: each path segment and each
// query value as the upstream decodes it (percent escapes, and "+" as a
// space in the query), and each forwarded header value as sent. The route's
// own x-zelm-* headers are not caller text and are left out. In mask mode
// the vault changes texts in place; write_back() puts the changed ones back,
// a path segment or query value percent-encoded again, and leaves every
// other byte of the request as it was.
//
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hub/upstream/connector_dispatch.h"

namespace zelm::pipeline {

struct RequestTexts {
  enum class Part : std::uint8_t { PathSegment, QueryValue, Header };
  struct Source {
    Part part;
    std::size_t index;  // the segment, the query piece or the header field
    std::string original;
  };
  std::vector<std::string> texts;  // what the vault scans (and masks in place)
  std::vector<Source> sources;     // pairs with `texts`
};

[[nodiscard]] RequestTexts request_texts(const ForwardedRequest& request);

// Puts the texts of `texts` that differ from their originals back into
// `request`.
void write_back(const RequestTexts& texts, ForwardedRequest& request);

}  // namespace zelm::pipeline
