// What the confined decoding process hands back: the outcome of the load and
// where the decoded pixels are, in a header on a page of memory that both
// processes share.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

#include "common/bitmap.h"
#include "common/outcome.h"
#include "decode/confine/policy.h"

// The shared page. The decoded pixels of an image that the filter takes
// (FIT_BITMAP, 8 or 24 bits) stay in the child's own memory, bottom row first,
// rows `pitch` bytes apart, where the parent reads them; where it may not read
// another process's memory, it asks for them (`request`), and the child writes
// them into a pipe instead. Other kinds come back without pixels.
struct handback {
  std::uint32_t magic;    // handback_done, or handback_unconfined with `error`
  std::uint32_t outcome;  // a `failure` value
  std::uint32_t error;    // errno of handback_unconfined
  std::uint32_t width, height;
  std::uint32_t type;  // FREE_IMAGE_TYPE
  std::uint32_t bpp;
  std::uint32_t pitch;  // FreeImage's pitch for width and bpp
  std::uint32_t dots_per_meter_x, dots_per_meter_y;
  std::uint32_t has_pixels;     // 1: pixel_size bytes of pixels
  std::uint32_t request;        // written by the parent: handback_send_request, or 0
  confinement_record ended;     // why the child ended itself, when it did
  std::uint64_t pixel_address;  // where the pixels lie in the child's memory
  std::uint64_t pixel_size;     // pitch * height
  RGBQUAD palette[256];         // of an 8-bit image
};

constexpr std::uint32_t handback_done = 0x45444832;          // "EDH2"
constexpr std::uint32_t handback_unconfined = 0x45444830;    // "EDH0"
constexpr std::uint32_t handback_send_request = 0x53454e44;  // "SEND"

// The shared page: the header's alone.
constexpr std::size_t handback_header_bytes = 4096;
static_assert(sizeof(handback) <= handback_header_bytes, "the header fits its page");

// In the decoding process: fills `header` with `outcome` and, for a loaded
// image, its kind, size, resolution, palette and, for a kind the filter
// takes, where its pixels are. Leaves `magic` for the caller to set last.
// Result: true. Failure: false for an 8-bit image without a palette;
// `header` then describes nothing. `image` stays the caller's.
bool fill_handback(handback& header, const outcome& result, FIBITMAP* image) noexcept;

// In the decoding process, asked for the pixels: writes the pixel_size bytes
// at pixel_address to `fd`, all of them. Result: true. Failure: false when a
// write fails (the parent has gone, say).
bool send_pixels(const handback& header, int fd) noexcept;

// In the parent: checks `header`, as the child left it, as input from a
// stranger, and turns it into the load's outcome. The outcome must be one the
// loader can hand back and the kind one the library knows; pixels need the
// exact pitch for width and depth and a size of pitch * height within
// `pixel_limit`.
// Result: failure::none when `header` describes an image, whose pixels (for
// a kind the filter takes) are then header.pixel_size bytes at
// header.pixel_address in the child. Otherwise the outcome the decoder
// reported (nothing_decoded, unknown_format, unreadable_format, too_large with its
// dimensions, out_of_memory), decoder_not_confined with the errno it
// reported, or decoder_crashed for anything that does not pass the checks.
outcome check_handback(const handback& header, std::uint64_t pixel_limit) noexcept;

// In the parent: a new image of what a header that passed check_handback()
// describes, for the caller to fill with its pixels: for a kind that the filter
// takes, a bitmap of ours (new_bitmap()) of that size and depth with the
// header's palette and resolution, its pixels zero; for any other kind a
// header-only bitmap of that type, depth and size.
// Result: failure::none with `image` holding it. Failure: out_of_memory, or
// decoder_crashed when the library does not make the bitmap the header
// describes; `image` is then null.
outcome image_for_handback(const handback& header, bitmap_ptr& image) noexcept;
