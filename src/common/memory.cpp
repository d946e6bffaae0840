#include "common/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace {

// The size of a transparent huge page on x86-64 and arm64 with 4 KB pages.
constexpr std::size_t huge_page = std::size_t{2} << 20;

}  // namespace

void* map_memory(std::size_t size) noexcept {
  if (size == 0) return nullptr;
  if (size < huge_page) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
  }
  if (size > SIZE_MAX - huge_page) return nullptr;
  void* mapped =
      mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
  // Only the aligned block stays mapped.
  if (aligned > start) munmap(mapped, aligned - start);
  const std::size_t tail = huge_page - (aligned - start);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
  void* block = reinterpret_cast<void*>(aligned);
  // A kernel without transparent huge pages refuses the advice; the block
  // then works with small pages.
  (void)madvise(block, size, MADV_HUGEPAGE);
  return block;
}

void unmap_memory(void* block, std::size_t size) noexcept {
  if (block != nullptr) munmap(block, size);
}
