// Ownership of FreeImage bitmaps.
#pragma once

#include <FreeImage.h>

#include <memory>

struct bitmap_deleter {
  void operator()(FIBITMAP* image) const noexcept { FreeImage_Unload(image); }
};

// Owns one FIBITMAP and releases it with FreeImage_Unload; null means no image.
using bitmap_ptr = std::unique_ptr<FIBITMAP, bitmap_deleter>;
