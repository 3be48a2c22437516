#include "hub/blob/blob_store.h"

#include <algorithm>
#include <utility>

#include "base/json/json.h"

namespace zelm::blob {
namespace {

namespace asio = boost::asio;

Error with_path(Error cause, std::string_view what, std::string_view path) {
  return std::move(cause).context(std::string(what) + " " + std::string(path));
}

bool valid_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  return std::none_of(segment.begin(), segment.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

class ObjectBlobStore final : public BlobStore {
 public:
  ObjectBlobStore(std::unique_ptr<ObjectClient> client, std::string label, std::string_view prefix)
      : client_(std::move(client)), label_(std::move(label)), prefix_(trim_slashes(prefix)) {}

  asio::awaitable<Result<std::optional<std::string>>> read(std::string key) override {
    auto path = object_path(prefix_, key);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto fetched = co_await client_->fetch(*path);
    if (!fetched) co_return std::unexpected(with_path(std::move(fetched.error()), "get blob", *path));
    if (!*fetched) co_return std::optional<std::string>{};
    BlobObject object = std::move(**fetched);
    if (object.size > kMaxReadBytes) {
      co_return std::unexpected(with_path(Error("object holds " + std::to_string(object.size) +
                                                " bytes, more than the " + std::to_string(kMaxReadBytes) +
                                                " a read collects"),
                                          "read blob", *path));
    }
    std::string out;
    out.reserve(object.size);
    while (true) {
      auto piece = co_await object.body->next();
      if (!piece) co_return std::unexpected(with_path(std::move(piece.error()), "read blob", *path));
      if (!*piece) break;
      if (out.size() + (*piece)->size() > kMaxReadBytes) {
        co_return std::unexpected(with_path(Error("object is longer than its stated size"), "read blob", *path));
      }
      out += **piece;
    }
    co_return std::optional<std::string>(std::move(out));
  }

  asio::awaitable<Result<std::optional<BlobObject>>> get(std::string key) override {
    auto path = object_path(prefix_, key);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto fetched = co_await client_->fetch(*path);
    if (!fetched) co_return std::unexpected(with_path(std::move(fetched.error()), "get blob", *path));
    co_return std::move(*fetched);
  }

  asio::awaitable<Result<void>> put(std::string key, std::string_view bytes) override {
    auto path = object_path(prefix_, key);
    if (!path) co_return std::unexpected(std::move(path.error()));
    if (bytes.size() <= kPartBytes || !client_->multipart()) {
      auto done = co_await client_->put(*path, bytes);
      if (!done) co_return std::unexpected(with_path(std::move(done.error()), "put blob", *path));
      co_return Result<void>{};
    }
    auto upload = co_await client_->begin_multipart(*path);
    if (!upload) co_return std::unexpected(with_path(std::move(upload.error()), "begin multipart upload", *path));
    std::uint32_t number = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kPartBytes) {
      ++number;
      std::string_view part = bytes.substr(at, kPartBytes);
      auto sent = co_await client_->upload_part(*path, *upload, number, part);
      if (!sent) {
        Error error = with_path(std::move(sent.error()), "upload part of", *path);
        (void)co_await client_->abort_multipart(*path, *upload);
        co_return std::unexpected(std::move(error));
      }
    }
    auto completed = co_await client_->complete_multipart(*path, *upload, number);
    if (!completed) {
      Error error = with_path(std::move(completed.error()), "complete multipart upload", *path);
      (void)co_await client_->abort_multipart(*path, *upload);
      co_return std::unexpected(std::move(error));
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<bool>> delete_prefix(std::string prefix) override {
    auto entries = co_await list(prefix);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    if (entries->empty()) co_return false;
    for (const BlobEntry& entry : *entries) {
      auto path = object_path(prefix_, entry.key);
      if (!path) co_return std::unexpected(std::move(path.error()));
      auto removed = co_await client_->remove(*path);
      if (!removed) co_return std::unexpected(with_path(std::move(removed.error()), "delete blob", *path));
    }
    co_return true;
  }

  asio::awaitable<Result<void>> remove(std::string key) override {
    auto path = object_path(prefix_, key);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto removed = co_await client_->remove(*path);
    if (!removed) co_return std::unexpected(with_path(std::move(removed.error()), "delete blob", *path));
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::vector<BlobEntry>>> list(std::string prefix) override {
    auto path = object_path(prefix_, prefix);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto listed = co_await client_->list(*path);
    if (!listed) co_return std::unexpected(with_path(std::move(listed.error()), "list blobs under", *path));
    std::vector<BlobEntry> entries = std::move(*listed);
    if (!prefix_.empty()) {
      for (BlobEntry& entry : entries) {
        std::string_view key = entry.key;
        if (!key.starts_with(prefix_)) continue;
        key.remove_prefix(prefix_.size());
        if (!key.empty() && key.front() != '/') continue;  // "pre" is not under "p"
        while (key.starts_with('/')) key.remove_prefix(1);
        entry.key = std::string(key);
      }
    }
    std::sort(entries.begin(), entries.end(), [](const BlobEntry& a, const BlobEntry& b) { return a.key < b.key; });
    co_return entries;
  }

  std::string describe() const override {
    return "ObjectBlobStore { backend: " + json::quoted(label_) + ", prefix: " + json::quoted(prefix_) + ", .. }";
  }

 private:
  std::unique_ptr<ObjectClient> client_;
  std::string label_;
  std::string prefix_;
};

Result<std::string> unsupported(std::string_view what) {
  return fail(std::string(what) + " is not supported by this backend");
}

}  // namespace

std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

Result<std::string> object_path(std::string_view prefix, std::string_view key) {
  key = trim_slashes(key);
  std::string full;
  if (prefix.empty()) {
    full = std::string(key);
  } else if (key.empty()) {
    full = std::string(prefix);
  } else {
    full = std::string(prefix) + "/" + std::string(key);
  }
  std::string_view rest = full;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return std::string();
  for (std::size_t start = 0;;) {
    std::size_t slash = rest.find('/', start);
    std::string_view segment = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!valid_segment(segment)) return fail("invalid blob key " + std::string(rest));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(rest);
}

std::shared_ptr<BlobStore> make_object_store(std::unique_ptr<ObjectClient> client, std::string label,
                                             std::string_view prefix) {
  return std::make_shared<ObjectBlobStore>(std::move(client), std::move(label), prefix);
}

asio::awaitable<Result<std::string>> ObjectClient::begin_multipart(std::string) {
  co_return unsupported("multipart upload");
}
asio::awaitable<Result<void>> ObjectClient::upload_part(std::string, std::string, std::uint32_t, std::string_view) {
  co_return std::unexpected(unsupported("multipart upload").error());
}
asio::awaitable<Result<void>> ObjectClient::complete_multipart(std::string, std::string, std::uint32_t) {
  co_return std::unexpected(unsupported("multipart upload").error());
}
asio::awaitable<Result<void>> ObjectClient::abort_multipart(std::string, std::string) { co_return Result<void>{}; }

}  // namespace zelm::blob
