/*
 * Maps a model name to the installed name its calls are counted under, trying the trimmed name,
 * then that name with ":latest", and answering "(unknown)" when neither is installed.
 */
#include "hub/backends/jobs.h"

#include <string>

#include "base/text/unicode.h"

namespace zelm::jobs {

std::string_view resolve_local_model(const perf::LocalModels& models, std::optional<std::string_view> name,
                                     bool allow_default) {
  if (models.installed.empty()) return kUnknownModel;  // most hubs run no local model
  if (name) {
    const std::string_view trimmed = text::trim_unicode_space(*name);
    if (auto it = models.installed.find(trimmed); it != models.installed.end()) return *it;
    std::string tagged(trimmed);
    tagged += ":latest";
    // Answers the set's own element, as a view of tagged would dangle once this returns.
    if (auto it = models.installed.find(tagged); it != models.installed.end()) return *it;
    return kUnknownModel;
  }
  if (allow_default && models.default_asr_model) {
    if (auto it = models.installed.find(*models.default_asr_model); it != models.installed.end()) return *it;
  }
  return kUnknownModel;
}

}  // namespace zelm::jobs
