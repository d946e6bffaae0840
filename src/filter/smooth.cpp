#include "smooth.h"

#include <cstdint>
#include <cstring>

#include "bitmap.h"
#include "kernel.h"

bool smooth_pixels(const std::uint8_t* src, std::uint8_t* dst, std::size_t width,
                   std::size_t height, std::size_t pitch, std::size_t bytes_per_pixel,
                   double radius) noexcept {
  return smooth_pixels_using(kernel_path::best, src, dst, width, height, pitch, bytes_per_pixel,
                             radius);
}

FIBITMAP* smooth_image(FIBITMAP* src, double radius) noexcept {
  if (src == nullptr || FreeImage_GetImageType(src) != FIT_BITMAP) return nullptr;
  const unsigned bpp = FreeImage_GetBPP(src);
  if (bpp != 8 && bpp != 24) return nullptr;

  const unsigned width = FreeImage_GetWidth(src);
  const unsigned height = FreeImage_GetHeight(src);
  const unsigned pitch = FreeImage_GetPitch(src);
  bitmap_ptr dst(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height),
                                    static_cast<int>(bpp), 0, 0, 0));
  if (!dst || FreeImage_GetPitch(dst.get()) != pitch) return nullptr;

  const std::uint8_t* src_bits = FreeImage_GetBits(src);
  std::uint8_t* dst_bits = FreeImage_GetBits(dst.get());
  if (!smooth_pixels(src_bits, dst_bits, width, height, pitch, bpp / 8, radius)) return nullptr;

  if (bpp == 8) {
    const RGBQUAD* src_palette = FreeImage_GetPalette(src);
    RGBQUAD* dst_palette = FreeImage_GetPalette(dst.get());
    if (src_palette == nullptr || dst_palette == nullptr) return nullptr;
    std::memcpy(dst_palette, src_palette, 256 * sizeof(RGBQUAD));
  }
  FreeImage_SetDotsPerMeterX(dst.get(), FreeImage_GetDotsPerMeterX(src));
  FreeImage_SetDotsPerMeterY(dst.get(), FreeImage_GetDotsPerMeterY(src));
  return dst.release();
}
