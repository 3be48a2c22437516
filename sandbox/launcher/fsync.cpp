/*
 * Flushes the listed objects in three passes: parse all options, open and check all entries, then
 * fsync the descriptors in the same order. The descriptors stay open from the check to the flush,
 * so the object flushed is the one that was checked, even if its path is changed in between. The
 * first failure in a pass ends the work and travels up as a Refusal, which fsync_command prints.
 */
#include "sandbox/launcher/fsync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string_view>
#include <vector>

#include "sandbox/launcher/posix_io.h"
#include "sandbox/launcher/refusal.h"
#include "sandbox/launcher/roots.h"
#include "sandbox/launcher/text.h"

namespace zelm::sbx::fsync {
namespace {

constexpr std::string_view kPrefix = "quor-sbx fsync: ";
constexpr std::string_view kNothingToSync = "nothing to sync";
constexpr int kRefusedStatus = 125;

enum class EntryKind {
  File,  // --file: a regular file
  Dir,   // --dir: a directory
};

struct Entry {
  run::RootSpec spec;
  EntryKind kind = EntryKind::File;
};

Refusal refusal(std::string_view code, std::string why) { return Refusal{std::string(code), std::move(why)}; }

std::expected<std::vector<Entry>, Refusal> parse_entries(std::span<const std::string> args) {
  std::vector<Entry> entries;
  // Options and values come in pairs, so an odd count shows up as a last option without a value.
  for (std::size_t at = 0; at < args.size(); at += 2) {
    const std::string& option = args[at];
    if (option != "--file" && option != "--dir") {
      return std::unexpected(refusal("usage", "unknown option " + quoted(option)));
    }
    if (at + 1 == args.size()) return std::unexpected(refusal("usage", quoted(option) + " needs a value"));
    auto spec = run::parse_root_spec(args[at + 1]);
    if (!spec) return std::unexpected(spec.error());
    for (const auto& entry : entries) {
      // Only names must be unique; one path under two names is accepted and flushed twice.
      if (entry.spec.name == spec->name) {
        return std::unexpected(refusal("usage", "entry name " + quoted(spec->name) + " given twice"));
      }
    }
    entries.push_back(Entry{std::move(*spec), option == "--file" ? EntryKind::File : EntryKind::Dir});
  }
  if (entries.empty()) return std::unexpected(refusal("usage", std::string(kNothingToSync)));
  return entries;
}

// Holds the opened descriptors; closes them all on every way out.
class OpenedSet {
 public:
  OpenedSet() = default;
  // Copies are disabled because two owners would close the same descriptors twice.
  OpenedSet(const OpenedSet&) = delete;
  OpenedSet& operator=(const OpenedSet&) = delete;
  ~OpenedSet() {
    for (const int fd : fds_) close(fd);
  }
  void add(int fd) { fds_.push_back(fd); }
  [[nodiscard]] const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
};

std::expected<void, Refusal> open_and_check(const Entry& entry, OpenedSet& opened) {
  const auto& spec = entry.spec;
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer; the type
  // check below then refuses it.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;
  if (entry.kind == EntryKind::Dir) flags |= O_DIRECTORY;
  const int fd = open(spec.path.c_str(), flags);
  if (fd < 0) {
    const int error = errno;
    return std::unexpected(refusal("rootIdentity", spec.name + " (" + spec.path + "): " + os_error_text(error)));
  }
  // Handed over before the checks, so that a refusal below still closes it.
  opened.add(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(refusal("rootIdentity", "fstat " + spec.name));
  const bool right_type = entry.kind == EntryKind::File ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
  if (!right_type || st.st_dev != spec.dev || st.st_ino != spec.ino) {
    return std::unexpected(refusal("rootIdentity", spec.name + " (" + spec.path + ") is not the recorded " +
                                                       decimal(spec.dev) + ":" + decimal(spec.ino) +
                                                       (right_type ? "" : " (wrong type)")));
  }
  return {};
}

std::expected<void, Refusal> sync_all(std::span<const std::string> args) {
  auto entries = parse_entries(args);
  if (!entries) return std::unexpected(entries.error());
  OpenedSet opened;
  for (const auto& entry : *entries) {
    if (auto r = open_and_check(entry, opened); !r) return r;
  }
  for (std::size_t i = 0; i < entries->size(); ++i) {
    // Index i pairs entry and descriptor because open_and_check adds one descriptor for each
    // entry, in order. The leading :: is needed since fsync also names the enclosing namespace. On
    // a failure the earlier entries are already flushed and the later ones are not.
    if (::fsync(opened.fds()[i]) != 0) {
      const int error = errno;
      const auto& spec = (*entries)[i].spec;
      return std::unexpected(refusal("fsync", spec.name + " (" + spec.path + "): " + os_error_text(error)));
    }
  }
  return {};
}

}  // namespace

int fsync_command(std::span<const std::string> args) {
  const auto result = sync_all(args);
  if (result) return 0;
  const std::string line = std::string(kPrefix) + result.error().text() + "\n";
  write_all(STDERR_FILENO, line);
  return kRefusedStatus;
}

}  // namespace zelm::sbx::fsync
