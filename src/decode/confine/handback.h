// What a decoding process hands back in its `header` record (channel.h): the
// outcome of the load and the image's description, which the parent checks
// as a stranger's input before it takes a pixel.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

#include "common/bitmap.h"
#include "common/outcome.h"

// The payload of the `header` record. For an image that the filter takes
// (FIT_BITMAP, 8 or 24 bits), pixel_size bytes of pixels follow it on the
// channel, bottom row first, rows `pitch` bytes apart; other kinds come back
// without pixels.
struct handback {
  std::uint32_t outcome;  // a `failure` value
  std::uint32_t error;    // the errno of decoder_not_confined
  std::uint32_t width, height;
  std::uint32_t type;  // FREE_IMAGE_TYPE
  std::uint32_t bpp;
  std::uint32_t pitch;  // FreeImage's pitch for width and bpp
  std::uint32_t dots_per_meter_x, dots_per_meter_y;
  std::uint32_t has_pixels;  // 1: pixel_size bytes of pixels follow
  std::uint64_t pixel_size;  // pitch * height
  RGBQUAD palette[256];      // of an 8-bit image
};

// In the decoding process (and in a new one that could not be set up):
// `header` filled with `result` (its kind, its errno, the dimensions of
// too_large) and, for a loaded image, its kind, size, resolution, palette
// and, for a kind the filter takes, the size of its pixels, which follow it.
// Result: failure::none. Failure: out_of_memory for an 8-bit image without a
// palette (the library had none for it); `header` then describes nothing.
// With a null `image` it never fails. `image` stays the caller's.
// Async-signal-safe for a null `image`.
outcome fill_handback(handback& header, const outcome& result, FIBITMAP* image) noexcept;

// In the parent: checks `header`, as the child sent it, as input from a
// stranger, and turns it into the load's outcome. The outcome must be one the
// loader can hand back and the kind one the library knows; pixels need the
// exact pitch for width and depth and a size of pitch * height within
// `pixel_limit`.
// Result: failure::none when `header` describes an image, whose pixels (for
// a kind the filter takes) are the header.pixel_size bytes that follow it.
// Otherwise the outcome the decoder reported (nothing_decoded,
// unknown_format, unreadable_format, too_large with its dimensions,
// out_of_memory), decoder_not_confined with the errno it reported, or
// decoder_crashed for anything that does not pass the checks.
outcome check_handback(const handback& header, std::uint64_t pixel_limit) noexcept;

// In the parent: a new image of what a header that passed check_handback()
// describes, for the caller to fill with its pixels: for a kind that the filter
// takes, a bitmap of ours (new_bitmap()) of that size and depth with the
// header's palette and resolution, its pixels zero; for any other kind a
// header-only bitmap of that type, depth and size.
// `memory`, when not null, is a block of map_memory() of exactly
// header.pixel_size bytes for the bitmap's pixels, taken over on success.
// Result: failure::none with `image` holding it. Failure: out_of_memory, or
// decoder_crashed when the library does not make the bitmap the header
// describes; `image` is then null and `memory` stays the caller's.
outcome image_for_handback(const handback& header, bitmap_ptr& image,
                           void* memory = nullptr) noexcept;
