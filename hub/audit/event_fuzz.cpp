// Fuzz entry: stored event and sealed segment decoding. Whatever decodes
// must serialise and decode back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hub/audit/event.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto event = zelm::audit::decode_stored_event(text)) {
    std::string bytes = zelm::audit::serialize_event(*event);
    auto again = zelm::audit::decode_stored_event(bytes);
    if (!again || !(*again == *event) || zelm::audit::serialize_event(*again) != bytes) std::abort();
  }
  if (auto segment = zelm::audit::decode_sealed_segment(text)) {
    std::string bytes = zelm::audit::encode_sealed_segment(*segment);
    auto again = zelm::audit::decode_sealed_segment(bytes);
    if (!again || !(*again == *segment)) std::abort();
  }
  return 0;
}
