/*
 * Replaces the local policy document with the one in the request body. upload_local_policy checks
 * the body, takes the push lock, records the attempt, compiles the merged policy as a trial,
 * writes the file and only then installs the document in memory. An error at any step ends the
 * push, so a later step can count on the earlier ones. Once the attempt is recorded, a failed
 * compile, write or install adds a failure record under the same action. persist_policy does the
 * file work on the blocking pool, through a temporary file and a rename.
 */
#include "hub/admin/policy_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/utf8.h"
#include "hub/admin/answers.h"
#include "hub/admin/push_locks.h"
#include "hub/guards/policy_doc.h"
#include "hub/guards/policy_state.h"
#include "hub/ingress/extract.h"
#include "hub/ingress/pages.h"

namespace zelm::admin {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kAction = "admin.policy.local";
constexpr std::string_view kAuditFirstFailed = "audit-first failed; refusing policy push";
constexpr std::string_view kPersistFailedLog = "local policy persist failed";
constexpr std::string_view kSwapFailedLog = "policy swap_local failed";

std::string os_error(int errnum) { return fs::os_error_text(errnum); }

// The error and each cause, joined by ": ".
std::string chain_text(const Error& error) {
  std::string out = error.message();
  for (const auto& cause : error.causes()) out += ": " + cause;
  return out;
}

}  // namespace

// The temporary sits in the target's own directory because rename cannot cross file systems:
// "/etc/zelm/policy.toml" gives "/etc/zelm/policy.toml.tmp". A target without a usable last part,
// such as "/", falls back to the default file name.
std::string policy_temp_path(const std::string& target) {
  std::string_view path = target;
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string dir = fs::parent_path(target);
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) name = kDefaultPolicyFileName;
  std::string file = std::string(name) + ".tmp";
  // A root directory already ends in a slash, so none is added; a bare file name stays relative.
  return dir.empty() ? file : (dir.ends_with('/') ? dir + file : dir + "/" + file);
}

// Returns only after the target has its new content or an error is known; until the rename the old
// file is untouched.
std::expected<void, std::string> persist_policy(const std::string& target, std::string_view text) {
  std::string dir = fs::parent_path(target);
  if (!dir.empty()) {
    if (auto made = fs::create_directories(dir, 0777); !made) return std::unexpected(made.error().message());
  }
  const std::string temp = policy_temp_path(target);
  // O_EXCL makes the open fail if the name exists, so two writers cannot fill the same temporary.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  // A temporary that exists already is another push's (or a crashed one's):
  // it is not ours to remove.
  if (fd < 0) return std::unexpected(os_error(errno));
  // Takes the error number by value, since close and unlink may overwrite errno before the text is
  // made. The fd check keeps it usable after the descriptor is closed.
  auto abandon = [&](int errnum) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(os_error(errnum));
  };
  std::size_t done = 0;
  // write may take only part of the text or be interrupted by a signal, so it goes on from `done`
  // until all bytes are out.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Forces the content to disk before the rename, so the target name is not switched to data still
  // waiting to be written.
  if (::fsync(fd) != 0) return abandon(errno);
  int closed = ::close(fd);
  // Cleared before the result is checked: after close the number may belong to another file, and
  // abandon() must not close it again.
  fd = -1;
  if (closed != 0) return abandon(errno);
  // The rename swaps the file in one step, so a reader opens either the old document or the
  // complete new one.
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(errno);
  return {};
}

asio::awaitable<net::Response> upload_local_policy(state::HubState state, ingress::RouteRequest routed, Gate gate) {
  auto body = ingress::take_body(routed.request);
  if (!body) co_return std::move(body.error());
  auto actor = co_await authenticate_principal(state, routed.request, gate.label, gate.grant);
  if (!actor) co_return std::move(actor.error());
  // Size and content are judged after admission, so a caller without the grant gets the auth
  // refusal and not a hint about the body.
  if (body->size() > kPolicyBodyLimit) co_return text_response(413, std::string(kPolicyBodyTooLarge));
  if (!text::is_valid_utf8(*body)) co_return text_response(400, std::string(kPolicyNotUtf8));
  auto doc = guards::parse_policy_doc(*body);
  if (!doc) co_return text_response(400, fmt::format("{}{}\n", kTomlParsePrefix, doc.error()));
  if (!state.policy) co_return ingress::not_implemented_response();
  // Refers into this coroutine's own copy of the state, so it stays valid across the awaits below.
  const std::optional<std::string>& target = state.policy_local_file;

  // Held until the coroutine ends, so the records, the file and the install of one push do not mix
  // with another's. It also keeps local pushes in this process off each other's temporary file,
  // whose name is fixed.
  runtime::AsyncSemaphore::Permit held = co_await push_lock(PushKind::LocalPolicy).acquire();
  // Counts the principals of the pushed document alone; the success record below gives the merged
  // count.
  std::string detail = fmt::format("principals={} persisted_target={}", doc->principals.size(), debug_optional(target));
  // Recorded before anything changes: if the chain cannot take the record, the push stops with the
  // file and the policy in force as they were.
  if (auto recorded = co_await attempt(state, *actor, kAction, std::move(detail)); !recorded) {
    log::error(kLogTarget, kAuditFirstFailed, {{"error", recorded.error().one_line()}});
    co_return text_response(500, std::string(kPushRefused));
  }
  // Compiled before anything is written: a document that cannot be
  // enforced never reaches the file the next start would load.
  auto compiled = guards::compile_policy(guards::build_state(*state.policy->global.load(), *doc));
  if (!compiled) {
    log::error(kLogTarget, kSwapFailedLog, {{"error", compiled.error().one_line()}});
    co_await failed(state, *actor, kAction, "swap_error=" + compiled.error().message());
    co_return text_response(500, fmt::format("{}{}\n", kSwapFailedPrefix, chain_text(compiled.error())));
  }
  // Stays false when no local file is configured; the push can still succeed, and the answer
  // reports that nothing was saved.
  bool persisted = false;
  if (target) {
    // The job gets its own copies of the path and the text, as it runs on a pool thread.
    auto job = [path = *target, text = *body] { return persist_policy(path, text); };
    auto written = co_await on_blocking_pool(state, std::move(job));
    if (!written) {
      log::error(kLogTarget, kPersistFailedLog, {{"error", written.error()}});
      co_await failed(state, *actor, kAction, "persist_error=" + written.error());
      // Returning here skips the install, so a document that could not be saved does not come into
      // force.
      co_return text_response(500, fmt::format("{}{}\n", kPersistFailedPrefix, written.error()));
    }
    persisted = true;
  }
  // The document is moved away here, so `doc` must not be read below this line.
  if (auto installed = guards::install_local_doc(*state.policy, std::move(*doc)); !installed) {
    // Only a global document swapped in meanwhile could make the same local
    // one fail; the file then holds a document not in force until the next
    // start, which the log and the chain say.
    log::error(kLogTarget, kSwapFailedLog, {{"error", installed.error().one_line()}});
    co_await failed(state, *actor, kAction, "swap_error=" + installed.error().message());
    co_return text_response(500, fmt::format("{}{}\n", kSwapFailedPrefix, chain_text(installed.error())));
  }
  const std::uint64_t merged = guards::principal_count(*state.policy);
  co_await succeeded(state, *actor, kAction, fmt::format("persisted={} merged_principals={}", persisted, merged));
  json::Object o;
  o.emplace_back("persisted", persisted);
  o.emplace_back("principals_in_merged", static_cast<std::uint64_t>(guards::principal_count(*state.policy)));
  co_return json_response(json::Value(std::move(o)));
}

}  // namespace zelm::admin
