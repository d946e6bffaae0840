// Gradient-weighted 3x3 smoothing.
//
// Every output byte is the weighted mean of nine samples of the same channel
// around its pixel; a sample's weight is exp((gx*gx + gy*gy) / s) with
// s = -8 * (radius * radius), where gx and gy are the sample's central
// differences along the row and across rows. Samples are clamped into columns
// 1..W-2 and rows 1..H-2, so that their four stencil neighbours lie inside the
// image. Both sums of an output byte run over the neighbour rows in memory
// order and, within each, left to right. A byte whose weight sum is 0 or NaN
// keeps its source value; otherwise the mean m becomes the byte
// trunc(m + 0.5) clamped to 0..255.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

#include "common/bitmap.h"

// The bytes of pixels that each thread of the filter is given: a thread
// costs little beside its wake-up (rolling rows of about 100 KB, and no table
// of its own).
constexpr std::uint64_t smooth_worker_bytes = std::uint64_t{256} << 10;

// The version of the filter's output: raised whenever the bytes that
// smooth_image() makes for some image and radius change, so that a result
// made before is made again.
constexpr unsigned smooth_output_version = 1;

// Smooths a plain pixel buffer into another one.
//
// Layout: `src` and `dst` each hold `height` rows of `width` pixels of
// `bytes_per_pixel` bytes; rows start `pitch` bytes apart, the first row in
// memory first. Each byte position of a pixel is a channel of its own.
// Result: the first width * bytes_per_pixel bytes of every `dst` row; row
// padding in `dst` is not touched. An image narrower or lower than 3 pixels has
// no interior to sample, and is copied unchanged.
// Failure: returns false and writes nothing when a buffer is null, a dimension
// or `bytes_per_pixel` is zero, `pitch` is shorter than a row, or the buffer
// size overflows size_t.
// Threads: shared out among workers_for() the height times the pitch of the
// usable CPUs, a worker for each smooth_worker_bytes (the calling thread
// alone for a small image); the result is the same on any number.
// Ownership: both buffers stay the caller's; they must not overlap.
bool smooth_pixels(const std::uint8_t* src, std::uint8_t* dst, std::size_t width,
                   std::size_t height, std::size_t pitch, std::size_t bytes_per_pixel,
                   double radius) noexcept;

// Smooths a FreeImage bitmap into a new one of the same size and depth.
//
// Input: a FIT_BITMAP of 8 or 24 bits per pixel with pixels, rows the
// library's pitch apart, only read.
// Result: a new image whose pixels are smooth_pixels() of the source, rows the
// same pitch apart with zero padding, with the source's 256-entry palette
// (8-bit images) and both resolutions; nothing else of the source is carried
// over. Its pixel memory is ours (new_bitmap()), not the library's; the
// returned owner releases both.
// Failure: returns null for a null source, another image type or depth, an
// image without pixels or with another pitch, or when memory cannot be had.
// Ownership: the caller owns the result.
bitmap_ptr smooth_image(FIBITMAP* src, double radius) noexcept;
