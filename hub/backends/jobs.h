// hub/backends/jobs.h: the local models a call is counted under.
//
// The performance table (hub/observability/perf.h) counts each call under
// an installed local model or under "(unknown)"; this is the rule it is
// built with. It reads the table's set of installed models and its default
// speech-recognition model, so it runs under the table's lock: it is pure,
// quick and allocates only to look up a name with ":latest" appended.
//
// Threads: pure; safe from any thread (the caller guards `models`).
#pragma once

#include <optional>
#include <string_view>

#include "hub/observability/perf.h"

namespace zelm::jobs {

inline constexpr std::string_view kUnknownModel = "(unknown)";

// With a name: the name without Unicode white space at either end when
// that is installed; else that name followed by ":latest" when installed;
// else "(unknown)". Without a name: the default speech-recognition model
// when `allow_default` is set and it is present and installed; else
// "(unknown)". The answer views an element of `models.installed` or static
// text, so it stays valid while `models` is unchanged.
[[nodiscard]] std::string_view resolve_local_model(const perf::LocalModels& models,
                                                   std::optional<std::string_view> name, bool allow_default);

}  // namespace zelm::jobs
