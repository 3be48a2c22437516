// The refusal record of quor-sbx: why a request is not carried out.
//
// A refusal has a fixed lower-camel-case code (the kind of failure, for
// programs) and a free-text message (for people). Value type; copy freely.
#pragma once

#include <string>

namespace zelm::sbx {

struct Refusal {
  // One of the fixed codes: "usage", "bwrapOption", "placeholder", "tail",
  // "rootIdentity", "statusExists", "statusOpen", "stopChannel",
  // "fdStaging", "leader", "fdIdentity", "exec", "fsync".
  std::string code;
  std::string why;

  // "{code}: {why}".
  [[nodiscard]] std::string text() const { return code + ": " + why; }
};

}  // namespace zelm::sbx
