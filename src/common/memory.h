// Blocks of memory of our own: large ones straight from the system.
#pragma once

#include <cstddef>
#include <cstdint>

// `size` bytes of zero-filled memory, page-aligned. A block smaller than a
// huge page comes from the allocator (already given memory, and kept by it for
// the next block of its size); a larger one is anonymous memory of its own,
// which starts on a huge-page boundary and is backed by huge pages where the
// kernel allows, so that filling it takes few page faults, and whose pages
// are given memory only as they are first written.
// Result: the block, for unmap_memory(). Failure: null when no memory can be
// had (or for a size of 0).
void* map_memory(std::size_t size) noexcept;

// Gives memory to every page of a block of map_memory(`size`) now, as writing
// it would, so that a later writer takes no page fault. Nothing for null.
void populate_memory(void* block, std::size_t size) noexcept;

// Gives back a block of map_memory(`size`); nothing for null.
void unmap_memory(void* block, std::size_t size) noexcept;

// The size of a transparent huge page on x86-64 and arm64 with 4 KB pages.
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// Advises the kernel to back with huge pages the whole huge pages that lie
// within [block, block + size). Nothing where none does, or where the kernel
// refuses the advice; the memory works with small pages then.
void advise_huge_pages(void* block, std::size_t size) noexcept;
