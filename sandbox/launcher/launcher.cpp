/*
 * Turns a run request into an exec of bubblewrap with a fixed descriptor layout. Launch first
 * opens and checks everything and builds the argument vector, and can still return a Refusal; then
 * it becomes a session leader, moves the descriptors to their numbers and calls execve, and a
 * failure there ends the process. staged_ carries the descriptors between these phases with their
 * identity and target, while opened_ lists those to close on an early refusal. Numbers are
 * assigned once and serve both the staging and the argument text, so the two agree.
 */
#include "sandbox/launcher/launcher.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>

#include "sandbox/launcher/accounts.h"
#include "sandbox/launcher/posix_io.h"
#include "sandbox/launcher/text.h"

namespace zelm::sbx::run::linux {
namespace {

constexpr int kStatusNumber = 3;
constexpr int kStopNumber = 4;
constexpr int kFirstRootNumber = 5;
// Sets the order in which helpers are numbered and opened. Each name is also the placeholder text
// that asks for the helper.
constexpr std::string_view kHelperOrder[] = {"passwd", "group", "init"};
// Must spell kStopNumber, since it tells the shim which descriptor to watch.
constexpr std::string_view kShimStopArgument = "4";
constexpr std::string_view kFallbackUser = "quor";
constexpr std::string_view kRootPasswdLine = "root:x:0:0:root:/root:/usr/sbin/nologin\n";
constexpr std::string_view kRootGroupLine = "root:x:0:\n";
constexpr std::string_view kBootIdPath = "/proc/sys/kernel/random/boot_id";
constexpr int kRefusedStatus = 125;

constexpr std::string_view kStderrPrefix = "quor-sbx run: ";
constexpr std::string_view kRefusedJsonHead = "{\"refused\":\"";
constexpr std::string_view kAfterLeaderJsonTail = "\",\"why\":\"after the leader step\"}\n";
constexpr std::string_view kNulMessage = "an argument holds NUL";

// dev and ino are recorded at staging and compared again after the moves. fd follows the
// descriptor as it moves, and target is its final number.
struct StagedDescriptor {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  int fd = -1;
  int target = -1;
};

// The first slot with the name wins; -1 means there is none.
int number_of(const std::vector<DescriptorSlot>& slots, std::string_view name) {
  for (const auto& slot : slots) {
    if (slot.name == name) return slot.number;
  }
  return -1;
}

bool names_placeholder(const RunRequest& request, std::string_view name) {
  for (const auto& arg : request.bwrap_args) {
    if (arg.placeholder && arg.text == name) return true;
  }
  return false;
}

// --- Writes that must not allocate (used after the leader step too) ------

void write_text(int fd, std::string_view text) { write_all(fd, text); }

// Reports as plain text on standard error and as one JSON line on the status descriptor, piece by
// piece so that no string is built. The code goes in unescaped, so it must hold no quote or
// backslash.
[[noreturn]] void refuse_after_leader(int status_fd, std::string_view code) {
  write_text(STDERR_FILENO, kStderrPrefix);
  write_text(STDERR_FILENO, code);
  write_text(STDERR_FILENO, "\n");
  write_text(status_fd, kRefusedJsonHead);
  write_text(status_fd, code);
  write_text(status_fd, kAfterLeaderJsonTail);
  _exit(kRefusedStatus);
}

// A line assembled in place; every piece is cut short at the end.
class FixedLine {
 public:
  void append(std::string_view text) {
    for (const char c : text) {
      if (size_ == sizeof data_) return;
      data_[size_++] = c;
    }
  }
  void append_number(std::uint64_t value) {
    // 20 digits hold the largest 64-bit value. They come out lowest first, so 305 is stored as 5,
    // 0, 3 and turned round below; the do loop makes 0 print as one digit.
    char digits[20];
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    char ordered[20];
    for (std::size_t i = 0; i < count; ++i) ordered[i] = digits[count - 1 - i];
    append(std::string_view(ordered, count));
  }
  void write_to(int fd) const { write_all(fd, std::string_view(data_, size_)); }

 private:
  char data_[256];
  std::size_t size_ = 0;
};

// Field 22 of /proc/self/stat (start time in clock ticks after boot), 0 when
// it cannot be read.
std::uint64_t own_start_time() {
  const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[1024];
  std::size_t size = 0;
  while (size < sizeof buffer) {
    const ssize_t got = read(fd, buffer + size, sizeof buffer - size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  close(fd);
  std::size_t at = size;
  // Field 2 is the program name in parentheses and may itself hold spaces or ")", so counting
  // starts after the last ")". In "7 (a) b) S 1" that is just before the S.
  for (std::size_t i = size; i > 0; --i) {
    if (buffer[i - 1] == ')') {
      at = i;
      break;
    }
  }
  if (at == size) return 0;
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  // The state is field 3, the first after ")"; the start time is 19 fields on.
  for (int field = 0; field < 20; ++field) {
    while (at < size && is_space(buffer[at])) ++at;
    if (at == size) return 0;
    // Leaves at on the first character of the wanted field, before the loop below would skip it.
    if (field == 19) break;
    while (at < size && !is_space(buffer[at])) ++at;
  }
  std::uint64_t value = 0;
  bool any = false;
  while (at < size && !is_space(buffer[at])) {
    const char c = buffer[at++];
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so that the value cannot wrap: after 1844674407370955161 a digit 5
    // still fits, and a 6 gives 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
    any = true;
  }
  return any ? value : 0;
}

// Process id, group and start time survive execve, so a record written just before it also
// describes the bubblewrap process. boot_id needs no escaping because read_boot_id keeps only
// hexadecimal digits and dashes.
void write_identity_record(int fd, std::string_view boot_id) {
  FixedLine line;
  line.append("{\"pid\":");
  line.append_number(static_cast<std::uint64_t>(getpid()));
  line.append(",\"pgid\":");
  line.append_number(static_cast<std::uint64_t>(getpgrp()));
  line.append(",\"start\":");
  line.append_number(own_start_time());
  line.append(",\"boot_id\":\"");
  line.append(boot_id);
  line.append("\"}\n");
  line.write_to(fd);
}

int close_range_call(unsigned first) { return static_cast<int>(syscall(SYS_close_range, first, ~0U, 0U)); }

// --- Text helpers (before the leader step) --------------------------------

std::string json_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // As a signed char, a UTF-8 byte of 0x80 or above would be negative and pass for a control
    // character.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The name goes into colon-separated lines as it stands, so only these characters pass. Callers
// fall back to another name for anything else, an absent or empty name included.
bool is_account_name(const std::optional<std::string>& name) {
  if (!name || name->empty()) return false;
  for (const char c : *name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A colon or newline would break up the passwd line, so /home/a:b becomes /home/a_b. Without a
// root named "home" the field is "/".
std::string home_field(const RunRequest& request) {
  for (const auto& root : request.roots) {
    if (root.spec.name != "home") continue;
    std::string home = root.spec.path;
    for (char& c : home) {
      if (c == ':' || c == '\n') c = '_';
    }
    return home;
  }
  return "/";
}

// A failure gives an empty string and does not stop the launch; the identity record then holds an
// empty boot_id.
std::string read_boot_id() {
  // data() ends in NUL here because the view covers a whole string literal.
  const int fd = open(kBootIdPath.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[128];
  ssize_t got;
  do {
    got = read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  close(fd);
  if (got <= 0) return {};
  std::string id;
  for (ssize_t i = 0; i < got; ++i) {
    const char c = buffer[i];
    const bool keep = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (keep) id.push_back(c);
  }
  return id;
}

// Texts with a NUL are refused because open and execve would take them only up to that byte.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// --- The launch ------------------------------------------------------------

class Launch {
 public:
  Launch(const RunRequest& request, std::string_view bwrap_path, std::string_view self_path)
      : request_(request), bwrap_path_(bwrap_path), self_path_(self_path) {}

  // The order matters. Staging needs the slot numbers, and roots come before the status file, so a
  // bad root leaves no status file behind. Whatever allocates memory has to be finished before
  // after_leader.
  Refusal run() {
    slots_ = assign_descriptor_numbers(request_);
    if (auto r = stage_roots(); !r) return fail(r.error());
    if (auto r = create_status_file(); !r) return fail(r.error());
    if (auto r = stage_stop_channel(); !r) return fail(r.error());
    if (auto r = stage_helpers(); !r) return fail(r.error());
    if (auto r = prepare_argv(); !r) return fail(r.error());
    boot_id_ = read_boot_id();
    if (auto r = become_leader(); !r) return close_all(r.error());
    after_leader();
  }

 private:
  using Step = std::expected<void, Refusal>;

  static std::unexpected<Refusal> refuse(std::string_view code, std::string why) {
    return std::unexpected(Refusal{std::string(code), std::move(why)});
  }

  // A refusal before the leader step: into the status file once it exists,
  // then every descriptor this launch opened is closed.
  Refusal fail(Refusal refusal) {
    if (status_fd_ >= 0) {
      write_text(status_fd_, refusal_json_line(refusal));
    }
    return close_all(std::move(refusal));
  }

  Refusal close_all(Refusal refusal) {
    // The stop channel is not in opened_: it is the caller's standard input and stays open after a
    // refusal.
    for (const int fd : opened_) close(fd);
    opened_.clear();
    return refusal;
  }

  // Used for helpers, whose descriptors are already in opened_, so a failure here needs no close.
  Step stage(int fd, int target) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return refuse("fdStaging", "fstat");
    staged_.push_back(StagedDescriptor{st.st_dev, st.st_ino, fd, target});
    return {};
  }

  Step stage_roots() {
    for (const auto& root : request_.roots) {
      const RootSpec& spec = root.spec;
      if (holds_nul(spec.path)) return refuse("usage", std::string(kNulMessage));
      // O_PATH gets a handle without opening the object for input or output, which also works for
      // a socket, where a plain open fails. For a socket root, a final symbolic link yields a
      // handle on the link itself, and the type check refuses it.
      int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
      if (root.kind == RootKind::Dir) flags |= O_DIRECTORY;
      const int fd = open(spec.path.c_str(), flags);
      if (fd < 0) {
        const int error = errno;
        return refuse("rootIdentity", spec.name + " (" + spec.path + "): " + os_error_text(error));
      }
      struct stat st {};
      if (fstat(fd, &st) != 0) {
        close(fd);
        return refuse("rootIdentity", "fstat " + spec.name);
      }
      const bool right_type = root.kind == RootKind::Dir ? S_ISDIR(st.st_mode) : S_ISSOCK(st.st_mode);
      const bool same_object = st.st_dev == spec.dev && st.st_ino == spec.ino;
      if (!right_type || !same_object) {
        // Closed by hand, since opened_ takes the descriptor only once the checks have passed.
        close(fd);
        return refuse("rootIdentity", spec.name + " (" + spec.path + ") is " + decimal(st.st_dev) + ":" +
                                          decimal(st.st_ino) + (right_type ? "" : " of the wrong type") +
                                          ", not the recorded " + decimal(spec.dev) + ":" + decimal(spec.ino));
      }
      opened_.push_back(fd);
      staged_.push_back(StagedDescriptor{st.st_dev, st.st_ino, fd, number_of(slots_, spec.name)});
    }
    return {};
  }

  Step create_status_file() {
    const std::string& path = request_.status_path;
    if (holds_nul(path)) return refuse("usage", std::string(kNulMessage));
    // O_EXCL makes the open fail if anything has this name already, so an earlier run's status is
    // never overwritten.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int error = errno;
      if (error == EEXIST) return refuse("statusExists", path + " already exists");
      return refuse("statusOpen", path + ": " + os_error_text(error));
    }
    opened_.push_back(fd);
    // Set before fstat, so that from here on fail can write the refusal into the file.
    status_fd_ = fd;
    struct stat st {};
    if (fstat(fd, &st) != 0) return refuse("statusOpen", "fstat");
    staged_.push_back(StagedDescriptor{st.st_dev, st.st_ino, fd, kStatusNumber});
    return {};
  }

  Step stage_stop_channel() {
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) != 0) return refuse("stopChannel", "stdin is closed");
    staged_.push_back(StagedDescriptor{st.st_dev, st.st_ino, STDIN_FILENO, kStopNumber});
    return {};
  }

  Step stage_helpers() {
    for (const auto name : kHelperOrder) {
      // A helper that no argument asks for has no slot, so it is not opened.
      if (!names_placeholder(request_, name)) continue;
      auto fd = name == "init" ? open_self() : synthesised_pipe(name == "passwd" ? passwd_text() : group_text());
      if (!fd) return std::unexpected(fd.error());
      if (auto r = stage(*fd, number_of(slots_, name)); !r) return r;
    }
    return {};
  }

  std::expected<int, Refusal> open_self() {
    const int fd = open(self_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refuse("fdStaging", "open this binary as @init");
    opened_.push_back(fd);
    return fd;
  }

  // A pipe already closed for writing, holding the whole text.
  std::expected<int, Refusal> synthesised_pipe(const std::string& text) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return refuse("fdStaging", "pipe for synthesised data");
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t put = write(ends[1], text.data() + done, text.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        close(ends[0]);
        close(ends[1]);
        return refuse("fdStaging", "write synthesised data");
      }
      done += static_cast<std::size_t>(put);
    }
    close(ends[1]);
    opened_.push_back(ends[0]);
    return ends[0];
  }

  std::string user_name() const {
    const auto name = passwd_name_of(getuid());
    return is_account_name(name) ? *name : std::string(kFallbackUser);
  }

  std::string passwd_text() const {
    return synthesise_passwd(getuid(), getgid(), user_name(), home_field(request_));
  }

  // Falls back in two steps: the group's own name, then the user's name, which may itself be the
  // fixed fallback.
  std::string group_text() const {
    const auto name = group_name_of(getgid());
    return synthesise_group(getgid(), is_account_name(name) ? *name : user_name());
  }

  Step prepare_argv() {
    argv_text_ = build_bwrap_argv(request_, bwrap_path_, slots_);
    for (const auto& arg : argv_text_) {
      if (holds_nul(arg)) return refuse("usage", std::string(kNulMessage));
    }
    // argv_ points into argv_text_, so those strings must not be changed or moved before execve.
    for (auto& arg : argv_text_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
    return {};
  }

  Step become_leader() {
    // setsid fails with EPERM when the process already leads a process group, as a shell's job
    // often does. A forked child is no group leader, so it can make the call.
    if (setsid() != -1) return {};
    if (errno != EPERM) return refuse("leader", "setsid: " + os_error_text(errno));
    const pid_t child = fork();
    if (child < 0) return refuse("leader", "fork: " + os_error_text(errno));
    // The parent never returns from this call, so the launch goes on in the child alone.
    if (child > 0) wait_and_mirror(child);
    if (setsid() == -1) refuse_after_leader(status_fd_, "leader");
    return {};
  }

  // While descriptors move, status_fd_ may name one that is already closed; the staged entry has
  // the current number.
  int status_fd_now() const {
    for (const auto& s : staged_) {
      if (s.target == kStatusNumber) return s.fd;
    }
    return status_fd_;
  }

  // From here on every failure ends the process; nothing is allocated.
  [[noreturn]] void after_leader() {
    // Targets fill the numbers from 3 to base - 1, one for each staged entry: with 7 entries they
    // are 3 to 9 and base is 10. Lifting every descriptor to base or above first keeps the dup2
    // calls below from overwriting one that is still to be placed, such as a root that was opened
    // as 4.
    const int base = static_cast<int>(staged_.size()) + 3;
    for (auto& s : staged_) {
      const int moved = fcntl(s.fd, F_DUPFD_CLOEXEC, base);
      if (moved < 0) refuse_after_leader(status_fd_now(), "fdStaging");
      // For the stop channel this frees descriptor 0, which put_null_on_stdin fills later.
      close(s.fd);
      s.fd = moved;
    }
    const int moved_status = status_fd_now();
    for (const auto& s : staged_) {
      if (dup2(s.fd, s.target) != s.target) refuse_after_leader(moved_status, "fdStaging");
      // The final numbers must survive execve, while the lifted copies carry close-on-exec.
      const int flags = fcntl(s.target, F_GETFD);
      if (flags < 0 || fcntl(s.target, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
        refuse_after_leader(moved_status, "fdStaging");
      }
    }
    // Closes the lifted status copy too, so later failures report through kStatusNumber.
    for (const auto& s : staged_) close(s.fd);
    // Confirms that each final number holds the very object recorded at staging, before bubblewrap
    // is told to use it.
    for (const auto& s : staged_) {
      struct stat st {};
      if (fstat(s.target, &st) != 0 || st.st_dev != s.dev || st.st_ino != s.ino) {
        refuse_after_leader(kStatusNumber, "fdIdentity");
      }
    }
    put_null_on_stdin();
    // Also drops descriptors inherited from the caller, which could otherwise pass through execve.
    close_from(base);
    write_identity_record(kStatusNumber, boot_id_);
    // Bubblewrap starts with no environment variables; none of the caller's pass through.
    char* empty_environment[] = {nullptr};
    execve(argv_[0], argv_.data(), empty_environment);
    refuse_after_leader(kStatusNumber, "exec");
  }

  static void put_null_on_stdin() {
    // open takes the lowest free number, normally 0 since the stop channel has moved away; the
    // branch below covers any other result.
    const int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) refuse_after_leader(kStatusNumber, "fdStaging");
    if (fd != STDIN_FILENO) {
      if (dup2(fd, STDIN_FILENO) != STDIN_FILENO) refuse_after_leader(kStatusNumber, "fdStaging");
      close(fd);
    }
    const int flags = fcntl(STDIN_FILENO, F_GETFD);
    if (flags < 0 || fcntl(STDIN_FILENO, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
      refuse_after_leader(kStatusNumber, "fdStaging");
    }
  }

  // Held by reference, so the request must outlive this object.
  const RunRequest& request_;
  std::string bwrap_path_;
  std::string self_path_;
  std::vector<DescriptorSlot> slots_;
  std::vector<StagedDescriptor> staged_;
  std::vector<int> opened_;
  int status_fd_ = -1;
  std::vector<std::string> argv_text_;
  std::vector<char*> argv_;
  std::string boot_id_;
};

}  // namespace

// Numbers have no gaps: with two roots and all helpers, the roots get 5 and 6, and passwd, group
// and init get 7, 8 and 9.
std::vector<DescriptorSlot> assign_descriptor_numbers(const RunRequest& request) {
  std::vector<DescriptorSlot> slots = {{"status", kStatusNumber}, {"stop", kStopNumber}};
  int next = kFirstRootNumber;
  for (const auto& root : request.roots) slots.push_back({root.spec.name, next++});
  for (const auto name : kHelperOrder) {
    if (names_placeholder(request, name)) slots.push_back({std::string(name), next++});
  }
  return slots;
}

// The reason may hold paths and is escaped; the code goes in as it stands.
std::string refusal_json_line(const Refusal& refusal) {
  return std::string(kRefusedJsonHead) + refusal.code + "\",\"why\":\"" + json_escaped(refusal.why) + "\"}\n";
}

// Root is listed in any case, so uid 0 adds no second line. Uid and gid 1000 with user quor and
// home /home/q add "quor:x:1000:1000:quor:/home/q:/bin/sh".
std::string synthesise_passwd(uid_t uid, gid_t gid, std::string_view user, std::string_view home) {
  std::string text(kRootPasswdLine);
  if (uid != 0) {
    text += std::string(user) + ":x:" + decimal(uid) + ":" + decimal(gid) + ":" + std::string(user) + ":" +
            std::string(home) + ":/bin/sh\n";
  }
  return text;
}

std::string synthesise_group(gid_t gid, std::string_view group) {
  std::string text(kRootGroupLine);
  if (gid != 0) text += std::string(group) + ":x:" + decimal(gid) + ":\n";
  return text;
}

// A placeholder becomes its slot number in decimal, and other arguments are copied. The first "--"
// ends bubblewrap's options and the second ends the shim's, so the executable and its arguments
// are not read as options of either.
std::vector<std::string> build_bwrap_argv(const RunRequest& request, std::string_view bwrap_path,
                                          const std::vector<DescriptorSlot>& slots) {
  std::vector<std::string> argv = {std::string(bwrap_path)};
  for (const auto& arg : request.bwrap_args) {
    argv.push_back(arg.placeholder ? decimal(static_cast<std::uint64_t>(number_of(slots, arg.text))) : arg.text);
  }
  argv.insert(argv.end(), {"--", std::string(kShimPath), std::string(kShimStopArgument), "--", request.exe});
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  return argv;
}

Refusal launch_sandbox(const RunRequest& request, std::string_view bwrap_path, std::string_view self_path) {
  return Launch(request, bwrap_path, self_path).run();
}

// Allocates nothing, because after_leader depends on that. The fallback loop stops below the soft
// limit, or below INT_MAX if the limit is larger or cannot be read.
void close_from(int first) {
  if (close_range_call(static_cast<unsigned>(first)) == 0) return;
  struct rlimit limit {};
  rlim_t top = INT_MAX;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < top) top = limit.rlim_cur;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < top; ++fd) close(static_cast<int>(fd));
}

void wait_and_mirror(pid_t child) {
  // The waiting parent drops its copies, or it would keep the status file, the roots and the pipes
  // open for as long as the child runs.
  close_from(3);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    // An interrupted wait is retried; any other error leaves no status to pass on.
    if (errno != EINTR) _exit(kRefusedStatus);
  }
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) _exit(128 + WTERMSIG(status));
  _exit(127);
}

}  // namespace zelm::sbx::run::linux
