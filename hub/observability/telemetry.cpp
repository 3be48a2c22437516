/*
 * Builds the telemetry snapshot from system files, the performance table and the downloads seen by
 * earlier reports. Separate builders return JSON values: host_figures parses memory and mount
 * text, model_rows and recent_rows read the table under its lock, and telemetry_report puts the
 * finished parts in order. RateSamples carries state from one report to the next, since a rate
 * needs two sightings of the same job. Figures that cannot be had are mostly left out of the JSON,
 * while memory figures fall back to 0.
 */
#include "hub/observability/telemetry.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace zelm::perf {
namespace {

// A file that cannot be opened gives an empty text, not an error; the parsers then return zeros or
// no mount points.
std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The path components of `path`, empty ones (doubled or trailing slashes)
// left out.
std::vector<std::string_view> components(std::string_view path) {
  // "/data//m/" gives data and m, while "/" gives no component at all, which lets the root mount
  // match any directory at depth 0. The views point into `path`, so its text must outlive them.
  std::vector<std::string_view> out;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Turns "\040" into 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits after it
// is copied unchanged.
std::string decode_octal(std::string_view field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      // Leaves i on the last digit; the loop's own step then moves past it.
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

json::Value float_pair(const FloatQuantiles& q) {
  json::Object o;
  o.emplace_back("p50", q.p50);
  o.emplace_back("p95", q.p95);
  return o;
}

// A figure without a value loses its key instead of being written as null. Members stay in the
// order they are added here, because model_rows sorts only the outer object by model key.
json::Value summary_row(const PerfSummary& s) {
  json::Object o;
  o.emplace_back("requests", s.requests);
  o.emplace_back("errors", s.errors);
  if (s.decode_tps) o.emplace_back("decode_tps", float_pair(*s.decode_tps));
  if (s.prompt_tps) o.emplace_back("prompt_tps", float_pair(*s.prompt_tps));
  if (s.ttft_ms) {
    json::Object t;
    t.emplace_back("p50", s.ttft_ms->p50);
    t.emplace_back("p95", s.ttft_ms->p95);
    o.emplace_back("ttft_ms", std::move(t));
  }
  if (s.ctx_len) {
    json::Object c;
    c.emplace_back("p50", s.ctx_len->p50);
    c.emplace_back("max", s.ctx_len->max);
    o.emplace_back("ctx_len", std::move(c));
  }
  if (s.ctx_limit) {
    o.emplace_back("ctx_limit", s.ctx_limit->limit);
    o.emplace_back("ctx_limit_source", s.ctx_limit->source == LimitSource::Probed ? "probed" : "planned");
  }
  o.emplace_back("over_context", s.over_context);
  if (s.rtf) o.emplace_back("rtf", float_pair(*s.rtf));
  if (s.last_used_ms) o.emplace_back("last_used_ms", *s.last_used_ms);
  o.emplace_back("window_samples", static_cast<std::uint64_t>(s.window_samples));
  return o;
}

}  // namespace

MemoryFigures parse_meminfo(std::string_view text) {
  MemoryFigures m;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed takes the whole rest with it, so the loop ends.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::uint64_t* slot = key == "MemTotal" ? &m.total : key == "MemAvailable" ? &m.available
                          : key == "MemFree"                        ? &m.free
                                                                    : nullptr;
    if (slot == nullptr) continue;
    std::string_view rest = line.substr(colon + 1);
    std::uint64_t n = 0;
    // Padding before the number is passed over while n is still 0; after a nonzero number the
    // first other character ends it. "  512000 kB" thus reads as 512000 and is stored as 524288000
    // bytes.
    for (char c : rest) {
      if (c >= '0' && c <= '9') {
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      } else if (n > 0) {
        break;
      }
    }
    *slot = rest.find("kB") != std::string_view::npos ? n * 1024 : n;
  }
  return m;
}

std::vector<std::string> mount_points(std::string_view mountinfo) {
  std::vector<std::string> points;
  while (!mountinfo.empty()) {
    std::size_t nl = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, nl);
    mountinfo.remove_prefix(nl == std::string_view::npos ? mountinfo.size() : nl + 1);
    // id parent major:minor root mount-point ...
    std::string_view rest = line;
    // Drops the first four fields, so "30 22 8:2 / /data rw" leaves "/data rw". A line with too
    // few fields ends up empty and adds no point.
    for (int field = 0; field < 4 && !rest.empty(); ++field) {
      std::size_t sp = rest.find(' ');
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    std::string_view point = rest.substr(0, rest.find(' '));
    // Decoding has to follow the split at the blank: a decoded \040 is itself a blank and would
    // cut "/data disk" down to "/data".
    if (!point.empty()) points.push_back(decode_octal(point));
  }
  return points;
}

std::optional<std::size_t> covering_mount(const std::vector<std::string>& points, std::string_view dir) {
  std::vector<std::string_view> target = components(dir);
  std::optional<std::size_t> best;
  std::size_t best_depth = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::vector<std::string_view> mount = components(points[i]);
    // The size test must come first, since std::equal reads as many components from `target` as
    // `mount` has. Comparing components keeps /data from matching /database.
    if (mount.size() > target.size() || !std::equal(mount.begin(), mount.end(), target.begin())) continue;
    // The >= lets a later mount at the same depth win, because it hides the earlier one mounted on
    // the same point.
    if (!best || mount.size() >= best_depth) {
      best = i;
      best_depth = mount.size();
    }
  }
  return best;
}

json::Value host_figures(const std::string& models_dir) {
  std::string dir = models_dir;
  // Resolves symbolic links first, so that the mount search works on the directory's real
  // location. With a null buffer realpath allocates the result, which has to be freed here.
  if (char* real = ::realpath(models_dir.c_str(), nullptr)) {
    dir = real;
    std::free(real);
  }
  json::Object o;
  o.emplace_back("models_dir", dir);
  std::vector<std::string> points = mount_points(read_text("/proc/self/mountinfo"));
  if (auto at = covering_mount(points, dir)) {
    struct statvfs st {};
    // When this call fails, both disk members are left out and the rest of the host figures still
    // goes out.
    if (::statvfs(points[*at].c_str(), &st) == 0) {
      // Block counts are in units of f_frsize: 1000 blocks of 4096 bytes make 4096000. The cast
      // widens the count before the multiplication, so a narrower block type cannot overflow.
      o.emplace_back("models_free_bytes", static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize);
      o.emplace_back("models_total_bytes", static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize);
    }
  }
  MemoryFigures m = parse_meminfo(read_text("/proc/meminfo"));
  o.emplace_back("ram_total_bytes", m.total);
  o.emplace_back("ram_available_bytes", m.available);
  o.emplace_back("ram_free_bytes", m.free);
  return o;
}

// Works under the table's lock throughout, since it trims the windows in place as well as reading
// them.
json::Value model_rows(PerfTable& table, time::MonotonicTime now) {
  return table.with_lock([&](PerfData& data) {
    std::map<std::string, ContextLimit, std::less<>> limits = data.limits;
    json::Object rows;
    for (auto& [key, entry] : data.per_model) {
      // Looks at the front sample only and stops at the first one that stays. A sample aged 901 s
      // goes, one aged exactly 900 s is kept.
      while (!entry.window.empty() && entry.window[0].at < now && now - entry.window[0].at > kTelemetryWindow) {
        entry.window.pop_front();
      }
      auto limit = limits.find(key);
      // Summarising follows the trimming, so quantiles and window_samples cover only what is left
      // in the window. A model whose window is now empty still gets its row.
      rows.emplace_back(key, summary_row(summarise(entry, limit == limits.end()
                                                              ? std::nullopt
                                                              : std::optional<ContextLimit>(limit->second))));
    }
    for (const auto& [key, limit] : limits) {
      // A model with an entry already has its row, including the limit; a second one would repeat
      // its key.
      if (data.per_model.contains(key)) continue;
      rows.emplace_back(key, summary_row(summarise(ModelPerf{}, limit)));
    }
    // Rows were appended in two passes, so only a sort over both puts a model that has just a
    // limit in its place.
    rows.sort_keys();
    return json::Value(std::move(rows));
  });
}

json::Value recent_rows(PerfTable& table) {
  // Copies the calls out under the lock and builds the JSON after releasing it, so recording new
  // calls is not held up by the encoding.
  std::vector<RecentRequest> recent = table.with_lock([](PerfData& data) {
    std::vector<RecentRequest> out;
    out.reserve(data.recent.size());
    for (std::size_t i = 0; i < data.recent.size(); ++i) out.push_back(data.recent[i]);
    return out;
  });
  json::Array rows;
  rows.reserve(recent.size());
  for (const RecentRequest& r : recent) {
    json::Object o;
    o.emplace_back("ts_ms", r.ts_ms);
    o.emplace_back("model", r.model);
    o.emplace_back("principal", r.principal);
    if (r.input_tokens) o.emplace_back("input_tokens", *r.input_tokens);
    if (r.output_tokens) o.emplace_back("output_tokens", *r.output_tokens);
    o.emplace_back("latency_ms", r.latency_ms);
    o.emplace_back("status", static_cast<std::uint64_t>(r.status));
    rows.emplace_back(std::move(o));
  }
  return rows;
}

std::vector<std::pair<std::string, double>> RateSamples::rates(const std::vector<DownloadSighting>& jobs,
                                                               time::MonotonicTime now) {
  std::map<std::string, double> out;
  std::lock_guard held(lock_);
  // Forgets jobs that are gone or not downloading. A job that pauses and resumes therefore starts
  // without a sample, and the pause does not drag its rate down.
  std::erase_if(samples_, [&](const auto& entry) {
    return std::none_of(jobs.begin(), jobs.end(),
                        [&](const DownloadSighting& j) { return j.downloading && j.id == entry.first; });
  });
  for (const auto& job : jobs) {
    if (!job.downloading) continue;
    // The byte comparison guards the unsigned subtraction below, which would wrap to a huge number
    // if a job started over. From 1000 to 5000 bytes in 2 s the rate is 2000.
    if (auto it = samples_.find(job.id); it != samples_.end() && job.bytes_done >= it->second.first) {
      const double elapsed = std::max(0.0, std::chrono::duration<double>(now - it->second.second).count());
      // Two reports at the same instant give no rate instead of a division by zero.
      if (elapsed > 0) out[job.id] = static_cast<double>(job.bytes_done - it->second.first) / elapsed;
    }
    // Stored after the rate is worked out, and also when there was none, so the next report
    // measures from this sighting.
    samples_[job.id] = {job.bytes_done, now};
  }
  return {out.begin(), out.end()};
}

// Created on the first call and shared by every caller, so each report moves the starting point
// for the next one, whoever asked for it.
RateSamples& telemetry_rate_samples() {
  static RateSamples samples;
  return samples;
}

// The order of these calls is the member order of the written report.
json::Value telemetry_report(json::Value jobs, json::Value models, json::Value backends, json::Value host,
                             json::Value requests) {
  json::Object o;
  o.emplace_back("v", 1);
  o.emplace_back("jobs", std::move(jobs));
  o.emplace_back("models", std::move(models));
  o.emplace_back("backends", std::move(backends));
  o.emplace_back("host", std::move(host));
  o.emplace_back("requests", std::move(requests));
  return o;
}

}  // namespace zelm::perf
