/*
 * Checks that a byte stream is a well-formed sequence of messages-dialect events, reporting the
 * first fault as text. The stream is first cut into name and data pairs, so a framing fault
 * anywhere is reported before any ordering fault. Each event's data must then survive a parse and
 * rewrite unchanged before it reaches a small state machine. That machine's state lives in the
 * caller's locals and is passed by reference, so events must be checked in stream order.
 */
#include "wire/testing/event_sequence.h"

#include <cstdint>
#include <optional>

#include "base/json/json.h"

namespace zelm::wire::testing {

bool split_events(std::string_view stream, std::vector<Event>& events, std::string& why) {
  constexpr std::string_view kEvent = "event: ";
  constexpr std::string_view kData = "data: ";
  while (!stream.empty()) {
    if (!stream.starts_with(kEvent)) {
      why = "event line expected";
      return false;
    }
    std::size_t name_end = stream.find('\n');
    if (name_end == std::string_view::npos) {
      why = "unterminated event line";
      return false;
    }
    Event event;
    // For "event: ping\n" name_end is 11, so 11 - 7 = 4 characters are kept. The prefix holds no
    // line feed, so the subtraction cannot go below zero.
    event.name = std::string(stream.substr(kEvent.size(), name_end - kEvent.size()));
    stream.remove_prefix(name_end + 1);
    if (!stream.starts_with(kData)) {
      why = "data line expected after event " + event.name;
      return false;
    }
    std::size_t data_end = stream.find("\n\n");
    if (data_end == std::string_view::npos) {
      why = "unterminated data of event " + event.name;
      return false;
    }
    event.data = std::string(stream.substr(kData.size(), data_end - kData.size()));
    // The search above stops only at a blank line, so "data: a\nb\n\n" gets this far with "a\nb"
    // as its data and is refused here.
    if (event.data.find('\n') != std::string::npos) {
      why = "line feed inside data of event " + event.name;
      return false;
    }
    stream.remove_prefix(data_end + 2);
    events.push_back(std::move(event));
  }
  return true;
}

namespace {

// Returns an empty string when the event is accepted and has advanced the state. A second
// message_start falls through to the unexpected-event branch, because phase 1 does not list it.
std::string check_event(const Event& event, const json::Value& data,
                        std::optional<std::uint64_t>& open, std::string& open_kind,
                        std::uint64_t& next_index, int& phase) {
  const std::string& name = event.name;
  const std::string* type = data["type"].if_string();
  if (!type || *type != name) return "type differs from event name " + name;
  if (phase == 0) {
    if (name != "message_start") return "first event is " + name;
    phase = 1;
    return {};
  }
  if (phase == 2) {
    if (name != "message_stop") return "message_delta not followed by message_stop";
    phase = 3;
    return {};
  }
  if (phase == 3) return "event after message_stop";
  if (name == "content_block_start") {
    if (open) return "block started while another is open";
    auto index = data["index"].as_u64();
    // Advancing next_index at the start rather than the stop means no index can be reused: after
    // block 0 only 1 is accepted.
    if (!index || *index != next_index) return "block index out of order";
    const std::string* kind = data["content_block"]["type"].if_string();
    if (!kind || (*kind != "text" && *kind != "tool_use")) return "unknown block kind";
    open = *index;
    open_kind = *kind;
    ++next_index;
  } else if (name == "content_block_delta") {
    // Testing open first matters: a missing index and no open block would otherwise compare as
    // equal.
    if (!open || data["index"].as_u64() != open) return "delta for a block that is not open";
    const std::string* kind = data["delta"]["type"].if_string();
    bool matches = kind && ((*kind == "text_delta" && open_kind == "text") ||
                            (*kind == "input_json_delta" && open_kind == "tool_use"));
    if (!matches) return "delta kind does not match its block";
  } else if (name == "content_block_stop") {
    if (!open || data["index"].as_u64() != open) return "stop for a block that is not open";
    open.reset();
  } else if (name == "message_delta") {
    if (open) return "message_delta while a block is open";
    phase = 2;
  } else {
    return "unexpected event " + name;
  }
  return {};
}

}  // namespace

std::string check_event_stream(std::string_view stream) {
  std::vector<Event> events;
  std::string why;
  if (!split_events(stream, events, why)) return why;
  std::optional<std::uint64_t> open;
  std::string open_kind;
  std::uint64_t next_index = 0;
  int phase = 0;  // 0 nothing yet, 1 message started, 2 message_delta seen, 3 stopped
  for (const Event& event : events) {
    auto data = json::parse(event.data);
    if (!data) return "data of " + event.name + " is not JSON: " + data.error().message();
    if (json::to_string(*data, {.pretty = false, .sort_keys = true}) != event.data) {
      return "data of " + event.name + " is not compact sorted JSON";
    }
    why = check_event(event, *data, open, open_kind, next_index, phase);
    if (!why.empty()) return why;
  }
  // An empty stream passes, while one holding only message_start ends in phase 1 and is refused.
  if (!events.empty() && phase != 3) return "stream does not end with message_stop";
  return {};
}

}  // namespace zelm::wire::testing
