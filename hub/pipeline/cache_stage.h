// hub/pipeline/cache_stage.h: the cache stage of a model call, and
// the recording of what the cache did once the call is over.
//
// run() takes the call's request id, then (only with the cache enabled)
// picks the rule for the connector and model, decides between no rule
// (disposition off), bypass and a plan, makes the key under the current
// policy epoch, and looks it up. A hit leaves the complete answer in
// `call.hit` (compressed bytes when the caller accepts zstd, the vault is
// not masking and the entry is not a stream; as one chunk of a stream when
// the body asked for one); a corrupted entry is invalidated and counts as
// a miss. Every call that goes on to dispatch with the cache enabled counts
// `provider_cache_injection` for a configured connector whose body carries
// no "cache_control".
//
// record_cache_disposition() is for the recording after dispatch: provider
// prompt-cache tokens of a fresh whole answer, `cache_requests`, the hit,
// miss and bypass counters, the write-back into the caller's directives,
// and the audit `cache` text it answers.
//
// Threads: on the call's task; large key digests and inflations go to the
// blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/pipeline/contract.h"

namespace zelm::state {
struct HubState;
}
namespace zelm::usage {
struct AnswerRead;
}

namespace zelm::pipeline::cache_stage {

inline constexpr std::string_view kLookup = "cache lookup";
inline constexpr std::string_view kCacheControl = "cache_control";

[[nodiscard]] boost::asio::awaitable<void> run(const state::HubState& state, CallFacts& call);

// The audit `cache` text ("off", "bypass", "hit", "miss", "stored"), or
// none when the cache was disabled for the call. `answer`, when given, is
// the caller's read of the whole answer body, used instead of parsing it
// again (ignored when it read other bytes).
[[nodiscard]] std::optional<std::string> record_cache_disposition(const state::HubState& state, CallFacts& call,
                                                                  const PipelineResult& result,
                                                                  const usage::AnswerRead* answer = nullptr);

// "off", "bypass", "hit", "miss", "stored".
[[nodiscard]] std::string_view disposition_text(CacheDisposition d);

}  // namespace zelm::pipeline::cache_stage
