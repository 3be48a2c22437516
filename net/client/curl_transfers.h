// net/client/curl_transfers.h: how many transfers went through libcurl.
//
// curl_transfers_started() counts the transfers every HttpClient of the
// process has handed to libcurl since start (the client's own HTTP/1.1
// transport's calls are not among them); for tests and diagnostics.
//
// Threads: any.
#pragma once

#include <cstddef>

namespace zelm::net {

[[nodiscard]] std::size_t curl_transfers_started();

}  // namespace zelm::net
