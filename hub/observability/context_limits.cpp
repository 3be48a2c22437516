/*
 * Turns the JSON answers of a model server into names and lengths, merges the lengths into one
 * table of limits, and records the installed names in the performance table. An answer of the
 * wrong shape gives an empty result or none, not an error. The results fit together: names, probed
 * lengths, a planned length and trained lengths are the four inputs of build_limits. Only
 * apply_installed touches shared state, and it does so under the table's lock.
 */
#include "hub/observability/context_limits.h"

#include <algorithm>
#include <charconv>

namespace zelm::perf {
namespace {

// The leading dot belongs to the suffix: it joins the architecture to the key, and it keeps a key
// such as "x_context_length" from matching.
constexpr std::string_view kLengthSuffix = ".context_length";

// Takes a pointer so that the result of find can be passed straight in, an absent member reading
// as none.
std::optional<std::uint64_t> length_of(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  return v->as_u64();  // integers only: a fraction or a negative reads as none
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  // Without a "/" find gives npos, and substr then takes all of the rest. For scheme "http" and
  // authority "host:80", sep is 4 and the result is the first 4 + 3 + 7 = 14 characters.
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return std::nullopt;
  return std::string(url.substr(0, sep + 3 + authority.size()));
}

std::vector<std::string> model_names(const json::Array& models) {
  std::vector<std::string> names;
  for (const json::Value& m : models) {
    if (!m.is_object()) continue;
    const json::Value* name = m.find("name");
    // "model" is tried only when "name" is absent; a "name" that is not a string drops the
    // element. Order and duplicates are kept.
    if (name == nullptr) name = m.find("model");
    if (name != nullptr && name->is_string()) names.push_back(name->as_string());
  }
  return names;
}

std::vector<std::string> tag_names(const json::Value& tags) {
  const json::Value* models = tags.find("models");
  if (models == nullptr || !models->is_array()) return {};
  return model_names(models->as_array());
}

std::map<std::string, std::uint64_t> probed_lengths(const json::Value& ps) {
  std::map<std::string, std::uint64_t> out;
  const json::Value* models = ps.find("models");
  if (models == nullptr || !models->is_array()) return out;
  for (const json::Value& m : models->as_array()) {
    if (!m.is_object() || m.as_object().empty()) continue;
    const json::Value* name = m.find("name");
    if (name == nullptr) name = m.find("model");
    std::optional<std::uint64_t> length = length_of(m.find("context_length"));
    if (name == nullptr || !name->is_string() || !length) continue;
    out[name->as_string()] = *length;
  }
  return out;
}

std::optional<std::uint64_t> trained_length(const json::Value& show) {
  const json::Value* info = show.find("model_info");
  if (info == nullptr || !info->is_object() || info->as_object().empty()) return std::nullopt;
  const json::Value* arch = info->find("general.architecture");
  if (arch != nullptr && arch->is_string()) {
    // Falls through to the search below when the key is absent or its value is not an integer of 0
    // or more.
    if (auto n = length_of(info->find(arch->as_string() + std::string(kLengthSuffix)))) return n;
  }
  const json::Member* first = nullptr;
  for (const json::Member& m : info->as_object()) {
    if (!m.key.ends_with(kLengthSuffix)) continue;
    // Takes the smallest key, so the order of members in the answer does not matter. With
    // "a.context_length" 77 and "b.context_length" 4096 the result is 77; were the first a string,
    // the result would be none, as the second is not tried.
    if (first == nullptr || m.key < first->key) first = &m;
  }
  return first != nullptr ? length_of(&first->value) : std::nullopt;
}

std::optional<std::uint64_t> planned_length(std::string_view text) {
  // from_chars accepts no leading "+", so one is removed here; a second one fails the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Digits alone can still exceed 64 bits, which from_chars reports as an error and not as a
  // wrapped number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// With planned 8192, a model probed at 4096 stays at 4096, one not probed but trained for 32768
// gets 8192, and one with no known trained length gets no entry.
std::map<std::string, ContextLimit, std::less<>> build_limits(const std::map<std::string, std::uint64_t>& probed,
                                                              std::optional<std::uint64_t> planned,
                                                              const std::vector<std::string>& names,
                                                              const std::map<std::string, std::uint64_t>& trained) {
  std::map<std::string, ContextLimit, std::less<>> out;
  for (const auto& [name, length] : probed) out[name] = ContextLimit{length, LimitSource::Probed};
  if (!planned) return out;
  for (const std::string& name : names) {
    // A probed length wins over a planned one; this also skips repeated names.
    if (out.contains(name)) continue;
    auto t = trained.find(name);
    if (t == trained.end()) continue;
    out[name] = ContextLimit{std::min(*planned, t->second), LimitSource::Planned};
  }
  return out;
}

void apply_installed(PerfTable& table, const std::vector<std::string>& names,
                     const std::optional<std::string>& default_asr) {
  std::set<std::string, std::less<>> installed(names.begin(), names.end());
  table.with_lock([&](PerfData& data) {
    // Must run before the move below, which empties the set that this test reads. With no names,
    // only "(unknown)" survives.
    std::erase_if(data.per_model,
                  [&](const auto& entry) { return entry.first != "(unknown)" && !installed.contains(entry.first); });
    data.local.installed = std::move(installed);
  });
  // The lock is released in between, so a reader may see the new installed set with the old
  // default. An empty `default_asr` clears the earlier value.
  table.with_lock([&](PerfData& data) { data.local.default_asr_model = default_asr; });
}

}  // namespace zelm::perf
