// hub/bundles/archive.h: reading an uploaded bundle's gzip-compressed tar.
//
// The body is inflated here (gzip members only: a plain tar or any other
// stream is refused) and the inflated bytes feed the tar reader of
// libarchive, which resolves ustar, pax and GNU long-name records, so each
// entry arrives with its final path, kind and declared size. The inflated
// stream is bounded by kMaxTarStreamBytes, whatever the entries are
// (headers, pax records and the data of skipped entries count); past it
// every call answers TooLarge "decompressed archive exceeds 209715200
// bytes". After the last entry the rest of the gzip input is inflated too,
// so a truncated stream or trailing bytes other than zero padding are
// refused like any other reader error ("iter tar entry: <text>").
//
// Ownership: the reader borrows `body`, which must outlive it.
// Threads: one reader belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hub/bundles/format.h"

namespace zelm::bundles {

enum class EntryKind : std::uint8_t { File, Directory, Other };

struct ArchiveEntry {
  std::string path;  // as the archive holds it (bytes, not yet decoded)
  EntryKind kind = EntryKind::Other;
  std::uint64_t declared_size = 0;
};

class ArchiveReader {
 public:
  explicit ArchiveReader(std::string_view body);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next entry, none after the last, or the refusal (A3 or the stream
  // bound).
  [[nodiscard]] std::expected<std::optional<ArchiveEntry>, BundleError> next();
  // The current entry's whole content, at most its declared size. The
  // error is the reader's text (rule A8 names the path), or TooLarge.
  [[nodiscard]] std::expected<std::string, BundleError> read_content(const std::string& bundle_path,
                                                                     std::uint64_t declared_size);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zelm::bundles
