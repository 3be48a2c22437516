// Fuzz entry for the JSON reader: any bytes either fail with a position
// inside the text, or parse to a value whose compact and pretty texts read
// back to an equal value and whose compact text is stable under a second
// round trip. Parsed values also go through the typed decoders, which must
// fail cleanly on anything they do not accept.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/decode.h"

namespace {

using namespace zelm::json;

void check(bool ok) {
  if (!ok) std::abort();
}

// Line and column of a fault lie within the text.
void check_position(const ParseError& e, std::string_view text) {
  check(e.line() >= 1);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  check(e.line() <= lines);
  check(e.column() <= text.size());
}

struct Probe {
  std::string name;
  std::optional<std::uint16_t> port;
  std::vector<double> weights;
  std::map<std::string, Value> extra;

  static std::expected<Probe, ParseError> from_json(const Value& v) {
    Probe p;
    ObjectReader r(v, "struct Probe");
    r.required("name", p.name);
    r.optional("port", p.port);
    r.optional("weights", p.weights);
    r.optional("extra", p.extra);
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return p;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse(text);
  if (!value) {
    check_position(value.error(), text);
    return 0;
  }
  std::string compact = to_string(*value);
  auto again = parse(compact);
  check(again.has_value() && *again == *value);
  check(to_string(*again) == compact);
  auto pretty = parse(to_pretty_string(*value));
  check(pretty.has_value() && *pretty == *value);
  auto sorted = parse(to_string(*value, {.sort_keys = true}));
  check(sorted.has_value() && *sorted == *value);

  auto probe = decode_text<Probe>(text);
  if (!probe && probe.error().line() != 0) check_position(probe.error(), text);
  (void)decode<std::map<std::string, std::vector<std::optional<std::int64_t>>>>(*value);
  return 0;
}
