// hub/guards/signing_command.h: the `policy` and `plugin` operator commands.
//
//   policy keygen --out PATH          new Ed25519 seed (32 raw bytes, mode
//                                     0600) at PATH; the public key in hex
//                                     on standard output
//   policy sign --bundle F --key K    F.sig: 64-byte signature of F's bytes
//   plugin sign --bundle F --key K    F.sig over the plug-in package: the
//                                     component F and, when it exists, the
//                                     manifest beside it (plugin_signed_bytes)
//   policy verify --bundle F --pubkey HEX
//                                     F.sig checks out and F is a policy
//   plugin verify --bundle F --pubkey HEX
//                                     F.sig checks out over the same bytes
//
// Formats are those of policy_files.h. `keygen` never replaces an existing
// file: the seed file is created exclusively, never through a symbolic
// link, with mode 0600 from the start. Seeds are wiped from memory before
// it is released.
//
// Streams: standard output carries only the public key; notes and "ok" go
// to standard error.
//
// Threads: blocking file I/O on the calling thread; one command per process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace zelm::guards {

struct KeygenAction {
  std::string out;
};
struct SignAction {
  std::string bundle;
  std::string key;
};
struct VerifyAction {
  std::string bundle;
  std::string pubkey;
};

struct PolicyCommand {
  std::variant<KeygenAction, SignAction, VerifyAction> action;
};
struct PluginCommand {
  std::variant<SignAction, VerifyAction> action;
};

// The bytes a plug-in package's detached signature covers. With a
// manifest: the label "zelm-plugin-package-v1\n", the component's length
// as 8 bytes big-endian, the component, then the manifest, so that neither
// file can be edited, nor bytes moved from one to the other, without
// breaking the signature. Without one: the component alone.
[[nodiscard]] std::string plugin_signed_bytes(std::string_view component, std::optional<std::string_view> manifest);

// The manifest beside a component: "N.wasm" gives "N.toml"; nullopt for a
// path that does not end in ".wasm".
[[nodiscard]] std::optional<std::string> plugin_manifest_path(std::string_view component_path);

// Where a command writes: `out` is standard output, `err` standard error
// (the process passes writers that abort on a failed write).
struct CommandOutput {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// Each answers the exit status, or an error for the caller's error report
// (status 1). A failed verification writes its own "verify failed: ..."
// line and answers 1.
[[nodiscard]] Result<int> run_policy_command(const PolicyCommand& command, const CommandOutput& io);
[[nodiscard]] Result<int> run_plugin_command(const PluginCommand& command, const CommandOutput& io);

}  // namespace zelm::guards
