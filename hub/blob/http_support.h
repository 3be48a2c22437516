// hub/blob/http_support.h: what the object-store clients share: an
// object's streamed answer as a BlobReader, the bounded read of an error
// answer, and the small XML reads of the stores' answers.
//
// Threads: plain functions; a reader belongs to one task at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/blob/blob_store.h"
#include "net/client/http_client.h"

namespace zelm::blob {

class HttpObjectReader final : public BlobReader {
 public:
  explicit HttpObjectReader(net::BodyStream body) : body_(std::move(body)) {}
  [[nodiscard]] boost::asio::awaitable<Result<std::optional<std::string>>> next() override;

 private:
  net::BodyStream body_;
};

// The largest whole answer read (listings, error documents).
inline constexpr std::uint64_t kAnswerBytes = 16ULL << 20;
// A streamed object's bound: its own length bounds it.
inline constexpr std::uint64_t kObjectBytes = 1ULL << 40;

// The HTTP client settings of both object stores: connect within 10 s,
// 30 s without a byte ends a transfer, no whole-request bound (objects
// stream for as long as they flow; whole-answer calls carry their own).
[[nodiscard]] net::ClientOptions object_store_client_options();

// "HTTP <status>", then " <Code>" and ": <Message>" when the store's XML
// error document carries them.
[[nodiscard]] Error service_error(unsigned status, std::string_view body);

// An object fetch's answer: 404 none, 200 the object (its size from
// Content-Length) streaming from the answer, anything else its error.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<BlobObject>>> object_answer(
    net::ClientResult<net::StreamedResponse> answer);

// At most `limit` bytes of `body` (the rest is dropped with the stream).
[[nodiscard]] boost::asio::awaitable<std::string> drain_answer(net::BodyStream& body, std::uint64_t limit);

// The XML text between the first <tag> and its </tag> from `from`, with
// the five entities and numeric references decoded; none when absent.
[[nodiscard]] std::optional<std::string> xml_text(std::string_view xml, std::string_view tag, std::size_t from = 0);

// Each element <tag>...</tag> of `xml` in order, handed to `each` (its
// inner text, undecoded).
template <class F>
void for_each_element(std::string_view xml, std::string_view tag, F each) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  for (std::size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at + 1)) {
    std::size_t end = xml.find(close, at);
    if (end == std::string_view::npos) return;
    each(xml.substr(at + open.size(), end - at - open.size()));
  }
}

}  // namespace zelm::blob
