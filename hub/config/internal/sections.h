// hub/config/internal/sections.h: the declarations of every section.
//
// Each record spec is built once (function-local static) and lives for the
// process; sections refer to each other for nested tables.
#pragma once

#include "hub/config/config.h"
#include "hub/config/internal/reader.h"

namespace zelm::config::internal {

[[nodiscard]] const Record<Config>& config_record();
[[nodiscard]] const Record<CacheCfg>& cache_record();
// Without the run-time checks of compression_issue(): the file's reader
// leaves them to the start-up ("[compression] config: ..."), and the JSON
// document reports them apart, as invalid settings rather than as a
// malformed document.
[[nodiscard]] const Record<CompressionCfg>& compression_record();

// The run-time checks of compression settings, in their fixed order; the
// key concerned and the reason, or nullopt when the settings are usable.
[[nodiscard]] std::optional<Issue> compression_issue(const CompressionCfg& cfg);

}  // namespace zelm::config::internal
