// wire/testing/event_sequence.h: checks on translated event streams, shared
// by the unit tests and the fuzz entry point.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace zelm::wire::testing {

struct Event {
  std::string name;
  std::string data;
};

// Cuts `stream` into events of the form "event: NAME\ndata: JSON\n\n".
// Returns false (with `why` set) when the bytes are not exactly such events.
bool split_events(std::string_view stream, std::vector<Event>& events, std::string& why);

// Empty when `stream` is a valid messages-dialect event stream: exactly the
// wire form above, each data the compact sorted-key JSON of its value with a
// "type" equal to the event name; message_start first and once; content
// blocks numbered from 0 upwards, at most one open, every delta for the open
// block and of its kind, every block stopped once; message_delta and then
// message_stop last. Otherwise a description of the first fault.
std::string check_event_stream(std::string_view stream);

}  // namespace zelm::wire::testing

namespace zelm::json {
// Lets test failures show values as JSON text.
inline void PrintTo(const Value& value, std::ostream* os) { *os << to_string(value); }
}  // namespace zelm::json
