// hub/store/keys_command.h: the `keys` operator subcommand.
//
// Creates, lists, revokes and installs API keys from the shell, with or
// without a running hub. The command chooses the keystore itself: the shared
// PostgreSQL keystore when the configuration named by `config_path` sets
// `[auth] database_url`, otherwise the embedded keystore file at `keystore`.
// Short-lived keys (`create --ttl`) live beside the keystore file and need no
// open store.
//
// Streams: standard output carries only minted secrets and principal names
// (one per line); every note and confirmation goes to standard error. The
// secret read from standard input is wiped before its memory is released.
//
// Threads: runs on the calling thread and blocks (file, database and
// standard-input I/O). Call it once per process, from the subcommand task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"

namespace zelm::store {

// `keys create`: mint a key, register the caller's secret read from standard
// input (`secret_stdin`, optionally dropping the principal's other keys with
// `replace`), or mint a short-lived key of `ttl` seconds.
struct KeysCreate {
  std::string principal;
  bool secret_stdin = false;
  bool replace = false;
  std::optional<std::uint64_t> ttl;
};

// `keys list`: principal names, one line per key.
struct KeysList {};

// `keys revoke`: the secret comes from standard input.
struct KeysRevoke {};

// `keys ensure`: install the secret read from standard input, idempotently.
struct KeysEnsure {
  std::string principal;
};

struct KeysCommand {
  // Path of the embedded keystore file (required even in PostgreSQL mode).
  std::string keystore;
  std::variant<KeysCreate, KeysList, KeysRevoke, KeysEnsure> action;
};

// Runs the command to completion; the value is the process exit status
// (0, or 1 for a revoke that matched no key after its own message). An error
// is to be printed as the error report and ends the process with status 1.
// `config_path` is read only to learn `[auth] database_url`.
[[nodiscard]] zelm::Result<int> run_keys_command(const KeysCommand& command,
                                                 const std::optional<std::string>& config_path);

}  // namespace zelm::store
