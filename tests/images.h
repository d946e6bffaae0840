// Test fixtures: small synthetic images and the literal reference filter that
// the real one is compared against byte for byte.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/bitmap.h"

// The smoothing filter written step by step as the algorithm states it, with
// no shortcut: every sample's gradients and exponential are worked out afresh
// for each neighbourhood that contains it. Same buffer layout and contract as
// smooth_pixels(); images narrower or lower than 3 pixels are copied.
void reference_smooth(const std::uint8_t* src, std::uint8_t* dst, std::size_t width,
                      std::size_t height, std::size_t pitch, std::size_t bytes_per_pixel,
                      double radius);

// What smooth_image() must return for `src`: reference pixels, the source
// palette (8-bit) and both resolutions.
bitmap_ptr reference_image(FIBITMAP* src, double radius);

// Kinds of synthetic content; each stresses another part of the weight range.
enum class pattern {
  noise,    // every byte random: large gradients, weights near 0
  gentle,   // random in 100..103: small gradients, weights near 1
  blocks,   // flat blocks with hard edges and mild noise inside
  uniform,  // one value everywhere
};

// A new FIT_BITMAP of the given size and depth. 8-bit images get a palette
// that is not the identity grey ramp, so that a lost palette shows. Rows are
// filled with `kind` from `seed`; row padding is filled with junk.
bitmap_ptr make_bitmap(unsigned width, unsigned height, unsigned bpp, pattern kind,
                       std::uint32_t seed);

// The pixels of `image`, row by row without the rows' padding.
std::vector<std::uint8_t> unpadded_pixels(FIBITMAP* image);

// The 1024 palette bytes of an 8-bit image, empty for other depths.
std::vector<std::uint8_t> palette_bytes(FIBITMAP* image);

// In a forked child: switches to an unused user limited to one process, so
// that no thread can start. False when that cannot be arranged (it needs root)
// or a thread still starts.
bool forbid_new_threads();

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
