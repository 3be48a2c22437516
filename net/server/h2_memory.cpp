/*
 * Gives nghttp2 its four allocation callbacks, each of which casts the user-data pointer back to
 * the owning object and forwards to allocate, release or resize. New blocks go to an anonymous
 * mapping or the C heap by size. An entry in mapped_ is the sole record that a block is a mapping,
 * so release and resize search there first; heap blocks are tracked only as a running sum in
 * heap_bytes_.
 */
#include "net/server/h2_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zelm::net {

namespace {

std::size_t page_size() {
  static const std::size_t size = [] {
    long got = ::sysconf(_SC_PAGESIZE);
    return got > 0 ? static_cast<std::size_t>(got) : std::size_t{4096};
  }();
  return size;
}

}  // namespace

H2SessionMemory::H2SessionMemory()
    : mem_{this, &H2SessionMemory::on_malloc, &H2SessionMemory::on_free, &H2SessionMemory::on_calloc,
           &H2SessionMemory::on_realloc} {}

H2SessionMemory::~H2SessionMemory() {
  // Heap blocks have no list to free from, so the session must be deleted before this object.
  for (auto& [block, size] : mapped_) ::munmap(block, size);
}

std::size_t H2SessionMemory::resident_bytes() const {
  std::size_t total = heap_bytes_;
  const std::size_t page = page_size();
  std::vector<unsigned char> pages;
  for (const auto& [block, size] : mapped_) {
    // mincore fills one byte per page, so the count rounds up: 10000 bytes on 4096-byte pages need
    // 3.
    pages.assign((size + page - 1) / page, 0);
    if (::mincore(block, size, pages.data()) != 0) {
      // With residency unknown, the whole block counts, so the total errs high.
      total += size;
      continue;
    }
    for (unsigned char p : pages) total += (p & 1U) != 0 ? page : 0;
  }
  return total;
}

std::size_t H2SessionMemory::mapped_size(const void* block) const {
  for (const auto& [b, size] : mapped_) {
    if (b == block) return size;
  }
  return 0;
}

void* H2SessionMemory::allocate(std::size_t size, bool zeroed) {
  if (size >= kMappedFrom) {
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block != MAP_FAILED) {
      mapped_.emplace_back(block, size);
      return block;  // anonymous pages read as zeros
    }
  }
  void* block = zeroed ? std::calloc(1, size) : std::malloc(size);
  if (block != nullptr) heap_bytes_ += ::malloc_usable_size(block);
  return block;
}

void H2SessionMemory::release(void* block) {
  if (block == nullptr) return;
  auto mapped = std::ranges::find(mapped_, block, &std::pair<void*, std::size_t>::first);
  if (mapped != mapped_.end()) {
    ::munmap(mapped->first, mapped->second);
    *mapped = mapped_.back();
    mapped_.pop_back();
    return;
  }
  // The size must be read before the free; the min keeps the unsigned total from wrapping below
  // zero.
  heap_bytes_ -= std::min(heap_bytes_, ::malloc_usable_size(block));
  std::free(block);
}

void* H2SessionMemory::resize(void* block, std::size_t size) {
  if (block == nullptr) return allocate(size, false);
  const std::size_t old_mapped = mapped_size(block);
  if (old_mapped == 0 && size < kMappedFrom) {
    const std::size_t before = ::malloc_usable_size(block);
    void* moved = std::realloc(block, size);
    if (moved == nullptr) return nullptr;  // the old block stays as it was
    heap_bytes_ -= std::min(heap_bytes_, before);
    heap_bytes_ += ::malloc_usable_size(moved);
    return moved;
  }
  // Reached when either side is mapped. Shrinking a 16384-byte mapping to 64 takes a heap block,
  // copies 64 bytes, then unmaps the old one.
  const std::size_t old_size = old_mapped != 0 ? old_mapped : ::malloc_usable_size(block);
  void* moved = allocate(size, false);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(old_size, size));
  release(block);
  return moved;
}

void* H2SessionMemory::on_malloc(std::size_t size, void* self) {
  return static_cast<H2SessionMemory*>(self)->allocate(size, false);
}

void H2SessionMemory::on_free(void* block, void* self) { static_cast<H2SessionMemory*>(self)->release(block); }

void* H2SessionMemory::on_calloc(std::size_t count, std::size_t size, void* self) {
  // Dividing avoids the wrap that multiplying first could hide: SIZE_MAX / 2 items of 4 bytes
  // exceed SIZE_MAX / 4 and are refused.
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  return static_cast<H2SessionMemory*>(self)->allocate(count * size, true);
}

void* H2SessionMemory::on_realloc(void* block, std::size_t size, void* self) {
  return static_cast<H2SessionMemory*>(self)->resize(block, size);
}

}  // namespace zelm::net
