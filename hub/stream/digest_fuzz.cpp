// Feeds arbitrary bytes, as a stream and as a request body, to the stream
// digest and the audit request text. The first byte picks the digest's
// budget and the chunk size. Every input must keep the digest's bounds
// (text and arguments within the budget, names and notes within 256
// bytes, valid UTF-8 everywhere), give the same digest whole and in chunks
// while no unit outgrows the pending cap, render a recognised stream within
// the budget, and give a request text that is valid UTF-8 and short.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text/utf8.h"
#include "hub/call/audit_text.h"
#include "hub/stream/stream_digest.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_bounds(const zelm::pipeline::StreamDigest& d, std::uint64_t budget) {
  std::uint64_t held = d.text().size();
  for (const auto& call : d.tool_calls()) {
    held += call.arguments.size();
    check(call.name.size() <= zelm::pipeline::kDigestNameBytes);
    check(zelm::text::is_valid_utf8(call.name) && zelm::text::is_valid_utf8(call.arguments));
  }
  check(held == d.used() && d.used() <= budget);
  check(d.tool_calls().size() <= zelm::pipeline::kDigestMaxToolCalls);
  check(zelm::text::is_valid_utf8(d.text()));
  check(!d.error() || d.error()->size() <= zelm::pipeline::kDigestNoteBytes);
  check(!d.stop_reason() || d.stop_reason()->size() <= zelm::pipeline::kDigestNoteBytes);
  check(d.raw_head().size() <= budget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t budget = static_cast<std::uint64_t>(data[0] & 0x3F) * 40;
  const std::size_t chunk = 1 + (data[0] >> 6) * 7;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  zelm::pipeline::StreamDigest whole(budget);
  whole.feed(input);
  check_bounds(whole, budget);
  zelm::pipeline::StreamDigest pieces(budget);
  for (std::size_t at = 0; at < input.size(); at += chunk) pieces.feed(input.substr(at, chunk));
  check_bounds(pieces, budget);
  const std::string rendered = whole.render(input.size());
  if (input.size() < zelm::pipeline::kDigestPendingBytes) check(pieces.render(input.size()) == rendered);
  const auto f = whole.format();
  if (f == zelm::pipeline::StreamFormat::AnthropicSse || f == zelm::pipeline::StreamFormat::OpenaiSse ||
      f == zelm::pipeline::StreamFormat::OllamaNdjson) {
    check(rendered.size() <= budget);
  } else {
    check(zelm::text::is_valid_utf8(rendered));
  }

  const std::string text = zelm::pipeline::audit_request_text(input, budget);
  check(zelm::text::is_valid_utf8(text));
  check(input.size() <= budget ? text.size() <= 3 * input.size() : text.size() <= 1200);
  return 0;
}
