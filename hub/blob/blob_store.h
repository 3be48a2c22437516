// hub/blob/blob_store.h: the bundle blob store.
//
// A BlobStore keeps whole objects under slash-separated keys
// ("bundles/<agent>/meta.json"). Every key is mapped by object_path() to the
// path the backend stores it under: the store's prefix, "/", the key, with
// the outer slashes dropped; a path with an empty segment, a "." or ".."
// segment or a control character is refused ("invalid blob key <path>")
// before the backend is asked. One implementation, ObjectBlobStore, sits over
// a backend client (a directory on local disk, an S3-compatible store,
// Azure Blob Storage) and turns its answers into the operations below; every
// error text names the object's full path and keeps the client's error as
// its cause.
//
//   read           the whole object (at most kMaxReadBytes), or none
//   get            the object's size and a reader of its bytes, or none
//   put            replaces the whole object; bodies over kPartBytes go as a
//                  multipart upload of parts of kPartBytes, one at a time
//                  (a failed one is aborted)
//   delete_prefix  every object below the prefix (taken as a directory),
//                  in key order; false when there was none
//   remove         one object; one already gone is no error
//   list           every object below the prefix: key relative to the store
//                  prefix, size; sorted by key
//
// Ownership: the store owns its client; callers share the store through one
// std::shared_ptr. describe() shows the backend label and the prefix, never
// a credential.
//
// Threads: every operation may run from any task at once; the store takes
// no lock of its own (the clients lock what they share).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace zelm::blob {

// The largest body put in one request; larger bodies go in parts this big.
inline constexpr std::uint64_t kPartBytes = 8'388'608;
// The largest object read() collects into memory.
inline constexpr std::uint64_t kMaxReadBytes = 64ULL << 20;

struct BlobEntry {
  std::string key;
  std::uint64_t size = 0;
  friend bool operator==(const BlobEntry&, const BlobEntry&) = default;
};

// The bytes of one object, piece by piece. Move-only through its owner.
class BlobReader {
 public:
  virtual ~BlobReader() = default;
  // The next piece (never empty), none at the end, or the failure.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::optional<std::string>>> next() = 0;
};

struct BlobObject {
  std::uint64_t size = 0;
  std::unique_ptr<BlobReader> body;
};

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::optional<std::string>>> read(std::string key) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::optional<BlobObject>>> get(std::string key) = 0;
  // `bytes` must stay valid until the call completes.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> put(std::string key, std::string_view bytes) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<Result<bool>> delete_prefix(std::string prefix) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> remove(std::string key) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::vector<BlobEntry>>> list(std::string prefix) = 0;
  // "ObjectBlobStore { backend: \"fs:data\", prefix: \"\", .. }".
  [[nodiscard]] virtual std::string describe() const = 0;
};

// What a backend client does, on full object paths (object_path's result;
// already checked). Errors are the client's own texts; ObjectBlobStore adds
// the operation and the path.
class ObjectClient {
 public:
  virtual ~ObjectClient() = default;
  // None when the object does not exist.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::optional<BlobObject>>> fetch(std::string path) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> put(std::string path, std::string_view bytes) = 0;
  // Whether bodies over kPartBytes go in parts; false: put() takes any size.
  [[nodiscard]] virtual bool multipart() const { return false; }
  // The upload's id.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::string>> begin_multipart(std::string path);
  // Part `number` counts from 1.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> upload_part(std::string path, std::string upload,
                                                                         std::uint32_t number, std::string_view bytes);
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> complete_multipart(std::string path, std::string upload,
                                                                                std::uint32_t parts);
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> abort_multipart(std::string path, std::string upload);
  // Every object whose path lies below `path` ("" for all): full path and
  // size, in any order.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::vector<BlobEntry>>> list(std::string path) = 0;
  // Deletes one object; an object already gone is no error.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> remove(std::string path) = 0;
};

// The full path of `key` under `prefix` (see the top of this file), or the
// error "invalid blob key <path>".
[[nodiscard]] Result<std::string> object_path(std::string_view prefix, std::string_view key);

// The store over `client`; `prefix` is trimmed of "/" at both ends.
// `label` names the backend ("fs:data", "s3://bucket", "azure://box").
[[nodiscard]] std::shared_ptr<BlobStore> make_object_store(std::unique_ptr<ObjectClient> client, std::string label,
                                                           std::string_view prefix);

// `text` without its leading and trailing "/".
[[nodiscard]] std::string_view trim_slashes(std::string_view text);

}  // namespace zelm::blob
