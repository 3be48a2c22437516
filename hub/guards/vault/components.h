// hub/guards/vault/components.h: the vault's component tier, as the vault
// stages use it.
//
// The second tier hands the request text to WebAssembly vault components:
// scanners (block or not, and the entities found) and maskers (the text
// with their findings replaced by tokens). The plug-in host implements
// `ComponentTier` over the configured components, with their time limits,
// circuit breakers and `fail_closed` settings, and logs its own per-
// component failures; the stages only read the outcome. With no component
// configured there is no ComponentTier and the tier does nothing.
//
// Threads: the stages call one method at a time per request, from the
// request's task; an implementation is shared by all requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zelm::vault {

// One value a masker replaced.
struct MaskerToken {
  std::string rule;      // entity type, used as the metric label
  std::string token;
  std::string original;  // the replaced text
};

// The maskers' work, one after the other in configuration order: the
// final text and every token, in plug-in order, then answer order.
struct MaskRun {
  std::string body;
  std::vector<MaskerToken> tokens;
};

// One scanner's part of a scan pass.
struct ScannerResult {
  std::string scanner;
  std::uint64_t entities = 0;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;  // "circuit_open", a time-out or failure text
  bool blocked = false;
};

// One scan pass over all scanners. `entities` are the entity names found,
// in scanner order; `blocked` is set when any scanner counts as blocking.
struct ScanRun {
  bool blocked = false;
  std::vector<std::string> entities;
  std::vector<ScannerResult> results;
};

class ComponentTier {
 public:
  virtual ~ComponentTier() = default;

  // Runs the mask-capable components over `body`. Never refuses: a masker
  // that fails leaves the text as the previous one left it.
  virtual boost::asio::awaitable<MaskRun> run_maskers(std::string body) = 0;

  // Runs every scanner over `body`, concurrently, each under its own time
  // limit and breaker.
  virtual boost::asio::awaitable<ScanRun> run_scanners(std::string body) = 0;
};

}  // namespace zelm::vault
