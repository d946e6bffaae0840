/*
 * Builds synthetic bitmaps from a seed and computes, in plain double arithmetic, the smoothed
 * result expected for them. reference_image wraps the raw-buffer filter in reference_smooth and
 * carries over palette and resolution, while the extraction helpers reduce bitmaps to byte vectors
 * that can be compared without row padding. The functions share no state, so a test may call them
 * in any order, except that forbid_new_threads changes the calling process for good.
 */
#include "images.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <ios>
#include <iterator>
#include <random>
#include <system_error>
#include <thread>

// Each output sample is a weighted mean of a 3x3 neighbourhood in its own channel, so channels
// never mix. The two buffers must not overlap, because later pixels still read source samples
// whose output has already been written.
void reference_smooth(const std::uint8_t* src, std::uint8_t* dst, std::size_t width,
                      std::size_t height, std::size_t pitch, std::size_t bytes_per_pixel,
                      double radius) {
  const long W = static_cast<long>(width);
  const long H = static_cast<long>(height);
  const long P = static_cast<long>(pitch);
  const long B = static_cast<long>(bytes_per_pixel);
  auto V = [&](long c, long r, std::size_t k) { return src[r * P + c * B + static_cast<long>(k)]; };

  // The clamping below needs an interior row and column; with H = 2 it would settle on row 0 and
  // then read row -1.
  if (W < 3 || H < 3) {
    for (long r = 0; r < H; ++r) std::memcpy(dst + r * P, src + r * P, width * bytes_per_pixel);
    return;
  }

  // Negative, so a larger gradient gives a smaller weight: radius 2 gives s = -32, and gradients 4
  // and 0 give exp(-16/32), about 0.61.
  const double s = -8.0 * (radius * radius);
  std::vector<double> grad_x(bytes_per_pixel), grad_y(bytes_per_pixel), weights(bytes_per_pixel),
      weight_sums(bytes_per_pixel), value_sums(bytes_per_pixel);

  for (long y = 0; y < H; ++y) {
    for (long x = 0; x < W; ++x) {
      for (std::size_t k = 0; k < bytes_per_pixel; ++k) {
        weight_sums[k] = 0.0;
        value_sums[k] = 0.0;
      }
      for (long dy = -1; dy <= 1; ++dy) {
        long r = y + dy;
        if (r < 0) r = 0;
        if (r > H - 1) r = H - 1;
        // Centres are pushed inward until both gradient neighbours exist, so border samples repeat
        // instead of being dropped. For y = 0 the three values of dy all end at row 1, and for y =
        // 1 they give rows 1, 1 and 2.
        if (r - 1 < 0) r = 1;
        if (r + 1 > H - 1) r = H - 2;
        for (long dx = -1; dx <= 1; ++dx) {
          long c = x + dx;
          if (c < 0) c = 0;
          if (c > W - 1) c = W - 1;
          if (c - 1 < 0) c = 1;
          if (c + 1 > W - 1) c = W - 2;
          for (std::size_t k = 0; k < bytes_per_pixel; ++k) {
            grad_x[k] = static_cast<double>(int{V(c + 1, r, k)} - int{V(c - 1, r, k)});
            grad_y[k] = static_cast<double>(int{V(c, r + 1, k)} - int{V(c, r - 1, k)});
            const double q = (grad_x[k] * grad_x[k] + grad_y[k] * grad_y[k]) / s;
            weights[k] = std::exp(q);
            value_sums[k] += static_cast<double>(V(c, r, k)) * weights[k];
            weight_sums[k] += weights[k];
          }
        }
      }
      for (std::size_t k = 0; k < bytes_per_pixel; ++k) {
        std::uint8_t out;
        // Steep gradients with a small radius can underflow all nine weights to 0, and radius 0
        // makes each weight 0 or NaN. The source sample is then kept, avoiding a division by zero.
        if (weight_sums[k] == 0.0 || std::isnan(weight_sums[k])) {
          out = V(x, y, k);
        } else {
          const double m = value_sums[k] / weight_sums[k];
          // Rounds halves up: a mean of 12.5 becomes 13.
          long v = static_cast<long>(m + 0.5);
          if (v < 0) v = 0;
          if (v > 255) v = 255;
          out = static_cast<std::uint8_t>(v);
        }
        dst[y * P + x * B + static_cast<long>(k)] = out;
      }
    }
  }
}

bitmap_ptr reference_image(FIBITMAP* src, double radius) {
  const unsigned bpp = FreeImage_GetBPP(src);
  const unsigned width = FreeImage_GetWidth(src);
  const unsigned height = FreeImage_GetHeight(src);
  bitmap_ptr dst(
      FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), static_cast<int>(bpp)));
  // One pitch serves both buffers, which relies on equal width and depth giving equal row strides.
  reference_smooth(FreeImage_GetBits(src), FreeImage_GetBits(dst.get()), width, height,
                   FreeImage_GetPitch(src), bpp / 8, radius);
  if (bpp == 8) {
    std::memcpy(FreeImage_GetPalette(dst.get()), FreeImage_GetPalette(src), 1024);
  }
  FreeImage_SetDotsPerMeterX(dst.get(), FreeImage_GetDotsPerMeterX(src));
  FreeImage_SetDotsPerMeterY(dst.get(), FreeImage_GetDotsPerMeterY(src));
  return dst;
}

// Every random byte comes from one generator, so adding, removing or reordering draws changes the
// image a seed produces. Depth must be at least 8, since bpp / 8 is used as a divisor.
bitmap_ptr make_bitmap(unsigned width, unsigned height, unsigned bpp, pattern kind,
                       std::uint32_t seed) {
  bitmap_ptr image(
      FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), static_cast<int>(bpp)));
  if (!image) return image;
  std::mt19937 rng(seed);
  auto byte = [&](unsigned lo, unsigned hi) {
    return static_cast<std::uint8_t>(std::uniform_int_distribution<unsigned>(lo, hi)(rng));
  };
  const unsigned pitch = FreeImage_GetPitch(image.get());
  const unsigned row_bytes = width * bpp / 8;
  // Drawn for every pattern, not just uniform, so it always uses up the first draw.
  const std::uint8_t flat = byte(0, 255);
  std::uint8_t* bits = FreeImage_GetBits(image.get());
  for (unsigned y = 0; y < height; ++y) {
    std::uint8_t* row = bits + static_cast<std::size_t>(y) * pitch;
    for (unsigned i = 0; i < row_bytes; ++i) {
      switch (kind) {
        case pattern::noise:
          row[i] = byte(0, 255);
          break;
        case pattern::gentle:
          row[i] = byte(100, 103);
          break;
        case pattern::uniform:
          row[i] = flat;
          break;
        case pattern::blocks: {
          // Blocks are 7 pixels wide and 5 rows high. The product wraps modulo 2^32 and its top
          // byte is the level; masking to at most 240 leaves room for the added 0 to 2 without
          // overflow.
          const unsigned bx = (i / (bpp / 8)) / 7, by = y / 5;
          const unsigned level =
              ((bx * 37u + by * 91u + i % (bpp / 8) * 53u + seed) * 2654435761u) >> 24;
          row[i] = static_cast<std::uint8_t>((level & 0xF0u) + byte(0, 2));
          break;
        }
      }
    }
    // Random padding exposes code that treats it as pixels. A 24-bit row of 37 pixels has 111
    // bytes and one byte of padding.
    for (unsigned i = row_bytes; i < pitch; ++i) row[i] = byte(0, 255);
  }
  if (bpp == 8) {
    RGBQUAD* palette = FreeImage_GetPalette(image.get());
    for (unsigned i = 0; i < 256; ++i) {
      palette[i].rgbRed = static_cast<BYTE>(255 - i);
      // The cast wraps modulo 256, so entry 37 gets 259 - 256 = 3.
      palette[i].rgbGreen = static_cast<BYTE>(i * 7);
      palette[i].rgbBlue = static_cast<BYTE>(i ^ 0x5A);
      palette[i].rgbReserved = 0;
    }
  }
  // The ranges, 3780 to 3879 and 2835 to 2884, do not meet, so swapped axes show up.
  FreeImage_SetDotsPerMeterX(image.get(), 3780 + seed % 100);
  FreeImage_SetDotsPerMeterY(image.get(), 2835 + seed % 50);
  return image;
}

std::vector<std::uint8_t> unpadded_pixels(FIBITMAP* image) {
  std::vector<std::uint8_t> bytes;
  const unsigned height = FreeImage_GetHeight(image);
  const unsigned row_bytes = FreeImage_GetLine(image);
  for (unsigned y = 0; y < height; ++y) {
    const std::uint8_t* row = FreeImage_GetScanLine(image, static_cast<int>(y));
    bytes.insert(bytes.end(), row, row + row_bytes);
  }
  return bytes;
}

std::vector<std::uint8_t> palette_bytes(FIBITMAP* image) {
  if (FreeImage_GetBPP(image) != 8 || FreeImage_GetPalette(image) == nullptr) return {};
  const auto* palette = reinterpret_cast<const std::uint8_t*>(FreeImage_GetPalette(image));
  return {palette, palette + 1024};
}

// An empty file and an unreadable one give the same result, so callers cannot tell them apart.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A read that fails, as one of /proc/<pid>/ does once that process has
  // ended, throws from inside the stream's buffer.
  try {
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

bool forbid_new_threads() {
  const rlimit one{1, 1};
  // The group must change first, because giving up root with setuid also gives up the right to
  // call setgid. None of this is undone on failure, hence the need for a forked child.
  if (setgid(54321) != 0 || setuid(54321) != 0 || setrlimit(RLIMIT_NPROC, &one) != 0) return false;
  try {
    // Tries the limit out instead of trusting it: a refused thread makes the constructor throw
    // std::system_error. One that does start is joined, since destroying a joinable std::thread
    // ends the program.
    std::thread([] {}).join();
    return false;
  } catch (const std::system_error&) {
    return true;
  }
}
