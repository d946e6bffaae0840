// FreeImage bitmaps: the layouts that the library makes and their sizes.

#include "common/bitmap.h"

#include <cstdint>

#include "common/memory.h"

bool library_makes(FREE_IMAGE_TYPE type, unsigned bpp) noexcept {
  switch (type) {
    case FIT_BITMAP:
      return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
    case FIT_UINT16:
    case FIT_INT16:
      return bpp == 16;
    case FIT_UINT32:
    case FIT_INT32:
    case FIT_FLOAT:
      return bpp == 32;
    case FIT_DOUBLE:
    case FIT_RGBA16:
      return bpp == 64;
    case FIT_RGB16:
      return bpp == 48;
    case FIT_RGBF:
      return bpp == 96;
    case FIT_COMPLEX:
    case FIT_RGBAF:
      return bpp == 128;
    default:
      return false;
  }
}

void bitmap_deleter::operator()(FIBITMAP* image) const noexcept {
  FreeImage_Unload(image);
  unmap_memory(pixels, size);
}

bitmap_ptr new_bitmap(unsigned width, unsigned height, unsigned bpp, void* memory) noexcept {
  if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX ||
      (bpp != 8 && bpp != 24)) {
    return {};
  }
  const std::uint64_t pitch = bitmap_pitch(width, bpp);
  const std::uint64_t bytes = bitmap_bytes(pitch, height);
  if (pitch > INT32_MAX || bytes > SIZE_MAX) return {};
  const auto size = static_cast<std::size_t>(bytes);
  auto* pixels = static_cast<BYTE*>(memory != nullptr ? memory : map_memory(size));
  if (pixels == nullptr) return {};
  bitmap_ptr image(FreeImage_ConvertFromRawBitsEx(FALSE, pixels, FIT_BITMAP,
                                                  static_cast<int>(width), static_cast<int>(height),
                                                  static_cast<int>(pitch), bpp, 0, 0, 0, FALSE),
                   bitmap_deleter{pixels, size});
  if (!image) {
    if (memory == nullptr) unmap_memory(pixels, size);
    return {};
  }
  if (FreeImage_GetBits(image.get()) != pixels || FreeImage_GetPitch(image.get()) != pitch) {
    if (memory != nullptr) image.get_deleter().pixels = nullptr;
    return {};
  }
  return image;
}
