// hub/blob/selection.h: which bundle blob store the hub opens.
//
// When ZELM_BLOB_BACKEND is set (present and valid UTF-8), the ZELM_BLOB_
// variables alone configure the store and `[blob]` is not read; otherwise
// the `[blob]` keys alone do, and the other variables are not read.
//
//   setting     variable               [blob] key   default
//   backend     ZELM_BLOB_BACKEND      backend      "fs"
//   bucket      ZELM_BLOB_BUCKET       bucket       none (empty = none)
//   prefix      ZELM_BLOB_PREFIX       prefix       "" (outer "/" dropped)
//   region      ZELM_BLOB_REGION       region       none
//   account     ZELM_BLOB_ACCOUNT      account      none
//   endpoint    ZELM_BLOB_ENDPOINT     endpoint     none
//   root        ZELM_BLOB_ROOT         root         paths.data_dir
//   allow_http  ZELM_BLOB_ALLOW_HTTP   allow_http   false ("1", "true",
//                                                   "yes" in any case)
//
// The backend word, trimmed and lower-cased: "fs", "file", "local" (Local),
// "s3" (S3), "azure", "azblob" (Azure). An unknown word, or an object store
// without a bucket, is refused with its text under the context
// "select bundle blob backend".
//
// Threads: pure functions of their arguments.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hub/config/config.h"

namespace zelm::blob {

enum class BlobKind : std::uint8_t { Local, S3, Azure };

struct BlobSelection {
  BlobKind kind = BlobKind::Local;
  std::string prefix{};  // never begins or ends with "/"
  bool allow_http = false;
  std::string root{};    // Local
  std::string bucket{};  // S3: the bucket; Azure: the container
  std::optional<std::string> region{};
  std::optional<std::string> account{};
  std::optional<std::string> endpoint{};
  friend bool operator==(const BlobSelection&, const BlobSelection&) = default;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, a value that is not UTF-8 counting as unset.
[[nodiscard]] std::optional<std::string> process_env(std::string_view name);

[[nodiscard]] Result<BlobSelection> select_blob_backend(const config::BlobCfg& cfg, const std::string& data_dir,
                                                        const EnvLookup& env);

}  // namespace zelm::blob
