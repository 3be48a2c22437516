/*
 * Parses the run command line in one left-to-right pass and returns either a complete RunRequest
 * or the first refusal. A Parser holds a cursor into the arguments and a request that its steps
 * fill in turn: launcher options up to the first "--", bubblewrap options up to the second, then
 * the fixed tail. The order matters, because descriptor placeholders are resolved against the
 * roots collected earlier, and the last checks look back over the finished bubblewrap list. Two
 * static tables decide which options are accepted and which option each of the launcher's own
 * descriptors may serve.
 */
#include "sandbox/launcher/run_args.h"

#include <array>
#include <cstddef>
#include <optional>

#include "sandbox/launcher/text.h"

namespace zelm::sbx::run {
namespace {

// One accepted option: how many arguments follow it and which of them, counted from 0, must be a
// placeholder. For example, "--ro-bind-data" takes two, the first a placeholder and the second a
// literal.
struct BwrapOption {
  std::string_view text;
  std::size_t arguments;
  std::optional<std::size_t> descriptor_position;
};

constexpr std::optional<std::size_t> kNoDescriptor = std::nullopt;

// Keep the array size equal to the number of rows. A spare row would have empty text and no
// arguments, so an empty command-line argument would match it.
constexpr std::array<BwrapOption, 24> kBwrapOptions = {{
    {"--unshare-user", 0, kNoDescriptor},
    {"--unshare-pid", 0, kNoDescriptor},
    {"--unshare-ipc", 0, kNoDescriptor},
    {"--unshare-uts", 0, kNoDescriptor},
    {"--unshare-cgroup", 0, kNoDescriptor},
    {"--unshare-net", 0, kNoDescriptor},
    {"--disable-userns", 0, kNoDescriptor},
    {"--die-with-parent", 0, kNoDescriptor},
    {"--clearenv", 0, kNoDescriptor},
    {"--cap-drop", 1, kNoDescriptor},
    {"--proc", 1, kNoDescriptor},
    {"--dev", 1, kNoDescriptor},
    {"--size", 1, kNoDescriptor},
    {"--tmpfs", 1, kNoDescriptor},
    {"--chdir", 1, kNoDescriptor},
    {"--remount-ro", 1, kNoDescriptor},
    {"--json-status-fd", 1, 0},
    {"--setenv", 2, kNoDescriptor},
    {"--ro-bind", 2, kNoDescriptor},
    {"--ro-bind-try", 2, kNoDescriptor},
    {"--symlink", 2, kNoDescriptor},
    {"--ro-bind-data", 2, 0},
    {"--bind-fd", 2, 0},
    {"--ro-bind-fd", 2, 0},
}};

// The launcher's own descriptors and the one option each may serve.
struct OwnDescriptor {
  std::string_view name;
  std::string_view option;
};

// "stop" has no row here and is reserved as a root name, so "@stop" is refused in every descriptor
// position and is accepted only in the tail.
constexpr std::array<OwnDescriptor, 4> kOwnDescriptors = {{
    {"init", "--ro-bind-fd"},
    {"passwd", "--ro-bind-data"},
    {"group", "--ro-bind-data"},
    {"status", "--json-status-fd"},
}};

constexpr std::string_view kSeparator = "--";
constexpr std::string_view kStopPlaceholder = "@stop";

constexpr std::string_view kMissingSeparator = "missing `--` before the bwrap argv";
constexpr std::string_view kStatusTwice = "--status given twice";
constexpr std::string_view kStatusRequired = "--status is required";
constexpr std::string_view kNoSecondSeparator = "the bwrap argv has no `--`";
constexpr std::string_view kBadTail = "expected `/run/quor/quor-init @stop -- <exe> [arg…]` after bwrap's `--`";
constexpr std::string_view kPasswdNeedsHome = "@passwd needs a --dir named \"home\" (the user's home)";

Refusal refuse(std::string_view code, std::string why) { return Refusal{std::string(code), std::move(why)}; }

const BwrapOption* find_option(std::string_view text) {
  for (const auto& option : kBwrapOptions) {
    if (option.text == text) return &option;
  }
  return nullptr;
}

const OwnDescriptor* find_own_descriptor(std::string_view name) {
  for (const auto& own : kOwnDescriptors) {
    if (own.name == name) return &own;
  }
  return nullptr;
}

bool has_root(const std::vector<RunRoot>& roots, std::string_view name) {
  for (const auto& root : roots) {
    if (root.spec.name == name) return true;
  }
  return false;
}

// Walks the argument list; every step either advances or refuses.
class Parser {
 public:
  // Keeps a view, not a copy, so the caller's strings must outlive the parser.
  explicit Parser(std::span<const std::string> args) : args_(args) {}

  // Runs the steps in their required order, each starting where the last one left the cursor.
  // Works once per Parser, since the request is moved out at the end.
  std::expected<RunRequest, Refusal> parse() {
    if (auto r = launcher_options(); !r) return std::unexpected(r.error());
    if (auto r = check_launcher_options(); !r) return std::unexpected(r.error());
    if (auto r = bwrap_options(); !r) return std::unexpected(r.error());
    if (auto r = tail(); !r) return std::unexpected(r.error());
    if (auto r = final_checks(); !r) return std::unexpected(r.error());
    return std::move(request_);
  }

 private:
  using Step = std::expected<void, Refusal>;

  Step launcher_options() {
    bool status_given = false;
    while (true) {
      if (at_ >= args_.size()) return std::unexpected(refuse("usage", std::string(kMissingSeparator)));
      const std::string& arg = args_[at_];
      if (arg == kSeparator) break;
      // Tested before the option is recognised, so an unknown option in last place is reported as
      // lacking a value.
      if (at_ + 1 == args_.size()) return std::unexpected(refuse("usage", quoted(arg) + " needs a value"));
      // The value is taken whatever it looks like: in "--status --" the "--" is the value, and it
      // is then refused as not absolute.
      const std::string& value = args_[at_ + 1];
      if (arg == "--status") {
        if (status_given) return std::unexpected(refuse("usage", std::string(kStatusTwice)));
        if (!is_valid_utf8(value) || value.empty() || value[0] != '/') {
          return std::unexpected(refuse("usage", "status path " + quoted(value) + " is not absolute"));
        }
        status_given = true;
        request_.status_path = value;
      } else if (arg == "--dir" || arg == "--sock") {
        auto spec = parse_root_spec(value);
        if (!spec) return std::unexpected(spec.error());
        request_.roots.push_back(RunRoot{std::move(*spec), arg == "--dir" ? RootKind::Dir : RootKind::Sock});
      } else {
        // Covers arguments that are not UTF-8 as well: they match no option.
        return std::unexpected(refuse("usage", "unknown option " + quoted(arg)));
      }
      at_ += 2;
    }
    status_given_ = status_given;
    ++at_;  // the first "--"
    return {};
  }

  Step check_launcher_options() const {
    if (!status_given_) return std::unexpected(refuse("usage", std::string(kStatusRequired)));
    const auto& roots = request_.roots;
    for (std::size_t i = 0; i < roots.size(); ++i) {
      // Compares each root with the earlier ones, across --dir and --sock alike, because a
      // placeholder carries only the name and could not tell two equal ones apart.
      for (std::size_t j = 0; j < i; ++j) {
        if (roots[i].spec.name == roots[j].spec.name) {
          return std::unexpected(refuse("usage", "root name " + quoted(roots[i].spec.name) + " given twice"));
        }
      }
    }
    return {};
  }

  Step bwrap_options() {
    if (at_ >= args_.size()) return std::unexpected(refuse("tail", std::string(kNoSecondSeparator)));
    while (true) {
      if (at_ >= args_.size()) return std::unexpected(refuse("tail", std::string(kNoSecondSeparator)));
      const std::string& arg = args_[at_];
      if (arg == kSeparator) break;
      const BwrapOption* option = find_option(arg);
      if (option == nullptr) {
        return std::unexpected(refuse("bwrapOption", quoted(arg) + " is not a bwrap option the helper accepts"));
      }
      request_.bwrap_args.push_back(BwrapArg{false, arg});
      ++at_;
      // The cursor is at most args_.size() here, so the subtraction cannot wrap. Only the count is
      // checked: "--setenv A" at the end has one argument left and is refused, but in "--setenv A
      // --" the "--" becomes the variable's value and does not end the list.
      if (args_.size() - at_ < option->arguments) {
        return std::unexpected(refuse("usage", std::string(option->text) + " needs " +
                                                   decimal(option->arguments) + " arguments"));
      }
      for (std::size_t k = 0; k < option->arguments; ++k) {
        const std::string& value = args_[at_ + k];
        // An empty optional equals no index, so options without a descriptor take the literal
        // branch for every argument.
        if (option->descriptor_position == k) {
          auto placeholder = descriptor_argument(*option, value);
          if (!placeholder) return std::unexpected(placeholder.error());
          request_.bwrap_args.push_back(std::move(*placeholder));
        } else {
          // A literal stays a literal even if it starts with "@"; the false flag keeps it from
          // being taken for a descriptor later.
          request_.bwrap_args.push_back(BwrapArg{false, value});
        }
      }
      at_ += option->arguments;
    }
    ++at_;  // the second "--"
    return {};
  }

  std::expected<BwrapArg, Refusal> descriptor_argument(const BwrapOption& option, const std::string& value) const {
    // The UTF-8 check comes first because the messages below insert the name without quoting it.
    if (!is_valid_utf8(value) || value.empty() || value[0] != '@') {
      return std::unexpected(
          refuse("placeholder", quoted(value) + " is in a descriptor position and is not an @name placeholder"));
    }
    const std::string name = value.substr(1);
    // A name cannot be both an own descriptor and a root, since parse_root_spec refuses the
    // reserved names.
    const OwnDescriptor* own = find_own_descriptor(name);
    if (own == nullptr && !has_root(request_.roots, name)) {
      return std::unexpected(refuse("placeholder", "@" + name + " names no root and no descriptor the helper creates"));
    }
    if (own != nullptr && own->option != option.text) {
      return std::unexpected(refuse("placeholder", "@" + name + " may only be the descriptor of " +
                                                       std::string(own->option) + ", not of " +
                                                       std::string(option.text)));
    }
    return BwrapArg{true, name};
  }

  Step tail() {
    const std::size_t left = args_.size() - at_;
    // The length test must stay first, as it guards the four index reads after it. Those four are
    // the shim path, "@stop", "--" and a non-empty executable.
    if (left < 4 || args_[at_] != kShimPath || args_[at_ + 1] != kStopPlaceholder || args_[at_ + 2] != kSeparator ||
        args_[at_ + 3].empty()) {
      return std::unexpected(refuse("tail", std::string(kBadTail)));
    }
    request_.exe = args_[at_ + 3];
    // Everything after the executable is passed on unchanged, including any further "--"; the list
    // may be empty.
    request_.args.assign(args_.begin() + static_cast<std::ptrdiff_t>(at_ + 4), args_.end());
    return {};
  }

  // Checks that need the whole bubblewrap list: each root must be used at least once, and
  // "@passwd" requires a root called "home".
  Step final_checks() const {
    for (const auto& root : request_.roots) {
      if (!names_placeholder(root.spec.name)) {
        return std::unexpected(
            refuse("usage", "root " + quoted(root.spec.name) + " is opened but the bwrap argv never names it"));
      }
    }
    if (names_placeholder("passwd") && !has_root(request_.roots, "home")) {
      return std::unexpected(refuse("usage", std::string(kPasswdNeedsHome)));
    }
    return {};
  }

  bool names_placeholder(std::string_view name) const {
    for (const auto& arg : request_.bwrap_args) {
      // The flag matters as much as the text: the plain word "home" in "--setenv X home" does not
      // count as a use of the root "home".
      if (arg.placeholder && arg.text == name) return true;
    }
    return false;
  }

  std::span<const std::string> args_;
  // Index of the next unread argument; it never passes args_.size(), which the length subtractions
  // rely on.
  std::size_t at_ = 0;
  bool status_given_ = false;
  RunRequest request_;
};

}  // namespace

std::expected<RunRequest, Refusal> parse_run_args(std::span<const std::string> args) {
  return Parser(args).parse();
}

}  // namespace zelm::sbx::run
