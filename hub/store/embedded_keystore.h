// hub/store/embedded_keystore.h: the embedded keystore (`RedbKeystore`).
//
// One LMDB store file (the configured keystore path) with the table `keys`:
// key = the 32 raw bytes of a key digest, value = the principal name as
// UTF-8 (FORMAT.md, "Keystore file"). Beside it, the short-lived key
// directory of short_lived_keys.h, consulted by lookup when the table has
// no row. While a process has the file open it holds an exclusive lock: a
// second opener (the `keys` command while a hub runs) fails at once with
// "open {path}" (Locked).
//
// Every write runs in one write transaction committed before the call
// returns; every read in one read transaction. A row whose principal is not
// UTF-8 is skipped by listings with one warning, never deleted.
//
// Threads: safe from any thread; calls block for one transaction (lookup
// also for the short-lived file checks on a table miss).
#pragma once

#include <memory>
#include <string>

#include "base/time/clock.h"
#include "hub/store/keystore.h"

namespace zelm::store {

// Opens (creating file, parent directory and table when missing) the
// keystore at `path`. Errors: "mkdir -p {parent}", "open {path}" (Io,
// Locked, Corrupt), "begin write tx", "open keys table", "commit init tx".
// `clock` (which must outlive the keystore) dates short-lived keys.
[[nodiscard]] StoreResult<std::shared_ptr<KeystoreBackend>> open_embedded_keystore(
    const std::string& path, const time::Clock& clock = time::system_clock());

}  // namespace zelm::store
