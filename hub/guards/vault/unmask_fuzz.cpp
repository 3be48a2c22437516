// Fuzz entry for unmasking: the first byte chooses the chunk size, the rest
// is an answer. However the answer is split, the stream gives the same
// bytes as one whole pass, holds back less than the longest token, and a
// valid UTF-8 answer unmasks whole to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/utf8.h"
#include "hub/guards/vault/unmask.h"

namespace {

zelm::vault::CallTokens& tokens() {
  static auto store = zelm::vault::VaultTokenStore::make();
  static zelm::vault::CallTokens call = [] {
    zelm::vault::CallTokens c = store->open_call("fuzz");
    std::vector<zelm::vault::Replacement> r{{"<VAULT:ssn:0123abcd>", "123-45-6789", "ssn"},
                                            {"<VAULT:card:ffff0000>", "<VAULT:ssn:0123abcd>", "card"},
                                            {"<VAULT:a:00000001>", "", "a"}};
    c.put(r);
    return c;
  }();
  return call;
}

std::string stream(std::string_view body, std::size_t piece) {
  zelm::vault::StreamUnmasker unmasker(tokens());
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    out += unmasker.feed(body.substr(at, piece));
    if (unmasker.held() >= tokens().longest_token()) std::abort();
  }
  return out + unmasker.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 32;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string once = stream(body, body.size() + 1);
  if (stream(body, piece) != once) std::abort();
  if (zelm::text::is_valid_utf8(body) && zelm::vault::unmask(tokens(), body).body != once) std::abort();
  return 0;
}
