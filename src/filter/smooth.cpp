// smooth_image() and smooth_pixels(): the filter's public entry points over
// a bitmap and over plain buffers.

#include "filter/smooth.h"

#include <cstdint>
#include <cstring>

#include "common/bitmap.h"
#include "common/parallel.h"
#include "filter/kernel.h"

bool smooth_pixels(const std::uint8_t* src, std::uint8_t* dst, std::size_t width,
                   std::size_t height, std::size_t pitch, std::size_t bytes_per_pixel,
                   double radius) noexcept {
  // The work grows with the pixels; a layout that overflows is refused below.
  const std::uint64_t bytes =
      pitch != 0 && height > UINT64_MAX / pitch ? UINT64_MAX : std::uint64_t{height} * pitch;
  return smooth_pixels_using(kernel_path::best,
                             workers_for(bytes, usable_cpus(), smooth_worker_bytes), src, dst,
                             width, height, pitch, bytes_per_pixel, radius);
}

bitmap_ptr smooth_image(FIBITMAP* src, double radius) noexcept {
  if (!filter_takes(src) || !FreeImage_HasPixels(src)) return {};
  const unsigned bpp = FreeImage_GetBPP(src);

  const unsigned width = FreeImage_GetWidth(src);
  const unsigned height = FreeImage_GetHeight(src);
  const unsigned pitch = FreeImage_GetPitch(src);
  const std::size_t row_bytes = std::size_t{width} * (bpp / 8);
  if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX || pitch < row_bytes) {
    return {};
  }
  // Memory that nothing has touched yet: the kernel's threads write it first,
  // so its pages are faulted in on their CPUs rather than all on this one.
  bitmap_ptr dst = new_bitmap(width, height, bpp);
  if (!dst || FreeImage_GetPitch(dst.get()) != pitch) return {};

  const std::uint8_t* src_bits = FreeImage_GetBits(src);
  std::uint8_t* dst_bits = FreeImage_GetBits(dst.get());
  // Row padding stays zero, as in a bitmap that the library allocates itself:
  // the encoder may read whole rows.
  if (!smooth_pixels(src_bits, dst_bits, width, height, pitch, bpp / 8, radius)) return {};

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
