// Blocks of memory of our own: small ones from the allocator, large ones
// mapped from the system (with huge pages advised), prefaulted and unmapped.

#include "common/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/system.h"

namespace {

constexpr std::size_t huge_page = huge_page_bytes;

std::uintptr_t up_to_huge_page(std::uintptr_t address) noexcept {
  return (address + huge_page - 1) / huge_page * huge_page;
}

}  // namespace

void advise_huge_pages(void* block, std::size_t size) noexcept {
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  if (size < huge_page || start > UINTPTR_MAX - size) return;
  const std::uintptr_t first = up_to_huge_page(start);
  const std::uintptr_t end = (start + size) / huge_page * huge_page;
  if (end > first) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void* map_memory(std::size_t size) noexcept {
  if (size == 0) return nullptr;
  if (size < huge_page) {
    // From the allocator, which keeps blocks of this size for the next image:
    // a mapping of its own would cost a page fault for each page, and its
    // unmapping a flush of the TLBs of every CPU that runs one of the
    // process's threads.
    const auto page = static_cast<std::size_t>(page_size());
    const std::size_t whole_pages = (size + page - 1) / page * page;
    void* block = std::aligned_alloc(page, whole_pages);
    if (block != nullptr) std::memset(block, 0, whole_pages);
    return block;
  }
  if (size > SIZE_MAX - huge_page) return nullptr;
  void* mapped =
      mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = up_to_huge_page(start);
  // Only the aligned block stays mapped.
  if (aligned > start) munmap(mapped, aligned - start);
  const std::size_t tail = huge_page - (aligned - start);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
  void* block = reinterpret_cast<void*>(aligned);
  advise_huge_pages(block, size);
  return block;
}

void populate_memory(void* block, std::size_t size) noexcept {
  // A small block came from the allocator zero-filled, every page given.
  if (block == nullptr || size < huge_page) return;
#ifdef MADV_POPULATE_WRITE
  if (madvise(block, size, MADV_POPULATE_WRITE) == 0) return;
#endif
  // Older kernels: a write to each page; the block is zero-filled, so a zero
  // changes nothing.
  auto* bytes = static_cast<volatile unsigned char*>(block);
  const auto page = static_cast<std::size_t>(page_size());
  for (std::size_t at = 0; at < size; at += page) bytes[at] = 0;
}

void unmap_memory(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (size < huge_page) {
    std::free(block);
  } else {
    munmap(block, size);
  }
}
