/*
 * Reads a gzip-compressed tar archive held in memory, one entry at a time. The caller alternates
 * next(), which moves to an entry's header, with read_content(), which returns the data of the
 * entry next() last reported. libarchive parses the tar and pulls its input through read_cb, which
 * has inflate_some unpack one chunk per call with zlib. State ties the two libraries together and
 * remembers why inflating failed, so that reason can replace libarchive's own text.
 */
#include "hub/bundles/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace zelm::bundles {
namespace {

constexpr std::size_t kInflateChunk = 64 * 1024;
const std::string kStreamTooLarge =
    "decompressed archive exceeds " + std::to_string(kMaxTarStreamBytes) + " bytes";

BundleError a3(std::string_view text) {
  return BundleError{BundleErrorKind::Invalid, "iter tar entry: " + std::string(text)};
}

}  // namespace

// The gzip inflater that feeds libarchive, and the libarchive handle.
struct ArchiveReader::State {
  // Borrowed, not copied: the caller's bytes must outlive the reader.
  std::string_view body;
  z_stream zs{};
  bool zs_ready = false;
  bool ended = false;  // the last gzip member ended
  std::uint64_t produced = 0;
  bool too_large = false;
  std::string error;  // the inflater's failure, when it failed
  std::vector<char> out = std::vector<char>(kInflateChunk);
  archive* a = nullptr;
  bool opened = false;
  bool finished = false;

  ~State() {
    // The archive goes first because it holds a pointer to this State. inflateEnd is called only
    // if inflateInit2 succeeded.
    if (a != nullptr) archive_read_free(a);
    if (zs_ready) inflateEnd(&zs);
  }

  bool start_inflate() {
    if (body.size() < 2 || static_cast<unsigned char>(body[0]) != 0x1f || static_cast<unsigned char>(body[1]) != 0x8b) {
      error = "not a gzip stream";
      return false;
    }
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer, and so verify the
    // trailer's checksum.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
      error = "gzip decoder could not start";
      return false;
    }
    zs_ready = true;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = static_cast<uInt>(std::min<std::size_t>(body.size(), UINT32_MAX));
    return true;
  }

  // The next inflated bytes into `out`: their count, 0 at the end, -1 on a
  // failure (error or too_large set).
  long inflate_some() {
    // A failure is permanent: later calls report it again instead of resuming a broken stream.
    if (!error.empty() || too_large) return -1;
    while (!ended) {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      std::size_t n = out.size() - zs.avail_out;
      if (rc == Z_STREAM_END) {
        // Another member may follow; zero padding may end the stream.
        const auto* rest = reinterpret_cast<const char*>(zs.next_in);
        std::string_view tail(rest, zs.avail_in);
        if (tail.size() >= 2 && static_cast<unsigned char>(tail[0]) == 0x1f &&
            static_cast<unsigned char>(tail[1]) == 0x8b) {
          // The reset keeps next_in and avail_in, so the following member is read from where this
          // one ended.
          inflateReset(&zs);
        } else if (std::all_of(tail.begin(), tail.end(), [](char c) { return c == '\0'; })) {
          ended = true;
        } else {
          error = "trailing data after the gzip stream";
          return -1;
        }
      } else if (n == 0 && (rc == Z_OK || rc == Z_BUF_ERROR)) {
        // No progress with a fresh output buffer: the input ran out.
        error = "gzip stream ends early (truncated archive)";
        return -1;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        error = std::string("gzip: ") + (zs.msg != nullptr ? zs.msg : "corrupt stream");
        return -1;
      }
      if (n > 0) {
        // Counts the output of all members together. The check comes before the chunk is handed
        // on, so a small input that expands enormously is stopped at most one chunk past the
        // limit; exactly kMaxTarStreamBytes is still accepted.
        produced += n;
        if (produced > kMaxTarStreamBytes) {
          too_large = true;
          return -1;
        }
        return static_cast<long>(n);
      }
    }
    // Also reached when the last member ends without output; a last chunk with data is returned
    // first, and the next call gives 0.
    return 0;
  }

  static la_ssize_t read_cb(archive* a, void* self, const void** buffer) {
    auto* s = static_cast<State*>(self);
    long n = s->inflate_some();
    if (n < 0) {
      archive_set_error(a, EINVAL, "%s", s->too_large ? kStreamTooLarge.c_str() : s->error.c_str());
      return -1;
    }
    *buffer = s->out.data();
    // libarchive takes 0 as the end of input. The buffer is overwritten by the next call, which is
    // when libarchive asks for more.
    return n;
  }

  // The inflater's own reason comes before libarchive's text, and exceeding the limit keeps its
  // own error kind instead of becoming Invalid.
  BundleError failure(std::string_view reader_text) const {
    if (too_large) return BundleError{BundleErrorKind::TooLarge, kStreamTooLarge};
    return a3(!error.empty() ? std::string_view(error) : reader_text);
  }

  std::string archive_text() const {
    const char* text = a != nullptr ? archive_error_string(a) : nullptr;
    return text != nullptr ? text : "unreadable archive";
  }
};

// Nothing is decoded here, because a constructor could not return the error; the first next() does
// the opening.
ArchiveReader::ArchiveReader(std::string_view body) : state_(std::make_unique<State>()) { state_->body = body; }

ArchiveReader::~ArchiveReader() = default;

std::expected<std::optional<ArchiveEntry>, BundleError> ArchiveReader::next() {
  State& s = *state_;
  if (s.finished) return std::nullopt;
  if (!s.opened) {
    s.opened = true;
    if (!s.start_inflate()) return std::unexpected(s.failure(""));
    s.a = archive_read_new();
    if (s.a == nullptr) return std::unexpected(a3("tar reader could not start"));
    archive_read_support_format_tar(s.a);
    if (archive_read_open(s.a, &s, nullptr, State::read_cb, nullptr) != ARCHIVE_OK) {
      return std::unexpected(s.failure(s.archive_text()));
    }
  }
  archive_entry* entry = nullptr;
  // Skips whatever content of the previous entry was not read, so read_content is optional for
  // each entry.
  int rc = archive_read_next_header(s.a, &entry);
  if (rc == ARCHIVE_EOF) {
    // The rest of the gzip input must inflate cleanly too.
    while (true) {
      // libarchive can stop at the tar end marker before the gzip data is used up. Draining the
      // rest makes an archive that is cut off or corrupted after that marker fail too, and still
      // counts towards the size limit.
      long n = s.inflate_some();
      if (n < 0) return std::unexpected(s.failure(""));
      if (n == 0) break;
    }
    s.finished = true;
    return std::nullopt;
  }
  // A warning still comes with a usable entry, so only worse results end the walk.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(s.failure(s.archive_text()));
  ArchiveEntry out;
  const char* path = archive_entry_pathname_utf8(entry);
  // The UTF-8 form is null when the name cannot be converted; the raw name is used then.
  if (path == nullptr) path = archive_entry_pathname(entry);
  out.path = path != nullptr ? path : "";
  const mode_t type = archive_entry_filetype(entry);
  // A hard link or sparse entry can report itself as a regular file, though its stored data is not
  // simply the file's content. Such entries keep the default kind, as do symlinks and devices.
  if (type == AE_IFREG && archive_entry_hardlink(entry) == nullptr && archive_entry_sparse_count(entry) == 0) {
    out.kind = EntryKind::File;
  } else if (type == AE_IFDIR) {
    out.kind = EntryKind::Directory;
  }
  la_int64_t size = archive_entry_size(entry);
  out.declared_size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  return out;
}

// Call it after next() has returned the entry, with that entry's declared_size; the data comes
// from libarchive's current position.
std::expected<std::string, BundleError> ArchiveReader::read_content(const std::string& bundle_path,
                                                                    std::uint64_t declared_size) {
  State& s = *state_;
  std::string content;
  content.reserve(declared_size);
  std::vector<char> buffer(kInflateChunk);
  while (true) {
    la_ssize_t n = archive_read_data(s.a, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (s.too_large) return std::unexpected(BundleError{BundleErrorKind::TooLarge, kStreamTooLarge});
      std::string text = !s.error.empty() ? s.error : s.archive_text();
      return std::unexpected(BundleError{BundleErrorKind::Invalid, "read '" + bundle_path + "': " + text});
    }
    // Tested before appending, so the content cannot outgrow its header: with 100 bytes declared
    // and 98 held, a read of 3 gives 101 and is refused.
    if (content.size() + static_cast<std::size_t>(n) > declared_size) {
      return std::unexpected(
          BundleError{BundleErrorKind::Invalid, "read '" + bundle_path + "': entry is longer than its header says"});
    }
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace zelm::bundles
