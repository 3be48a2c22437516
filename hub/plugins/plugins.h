// hub/plugins/plugins.h: route-handler plug-ins: their packages, the
// registry of loaded plug-ins, and one call of a plug-in's handler.
//
// Loading (`load_plugins`, once at start-up): every N.wasm of the plug-ins
// directory with its N.toml manifest (required; `name` must equal N) and,
// when a verifying key is given, its N.wasm.sig (64 raw Ed25519 bytes over
// the component and its manifest, guards::plugin_signed_bytes), checked
// before the manifest is parsed. The first bad package stops the whole load, with the
// texts of the package rules ("manifest missing: ...", "manifest name ...
// does not match filename stem ...", "plugin signature must be 64 bytes",
// "compile plugin N", and "load plugin N" over the first import the
// plug-in linker cannot satisfy, such as "missing import
// `wasi:http/types@0.2.6`": plug-ins get no outgoing HTTP).
//
// A call (`call_plugin_handle`) instantiates the plug-in afresh in a new
// store (memory capped at the manifest's `max_memory_mb`, the whole call,
// waits on the host included, bounded by `epoch_deadline_ms`) with a WASI
// context of its own, and calls `zelm:plugin/handler@0.1.0` `handle`. The
// imports (the WASI set and the hub's `zelm:plugin/dispatch@0.1.0`, no
// outgoing HTTP) come from one linker prepared at load and shared by every
// call; its functions find the call's context through the store. The
// dispatch import runs a connector for the route's caller after a depth
// limit, the policy ACL and the content policy, and appends a Dispatch
// audit event through `on_dispatch` first.
//
// Threads: the registry is immutable once built and read from any thread;
// a call runs on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/crypto/ed25519.h"
#include "base/error.h"
#include "hub/config/manifests.h"
#include "hub/guards/policy_state.h"
#include "hub/plugins/component_error.h"
#include "hub/plugins/supervisor.h"
#include "wasm/component/component.h"

namespace zelm::plugins {

struct LoadedPlugin {
  std::string name;
  config::PluginManifest manifest;
  std::shared_ptr<const wasm::component::Component> component;
  bool is_signed = false;
};

using PluginMap = std::map<std::string, LoadedPlugin, std::less<>>;

// Loads every package of `dir` (a missing directory: none, with a warning).
[[nodiscard]] Result<PluginMap> load_plugins(const std::string& dir,
                                             const std::optional<crypto::Ed25519PublicKey>& key);

// The caller a plug-in runs for.
struct PluginCaller {
  std::string principal;
  std::vector<std::string> groups;
  std::uint64_t request_number = 0;
};

// Called before each dispatch that passed its checks, with the caller, the
// plug-in's name and the connector id (the route appends the audit event).
using DispatchObserver = std::function<void(const PluginCaller&, const std::string& plugin, const std::string& connector)>;

struct PluginRegistry {
  PluginMap plugins;
  std::shared_ptr<ConnectorSupervisor> supervisor;  // null: every dispatch is not-found
  std::shared_ptr<guards::PolicyState> policy;      // null: every dispatch is forbidden
  std::uint32_t max_dispatch_depth = 4;
  DispatchObserver on_dispatch;
  runtime::BlockingPool* blocking = nullptr;  // REQUIRES: set for call_plugin_handle
};

struct PluginHeader {
  std::string name;
  std::string value;  // bytes
};

struct PluginRequest {
  std::string method;
  std::string path;
  std::vector<PluginHeader> headers;
  std::string body;
};

struct PluginResponse {
  std::uint16_t status = 0;
  std::vector<PluginHeader> headers;
  std::string body;
};

using PluginResult = std::expected<PluginResponse, ComponentCallError>;

inline constexpr std::string_view kPluginNotFound = "plugin not found";
inline constexpr std::string_view kPluginInstantiateFailed = "plugin instantiate failed";
inline constexpr std::string_view kPluginTrapped = "plugin call_handle trapped";
inline constexpr std::string_view kPluginInvalidInput = "plugin invalid input";
inline constexpr std::string_view kPluginInternal = "plugin internal error";

[[nodiscard]] PluginResult call_plugin_handle_blocking(const PluginRegistry& registry, const PluginCaller& caller,
                                                       const std::string& name, PluginRequest request);
[[nodiscard]] boost::asio::awaitable<PluginResult> call_plugin_handle(std::shared_ptr<const PluginRegistry> registry,
                                                                      PluginCaller caller, std::string name,
                                                                      PluginRequest request);

}  // namespace zelm::plugins
