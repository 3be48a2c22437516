#include "hub/backends/model_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"
#include "base/fs/fs.h"
#include "hub/backends/job_stop.h"
#include "net/client/http_client.h"
#include "net/runtime/event.h"
#include "net/runtime/run_blocking.h"

namespace zelm::jobs {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kHashChunk = std::size_t{1} << 20;
// The body goes to the part file in blocks of this size.
constexpr std::size_t kBlock = std::size_t{1} << 20;
constexpr unsigned kMaxRedirects = 10;

// The file's length; 0 when it is missing or does not read.
std::uint64_t file_length(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool retryable_status(unsigned status) { return status == 429 || (status >= 500 && status <= 599); }

// Writes all of `data`; the error is the system's text.
std::optional<std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fs::os_error_text(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

class PartFile {
 public:
  PartFile() = default;
  explicit PartFile(int fd) : fd_(fd) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { close(); }
  void adopt(int fd) {
    close();
    fd_ = fd;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Feeds the first `bytes` bytes of the file at `path` to `hasher`; false
// when they do not read.
bool hash_prefix(const std::string& path, std::uint64_t bytes, crypto::Sha256Hasher& hasher) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  PartFile file(fd);
  std::vector<std::uint8_t> buffer(kHashChunk);
  while (bytes > 0) {
    const ssize_t got = ::read(fd, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kHashChunk)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    bytes -= static_cast<std::uint64_t>(got);
  }
  return true;
}

// The digest of the part file's first `bytes` bytes, as far as it has been
// hashed. Kept from one attempt of a call to the next, so that an attempt
// that resumes hashes only what it appends.
struct PartDigest {
  crypto::Sha256Hasher hasher;
  std::uint64_t bytes = 0;
  bool failed = false;  // the part file's start did not read: the digest is unknown
};

// One block of the body on its way into the part file: its write and its
// hashing run side by side on the blocking pool. `done` is set once both
// jobs have ended, or have been dropped unrun by a pool that shut down
// (then `written` or `hashed` stays false).
struct Block {
  std::string data;
  std::uint64_t prefix = 0;  // the part file's first `prefix` bytes are hashed before `data`
  std::optional<std::string> write_error;
  bool written = false;
  bool hashed = false;
  runtime::OneShotEvent done;
  std::mutex lock;
  std::condition_variable ended_cv;
  bool ended = false;  // GUARDED_BY(lock)

  void end() {
    {
      std::lock_guard held(lock);
      ended = true;
    }
    ended_cv.notify_all();
    done.set();
  }
  void wait_blocking() {
    std::unique_lock held(lock);
    ended_cv.wait(held, [this] { return ended; });
  }
};

void write_block(int fd, Block& block) {
  block.write_error = write_all(fd, block.data);
  block.written = true;
}

void hash_block(const std::string& path, PartDigest& digest, Block& block) {
  if (block.prefix > 0) {
    digest.hasher = crypto::Sha256Hasher();
    digest.failed = !hash_prefix(path, block.prefix, digest.hasher);
    digest.bytes = block.prefix;
  }
  digest.hasher.update(std::string_view(block.data));
  digest.bytes += block.data.size();
  block.hashed = true;
}

// The body of one attempt on its way into the part file, hashed as it is
// written. Pieces gather into blocks of kBlock bytes; a full block is
// written and hashed on the blocking pool while the next one fills, so
// the connection is read while the disk and the digest catch up. At most
// one block is in flight.
//
// Whatever was taken reaches the file in order before the sink is gone:
// flush() waits for it; the destructor, on paths that can no longer wait
// (a stop of the task, a failure), blocks until the block in flight has
// ended and writes the rest itself (at most one block each).
//
// Threads: the owning coroutine's; the jobs touch only their block, the
// descriptor and the digest, one block at a time.
class BodySink {
 public:
  // `prefix`: the part file already holds this many bytes that `digest`
  // does not cover; they are hashed (read back) before the first block.
  BodySink(runtime::BlockingPool* pool, std::string path, int fd, std::shared_ptr<PartDigest> digest,
           std::uint64_t prefix)
      : pool_(pool), path_(std::move(path)), fd_(fd), digest_(std::move(digest)), prefix_(prefix) {
    filling_.reserve(kBlock);
  }
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;
  ~BodySink() { settle(); }

  // Takes `piece`. Answers a failure of an earlier block's write.
  asio::awaitable<std::optional<std::string>> add(std::string_view piece) {
    filling_.append(piece);
    if (filling_.size() < kBlock) co_return std::nullopt;
    co_return co_await hand_over();
  }

  // Waits until everything taken is written and hashed; answers the first
  // write failure.
  asio::awaitable<std::optional<std::string>> flush() {
    if (!filling_.empty() || prefix_ > 0) {
      if (auto failed = co_await hand_over()) co_return failed;
    }
    co_return co_await wait_in_flight();
  }

  // For a call that ends without flush(): blocks this thread until the
  // block in flight has ended, then writes the rest here, unhashed (the
  // digest is marked unknown; nothing of this call reads it any more).
  void settle() {
    if (in_flight_) {
      in_flight_->wait_blocking();
      in_flight_.reset();
    }
    if (filling_.empty() && prefix_ == 0) return;
    (void)write_all(fd_.fd(), filling_);
    filling_.clear();
    prefix_ = 0;
    digest_->failed = true;
  }

 private:
  static std::optional<std::string> outcome(const Block& block) {
    if (block.write_error) return block.write_error;
    if (!block.written || !block.hashed) return std::string("blocking pool stopped");
    return std::nullopt;
  }

  asio::awaitable<std::optional<std::string>> wait_in_flight() {
    if (!in_flight_) co_return std::nullopt;
    if (!co_await in_flight_->done.wait()) {
      // This coroutine is being cancelled (or stopped): the block goes on
      // without it, and the destructor waits for it.
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    auto failed = outcome(*in_flight_);
    spare_ = std::move(in_flight_->data);
    in_flight_.reset();
    co_return failed;
  }

  asio::awaitable<std::optional<std::string>> hand_over() {
    if (auto failed = co_await wait_in_flight()) co_return failed;
    auto block = std::make_shared<Block>();
    block->data = std::move(filling_);
    block->prefix = std::exchange(prefix_, 0);
    filling_ = std::move(spare_);
    filling_.clear();
    filling_.reserve(kBlock);
    in_flight_ = block;
    if (pool_ == nullptr) {
      write_block(fd_.fd(), *block);
      hash_block(path_, *digest_, *block);
      block->end();
      co_return std::nullopt;
    }
    // The last of the two jobs to let go of `ender`, whether it ran or
    // was dropped, ends the block.
    std::shared_ptr<void> ender(nullptr, [block](void*) { block->end(); });
    pool_->submit([block, ender, fd = fd_.fd()] { write_block(fd, *block); });
    pool_->submit(
        [block, ender = std::move(ender), path = path_, digest = digest_] { hash_block(path, *digest, *block); });
    co_return std::nullopt;
  }

  runtime::BlockingPool* pool_;
  std::string path_;
  PartFile fd_;
  std::shared_ptr<PartDigest> digest_;
  std::uint64_t prefix_;
  std::string filling_;
  std::string spare_;
  std::shared_ptr<Block> in_flight_;
};

// Resolves the Location of a redirect against the URL that answered it;
// none when the target is not an http or https URL. The fragment is
// dropped, as it is never sent.
std::optional<std::string> redirect_target(std::string_view base, std::string_view location) {
  while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) location.remove_prefix(1);
  while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) location.remove_suffix(1);
  if (auto hash = location.find('#'); hash != std::string_view::npos) location = location.substr(0, hash);
  if (location.empty()) return std::nullopt;
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  };
  const auto scheme_end = location.find(':');
  const auto first_delim = location.find_first_of("/?");
  if (scheme_end != std::string_view::npos && (first_delim == std::string_view::npos || scheme_end < first_delim)) {
    const std::string scheme = lower(location.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    return std::string(location);
  }
  const auto base_scheme = base.find("://");
  if (base_scheme == std::string_view::npos) return std::nullopt;
  if (location.starts_with("//")) return std::string(base.substr(0, base_scheme + 1)) + std::string(location);
  const auto path_start = base.find_first_of("/?#", base_scheme + 3);
  const std::string_view origin = base.substr(0, path_start);
  if (location.front() == '/') return std::string(origin) + std::string(location);
  std::string_view path = path_start == std::string_view::npos ? std::string_view("/") : base.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path.front() != '/') path = "/";
  if (location.front() == '?') return std::string(origin) + std::string(path) + std::string(location);
  return std::string(origin) + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

bool redirect_status(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Opens `request`, following up to kMaxRedirects redirects to http or
// https URLs (the Range header goes along). A redirect that cannot be
// followed is a send error of the attempt.
asio::awaitable<net::ClientResult<net::StreamedResponse>> open_following(const net::HttpClient& client,
                                                                         net::ClientRequest request) {
  for (unsigned hops = 0;; ++hops) {
    const std::string url = request.url;
    auto opened = co_await client.open(request);
    if (!opened || !redirect_status(opened->status)) co_return opened;
    auto location = opened->headers.get("location");
    if (!location) co_return opened;
    opened->body = {};
    if (hops == kMaxRedirects) {
      co_return std::unexpected(
          net::ClientError{net::ClientErrorCode::Transport, fmt::format("more than {} redirects", kMaxRedirects)});
    }
    auto target = redirect_target(url, *location);
    if (!target) {
      co_return std::unexpected(
          net::ClientError{net::ClientErrorCode::InvalidRequest, "redirect to a URL that is not http or https"});
    }
    request.url = std::move(*target);
  }
}

// Sleeps `d` unless the job is cancelled first (answers true then).
asio::awaitable<bool> cancelled_during(JobHandle& handle, std::chrono::milliseconds d) {
  if (handle.cancel_requested.load()) co_return true;
  co_return co_await handle.cancelled.wait(d);
}

}  // namespace

std::optional<std::string> sha256_file_hex(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  PartFile file(fd);
  std::vector<std::uint8_t> buffer(kHashChunk);
  crypto::Sha256Hasher hasher;
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
  }
  const crypto::Sha256Digest digest = hasher.finalize();
  return crypto::hex_encode(digest);
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> hash_on_pool(runtime::BlockingPool* pool,
                                                                                    std::string path) {
  if (pool == nullptr) co_return sha256_file_hex(path);
  auto job = [path = std::move(path)] { return sha256_file_hex(path); };
  try {
    co_return co_await runtime::run_blocking(*pool, std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

asio::awaitable<DownloadOutcome> download_model_file(JobTable& table, JobHandle& handle, DownloadTarget target,
                                                     DownloadTimings timings) {
  const std::string part = target.dest + ".part";
  (void)fs::create_directories(fs::parent_path(part), 0777);
  net::ClientOptions options;
  options.timeout = std::chrono::milliseconds(0);
  options.connect_timeout = timings.connect;
  options.idle_timeout = timings.idle;
  // Redirects are followed here (open_following), so that a plain http
  // download can take the client's own transport, which the client keeps
  // for calls that follow none.
  options.max_redirects = 0;
  options.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  auto client = net::HttpClient::create(co_await asio::this_coro::executor, options);
  if (!client) co_return "client: " + client.error().text;

  auto mark_cancelled = [&]() -> DownloadOutcome {
    table.update(handle, [](Job& j) {
      j.state = JobState::Cancelled;
      j.error = std::string(kCancelledKeptPartial);
    });
    return DownloadCancelled{};
  };
  auto total_of = [&](std::optional<std::uint64_t> file_total) -> std::optional<std::uint64_t> {
    if (target.job_total) return target.job_total;
    if (file_total) return target.base_bytes + *file_total;
    return std::nullopt;
  };
  // After failed attempt `n`: back off, or answer the final failure text.
  auto back_off = [&](unsigned n) -> std::chrono::milliseconds { return timings.backoff_unit * (1U << n); };

  // The digest of what this call has written, carried across its attempts.
  auto digest = std::make_shared<PartDigest>();
  bool verify_part_only = false;  // a 416: the part file may already be whole
  unsigned attempt = 0;
  while (!verify_part_only) {
    ++attempt;
    const std::uint64_t offset = file_length(part);
    net::ClientRequest request;
    request.url = target.url;
    if (offset > 0) request.headers.set("range", fmt::format("bytes={}-", offset));
    if (handle.cancel_requested.load()) co_return mark_cancelled();
    auto raced = co_await (open_following(*client, std::move(request)) || handle.cancelled.wait());
    if (raced.index() == 1) co_return stopped_or(handle, mark_cancelled);
    auto opened = std::move(std::get<0>(raced));
    if (!opened) {
      if (attempt < kDownloadAttempts) {
        if (co_await cancelled_during(handle, back_off(attempt))) co_return mark_cancelled();
        continue;
      }
      co_return fmt::format("fetch {}: {} (after {} attempts)", target.url, opened.error().text, attempt);
    }
    const unsigned status = opened->status;
    if (status == 416 && offset > 0) {
      verify_part_only = true;
      break;
    }
    int fd = -1;
    std::uint64_t position = 0;
    std::uint64_t unhashed = 0;  // bytes of the part file the digest does not cover yet
    if (status == 206 && offset > 0) {
      fd = ::open(part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) co_return "open part: " + fs::os_error_text(errno);
      position = offset;
      if (digest->failed || digest->bytes != offset) unhashed = offset;
    } else if (status >= 200 && status <= 299) {
      fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) co_return "create part: " + fs::os_error_text(errno);
      *digest = PartDigest{};
    } else if (retryable_status(status) && attempt < kDownloadAttempts) {
      opened->body = {};
      if (co_await cancelled_during(handle, back_off(attempt))) co_return mark_cancelled();
      continue;
    } else {
      co_return fmt::format("fetch {}: HTTP {}", target.url, status);
    }
    BodySink sink(table.blocking(), part, fd, digest, unhashed);

    std::optional<std::uint64_t> file_total;
    if (auto length = opened->headers.get("content-length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec == std::errc{} && end == length->data() + length->size()) file_total = position + n;
    }
    table.update(handle, [&](Job& j) {
      j.state = JobState::Downloading;
      j.bytes_done = target.base_bytes + position;
      j.bytes_total = total_of(file_total);
    });
    // The body, read until its end, a read error or a refusal; raced once
    // against a cancel, which ends a pending read at once.
    struct BodyEnd {
      std::optional<std::string> read_error;
      std::optional<std::string> failure;
    };
    auto read_body = [&]() -> asio::awaitable<BodyEnd> {
      std::uint64_t mark = position;
      while (!handle.cancel_requested.load()) {
        auto piece = co_await opened->body.next();
        if (!piece) co_return BodyEnd{piece.error().text, std::nullopt};
        if (!*piece) co_return BodyEnd{};  // the end of the body
        const std::string& data = **piece;
        if (target.size && position + data.size() > *target.size) {
          (void)::unlink(part.c_str());
          co_return BodyEnd{std::nullopt,
                            fmt::format("body longer than the catalogue size of {} bytes \u2014 refused, partial "
                                        "discarded",
                                        *target.size)};
        }
        if (auto failed = co_await sink.add(data)) co_return BodyEnd{std::nullopt, "write: " + *failed};
        position += data.size();
        if (position - mark >= kProgressStep) {
          mark = position;
          table.progress(handle, [&](Job& j) {
            j.bytes_done = target.base_bytes + position;
            if (auto total = total_of(file_total)) j.bytes_total = total;
          });
        }
      }
      co_return BodyEnd{};
    };
    auto ended = co_await (read_body() || handle.cancelled.wait());
    if (ended.index() == 1 || handle.cancel_requested.load()) {
      // What arrived stays in the part file for the next call.
      (void)co_await sink.flush();
      co_return stopped_or(handle, mark_cancelled);
    }
    BodyEnd body_end = std::move(std::get<0>(ended));
    if (body_end.failure) co_return std::move(*body_end.failure);
    if (auto failed = co_await sink.flush()) co_return "write: " + *failed;
    std::optional<std::string> read_error = std::move(body_end.read_error);
    if (read_error) {
      if (attempt < kDownloadAttempts) {
        if (co_await cancelled_during(handle, back_off(attempt))) co_return mark_cancelled();
        continue;
      }
      co_return fmt::format("stream: {} (after {} attempts)", *read_error, attempt);
    }
    table.update(handle, [&](Job& j) {
      j.state = JobState::Verifying;
      j.bytes_done = target.base_bytes + position;
    });
    break;
  }

  // The digest was taken while writing; the part file is read back only
  // for a 416, or when what was hashed is not what the file holds.
  std::expected<std::optional<std::string>, std::string> digest_result;
  if (!verify_part_only && !digest->failed && digest->bytes == file_length(part)) {
    digest_result = std::optional<std::string>(crypto::hex_encode(digest->hasher.finalize()));
  } else {
    digest_result = co_await hash_on_pool(table.blocking(), part);
  }
  if (!digest_result) co_return "hash task: " + digest_result.error();
  if (!*digest_result) co_return std::string("hash part file");
  if (**digest_result != target.sha256) {
    (void)::unlink(part.c_str());
    if (verify_part_only) {
      // The part file was not the whole file after all: once more from 0,
      // as a new call would.
      co_return co_await download_model_file(table, handle, std::move(target), timings);
    }
    co_return fmt::format("sha256 mismatch (expected {}, got {}) \u2014 refused, partial discarded", target.sha256,
                          **digest_result);
  }
  if (verify_part_only) {
    const std::uint64_t length = file_length(part);
    table.update(handle, [&](Job& j) {
      j.state = JobState::Verifying;
      j.bytes_done = target.base_bytes + length;
      j.bytes_total = total_of(length);
    });
  }
  // Renamed over the destination: the old file stays until the new one is
  // in place.
  if (::rename(part.c_str(), target.dest.c_str()) != 0) co_return "finalize: " + fs::os_error_text(errno);
  co_return DownloadCompleted{};
}

}  // namespace zelm::jobs
