// hub/blob/fs_client.h: the local-disk backend of the bundle blob store.
//
// Objects are regular files under one root directory, a key's segments
// its directories. A put writes a temporary sibling (".<name>.tmp-...",
// mode 0600), syncs it and renames it into place, so no reader ever sees
// half an object; directories are made with mode 0700, since they hold
// sealed archives. Listings skip such temporaries and anything that is not
// a regular file (symbolic links included); opening the store removes the
// temporaries a stopped process left. A removal also removes the emptied
// directories above the object, up to the root.
//
// Errors are the file system's texts: "Permission denied (os error 13)".
//
// Threads: all disk work runs on the blocking pool given to open(), which
// must outlive the client; callable from any task at once.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "hub/blob/blob_store.h"
#include "net/runtime/blocking_pool.h"

namespace zelm::blob {

// Read size of a streamed object.
inline constexpr std::size_t kFsChunkBytes = 256 * 1024;

// Creates `root` (and its parents) when missing and opens the client at its
// canonical form. Errors: "create blob root <root>" with the system's text;
// "open filesystem blob store at <root>" with the cause.
[[nodiscard]] Result<std::unique_ptr<ObjectClient>> open_fs_client(const std::string& root,
                                                                   runtime::BlockingPool& pool);

}  // namespace zelm::blob
