/*
 * Finds the name that belongs to a numeric user or group id by scanning the text databases. A
 * lookup reads the file into memory, walks it line by line and copies out field 1 of the first
 * line whose field 3 equals the id. Nothing is cached between calls, and an unreadable file gives
 * the same empty result as an id that is not listed.
 */
#include "sandbox/launcher/accounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

namespace zelm::sbx::run::linux {
namespace {

// The account databases are small; a larger file is not read past this.
constexpr std::size_t kMaxDatabaseBytes = 16 * 1024 * 1024;

std::optional<std::string> read_small_file(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (text.size() < kMaxDatabaseBytes) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, so a failure midway yields the text read so
    // far.
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}

// Both databases hold "name:password:id:..." lines; the id is field 3.
std::optional<std::string> name_with_id(const char* path, unsigned long long id) {
  const auto text = read_small_file(path);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Advance before the checks below, so that every continue moves on to the next line.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto third = line.find(':', second + 1);
    const std::string_view id_text = line.substr(second + 1, third == std::string_view::npos ? std::string_view::npos
                                                                                              : third - second - 1);
    unsigned long long value = 0;
    const auto [ptr, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), value);
    // The whole field must be a number: "1" is accepted, while "1a" stops the parse early and the
    // line is skipped.
    if (ec != std::errc{} || ptr != id_text.data() + id_text.size() || id_text.empty()) continue;
    if (value == id) return std::string(line.substr(0, first));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> passwd_name_of(uid_t uid) { return name_with_id("/etc/passwd", uid); }

std::optional<std::string> group_name_of(gid_t gid) { return name_with_id("/etc/group", gid); }

}  // namespace zelm::sbx::run::linux
