/*
 * Keeps each short-lived key as a small file in a directory whose path is the keystore path plus a
 * suffix. The file is named by `key_digest` of the secret and holds the principal and the expiry
 * second. Minting checks its arguments, prepares the directory, sweeps dead entries, then
 * publishes the new file, and the secret itself is only returned to the caller. Lookup and removal
 * recompute the digest to reach the file directly, without listing the directory. The directory is
 * the only shared state and no lock is taken, so publishing relies on an atomic link.
 */
#include "hub/store/short_lived_keys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "base/fs/fs.h"
#include "base/text/utf8.h"
#include "base/text/unicode.h"
#include "hub/store/keystore.h"

namespace zelm::store {
namespace {

inline constexpr std::string_view kTempPrefix = ".tmp-";
// A temporary file older than this belongs to a mint that died.
constexpr std::int64_t kStaleTempSeconds = 3600;
// Key files are two short lines; anything longer is not a key file.
constexpr std::size_t kMaxRecordBytes = 4096;

// Whole seconds since the clock's epoch, rounded down. A clock set before the epoch gives 0
// instead of wrapping to a huge unsigned value, which would make every key look expired.
std::uint64_t now_seconds(const time::Clock& clock) {
  auto us = clock.wall_now().time_since_epoch().count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us / 1'000'000);
}

StoreError io_error(std::string context, int err) {
  return store_error(StoreErrorCode::Io, std::move(context), fs::os_error_text(err));
}

// Reads an already opened file of at most kMaxRecordBytes.
std::optional<std::string> read_small(int fd) {
  std::string text;
  char buffer[1024];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    // Checked after each chunk, so a huge file costs at most one buffer beyond the limit; exactly
    // 4096 bytes still pass.
    if (text.size() > kMaxRecordBytes) return std::nullopt;
  }
}

// The live record of the file `name` in `dir_fd`, read without following a
// symbolic link; none when it is not a readable, valid record.
std::optional<KeyRecord> read_record(int dir_fd, const char* name, struct stat* st) {
  // O_NONBLOCK keeps a FIFO planted under this name from blocking the open until a writer appears;
  // the S_ISREG test on the opened descriptor then rejects it.
  int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<KeyRecord> record;
  if (::fstat(fd, st) == 0 && S_ISREG(st->st_mode)) {
    auto text = read_small(fd);
    if (text && text::is_valid_utf8(*text)) record = parse_key_record(*text);
  }
  ::close(fd);
  return record;
}

// Removes dead entries: expired or unparsable key files, anything that is
// not a regular file, and temporary files left by a mint that died.
void sweep(const std::string& dir, std::uint64_t now) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  // Owned by `listing`: closedir closes it, so it must not be closed separately.
  int dir_fd = ::dirfd(listing);
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.starts_with(kTempPrefix)) {
      struct stat st {};
      // The age test spares the temporary file of a mint running at the same time in another
      // process. At exactly 3600 seconds the file stays; at 3601 it goes.
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          static_cast<std::int64_t>(now) - st.st_mtime > kStaleTempSeconds) {
        ::unlinkat(dir_fd, entry->d_name, 0);
      }
      continue;
    }
    struct stat st {};
    auto record = read_record(dir_fd, entry->d_name, &st);
    // A key is dead from its expiry second on, the same boundary `find_short_lived_key` uses.
    if (record && record->expiry > now) continue;
    // Removing a directory needs AT_REMOVEDIR, which succeeds only on an empty one; a directory
    // with contents stays. Failures are ignored, so sweeping never stops a mint.
    if (::unlinkat(dir_fd, entry->d_name, 0) != 0 && errno == EISDIR) {
      ::unlinkat(dir_fd, entry->d_name, AT_REMOVEDIR);
    }
  }
  ::closedir(listing);
}

// Makes the directory ready for a mint: present, owned by the effective user and closed to
// everyone else. Must succeed before `sweep` deletes anything in it.
StoreResult<void> prepare_dir(const std::string& dir) {
  if (auto made = fs::create_directories(dir, 0700); !made) {
    return std::unexpected(store_error(StoreErrorCode::Io, fmt::format("mkdir {}", dir), made.error().detail));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(io_error(fmt::format("mkdir {}", dir), errno));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(store_error(
        StoreErrorCode::Io, fmt::format("refusing short-lived key directory {}", dir),
        fmt::format("it is owned by uid {}, not by this process's user (uid {})", st.st_uid, ::geteuid())));
  }
  // The mode given at creation does not reach a directory that already existed. Lookup refuses
  // keys while group or others have any permission bit here, so the mode is set on every mint.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(io_error(fmt::format("chmod 700 {}", dir), errno));
  }
  return {};
}

// Writes `content` to a fresh temporary file and links it in as `name`,
// which must not exist. The temporary is gone afterwards, whatever happens.
StoreResult<void> publish(const std::string& dir, const std::string& name, std::string_view content) {
  const std::string final_path = dir + "/" + name;
  const std::string temp_path = fmt::format("{}/{}{}-{}", dir, kTempPrefix, name, ::getpid());
  // O_EXCL makes a leftover or concurrent file of the same name an error instead of overwriting
  // it.
  int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error(fmt::format("create {}", final_path), errno));
  // The error is built before this runs, so the close and unlink cannot disturb the errno it
  // reports.
  auto drop = [&](StoreError error) {
    ::close(fd);
    ::unlink(temp_path.c_str());
    return std::unexpected(std::move(error));
  };
  // The umask can take bits away from the mode passed to open; this sets it exactly.
  if (::fchmod(fd, 0600) != 0) return drop(io_error(fmt::format("create {}", final_path), errno));
  ssize_t wrote = ::write(fd, content.data(), content.size());
  // A short write sets no errno, so it is reported as EIO.
  if (wrote != static_cast<ssize_t>(content.size())) {
    int err = wrote < 0 ? errno : EIO;
    return drop(io_error("write short-lived key", err));
  }
  // The contents reach the disk before the final name exists, so a crash cannot leave that name on
  // a partly written record.
  if (::fsync(fd) != 0) return drop(io_error("write short-lived key", errno));
  ::close(fd);
  fd = -1;
  // link fails with EEXIST when the name is taken, where rename would silently replace the
  // existing key.
  int linked = ::link(temp_path.c_str(), final_path.c_str());
  // Saved because the unlink below may overwrite errno.
  int link_errno = errno;
  ::unlink(temp_path.c_str());
  if (linked != 0) return std::unexpected(io_error(fmt::format("create {}", final_path), link_errno));
  // Syncs the directory entry as well. This is best effort: the key is already visible, so a
  // failure here does not fail the mint.
  if (int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

// Accepts decimal digits after at most one '+': "+1700" gives 1700, while "", "+", "-5" and "++5"
// give none. A value beyond 64 bits makes from_chars report an error and also gives none.
std::optional<std::uint64_t> parse_expiry(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string short_lived_dir(std::string_view keystore_path) {
  return std::string(keystore_path) + std::string(kShortLivedSuffix);
}

// Spaces and control characters are refused because the record is line-based: a line feed in the
// principal would add a line, and `parse_key_record` trims blanks at the ends.
bool is_short_lived_principal(std::string_view principal) {
  if (principal.empty()) return false;
  return text::for_each_code_point(principal, [](char32_t c) {
    return !text::is_unicode_space(c) && !text::is_unicode_control(c);
  });
}

StoreResult<void> check_short_lived_ttl(std::uint64_t ttl_seconds) {
  if (ttl_seconds < 1 || ttl_seconds > kMaxShortLivedTtl) {
    return std::unexpected(StoreError(StoreErrorCode::InvalidArgument,
                                      fmt::format("--ttl must be 1..={} seconds", kMaxShortLivedTtl)));
  }
  return {};
}

// The stored expiry is absolute: a ttl of 60 minted at second 1000 writes 1060, and the key is
// found through second 1059.
StoreResult<std::string> write_short_lived_key(const std::string& keystore_path,
                                               std::string_view principal, std::uint64_t ttl_seconds,
                                               const time::Clock& clock) {
  if (auto ttl = check_short_lived_ttl(ttl_seconds); !ttl) return std::unexpected(ttl.error());
  if (!is_short_lived_principal(principal)) {
    return std::unexpected(StoreError(StoreErrorCode::InvalidArgument, std::string(kBadShortLivedPrincipal)));
  }
  const std::string dir = short_lived_dir(keystore_path);
  if (auto ready = prepare_dir(dir); !ready) return std::unexpected(ready.error());
  const std::uint64_t now = now_seconds(clock);
  sweep(dir, now);
  std::string secret = mint_secret();
  std::string content = fmt::format("{}\n{}\n", principal, now + ttl_seconds);
  if (auto done = publish(dir, key_digest(secret), content); !done) return std::unexpected(done.error());
  return secret;
}

// Gives the principal of a live key, or none for every kind of failure, so the caller cannot tell
// an unknown key from an expired or refused one.
std::optional<std::string> find_short_lived_key(const std::string& dir, std::string_view secret,
                                                const time::Clock& clock) {
  const std::uint64_t now = now_seconds(clock);
  const std::string name = key_digest(secret);
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::nullopt;
  struct stat dir_st {};
  struct stat file_st {};
  std::optional<std::string> principal;
  if (::fstat(dir_fd, &dir_st) == 0) {
    auto record = read_record(dir_fd, name.c_str(), &file_st);
    // The two modes are OR-ed, so one group or other bit on either the directory or the file
    // refuses the key: 0700 | 0640 leaves 040 under the mask.
    bool private_modes = ((dir_st.st_mode | file_st.st_mode) & 077) == 0;
    bool own_files = file_st.st_uid == dir_st.st_uid && file_st.st_uid == ::geteuid();
    if (record && private_modes && own_files) {
      // An expired key is deleted on sight. One whose expiry lies further ahead than the longest
      // ttl plus the clock slack is refused but left in place.
      if (record->expiry <= now) {
        ::unlinkat(dir_fd, name.c_str(), 0);
      } else if (record->expiry <= now + kMaxShortLivedTtl + kShortLivedClockSlack) {
        principal = std::move(record->principal);
      }
    }
  }
  ::close(dir_fd);
  return principal;
}

// True when the file was deleted, false when there was none, including when the directory does not
// exist. The record is not read, so expired keys are removed too.
StoreResult<bool> remove_short_lived_key(const std::string& keystore_path, std::string_view secret) {
  std::string path = short_lived_dir(keystore_path) + "/" + key_digest(secret);
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(io_error(fmt::format("remove {}", path), errno));
}

// "alice\n1700\n" and "alice\n1700" both parse, since a final line feed opens no new line; a
// further blank line makes three and is rejected.
std::optional<KeyRecord> parse_key_record(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (lines.size() != 2) return std::nullopt;
  std::string_view principal = text::trim_unicode_space(lines[0]);
  if (principal.empty()) return std::nullopt;
  auto expiry = parse_expiry(text::trim_unicode_space(lines[1]));
  if (!expiry) return std::nullopt;
  return KeyRecord{std::string(principal), *expiry};
}

}  // namespace zelm::store
