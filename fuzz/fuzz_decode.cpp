// libFuzzer target over the project's own code on the way from bytes to TIFF.
//
// An input that starts with the head of a header record is a hand-back, as a
// confined decoder could send it: the header, then its pixels; the parent's
// checks and the bitmap made for it. Any other input is an image file, decoded
// in memory by the real loader's steps, but only in the formats whose
// decoders withstood the damaged-input sweeps (the others crash on known
// flaws, which the tool confines and which are not this target's business).
// Either way, an image that passes goes on to the kind check, the filter and
// the real encoder, into a memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <FreeImage.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decode/confine/channel.h"
#include "decode/confine/handback.h"
#include "decode/steps.h"
#include "filter/smooth.h"
#include "output/encode.h"

namespace {

// Decoders' complaints are expected here; printing them would only slow the
// fuzzer down.
void ignore_message(FREE_IMAGE_FORMAT, const char*) {}

// The tool refuses images whose pixels would not fit in memory; the fuzzer
// refuses far smaller ones so that it does not spend its time allocating.
constexpr std::uint64_t max_pixel_bytes = 3u << 24;
constexpr std::uint64_t max_pixels = 1u << 24;

// TIFF is left to the damaged-file sweeps and the real fixtures: this target
// found a TIFF whose directory chain keeps the library reading in its header
// pass for minutes on end, which the tool ends at the decoder's CPU limit and
// which would stop the fuzzer at its own time-out.
bool decoded_in_process(FREE_IMAGE_FORMAT fif) {
  switch (fif) {
    case FIF_PNG:
    case FIF_JPEG:
    case FIF_GIF:
    case FIF_BMP:
    case FIF_PBM:
    case FIF_PBMRAW:
    case FIF_PGM:
    case FIF_PGMRAW:
    case FIF_PPM:
    case FIF_PPMRAW:
      return true;
    default:
      return false;
  }
}

// The head that a header record begins with.
constexpr record_head header_head{static_cast<std::uint32_t>(record_kind::header),
                                  sizeof(handback)};

// A hand-back as the parent reads it: the header record, then the bytes a
// decoder would send for its pixels (zero where the input ends). The image of
// a header that passes takes those bytes as its pixels.
bool adopt_handback(const std::uint8_t* data, std::size_t size, bitmap_ptr& image) {
  constexpr std::size_t record = sizeof header_head + sizeof(handback);
  std::vector<std::uint8_t> bytes(record, 0);
  std::memcpy(bytes.data(), data, std::min(size, bytes.size()));
  handback header;
  std::memcpy(&header, bytes.data() + sizeof header_head, sizeof header);
  if (!check_handback(header, max_pixel_bytes).ok()) return false;
  if (!image_for_handback(header, image).ok()) return false;
  if (header.has_pixels != 0 && size > record) {
    std::memcpy(FreeImage_GetBits(image.get()), data + record,
                std::min<std::size_t>(size - record, header.pixel_size));
  }
  return true;
}

}  // namespace

// A frame or strip that declares gigapixels makes the library allocate (and
// clear) them before any check of ours runs: refuse such allocations, as a
// machine without the memory would, instead of letting them count as the
// fuzzer's out-of-memory finding.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=512";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int output = [] {
    FreeImage_SetOutputMessage(ignore_message);
    return memfd_create("fuzz-output", MFD_CLOEXEC);
  }();
  if (size == 0 || size > (1u << 20) || output < 0) return 0;

  bitmap_ptr image;
  if (size >= sizeof header_head && std::memcmp(data, &header_head, sizeof header_head) == 0) {
    if (!adopt_handback(data, size, image)) return 0;
  } else {
    FIMEMORY* memory =
        FreeImage_OpenMemory(const_cast<std::uint8_t*>(data), static_cast<DWORD>(size));
    const FREE_IMAGE_FORMAT fif = FreeImage_GetFileTypeFromMemory(memory, 0);
    FreeImage_CloseMemory(memory);
    if (!decoded_in_process(fif)) return 0;
    decode_request what;
    what.bytes = data;
    what.size = size;
    what.pixel_limit = max_pixel_bytes;
    if (!decode_steps(what, nullptr, image).ok()) return 0;
  }
  // Formats that cannot read a header alone are only caught here.
  if (!filter_takes(image.get()) || static_cast<std::uint64_t>(FreeImage_GetWidth(image.get())) *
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
