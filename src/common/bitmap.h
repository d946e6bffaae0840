// Ownership of FreeImage bitmaps, and the facts about their layout that more
// than one part of the program needs.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" {
// The library's allocator of bitmaps with or without pixels, which it exports
// but FreeImage.h does not declare: a bitmap of `type` without pixels when
// `header_only` is TRUE. Same result and ownership as FreeImage_AllocateT().
FIBITMAP* DLL_CALLCONV FreeImage_AllocateHeaderT(BOOL header_only, FREE_IMAGE_TYPE type, int width,
                                                 int height, int bpp, unsigned red_mask,
                                                 unsigned green_mask, unsigned blue_mask);
}

// The row pitch FreeImage gives a bitmap `width` pixels wide of `bpp` bits per
// pixel: whole 32-bit words.
constexpr std::uint64_t bitmap_pitch(std::uint64_t width, std::uint64_t bpp) noexcept {
  return (width * bpp + 31) / 32 * 4;
}

// The bytes of pixels of `height` rows `pitch` bytes apart; UINT64_MAX where
// that overflows.
constexpr std::uint64_t bitmap_bytes(std::uint64_t pitch, std::uint64_t height) noexcept {
  return height != 0 && pitch > UINT64_MAX / height ? UINT64_MAX : pitch * height;
}

// The same for a bitmap, or a header-only one: what its pixels take, or would.
inline std::uint64_t bitmap_bytes(FIBITMAP* image) noexcept {
  return bitmap_bytes(bitmap_pitch(FreeImage_GetWidth(image), FreeImage_GetBPP(image)),
                      FreeImage_GetHeight(image));
}

// Whether FreeImage makes bitmaps of `type` with `bpp` bits per pixel: any
// standard depth (1, 4, 8, 16, 24 or 32) for FIT_BITMAP, and for every other
// type the library knows the one depth of its samples. False for a type it
// does not know.
bool library_makes(FREE_IMAGE_TYPE type, unsigned bpp) noexcept;

// Whether the filter takes a bitmap of this image type and depth: a standard
// bitmap of one or three bytes per pixel.
constexpr bool filter_takes(FREE_IMAGE_TYPE type, unsigned bpp) noexcept {
  return type == FIT_BITMAP && (bpp == 8 || bpp == 24);
}

// The same for a bitmap, which the depth is asked of only once it is a
// standard bitmap; false for a null one.
inline bool filter_takes(FIBITMAP* image) noexcept {
  return image != nullptr && FreeImage_GetImageType(image) == FIT_BITMAP &&
         filter_takes(FIT_BITMAP, FreeImage_GetBPP(image));
}

// Releases a bitmap with FreeImage_Unload and then the pixel memory of ours
// that stands behind a bitmap made by new_bitmap(), which is unmapped.
struct bitmap_deleter {
  void* pixels = nullptr;  // `size` bytes of new_bitmap()'s, or null
  std::size_t size = 0;

  void operator()(FIBITMAP* image) const noexcept;
};

// Owns one FIBITMAP, and what stands behind it; null means no image.
using bitmap_ptr = std::unique_ptr<FIBITMAP, bitmap_deleter>;

// A new FIT_BITMAP of `width` x `height` pixels of `bpp` (8 or 24) bits whose
// pixels are fresh memory of ours rather than the library's: zero-filled,
// rows bitmap_pitch() apart, the bottom row first, and backed by huge pages
// where the kernel allows them, so that filling it takes few page faults. A
// block of a huge page or more is given memory only as its pages are first
// written; a smaller one comes from the allocator, which may have given it
// memory already (map_memory()). An 8-bit bitmap's palette
// is left as the library makes it, for the caller to fill.
// `memory`, when not null, is a block of map_memory() of exactly the pixels'
// size (bitmap_bytes()) for the bitmap to take over instead, as it is.
// Result: the bitmap; its owner releases the memory. Failure: null for a
// dimension of 0 or above INT32_MAX, another depth, a size that overflows, or
// no memory; `memory` then stays the caller's.
bitmap_ptr new_bitmap(unsigned width, unsigned height, unsigned bpp,
                      void* memory = nullptr) noexcept;
