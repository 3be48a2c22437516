// hub/blob/s3_client.h: the S3-compatible backend of the bundle blob store.
//
// Requests go through the shared HTTP client, signed with SigV4 (service
// "s3", the payload's SHA-256 in x-amz-content-sha256). With an endpoint
// (the selection's, else AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL) an
// object's URL is path-style, {endpoint}/{bucket}/{key}; without one it is
// https://{bucket}.s3.{region}.amazonaws.com/{key}. The region is the
// selection's, else AWS_REGION or AWS_DEFAULT_REGION, else "us-east-1";
// credentials come from the default AWS chain. An http:// endpoint needs
// allow_http. Each request connects within 10 s and fails after 30 s
// without a byte; listings follow continuation tokens; multipart uploads
// use CreateMultipartUpload, UploadPart, CompleteMultipartUpload and
// AbortMultipartUpload.
//
// Errors: "HTTP <status>" with the service's error code and message when
// the answer carries them, or the client's transport text.
//
// Threads: every operation may run from any task at once.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"
#include "hub/blob/blob_store.h"
#include "hub/blob/selection.h"

namespace zelm::blob {

// Errors: "S3 endpoint <url> is plain http; set allow_http to use it",
// the HTTP client's construction error.
[[nodiscard]] Result<std::unique_ptr<ObjectClient>> open_s3_client(const BlobSelection& selection,
                                                                   const boost::asio::any_io_executor& executor,
                                                                   const EnvLookup& env);

}  // namespace zelm::blob
