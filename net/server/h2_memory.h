// net/server/h2_memory.h: the allocator of one HTTP/2 session.
//
// The protocol library sizes a session's output buffer for a whole frame
// (about 16 KiB) when the session is made, and the read side keeps a few
// more KiB; from the heap, all of it counts for every open connection,
// however idle. Blocks of kMappedFrom bytes or more are therefore mapped
// from the system instead: their pages become resident only once written,
// so a connection that has exchanged its SETTINGS and idles holds one page
// of its output buffer, not four. Smaller blocks come from the heap. A
// mapping that fails falls back to the heap.
//
// Threads: one session's calls, one at a time (the connection's own).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace zelm::net {

class H2SessionMemory {
 public:
  static constexpr std::size_t kMappedFrom = 8 * 1024;

  H2SessionMemory();
  // Unmaps whatever the session left mapped.
  ~H2SessionMemory();
  H2SessionMemory(const H2SessionMemory&) = delete;
  H2SessionMemory& operator=(const H2SessionMemory&) = delete;

  // For nghttp2_session_*_new3; valid while this object lives.
  [[nodiscard]] nghttp2_mem* mem() { return &mem_; }

  // What the session's blocks hold in memory right now: the heap blocks'
  // usable sizes plus the resident pages of the mapped ones.
  [[nodiscard]] std::size_t resident_bytes() const;
  // The mapped blocks and their sizes; for tests.
  [[nodiscard]] std::size_t mapped_blocks() const { return mapped_.size(); }

 private:
  void* allocate(std::size_t size, bool zeroed);
  void release(void* block);
  void* resize(void* block, std::size_t size);
  // The size of `block` when it is mapped here, else 0.
  [[nodiscard]] std::size_t mapped_size(const void* block) const;

  static void* on_malloc(std::size_t size, void* self);
  static void on_free(void* block, void* self);
  static void* on_calloc(std::size_t count, std::size_t size, void* self);
  static void* on_realloc(void* block, std::size_t size, void* self);

  nghttp2_mem mem_;
  std::vector<std::pair<void*, std::size_t>> mapped_;  // a handful at most
  std::size_t heap_bytes_ = 0;
};

}  // namespace zelm::net
