#include "hub/observability/logpull.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/json/select.h"
#include "base/text/utf8.h"
#include "hub/observability/logstore.h"

namespace zelm::logstore {
namespace {

constexpr std::size_t kReadPiece = 32 * 1024;
constexpr std::size_t kTailPiece = 64 * 1024;

Error os_error(std::string what, int errnum) { return Error(std::move(what)).caused_by(fs::os_error_text(errnum)); }

// Reads up to `n` bytes into `buf`: the count, 0 at the end, -1 on a fault.
using ReadFn = std::function<long(char* buf, std::size_t n)>;

// What reading lines of one file tells its caller: whether to go on.
enum class Next { More, Full };

struct Kept {
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  std::uint64_t limit = 0;
  [[nodiscard]] bool full() const { return lines.size() >= limit || bytes >= kPullBytesMax; }
};

// One line of a file (its line end included), kept without its line ends
// when it matches. False when the file's reading must end (not UTF-8).
bool take_line(std::string_view line, const PullFilter& filter, Kept& kept) {
  if (!text::is_valid_utf8(line)) return false;
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || !line_matches(line, filter)) return true;
  kept.bytes += line.size();
  kept.lines.emplace_back(line);
  return true;
}

// Lines that lie whole in one read piece are taken where they are; only a
// line that runs across pieces is gathered in `line`.
Next read_lines(const ReadFn& read, const PullFilter& filter, Kept& kept) {
  if (kept.full()) return Next::Full;
  std::string buf(kReadPiece, '\0');
  std::string line;
  bool oversized = false;
  for (;;) {
    long n = read(buf.data(), buf.size());
    if (n < 0) return Next::More;  // a fault ends this file; the partial line goes
    if (n == 0) {
      if (!line.empty() && !oversized && !take_line(line, filter, kept)) return Next::More;
      return kept.full() ? Next::Full : Next::More;
    }
    std::string_view piece(buf.data(), static_cast<std::size_t>(n));
    while (!piece.empty()) {
      std::size_t nl = piece.find('\n');
      std::string_view part = piece.substr(0, nl == std::string_view::npos ? piece.size() : nl + 1);
      piece.remove_prefix(part.size());
      if (!oversized && line.size() + part.size() > kPullLineMax) {
        oversized = true;
        line.clear();
      }
      if (nl == std::string_view::npos) {
        if (!oversized) line.append(part);
        break;
      }
      bool go_on = true;
      if (!oversized) {
        if (line.empty()) {
          go_on = take_line(part, filter, kept);
        } else {
          line.append(part);
          go_on = take_line(line, filter, kept);
        }
      }
      line.clear();
      oversized = false;
      if (!go_on) return Next::More;
      if (kept.full()) return Next::Full;
    }
  }
}

// The text of the string member `key` of `object`: a view of its bytes when
// it holds no escape, else decoded into `scratch`. None when `object` is not
// an object or the member is missing or not a string.
std::optional<std::string_view> string_member(const json::RawValue& object, std::string_view key,
                                              std::string& scratch) {
  auto member = object.find(key);
  if (!member || !member->is_string()) return std::nullopt;
  if (auto plain = member->plain_string()) return plain;
  scratch = member->string();
  return std::string_view(scratch);
}

struct Candidate {
  std::string path;
  std::optional<time::WallTime> stamp;
};

}  // namespace

std::optional<int> parse_level(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "TRACE") return 0;
  if (upper == "DEBUG") return 1;
  if (upper == "INFO") return 2;
  if (upper == "WARN" || upper == "WARNING") return 3;
  if (upper == "ERROR") return 4;
  return std::nullopt;
}

std::uint64_t pull_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return kPullDefaultLimit;
  return std::clamp<std::uint64_t>(*limit, 1, kPullMaxLimit);
}

bool line_matches(std::string_view line, const PullFilter& filter) {
  // Checked by the parser's rules without building a document: the filter
  // reads at most three members.
  auto value = json::read_raw(line);
  if (!value) return false;
  std::string scratch;
  if (filter.since || filter.until) {
    auto ts = string_member(*value, "timestamp", scratch);
    if (!ts) return false;
    auto at = time::parse_rfc3339(*ts);
    if (!at) return false;
    if (filter.since && *at < *filter.since) return false;
    if (filter.until && *at > *filter.until) return false;
  }
  if (filter.min_level) {
    auto level = string_member(*value, "level", scratch);
    std::optional<int> severity = level ? parse_level(*level) : std::nullopt;
    if (!severity || *severity < *filter.min_level) return false;
  }
  if (filter.target) {
    auto target = string_member(*value, "target", scratch);
    if (!target || !target->starts_with(*filter.target)) return false;
  }
  return true;
}

Result<std::vector<std::string>> pull_lines(const std::string& log_path, const PullFilter& filter) {
  LogNames names = log_names(log_path);
  auto listed = list_directory(names.dir);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<Candidate> candidates;
  for (const std::string& name : *listed) {
    auto rotated = parse_rotated_name(names, name);
    if (!rotated || !rotated->compressed) continue;
    candidates.push_back({fmt::format("{}/{}", names.dir, name), rotated->stamp});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (!a.stamp || !b.stamp) return !a.stamp && b.stamp;
    return *a.stamp < *b.stamp;
  });

  Kept kept{.lines = {}, .bytes = 0, .limit = filter.limit};
  for (const Candidate& c : candidates) {
    // Every line of a file was written before the next second's stamp.
    if (filter.since && c.stamp && *c.stamp < *filter.since) continue;
    int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(fmt::format("open {}", c.path), errno));
    gzFile gz = gzdopen(fd, "rb");
    if (gz == nullptr) {
      ::close(fd);
      return fail(fmt::format("open {}: gzip", c.path));
    }
    gzbuffer(gz, static_cast<unsigned>(kReadPiece));
    ReadFn read = [gz](char* buf, std::size_t n) -> long {
      int got = gzread(gz, buf, static_cast<unsigned>(n));
      if (got < 0) return -1;
      if (got == 0) {
        int errnum = Z_OK;
        gzerror(gz, &errnum);
        return errnum == Z_OK ? 0 : -1;  // a truncated member ends with Z_BUF_ERROR
      }
      return got;
    };
    Next next = read_lines(read, filter, kept);
    gzclose(gz);
    if (next == Next::Full) return std::move(kept.lines);
  }

  std::string live = names.live();
  struct stat st {};
  if (::stat(live.c_str(), &st) != 0) return std::move(kept.lines);
  int fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(fmt::format("open {}", live), errno));
  ReadFn read = [fd](char* buf, std::size_t n) -> long {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got < 0 && errno == EINTR) continue;
      return got < 0 ? -1 : static_cast<long>(got);
    }
  };
  read_lines(read, filter, kept);
  ::close(fd);
  return std::move(kept.lines);
}

Result<std::vector<std::string>> tail_lines(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(fmt::format("open {}", path), errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(fmt::format("stat {}", path), errno));

  // Lines newest first; `cur` is the line being assembled (its later bytes
  // already read), dropped past kPullLineMax.
  std::vector<std::string> newest_first;
  std::string cur;
  bool oversized = false;
  bool at_end = true;  // nothing after the last line feed yet: a final line feed starts no line
  auto finish = [&] {
    if (!oversized) {
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      newest_first.push_back(std::move(cur));
    } else {
      newest_first.emplace_back();  // counted, never shown
    }
    cur.clear();
    oversized = false;
  };
  auto prepend = [&](std::string_view bytes) {
    if (oversized || bytes.empty()) return;
    if (cur.size() + bytes.size() > kPullLineMax) {
      oversized = true;
      cur.clear();
      return;
    }
    cur.insert(0, bytes);
  };
  std::string block(kTailPiece, '\0');
  auto pos = static_cast<std::uint64_t>(st.st_size);
  while (pos > 0 && newest_first.size() < kTailLines) {
    std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kTailPiece, pos));
    pos -= len;
    std::size_t done = 0;
    while (done < len) {
      ssize_t got = ::pread(fd, block.data() + done, len - done, static_cast<off_t>(pos + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(os_error(fmt::format("read {}", path), errno));
      if (got == 0) return fail(fmt::format("read {}: file shrank", path));
      done += static_cast<std::size_t>(got);
    }
    std::string_view view(block.data(), len);
    std::size_t end = len;
    for (std::size_t i = len; i-- > 0 && newest_first.size() < kTailLines;) {
      if (view[i] != '\n') continue;
      prepend(view.substr(i + 1, end - i - 1));
      if (at_end && cur.empty() && !oversized) {
        at_end = false;  // the file's final line feed
      } else {
        finish();
      }
      at_end = false;
      end = i;
    }
    if (newest_first.size() >= kTailLines) break;
    prepend(view.substr(0, end));
  }
  if (pos == 0 && newest_first.size() < kTailLines && (!cur.empty() || oversized)) finish();

  std::vector<std::string> lines;
  lines.reserve(newest_first.size());
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    if (it->empty() || !text::is_valid_utf8(*it) || !json::parse(*it)) continue;
    lines.push_back(std::move(*it));
  }
  return lines;
}

}  // namespace zelm::logstore
