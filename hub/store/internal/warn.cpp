/*
 * Logs one warning per call; the key goes out unchanged, so callers hex-encode binary keys first.
 */
#include "hub/store/internal/warn.h"

#include "base/log/log.h"

namespace zelm::store::internal {

void warn_skipped_row(std::string_view ns, std::string_view key, std::string_view reason) {
  log::warn(kLogTarget, kSkippedRow, {{"namespace", ns}, {"key", key}, {"error", reason}});
}

}  // namespace zelm::store::internal
