// hub/upstream/routing_tables.h: the fallback-chain table and the
// passthrough registry, built once at start-up from the configuration.
//
// FallbackChains: chain name -> its connector ids in order; a later entry
// with the same name replaces the earlier one. Nothing is checked here: a
// chain naming an unknown connector fails at dispatch, not at start-up.
//
// PassthroughRegistry: the `[[proxies]]` entries with their prefix,
// upstream and token normalized:
// - prefix: "/" put in front unless it begins with one ("" becomes "/");
// - upstream: every trailing "/" removed;
// - token: "$NAME" replaced by the variable's value (an empty value
//   included); an unset variable fails the build; other tokens as written.
// `routes` maps a normalized prefix to its route (a later entry with the
// same prefix wins); `prefixes` lists the prefix of every entry, duplicates
// included, longest first, equal lengths in configuration order, so the
// first prefix that matches a path is its longest match. `by_id` holds
// every entry, also one whose prefix a later entry took over, in ascending
// byte order of id (equal ids in configuration order): the listings of the
// configured proxies read it.
//
// Threads: both are immutable once built and shared read-only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "hub/config/config.h"
#include "hub/config/env_ref.h"

namespace zelm::pipeline {

using FallbackChains = std::map<std::string, std::vector<std::string>>;

[[nodiscard]] FallbackChains build_fallback_chains(const std::vector<config::FallbackChainCfg>& chains);

struct PassthroughRoute {
  std::string id;
  std::string prefix;                  // normalized
  std::string upstream;                // without trailing "/"
  bool zelm_auth = true;
  config::ProxyUpstreamAuth upstream_auth = config::ProxyUpstreamAuth::Passthrough;
  std::optional<std::string> auth_header;
  std::optional<std::string> auth_format;
  std::optional<std::string> token;    // resolved
  bool stream_response = false;
  std::optional<std::string> backend;
  friend bool operator==(const PassthroughRoute&, const PassthroughRoute&) = default;
};

struct PassthroughRegistry {
  std::map<std::string, PassthroughRoute> routes;
  std::vector<std::string> prefixes;
  std::vector<PassthroughRoute> by_id;
};

// Error: "proxy {}: token references ${} but it's not set" (entry id,
// variable name); start-up wraps it in "build proxy passthrough registry".
[[nodiscard]] Result<PassthroughRegistry> build_passthrough_registry(const std::vector<config::ProxyCfg>& proxies,
                                                                     const config::EnvLookup& env);

}  // namespace zelm::pipeline
