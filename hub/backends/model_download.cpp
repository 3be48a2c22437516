#include "hub/backends/model_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <limits>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"
#include "base/fs/fs.h"
#include "hub/backends/job_stop.h"
#include "net/client/http_client.h"
#include "net/runtime/run_blocking.h"

namespace zelm::jobs {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kHashChunk = std::size_t{1} << 20;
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
  options.max_redirects = kMaxRedirects;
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

  bool verify_part_only = false;  // a 416: the part file may already be whole
  unsigned attempt = 0;
  while (!verify_part_only) {
    ++attempt;
    const std::uint64_t offset = file_length(part);
    net::ClientRequest request;
    request.url = target.url;
    if (offset > 0) request.headers.set("range", fmt::format("bytes={}-", offset));
    if (handle.cancel_requested.load()) co_return mark_cancelled();
    auto raced = co_await (client->open(std::move(request)) || handle.cancelled.wait());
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
    PartFile file;
    std::uint64_t position = 0;
    if (status == 206 && offset > 0) {
      const int fd = ::open(part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) co_return "open part: " + fs::os_error_text(errno);
      file.adopt(fd);
      position = offset;
    } else if (status >= 200 && status <= 299) {
      const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) co_return "create part: " + fs::os_error_text(errno);
      file.adopt(fd);
    } else if (retryable_status(status) && attempt < kDownloadAttempts) {
      opened->body = {};
      if (co_await cancelled_during(handle, back_off(attempt))) co_return mark_cancelled();
      continue;
    } else {
      co_return fmt::format("fetch {}: HTTP {}", target.url, status);
    }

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
          file.close();
          (void)::unlink(part.c_str());
          co_return BodyEnd{std::nullopt,
                            fmt::format("body longer than the catalogue size of {} bytes \u2014 refused, partial "
                                        "discarded",
                                        *target.size)};
        }
        if (auto failed = write_all(file.fd(), data)) co_return BodyEnd{std::nullopt, "write: " + *failed};
        position += data.size();
        if (position - mark >= kProgressStep) {
          mark = position;
          table.update(handle, [&](Job& j) {
            j.bytes_done = target.base_bytes + position;
            if (auto total = total_of(file_total)) j.bytes_total = total;
          });
        }
      }
      co_return BodyEnd{};
    };
    auto ended = co_await (read_body() || handle.cancelled.wait());
    if (ended.index() == 1 || handle.cancel_requested.load()) {
      file.close();
      co_return stopped_or(handle, mark_cancelled);
    }
    BodyEnd body_end = std::move(std::get<0>(ended));
    if (body_end.failure) co_return std::move(*body_end.failure);
    std::optional<std::string> read_error = std::move(body_end.read_error);
    file.close();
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

  auto digest = co_await hash_on_pool(table.blocking(), part);
  if (!digest) co_return "hash task: " + digest.error();
  if (!*digest) co_return std::string("hash part file");
  if (**digest != target.sha256) {
    (void)::unlink(part.c_str());
    if (verify_part_only) {
      // The part file was not the whole file after all: once more from 0,
      // as a new call would.
      co_return co_await download_model_file(table, handle, std::move(target), timings);
    }
    co_return fmt::format("sha256 mismatch (expected {}, got {}) \u2014 refused, partial discarded", target.sha256,
                          **digest);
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
