// libFuzzer target over the tool's whole in-memory path: detect the format
// and decode, check the image kind, filter, and encode the result as TIFF.
#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

#include "smooth.h"

namespace {

// Decoders' complaints are expected here; printing them would only slow the
// fuzzer down.
void ignore_message(FREE_IMAGE_FORMAT, const char*) {}

// The tool refuses images whose pixels would not fit in memory; the fuzzer
// refuses far smaller ones so that it does not spend its time allocating.
constexpr std::uint64_t max_pixels = 1u << 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool installed = (FreeImage_SetOutputMessage(ignore_message), true);
  (void)installed;
  if (size == 0 || size > (1u << 20)) return 0;

  FIMEMORY* input = FreeImage_OpenMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size));
  if (input == nullptr) return 0;
  const FREE_IMAGE_FORMAT fif = FreeImage_GetFileTypeFromMemory(input, 0);
  if (fif == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(fif)) {
    FreeImage_CloseMemory(input);
    return 0;
  }

  FIBITMAP* image = FreeImage_LoadFromMemory(fif, input, FIF_LOAD_NOPIXELS);
  if (image != nullptr && !FreeImage_HasPixels(image)) {
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(FreeImage_GetWidth(image)) * FreeImage_GetHeight(image);
    FreeImage_Unload(image);
    image = nullptr;
    if (pixels <= max_pixels) {
      FreeImage_SeekMemory(input, 0, SEEK_SET);
      image = FreeImage_LoadFromMemory(fif, input, 0);
    }
  }
  FreeImage_CloseMemory(input);
  if (image == nullptr) return 0;

  const unsigned bpp = FreeImage_GetBPP(image);
  if (FreeImage_GetImageType(image) == FIT_BITMAP && (bpp == 8 || bpp == 24) &&
      static_cast<std::uint64_t>(FreeImage_GetWidth(image)) * FreeImage_GetHeight(image) <=
          max_pixels) {
    FIBITMAP* result = smooth_image(image, 4.0);
    if (result != nullptr) {
      FIMEMORY* output = FreeImage_OpenMemory();
      if (output != nullptr) {
        FreeImage_SaveToMemory(FIF_TIFF, result, output, 0);
        FreeImage_CloseMemory(output);
      }
      FreeImage_Unload(result);
    }
  }
  FreeImage_Unload(image);
  return 0;
}
