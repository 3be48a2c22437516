// hub/plugins/component_error.h: how a connector or plug-in component call
// failed.
//
// Callers tell the kinds apart: dispatch maps each to its own outcome, the
// plug-in dispatch import maps Rejected and Unavailable to cases of their
// own, and the plug-in routes answer by kind. `text` is the hub's fixed text
// for every kind but Connector, whose text is the component's own.
// `timed_out` marks a call stopped at its deadline (the text is then the
// trap text of its kind).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelm::plugins {

struct ComponentCallError {
  enum class Kind : std::uint8_t { Unimplemented, Rejected, Unavailable, Internal, Connector };
  Kind kind = Kind::Internal;
  std::string text;
  bool timed_out = false;

  // "not yet implemented: ", "rejected: ", "unavailable: ", "internal: " or
  // "connector: " followed by the text.
  [[nodiscard]] std::string display() const;
  // The kind's name and the text as a quoted, escaped literal:
  // Unavailable("connector not found").
  [[nodiscard]] std::string debug() const;
};

inline constexpr std::string_view kConnectorNotFound = "connector not found";
inline constexpr std::string_view kNoStreaming = "connector does not support streaming";
inline constexpr std::string_view kLinkerFailed = "linker construction failed";
inline constexpr std::string_view kInstantiateFailed = "instantiate failed";
inline constexpr std::string_view kInferTrapped = "call_infer trapped";
inline constexpr std::string_view kInferStreamTrapped = "infer_stream trapped";

}  // namespace zelm::plugins
