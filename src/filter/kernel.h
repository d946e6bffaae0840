// Internal to the filter and its tests: the kernel behind smooth_pixels().
#pragma once

#include <cstddef>
#include <cstdint>

// Which loops smooth_pixels_using() runs. Every path gives the same bytes.
enum class kernel_path {
  best,       // the widest vector loops that this CPU runs (AVX-512, else AVX2)
  vector256,  // AVX2's loops where this CPU runs them, else the portable ones
  portable,   // plain C++ loops only
};

// The entries of the weight table: one for each squared gradient
// gx*gx + gy*gy of 8-bit samples, 0 to 2 * 255 * 255.
constexpr std::size_t gradient_count = 2 * 255 * 255 + 1;

// Images of at most this many pixel bytes fill only the entries of the weight
// table that their samples read, found in a pass of their own; larger ones
// fill all of it, shared among the threads.
constexpr std::size_t most_bytes_for_used_weights = 4 * gradient_count;

// smooth_pixels() with a chosen path on up to `threads` threads (0 counts as
// 1); same layout, result and failures, whatever the path and thread count.
bool smooth_pixels_using(kernel_path path, unsigned threads, const std::uint8_t* src,
                         std::uint8_t* dst, std::size_t width, std::size_t height,
                         std::size_t pitch, std::size_t bytes_per_pixel, double radius) noexcept;
