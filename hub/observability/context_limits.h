// hub/observability/context_limits.h: what one refresh pass learns about
// the local model server, and how it lands in the performance table and in
// the limits the pipeline's context-window check reads.
//
// The local server is the configured local backend "ollama", addressed by
// the scheme and authority of its health URL. A pass asks it for the
// installed models (/api/tags), the loaded ones with their context length
// (/api/ps) and, only while a planned length exists (OLLAMA_CONTEXT_LENGTH
// in the environment applied to the server), the trained length of models
// not loaded (/api/show), which is remembered once known. A model's limit
// is its probed length, else min(planned, trained) marked planned.
//
// This file holds the pure steps: reading the server's answers and the
// updates of the tables. The pass itself, which makes the requests, sits
// with the report routes, above the HTTP client.
//
// Threads: pure functions; apply_* take the perf lock or the limits lock
// for an in-memory step each, never both at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "hub/observability/perf.h"

namespace zelm::perf {

// The scheme, "://" and authority of `url` (everything up to the first "/"
// after "://"); none without "://", with an empty scheme or an empty
// authority.
[[nodiscard]] std::optional<std::string> url_origin(std::string_view url);

// The "name" of each object element, or its "model" when it has no
// "name", when that member is a string; other elements are skipped.
[[nodiscard]] std::vector<std::string> model_names(const json::Array& models);

// The installed names of an /api/tags answer: its `models` array's names,
// none when there is no such array.
[[nodiscard]] std::vector<std::string> tag_names(const json::Value& tags);

// name -> context_length of an /api/ps answer (a later element of the same
// name wins); elements without a string name or an integer length of 0 or
// more are skipped.
[[nodiscard]] std::map<std::string, std::uint64_t> probed_lengths(const json::Value& ps);

// The trained context length of an /api/show answer: model_info's member
// "<general.architecture>.context_length", else the first member in key
// order whose key ends in ".context_length" (used only when it is an
// integer of 0 or more).
[[nodiscard]] std::optional<std::uint64_t> trained_length(const json::Value& show);

// Decimal digits with one optional leading "+", within 64 bits.
[[nodiscard]] std::optional<std::uint64_t> planned_length(std::string_view text);

// The new limits: every probed entry, then, with a planned length, every
// collected name without one whose trained length is known, at
// min(planned, trained).
[[nodiscard]] std::map<std::string, ContextLimit, std::less<>> build_limits(
    const std::map<std::string, std::uint64_t>& probed, std::optional<std::uint64_t> planned,
    const std::vector<std::string>& names, const std::map<std::string, std::uint64_t>& trained);

// Under the perf lock: per_model keeps "(unknown)" and the collected
// names; `installed` becomes their set; then (a second section)
// default_asr_model.
void apply_installed(PerfTable& table, const std::vector<std::string>& names,
                     const std::optional<std::string>& default_asr);

}  // namespace zelm::perf
