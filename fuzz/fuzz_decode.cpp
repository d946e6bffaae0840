// libFuzzer target over the tool's whole path from bytes to TIFF: the real
// loader decodes from memory, then the image kind is checked, the filter runs
// and the result is encoded into a memory file by the real encoder.
#include <sys/mman.h>
#include <unistd.h>

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

#include "encode.h"
#include "load.h"
#include "smooth.h"

namespace {

// Decoders' complaints are expected here; printing them would only slow the
// fuzzer down.
void ignore_message(FREE_IMAGE_FORMAT, const char*) {}

// The tool refuses images whose pixels would not fit in memory; the fuzzer
// refuses far smaller ones so that it does not spend its time allocating.
constexpr std::uint64_t max_pixel_bytes = 3u << 24;
constexpr std::uint64_t max_pixels = 1u << 24;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int output = [] {
    FreeImage_SetOutputMessage(ignore_message);
    return memfd_create("fuzz-output", MFD_CLOEXEC);
  }();
  if (size == 0 || size > (1u << 20) || output < 0) return 0;

  // FreeImage's PSD, PICT and XBM decoders have known crashes and hangs on
  // damaged input; those are the image library's, not this code's.
  FIMEMORY* probe = FreeImage_OpenMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size));
  const FREE_IMAGE_FORMAT fif =
      probe != nullptr ? FreeImage_GetFileTypeFromMemory(probe, 0) : FIF_UNKNOWN;
  if (probe != nullptr) FreeImage_CloseMemory(probe);
  if (fif == FIF_PSD || fif == FIF_PICT || fif == FIF_XBM) return 0;

  bitmap_ptr image;
  if (decode_image(data, size, nullptr, 0, max_pixel_bytes, image)) return 0;
  const unsigned bpp = FreeImage_GetBPP(image.get());
  // Formats that cannot read a header alone are only caught here.
  if (FreeImage_GetImageType(image.get()) != FIT_BITMAP || (bpp != 8 && bpp != 24) ||
      static_cast<std::uint64_t>(FreeImage_GetWidth(image.get())) *
              FreeImage_GetHeight(image.get()) >
          max_pixels) {
    return 0;
  }
  bitmap_ptr result(smooth_image(image.get(), 4.0));
  if (result && ftruncate(output, 0) == 0 && lseek(output, 0, SEEK_SET) == 0) {
    (void)encode_image(result.get(), FIF_TIFF, output);
  }
  return 0;
}
