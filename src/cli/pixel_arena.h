// Decoding straight into shared memory.
//
// While the arena is open (in the confined decoding process only), the image
// library takes the pixel buffer of every standard 8- or 24-bit bitmap it
// allocates from a region of memory that the parent shares, instead of the
// heap, so that the decoded image reaches the parent process without a copy. This works because the
// library calls its own allocation functions through its procedure linkage table: pixel_arena.cpp
// defines them in the program, which takes precedence, and passes every other allocation on to the
// library's own definitions. A library built to bind them internally simply never reaches the
// arena; the decoded image is then copied into it (see handback.h).
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

extern "C" {
// The library's own allocator, which FreeImage.h does not declare: a bitmap of
// `type` (FIT_BITMAP for the first form) with pixels, or without them when
// `header_only` is TRUE. Same result and ownership as FreeImage_AllocateT().
FIBITMAP* DLL_CALLCONV FreeImage_AllocateHeaderT(BOOL header_only, FREE_IMAGE_TYPE type, int width,
                                                 int height, int bpp, unsigned red_mask,
                                                 unsigned green_mask, unsigned blue_mask);
FIBITMAP* DLL_CALLCONV FreeImage_AllocateHeader(BOOL header_only, int width, int height, int bpp,
                                                unsigned red_mask, unsigned green_mask,
                                                unsigned blue_mask);
}

// Called with the size in bytes of each pixel buffer that the library is
// about to allocate, of whatever kind. Must not throw.
using pixel_observer = void (*)(std::uint64_t pixel_bytes) noexcept;

// Opens the arena for the rest of the process's life: blocks are taken, in
// whole pages, from the `size` bytes at `start` (page-aligned, writable and
// zero-filled, never written before). `observer` (or null) sees every pixel
// allocation. Call once, in a process of a single thread, before the library
// allocates anything that should land here. The memory stays the caller's.
void open_pixel_arena(std::uint8_t* start, std::size_t size, pixel_observer observer) noexcept;

// One block of the arena: `size` bytes (whole pages) at `address`.
struct arena_block {
  std::uint8_t* address = nullptr;
  std::size_t size = 0;
};

// Takes a new block of at least `size` bytes, zero-filled. False when the
// arena is not open or has no room left; `block` is then unset.
bool take_arena_block(std::size_t size, arena_block& block) noexcept;

// The block that holds all of [address, address + size): true with `block`
// set, false when no single block does.
bool find_arena_block(const void* address, std::size_t size, arena_block& block) noexcept;
