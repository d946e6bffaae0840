#include "smooth.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bitmap.h"
#include "kernel.h"
#include "parallel.h"

bool smooth_pixels(const std::uint8_t* src, std::uint8_t* dst, std::size_t width,
                   std::size_t height, std::size_t pitch, std::size_t bytes_per_pixel,
                   double radius) noexcept {
  return smooth_pixels_using(kernel_path::best, usable_cpus(), src, dst, width, height, pitch,
                             bytes_per_pixel, radius);
}

namespace {

void free_pixels(void* pixels, std::size_t) noexcept { std::free(pixels); }

// A bitmap of the given kind whose pixel memory is a fresh buffer of ours,
// neither zeroed nor touched: the kernel's threads write it first, so its
// pages are faulted in on their CPUs rather than all on this one.
bitmap_ptr allocate_untouched(unsigned width, unsigned height, unsigned bpp, unsigned pitch) {
  constexpr std::size_t alignment = 64;
  if (pitch == 0 || height > (SIZE_MAX - alignment) / pitch) return {};
  const std::size_t size = (std::size_t{pitch} * height + alignment - 1) / alignment * alignment;
  void* pixels = std::aligned_alloc(alignment, size);
  if (pixels == nullptr) return {};
  FIBITMAP* header = FreeImage_ConvertFromRawBitsEx(
      FALSE, static_cast<BYTE*>(pixels), FIT_BITMAP, static_cast<int>(width),
      static_cast<int>(height), static_cast<int>(pitch), bpp, 0, 0, 0, FALSE);
  if (header == nullptr || FreeImage_GetBits(header) != pixels ||
      FreeImage_GetPitch(header) != pitch) {
    if (header != nullptr) FreeImage_Unload(header);
    std::free(pixels);
    return {};
  }
  return bitmap_ptr(header, bitmap_deleter{free_pixels, pixels, size});
}

}  // namespace

bitmap_ptr smooth_image(FIBITMAP* src, double radius) noexcept {
  if (src == nullptr || FreeImage_GetImageType(src) != FIT_BITMAP || !FreeImage_HasPixels(src)) {
    return {};
  }
  const unsigned bpp = FreeImage_GetBPP(src);
  if (bpp != 8 && bpp != 24) return {};

  const unsigned width = FreeImage_GetWidth(src);
  const unsigned height = FreeImage_GetHeight(src);
  const unsigned pitch = FreeImage_GetPitch(src);
  const std::size_t row_bytes = std::size_t{width} * (bpp / 8);
  if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX || pitch < row_bytes) {
    return {};
  }
  bitmap_ptr dst = allocate_untouched(width, height, bpp, pitch);
  if (!dst) return {};

  const std::uint8_t* src_bits = FreeImage_GetBits(src);
  std::uint8_t* dst_bits = FreeImage_GetBits(dst.get());
  if (!smooth_pixels(src_bits, dst_bits, width, height, pitch, bpp / 8, radius)) return {};
  // The encoder may read whole rows: padding is zero, as in a bitmap that the
  // library allocates itself.
  for (std::size_t y = 0; y < height && pitch > row_bytes; ++y) {
    std::memset(dst_bits + y * pitch + row_bytes, 0, pitch - row_bytes);
  }

  if (bpp == 8) {
    const RGBQUAD* src_palette = FreeImage_GetPalette(src);
    RGBQUAD* dst_palette = FreeImage_GetPalette(dst.get());
    if (src_palette == nullptr || dst_palette == nullptr) return {};
    std::memcpy(dst_palette, src_palette, 256 * sizeof(RGBQUAD));
  }
  FreeImage_SetDotsPerMeterX(dst.get(), FreeImage_GetDotsPerMeterX(src));
  FreeImage_SetDotsPerMeterY(dst.get(), FreeImage_GetDotsPerMeterY(src));
  return dst;
}
