#include "hub/blob/open.h"

#include "base/log/log.h"
#include "hub/blob/fs_client.h"
#include "hub/blob/s3_client.h"

namespace zelm::blob {

Result<std::shared_ptr<BlobStore>> open_bundle_blob_store(const BlobSelection& selection, const OpenDeps& deps) {
  switch (selection.kind) {
    case BlobKind::Local: {
      log::info(kLogTarget, "bundle blobs: local filesystem (single-node default)",
                {{"root", selection.root}, {"prefix", selection.prefix}});
      auto client = open_fs_client(selection.root, *deps.blocking);
      if (!client) return std::unexpected(std::move(client.error()));
      return make_object_store(std::move(*client), "fs:" + selection.root, selection.prefix);
    }
    case BlobKind::S3:
      log::info(kLogTarget, "bundle blobs: S3-compatible object store (shared across tasks)",
                {{"bucket", selection.bucket},
                 {"endpoint", selection.endpoint.value_or("aws")},
                 {"prefix", selection.prefix}});
    {
      if (!deps.executor) return std::unexpected(Error("no executor for the HTTP client").context("build S3 blob store"));
      auto client = open_s3_client(selection, *deps.executor, deps.env);
      if (!client) return std::unexpected(std::move(client.error()).context("build S3 blob store"));
      return make_object_store(std::move(*client), "s3://" + selection.bucket, selection.prefix);
    }
    case BlobKind::Azure:
      log::info(kLogTarget, "bundle blobs: Azure Blob Storage (shared across replicas)",
                {{"container", selection.bucket}, {"prefix", selection.prefix}});
      return std::unexpected(Error("this build has no Azure client").context("build Azure blob store"));
  }
  return fail("unknown blob backend");
}

}  // namespace zelm::blob
