// hub/store/embedded_kv.h: the embedded `KvStore` (`RedbKv`): one LMDB
// store file per feature, one named table per namespace.
//
// The file keeps the name the feature gives it (`agents.redb`, ...); LMDB's
// reader table lives beside it as "<file>-lock". While a process holds the
// file open it holds an exclusive lock on it: a second open, from another
// process or from this one, fails at once with a Locked error. Byte layout:
// FORMAT.md, "Embedded store files".
//
// Each operation runs as exactly one LMDB transaction inside the call; a
// write commits (durably, fsync'd) before the call returns, and an error at
// any step abandons the transaction, leaving the file as it was. Writers
// run one at a time per file; readers see the last commit and never wait.
//
// Limits of the format: a key or namespace of more than 511 bytes cannot be
// stored (InvalidArgument on write; reads answer none). A file grows up to
// 8 GiB.
//
// Threads: safe from any thread. Every call blocks for one transaction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hub/store/kv_store.h"

namespace zelm::store {

class EmbeddedDb;  // one open store file, shared by its users

// Opens the store file at `path`, creating it (and its parent directory)
// when missing. Errors: "mkdir -p {parent}" (Io); "open kv store {path}"
// over the cause (Io, Locked when another holder has it, Corrupt when the
// file is not a store file or is truncated).
[[nodiscard]] StoreResult<std::shared_ptr<EmbeddedDb>> open_embedded_db(const std::string& path);

// The `KvStore` over an open file. Cannot fail; shares `db`.
[[nodiscard]] std::shared_ptr<KvStore> make_embedded_kv(std::shared_ptr<EmbeddedDb> db);

// open_embedded_db() then make_embedded_kv(): what each feature does at
// start-up in the embedded mode, e.g. open_embedded_store(data_dir + "/agents.redb").
[[nodiscard]] StoreResult<std::shared_ptr<KvStore>> open_embedded_store(const std::string& path);

// The namespaces (table names) of the file, in byte order, read in one
// transaction. Errors: "begin read" or "list tables" over the cause.
[[nodiscard]] StoreResult<std::vector<std::string>> list_namespaces(EmbeddedDb& db);

}  // namespace zelm::store
