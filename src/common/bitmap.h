// Ownership of FreeImage bitmaps.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <memory>

// Releases a bitmap with FreeImage_Unload and then, for a bitmap whose pixels
// live in memory of the caller's (a header made with
// FreeImage_AllocateHeaderForBits or FreeImage_ConvertFromRawBitsEx without a
// copy), that memory with `release_pixels(pixels, size)`.
struct bitmap_deleter {
  void (*release_pixels)(void* pixels, std::size_t size) noexcept = nullptr;
  void* pixels = nullptr;
  std::size_t size = 0;

  void operator()(FIBITMAP* image) const noexcept {
    FreeImage_Unload(image);
    if (release_pixels != nullptr) release_pixels(pixels, size);
  }
};

// Owns one FIBITMAP, and the pixel memory behind it where that is not the
// library's; null means no image.
using bitmap_ptr = std::unique_ptr<FIBITMAP, bitmap_deleter>;
