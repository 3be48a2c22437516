// The pull's bundle source over the process's HTTP client.
#include <fmt/format.h>

#include "hub/guards/policy_files.h"
#include "hub/guards/policy_pull.h"
#include "net/client/http_client.h"

namespace zelm::guards {
namespace {

class HttpBundleSource final : public BundleSource {
 public:
  explicit HttpBundleSource(net::HttpClient client) : client_(std::move(client)) {}

  boost::asio::awaitable<std::expected<Answer, Error>> get(std::string url, std::chrono::milliseconds timeout,
                                                           std::uint64_t max_body) override {
    net::ClientRequest request;
    request.method = "GET";
    request.url = std::move(url);
    request.timeout = timeout;
    request.max_body_bytes = max_body;
    auto opened = co_await client_.open(std::move(request));
    if (!opened) {
      // An answer whose announced length is over the limit is refused before
      // its head is handed on; it is still a body that cannot be read whole.
      const bool body = opened.error().code == net::ClientErrorCode::TooLarge;
      co_return std::unexpected(Error{body ? Failure::Body : Failure::Fetch, opened.error().text});
    }
    Answer answer{.status = opened->status, .body = {}};
    while (true) {
      auto piece = co_await opened->body.next();
      if (!piece) co_return std::unexpected(Error{Failure::Body, piece.error().text});
      if (!*piece) break;
      answer.body += **piece;
    }
    co_return answer;
  }

 private:
  net::HttpClient client_;
};

}  // namespace

Result<std::unique_ptr<BundleSource>> make_http_bundle_source(const boost::asio::any_io_executor& executor) {
  net::ClientOptions options;
  options.user_agent = std::string(kPullUserAgent);
  options.timeout = kPullRequestTimeout;
  options.max_body_bytes = kMaxPolicyBytes;
  auto client = net::HttpClient::create(executor, options);
  if (!client) return std::unexpected(Error("build policy pull HTTP client").caused_by(client.error().text));
  return std::unique_ptr<BundleSource>(new HttpBundleSource(std::move(*client)));
}

}  // namespace zelm::guards
