// The hand-back of what a decoder decoded: the header it fills, the run's
// checks of it, and the image of ours that its pixels are read into.

#include "decode/confine/handback.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

// Fills the header in stages, and each early return leaves a header that can be sent as it is:
// outcome, error and size for a failure or a null image, the image's kind and resolution as well
// where the filter does not take it, and pixel_size and has_pixels only at the end. A missing
// palette is the one failure; hand_back() then calls again with that failure and no image.
outcome fill_handback(handback& header, const outcome& result, FIBITMAP* image) noexcept {
  // The header goes over the channel as raw bytes, so fields that an early return skips must hold
  // 0, has_pixels above all.
  std::memset(&header, 0, sizeof header);
  header.outcome = static_cast<std::uint32_t>(result.kind);
  header.error = static_cast<std::uint32_t>(result.error);
  header.width = result.width;
  header.height = result.height;
  if (!result.ok() || image == nullptr) return {};
  header.width = FreeImage_GetWidth(image);
  header.height = FreeImage_GetHeight(image);
  header.type = static_cast<std::uint32_t>(FreeImage_GetImageType(image));
  header.bpp = FreeImage_GetBPP(image);
  header.pitch = FreeImage_GetPitch(image);
  header.dots_per_meter_x = FreeImage_GetDotsPerMeterX(image);
  header.dots_per_meter_y = FreeImage_GetDotsPerMeterY(image);
  if (!filter_takes(static_cast<FREE_IMAGE_TYPE>(header.type), header.bpp) ||
      !FreeImage_HasPixels(image))
    return {};
  if (header.bpp == 8) {
    const RGBQUAD* palette = FreeImage_GetPalette(image);
    if (palette == nullptr) {
      std::memset(&header, 0, sizeof header);
      return {failure::out_of_memory};
    }
    std::memcpy(header.palette, palette, sizeof header.palette);
  }
  header.pixel_size = bitmap_bytes(header.pitch, header.height);
  header.has_pixels = 1;
  return {};
}

// Takes the header as claims from another process: what can be derived is worked out again and
// compared, and a mismatch or an outcome number not listed here counts as decoder_crashed.
outcome check_handback(const handback& h, std::uint64_t pixel_limit) noexcept {
  switch (static_cast<failure>(h.outcome)) {
    case failure::none:
      break;
    case failure::nothing_decoded:
    case failure::unknown_format:
    case failure::unreadable_format:
    case failure::out_of_memory:
      return {static_cast<failure>(h.outcome)};
    case failure::decoder_not_confined:
      return {failure::decoder_not_confined, static_cast<int>(h.error)};
    // The refused size travels with this failure, since fill_handback() stores width and height
    // before it looks at the image.
    case failure::too_large: {
      outcome large{failure::too_large};
      large.width = h.width;
      large.height = h.height;
      return large;
    }
    default:
      return {failure::decoder_crashed};
  }
  // Checked before it is taken for a FREE_IMAGE_TYPE, whose values end there.
  if (h.type > FIT_RGBAF) return {failure::decoder_crashed};
  // image_for_handback() casts both sides to int, hence INT_MAX. has_pixels must be exactly the 0
  // or 1 that the filter's answer gives, so a 2 is refused too.
  if (h.width == 0 || h.height == 0 || h.width > INT_MAX || h.height > INT_MAX ||
      !library_makes(static_cast<FREE_IMAGE_TYPE>(h.type), h.bpp) ||
      h.has_pixels != (filter_takes(static_cast<FREE_IMAGE_TYPE>(h.type), h.bpp) ? 1u : 0u)) {
    return {failure::decoder_crashed};
  }
  if (h.has_pixels == 0) return {};
  const std::uint64_t pitch = bitmap_pitch(h.width, h.bpp);
  // FreeImage pads rows to 4 bytes: 5 pixels of 24 bits fill 15 bytes and have a pitch of 16.
  if (h.pitch != pitch || h.pixel_size != bitmap_bytes(pitch, h.height) ||
      h.pixel_size > pixel_limit || h.pixel_size > SIZE_MAX) {
    return {failure::decoder_crashed};
  }
  return {};
}

// Needs a header that check_handback() has passed, as the casts rely on its ranges. `image` is
// emptied first and set only once all steps succeed, so a failure leaves it empty. The pixels
// themselves are not filled in here.
outcome image_for_handback(const handback& h, bitmap_ptr& image, void* memory) noexcept {
  image.reset();
  const auto type = static_cast<FREE_IMAGE_TYPE>(h.type);
  if (h.has_pixels == 0) {
    // The filter refuses this kind; it only has to be seen to be refused.
    bitmap_ptr kind(FreeImage_AllocateHeaderT(TRUE, type, static_cast<int>(h.width),
                                              static_cast<int>(h.height), static_cast<int>(h.bpp),
                                              0, 0, 0));
    if (!kind) return {failure::out_of_memory};
    // For types other than FIT_BITMAP the library sets the depth from the type, so a differing
    // h.bpp shows only in what it made.
    if (FreeImage_GetImageType(kind.get()) != type || FreeImage_GetBPP(kind.get()) != h.bpp ||
        FreeImage_HasPixels(kind.get())) {
      return {failure::decoder_crashed};
    }
    FreeImage_SetDotsPerMeterX(kind.get(), h.dots_per_meter_x);
    FreeImage_SetDotsPerMeterY(kind.get(), h.dots_per_meter_y);
    image = std::move(kind);
    return {};
  }
  bitmap_ptr pixels = new_bitmap(h.width, h.height, h.bpp, memory);
  if (!pixels) return {failure::out_of_memory};
  // Null is expected for depths other than 8, so only an 8-bit image fails for want of a palette.
  RGBQUAD* palette = h.bpp == 8 ? FreeImage_GetPalette(pixels.get()) : nullptr;
  if (FreeImage_GetPitch(pixels.get()) != h.pitch || (h.bpp == 8 && palette == nullptr)) {
    // The memory is the caller's again.
    if (memory != nullptr) pixels.get_deleter().pixels = nullptr;
    // A wrong pitch is reported ahead of a missing palette when both occur.
    return {FreeImage_GetPitch(pixels.get()) != h.pitch ? failure::decoder_crashed
                                                        : failure::out_of_memory};
  }
  if (palette != nullptr) std::memcpy(palette, h.palette, sizeof h.palette);
  FreeImage_SetDotsPerMeterX(pixels.get(), h.dots_per_meter_x);
  FreeImage_SetDotsPerMeterY(pixels.get(), h.dots_per_meter_y);
  image = std::move(pixels);
  return {};
}
