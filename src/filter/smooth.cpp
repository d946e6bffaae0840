#include "smooth.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

struct bitmap_deleter {
  void operator()(FIBITMAP* image) const noexcept { FreeImage_Unload(image); }
};
using bitmap_ptr = std::unique_ptr<FIBITMAP, bitmap_deleter>;

// Moves a sample coordinate into the image and then one step away from its
// border, so that both stencil neighbours exist; for n >= 3 this is a clamp
// into 1..n-2.
inline std::size_t sample_index(std::ptrdiff_t p, std::size_t n) noexcept {
  const auto last = static_cast<std::ptrdiff_t>(n) - 1;
  if (p < 1) return 1;
  if (p > last - 1) return static_cast<std::size_t>(last - 1);
  return static_cast<std::size_t>(p);
}

inline std::uint8_t to_byte(double mean) noexcept {
  const double v = mean + 0.5;
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  return static_cast<std::uint8_t>(v);
}

}  // namespace

bool smooth_pixels(const std::uint8_t* src, std::uint8_t* dst, std::size_t width,
                   std::size_t height, std::size_t pitch, std::size_t bytes_per_pixel,
                   double radius) noexcept {
  if (src == nullptr || dst == nullptr || width == 0 || height == 0 ||
      bytes_per_pixel == 0 || width > SIZE_MAX / bytes_per_pixel ||
      pitch < width * bytes_per_pixel || height > SIZE_MAX / pitch) {
    return false;
  }
  const std::size_t row_bytes = width * bytes_per_pixel;
  const std::size_t B = bytes_per_pixel;

  if (width < 3 || height < 3) {
    for (std::size_t y = 0; y < height; ++y) {
      std::memcpy(dst + y * pitch, src + y * pitch, row_bytes);
    }
    return true;
  }

  const double s = -8.0 * (radius * radius);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      for (std::size_t k = 0; k < B; ++k) {
        double weight_sum = 0.0;
        double value_sum = 0.0;
        for (std::ptrdiff_t dy = -1; dy <= 1; ++dy) {
          const std::size_t r = sample_index(static_cast<std::ptrdiff_t>(y) + dy, height);
          const std::uint8_t* row = src + r * pitch;
          for (std::ptrdiff_t dx = -1; dx <= 1; ++dx) {
            const std::size_t c = sample_index(static_cast<std::ptrdiff_t>(x) + dx, width);
            const std::uint8_t* p = row + c * B + k;
            const double gx = static_cast<double>(int{p[B]} - int{p[-static_cast<std::ptrdiff_t>(B)]});
            const double gy =
                static_cast<double>(int{p[pitch]} - int{p[-static_cast<std::ptrdiff_t>(pitch)]});
            const double w = std::exp((gx * gx + gy * gy) / s);
            value_sum += static_cast<double>(*p) * w;
            weight_sum += w;
          }
        }
        const std::size_t at = y * pitch + x * B + k;
        dst[at] = (weight_sum == 0.0 || std::isnan(weight_sum)) ? src[at]
                                                                : to_byte(value_sum / weight_sum);
      }
    }
  }
  return true;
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
