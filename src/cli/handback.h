// What the confined decoding process hands back: the outcome of the load and
// the decoded image, in a region of memory that both processes share.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

#include "bitmap.h"
#include "failure.h"

// The first bytes of the shared region. The pixels of an image that the
// filter takes (FIT_BITMAP, 8 or 24 bits) lie further on in the same region,
// bottom row first, rows `pitch` bytes apart; other kinds come back without
// pixels.
struct handback {
  std::uint32_t magic;    // handback_done, or handback_unconfined with `error`
  std::uint32_t outcome;  // a `failure` value
  std::uint32_t error;    // errno of handback_unconfined
  std::uint32_t width, height;
  std::uint32_t type;  // FREE_IMAGE_TYPE
  std::uint32_t bpp;
  std::uint32_t pitch;  // FreeImage's pitch for width and bpp
  std::uint32_t dots_per_meter_x, dots_per_meter_y;
  std::uint32_t has_pixels;    // 1: pixel_size bytes of pixels at pixel_offset
  std::uint32_t reserved;      // 0
  std::uint64_t pixel_offset;  // from the start of the file, a multiple of 16
  std::uint64_t pixel_size;    // pitch * height
  RGBQUAD palette[256];        // of an 8-bit image
};

constexpr std::uint32_t handback_done = 0x45444831;        // "EDH1"
constexpr std::uint32_t handback_unconfined = 0x45444830;  // "EDH0"

// Where pixels may begin: the header's page is the header's alone.
constexpr std::size_t handback_header_bytes = 4096;
static_assert(sizeof(handback) <= handback_header_bytes, "the header fits its page");

// In the decoding process: writes the header at `region` (the start of the
// shared region, whose pixel arena is open: pixel_arena.h) with `outcome`
// and, for a loaded image, its kind, size, resolution and palette. The pixels
// of an image that the filter takes are found in the arena, or copied into a
// new arena block when the library allocated them elsewhere.
// Result: true once the header is written. Failure: false when pixels that
// must come back found no room in the arena; nothing is written then.
// `image` stays the caller's.
bool fill_handback(std::uint8_t* region, const run_failure& outcome, FIBITMAP* image) noexcept;

// In the parent: checks `header`, as the child left it at the start of a
// shared region of `region_size` bytes, as input from a stranger, and turns it
// into the load's outcome. The outcome must be one the loader can hand back
// and the kind one the library knows; pixels need the exact pitch for width
// and depth, a size of pitch * height within `pixel_limit`, and an offset
// (a multiple of 16) past the header that leaves them inside the region.
// Result: failure::none when `header` describes an image, whose pixels (for
// a kind the filter takes) are then header.pixel_size bytes at
// header.pixel_offset. Otherwise the outcome the decoder reported (not_found,
// unknown_format, unreadable_format, too_large with its dimensions,
// out_of_memory), decoder_not_confined with the errno it reported, or
// decoder_crashed for anything that does not pass the checks.
run_failure check_handback(const handback& header, std::uint64_t region_size,
                           std::uint64_t pixel_limit) noexcept;

// In the parent: the image that a header which passed check_handback()
// describes. `pixels` points at its header.pixel_size bytes of pixels (null
// for a kind without pixels).
// Result: failure::none with `image` holding the image, which then owns the
// pixels and releases them through `release` when it goes: for a kind that
// the filter takes, a bitmap that wraps `pixels` in place with the header's
// palette and resolution; for any other kind a header-only bitmap of that
// type, depth and size. Failure: out_of_memory, or decoder_crashed when the
// library does not make the bitmap the header describes; `image` is then
// null and the pixels stay the caller's.
run_failure adopt_handback(const handback& header, std::uint8_t* pixels,
                           const bitmap_deleter& release, bitmap_ptr& image) noexcept;
