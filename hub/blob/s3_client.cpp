/*
 * Carries the blob store's object operations to an S3-style service. open_s3_client turns a
 * selection and the environment into a base URL, a region, an HTTP client and a credentials chain,
 * and S3Client builds its requests from them. Requests are signed in signed_request; most are sent
 * through call, which demands a 2xx answer, while fetch streams its answer and remove judges the
 * status itself. A multipart upload runs begin, parts, then complete or abort, and the part ETags
 * wait in a map keyed by upload id in between.
 */
#include "hub/blob/s3_client.h"

#include "hub/blob/http_support.h"

#include <charconv>
#include <chrono>
#include <map>
#include <mutex>

#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"
#include "net/aws/credentials.h"
#include "net/aws/sigv4.h"
#include "net/client/http_client.h"

namespace zelm::blob {
namespace {

namespace asio = boost::asio;

// A request with a whole answer (not a streamed object) ends after this.
constexpr std::chrono::seconds kCallTimeout{120};

std::string hex_sha256(std::string_view body) { return crypto::hex_encode(crypto::sha256(body)); }

// Callers add their own separator, so each closing slash goes: "host//" becomes "host", and the
// joined URL gets no empty segment before the bucket.
std::string trim_trailing_slash(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}


struct S3Settings {
  std::string base;  // up to the bucket: "{endpoint}/{bucket}" or "https://{bucket}.s3.{region}.amazonaws.com"
  // Enters the signature of each request, even when a custom endpoint keeps it out of the URL.
  std::string region;
};

class S3Client final : public ObjectClient {
 public:
  S3Client(S3Settings settings, net::HttpClient http, std::shared_ptr<net::aws::CredentialsProvider> credentials)
      : s_(std::move(settings)), http_(std::move(http)), credentials_(std::move(credentials)) {}

  bool multipart() const override { return true; }

  asio::awaitable<Result<std::optional<BlobObject>>> fetch(std::string path) override {
    auto request = co_await signed_request("GET", object_url(path), "", "");
    if (!request) co_return std::unexpected(std::move(request.error()));
    // signed_request set the limits for short answers. An object may be as large as kObjectBytes,
    // and the 120 s limit on the whole call is lifted because a long stream can rightly take more
    // time.
    request->max_body_bytes = kObjectBytes;
    request->timeout = std::chrono::milliseconds(0);
    net::ClientResult<net::StreamedResponse> answer = co_await http_.open(std::move(*request));
    co_return co_await object_answer(std::move(answer));
  }

  // bytes is only a view, so the caller keeps the data alive while it awaits; path is taken by
  // value because the coroutine's frame must own it across suspensions.
  asio::awaitable<Result<void>> put(std::string path, std::string_view bytes) override {
    auto answer = co_await call("PUT", object_url(path), std::string(bytes), "");
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::string>> begin_multipart(std::string path) override {
    auto answer = co_await call("POST", object_url(path) + "?uploads", "", "");
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto id = xml_text(answer->body, "UploadId");
    // An empty id is refused like a missing one, since the later parts, the completion and the
    // abort are addressed by it.
    if (!id || id->empty()) co_return fail("the answer names no UploadId");
    co_return std::move(*id);
  }

  // number goes into the URL only; the ETag is stored in the order the answers arrive. Completion
  // numbers the stored ETags by position, so parts must be sent as 1, 2, 3 and so on, each
  // finished before the next begins.
  asio::awaitable<Result<void>> upload_part(std::string path, std::string upload, std::uint32_t number,
                                            std::string_view bytes) override {
    std::string url = object_url(path) + "?partNumber=" + std::to_string(number) +
                      "&uploadId=" + net::aws::uri_encode(upload, false);
    auto answer = co_await call("PUT", url, std::string(bytes), "");
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto etag = answer->headers.get("etag");
    if (!etag) co_return std::unexpected(Error("the answer carries no ETag"));
    // Reached only after a 2xx answer that carries an ETag, so a failed part leaves no entry
    // behind.
    add_etag(upload, std::string(*etag));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> complete_multipart(std::string path, std::string upload,
                                                   std::uint32_t parts) override {
    // Taking the list also erases it, so an upload can be completed once: a second call with parts
    // above zero finds nothing and stops at the count check without sending a request.
    std::vector<std::string> etags = take_etags(upload);
    // If three parts were sent and one failed, two ETags are stored; 2 != 3 ends the call here
    // instead of assembling an object with a gap.
    if (etags.size() != parts) co_return std::unexpected(Error("part list does not match the parts sent"));
    std::string xml = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < etags.size(); ++i) {
      // Part numbers start at 1, so index 0 becomes part 1. The ETag goes back exactly as it was
      // received.
      xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] + "</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    std::string url = object_url(path) + "?uploadId=" + net::aws::uri_encode(upload, false);
    auto answer = co_await call("POST", url, std::move(xml), "application/xml");
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // A completion can fail after its 200 head; the body then holds <Error>.
    if (answer->body.find("<Error>") != std::string::npos) co_return std::unexpected(service_error(200, answer->body));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> abort_multipart(std::string path, std::string upload) override {
    // Done before the request, so the map entry is freed even when the DELETE fails.
    take_etags(upload);
    std::string url = object_url(path) + "?uploadId=" + net::aws::uri_encode(upload, false);
    auto answer = co_await call("DELETE", url, "", "");
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::vector<BlobEntry>>> list(std::string path) override {
    std::vector<BlobEntry> out;
    // The added slash limits the match to whole path segments: "a" finds "a/x" but not "ab/x". An
    // empty path sends no prefix and lists the whole bucket.
    std::string prefix = path.empty() ? std::string() : path + "/";
    std::optional<std::string> token;
    do {
      std::string url = s_.base + "/?list-type=2";
      if (token) url += "&continuation-token=" + net::aws::uri_encode(*token, false);
      if (!prefix.empty()) url += "&prefix=" + net::aws::uri_encode(prefix, false);
      auto answer = co_await call("GET", url, "", "");
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      const std::string& xml = answer->body;
      for_each_element(xml, "Contents", [&out](std::string_view item) {
        auto key = xml_text(item, "Key");
        if (!key) return;
        auto size = xml_text(item, "Size").value_or("0");
        std::uint64_t bytes = 0;
        // from_chars leaves bytes at 0 when it cannot read a number, so an absent or unreadable
        // size lists the object with size 0 instead of failing the listing.
        std::from_chars(size.data(), size.data() + size.size(), bytes);
        out.push_back({std::move(*key), bytes});
      });
      // Cleared first, so a page not marked as truncated ends the loop. A truncated page without a
      // token must be an error: stopping would pass off a partial list as complete, and asking
      // again without a token would restart at the first page.
      token.reset();
      if (xml_text(xml, "IsTruncated") == "true") {
        token = xml_text(xml, "NextContinuationToken");
        if (!token || token->empty()) co_return std::unexpected(Error("truncated listing without a continuation token"));
      }
    } while (token);
    co_return out;
  }

  // Does not use call, which would turn 404 into an error. An object that is already gone counts
  // as removed, so a removal can be repeated.
  asio::awaitable<Result<void>> remove(std::string path) override {
    auto request = co_await signed_request("DELETE", object_url(path), "", "");
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto answer = co_await http_.send(std::move(*request));
    if (!answer) co_return std::unexpected(Error(answer.error().text));
    if (answer->status / 100 != 2 && answer->status != 404) co_return std::unexpected(service_error(answer->status, answer->body));
    co_return Result<void>{};
  }

 private:
  std::string object_url(const std::string& path) const { return s_.base + "/" + net::aws::uri_encode(path, true); }

  asio::awaitable<Result<net::ClientRequest>> signed_request(std::string method, std::string url, std::string body,
                                                             std::string content_type) {
    // Asked for on each request, so a long-lived client does not hold on to one set of credentials
    // itself.
    auto creds = co_await credentials_->credentials();
    if (!creds) co_return std::unexpected(std::move(creds.error()));
    // Computed before body is moved into the request below. The same hash is given to the signer
    // and sent as a header.
    std::string hash = hex_sha256(body);
    net::ClientRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.max_body_bytes = kAnswerBytes;
    request.timeout = kCallTimeout;
    // S3 signs the path as it is sent: normalizing it would merge keys such as "a//b" and "a/b",
    // and a second encoding would make the signature differ from the service's own.
    net::aws::SignInput input{.method = request.method, .url = request.url, .headers = {}, .payload_hash = hash,
                              .unsigned_headers = {}, .normalize_path = false, .double_encode_path = false};
    input.headers.emplace_back("x-amz-content-sha256", hash);
    if (!content_type.empty()) input.headers.emplace_back("content-type", content_type);
    auto fields = net::aws::sign_fields(input, *creds, {s_.region, "s3"}, std::chrono::system_clock::now());
    if (!fields) co_return std::unexpected(std::move(fields.error()));
    // These headers were covered by the signature, so they must be sent unchanged beside the
    // fields the signer returned.
    for (auto& [name, value] : input.headers) request.headers.set(name, value);
    for (auto& [name, value] : *fields) request.headers.set(std::move(name), std::move(value));
    request.body = std::move(body);
    co_return request;
  }

  // A signed request answered 2xx, or the failure.
  asio::awaitable<Result<net::ClientResponse>> call(std::string method, std::string url, std::string body,
                                                    std::string content_type) {
    auto request = co_await signed_request(std::move(method), std::move(url), std::move(body), std::move(content_type));
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto answer = co_await http_.send(std::move(*request));
    if (!answer) co_return std::unexpected(Error(answer.error().text));
    // Integer division keeps the hundreds: 204 gives 2 and passes, 304 gives 3 and fails.
    if (answer->status / 100 != 2) co_return std::unexpected(service_error(answer->status, answer->body));
    co_return std::move(*answer);
  }

  // The mutex is locked only here and in take_etags, neither of which is a coroutine, so it is not
  // held across a suspension.
  void add_etag(const std::string& upload, std::string etag) {
    std::lock_guard lock(mutex_);
    etags_[upload].push_back(std::move(etag));
  }
  // An unknown id yields an empty list, which lets an upload without parts be aborted like any
  // other.
  std::vector<std::string> take_etags(const std::string& upload) {
    std::lock_guard lock(mutex_);
    auto found = etags_.find(upload);
    if (found == etags_.end()) return {};
    std::vector<std::string> out = std::move(found->second);
    etags_.erase(found);
    return out;
  }

  S3Settings s_;
  net::HttpClient http_;
  std::shared_ptr<net::aws::CredentialsProvider> credentials_;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> etags_;  // GUARDED_BY(mutex_); upload id -> part ETags
};

}  // namespace

Result<std::unique_ptr<ObjectClient>> open_s3_client(const BlobSelection& selection,
                                                     const asio::any_io_executor& executor, const EnvLookup& env) {
  S3Settings s;
  // Arguments are evaluated before value_or runs, so the variables are looked up even when the
  // selection has a region; the selection's value still wins.
  s.region = selection.region.value_or(env("AWS_REGION").value_or(env("AWS_DEFAULT_REGION").value_or("us-east-1")));
  std::optional<std::string> endpoint = selection.endpoint;
  if (!endpoint) endpoint = env("AWS_ENDPOINT_URL_S3");
  if (!endpoint) endpoint = env("AWS_ENDPOINT_URL");
  if (endpoint) {
    if (endpoint->starts_with("http://") && !selection.allow_http) {
      return fail("S3 endpoint " + *endpoint + " is plain http; set allow_http to use it");
    }
    if (!endpoint->starts_with("http://") && !endpoint->starts_with("https://")) {
      return fail("S3 endpoint " + *endpoint + " is not an http(s) URL");
    }
    s.base = trim_trailing_slash(*endpoint) + "/" + net::aws::uri_encode(selection.bucket, false);
  } else {
    // The bucket is part of the host name here, so it is not percent-encoded as it is in the path
    // form above.
    s.base = "https://" + selection.bucket + ".s3." + s.region + ".amazonaws.com";
  }
  auto http = net::HttpClient::create(executor, object_store_client_options());
  if (!http) return fail(http.error().text);
  // The copy for the credentials chain must be made before *http is moved into the S3Client below.
  auto shared = std::make_shared<net::HttpClient>(*http);
  auto credentials = net::aws::default_chain(env, shared);
  return std::unique_ptr<ObjectClient>(std::make_unique<S3Client>(std::move(s), std::move(*http), std::move(credentials)));
}

}  // namespace zelm::blob
