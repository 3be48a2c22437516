// hub/blob/open.h: opening the bundle blob store at start-up.
//
// open_bundle_blob_store() builds the store a BlobSelection names and logs
// which backend it uses (target "zelm_hub::blob"):
//   Local: "bundle blobs: local filesystem (single-node default)" with
//          `root` and `prefix`; the root is made (mode 0700) when missing;
//          label "fs:" + the root as configured.
//   S3:    "bundle blobs: S3-compatible object store (shared across tasks)"
//          with `bucket`, `endpoint` ("aws" when none) and `prefix`; label
//          "s3://" + the bucket.
//   Azure: "bundle blobs: Azure Blob Storage (shared across replicas)" with
//          `container` and `prefix`; label "azure://" + the container.
// A failure is the backend's error ("create blob root <root>", "open
// filesystem blob store at <root>", "build S3 blob store", "build Azure
// blob store", each with its cause); the start-up adds "open bundle blob
// store".
//
// Threads: start-up only; blocks on the disk for the local root.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"
#include "hub/blob/blob_store.h"
#include "hub/blob/selection.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::blob {

inline constexpr std::string_view kLogTarget = "zelm_hub::blob";

struct OpenDeps {
  runtime::BlockingPool* blocking = nullptr;               // the local backend's disk work
  std::optional<boost::asio::any_io_executor> executor{};  // the object stores' HTTP client
  EnvLookup env = process_env;
};

[[nodiscard]] Result<std::shared_ptr<BlobStore>> open_bundle_blob_store(const BlobSelection& selection,
                                                                        const OpenDeps& deps);

}  // namespace zelm::blob
