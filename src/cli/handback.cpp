#include "handback.h"

#include <climits>
#include <cstring>

#include "pixel_arena.h"

namespace {

constexpr std::uint64_t pixel_alignment = 16;

// FreeImage's row pitch: whole 32-bit words.
std::uint64_t pitch_for(std::uint64_t width, std::uint64_t bpp) noexcept {
  return (width * bpp + 31) / 32 * 4;
}

bool filter_takes(std::uint32_t type, std::uint32_t bpp) noexcept {
  return type == FIT_BITMAP && (bpp == 8 || bpp == 24);
}

// The depth the library gives every bitmap of `type` (any standard depth for
// FIT_BITMAP), 0 for a type it does not know.
bool known_kind(std::uint32_t type, std::uint32_t bpp) noexcept {
  switch (type) {
    case FIT_BITMAP:
      return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
    case FIT_UINT16:
    case FIT_INT16:
      return bpp == 16;
    case FIT_UINT32:
    case FIT_INT32:
    case FIT_FLOAT:
      return bpp == 32;
    case FIT_DOUBLE:
    case FIT_RGBA16:
      return bpp == 64;
    case FIT_RGB16:
      return bpp == 48;
    case FIT_RGBF:
      return bpp == 96;
    case FIT_COMPLEX:
    case FIT_RGBAF:
      return bpp == 128;
    default:
      return false;
  }
}

// Places the pixels of `image` (a kind the filter takes) in the arena.
bool hand_back_pixels(const std::uint8_t* region, handback& header, FIBITMAP* image) noexcept {
  const std::uint8_t* bits = FreeImage_GetBits(image);
  const std::size_t size = static_cast<std::size_t>(header.pitch) * header.height;
  if (bits == nullptr || FreeImage_GetPitch(image) != header.pitch) return false;
  arena_block block;
  if (find_arena_block(bits, size, block)) {
    header.pixel_offset = static_cast<std::uint64_t>(bits - region);
  } else {
    // The library allocated these pixels itself: one copy.
    if (!take_arena_block(size, block)) return false;
    std::memcpy(block.address, bits, size);
    header.pixel_offset = static_cast<std::uint64_t>(block.address - region);
  }
  header.pixel_size = size;
  header.has_pixels = 1;
  return true;
}

}  // namespace

bool fill_handback(std::uint8_t* region, const run_failure& outcome, FIBITMAP* image) noexcept {
  handback header;
  std::memset(&header, 0, sizeof header);
  header.outcome = static_cast<std::uint32_t>(outcome.kind);
  header.width = outcome.width;
  header.height = outcome.height;
  if (!outcome && image != nullptr) {
    header.width = FreeImage_GetWidth(image);
    header.height = FreeImage_GetHeight(image);
    header.type = static_cast<std::uint32_t>(FreeImage_GetImageType(image));
    header.bpp = FreeImage_GetBPP(image);
    header.pitch = FreeImage_GetPitch(image);
    header.dots_per_meter_x = FreeImage_GetDotsPerMeterX(image);
    header.dots_per_meter_y = FreeImage_GetDotsPerMeterY(image);
    if (filter_takes(header.type, header.bpp) && FreeImage_HasPixels(image)) {
      if (header.bpp == 8) {
        const RGBQUAD* palette = FreeImage_GetPalette(image);
        if (palette == nullptr) return false;
        std::memcpy(header.palette, palette, sizeof header.palette);
      }
      if (!hand_back_pixels(region, header, image)) return false;
    }
  }
  header.magic = handback_done;
  std::memcpy(region, &header, sizeof header);
  return true;
}

run_failure check_handback(const handback& h, std::uint64_t region_size,
                           std::uint64_t pixel_limit) noexcept {
  if (h.magic == handback_unconfined) {
    return {failure::decoder_not_confined, static_cast<int>(h.error)};
  }
  if (h.magic != handback_done) return {failure::decoder_crashed};
  switch (static_cast<failure>(h.outcome)) {
    case failure::none:
      break;
    case failure::not_found:
    case failure::unknown_format:
    case failure::unreadable_format:
    case failure::out_of_memory:
      return {static_cast<failure>(h.outcome)};
    case failure::too_large: {
      run_failure large{failure::too_large};
      large.width = h.width;
      large.height = h.height;
      return large;
    }
    default:
      return {failure::decoder_crashed};
  }
  if (h.width == 0 || h.height == 0 || h.width > INT_MAX || h.height > INT_MAX ||
      !known_kind(h.type, h.bpp) || h.has_pixels != (filter_takes(h.type, h.bpp) ? 1u : 0u)) {
    return {failure::decoder_crashed};
  }
  if (h.has_pixels == 0) return {};
  const std::uint64_t pitch = pitch_for(h.width, h.bpp);
  if (h.pitch != pitch || h.height > SIZE_MAX / pitch || h.pixel_size != pitch * h.height ||
      h.pixel_size > pixel_limit || h.pixel_offset < handback_header_bytes ||
      h.pixel_offset % pixel_alignment != 0 || h.pixel_offset > region_size ||
      h.pixel_size > region_size - h.pixel_offset) {
    return {failure::decoder_crashed};
  }
  return {};
}

run_failure adopt_handback(const handback& h, std::uint8_t* pixels, const bitmap_deleter& release,
                           bitmap_ptr& image) noexcept {
  image.reset();
  const auto type = static_cast<FREE_IMAGE_TYPE>(h.type);
  const int width = static_cast<int>(h.width);
  const int height = static_cast<int>(h.height);
  const int bpp = static_cast<int>(h.bpp);
  // The bitmap takes ownership only once it is complete.
  bitmap_deleter not_yet;

  if (h.has_pixels == 0) {
    // The filter refuses this kind; it only has to be seen to be refused.
    bitmap_ptr kind(FreeImage_AllocateHeaderT(TRUE, type, width, height, bpp, 0, 0, 0), not_yet);
    if (!kind) return {failure::out_of_memory};
    if (FreeImage_GetImageType(kind.get()) != type || FreeImage_GetBPP(kind.get()) != h.bpp ||
        FreeImage_HasPixels(kind.get())) {
      return {failure::decoder_crashed};
    }
    image = bitmap_ptr(kind.release(), release);
    return {};
  }

  if (pixels == nullptr) return {failure::decoder_crashed};
  bitmap_ptr wrapped(FreeImage_ConvertFromRawBitsEx(
                         FALSE, pixels, FIT_BITMAP, width, height, static_cast<int>(h.pitch), h.bpp,
                         FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK, FALSE),
                     not_yet);
  if (!wrapped) return {failure::out_of_memory};
  if (FreeImage_GetBits(wrapped.get()) != pixels || FreeImage_GetPitch(wrapped.get()) != h.pitch ||
      FreeImage_GetBPP(wrapped.get()) != h.bpp) {
    return {failure::decoder_crashed};
  }
  if (h.bpp == 8) {
    RGBQUAD* palette = FreeImage_GetPalette(wrapped.get());
    if (palette == nullptr) return {failure::out_of_memory};
    std::memcpy(palette, h.palette, sizeof h.palette);
  }
  FreeImage_SetDotsPerMeterX(wrapped.get(), h.dots_per_meter_x);
  FreeImage_SetDotsPerMeterY(wrapped.get(), h.dots_per_meter_y);
  image = bitmap_ptr(wrapped.release(), release);
  return {};
}
