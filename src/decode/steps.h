// The decoding steps: from bytes to an image, as the library reads them.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

#include "common/bitmap.h"
#include "common/outcome.h"

// Told, on the loading thread, the bytes of an image's pixels once a
// confined decoder's header pass has shown them within the pixel limit,
// before the pixels are decoded: at most once a load, and not at all for a
// format that reads no header alone.
class size_listener {
 public:
  virtual void sized(std::uint64_t pixel_bytes) noexcept = 0;

 protected:
  ~size_listener() = default;
};

// What to decode: the file behind `fd` (read and seeked; -1 for none), or
// else the `size` bytes at `bytes`; `named_format` for the format where the
// content shows none (the one the input's name shows, FIF_UNKNOWN for none);
// `flags` for the format's loader; pixels of at most `pixel_limit` bytes;
// `listener` (or null) told their size (decode_confined() alone tells it).
struct decode_request {
  int fd = -1;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;  // of `bytes`, or the file's size where it is known
  FREE_IMAGE_FORMAT named_format = FIF_UNKNOWN;
  int flags = 0;
  std::uint64_t pixel_limit = 0;
  size_listener* listener = nullptr;  // stays the caller's
};

// Told the size in bytes of an image's pixels once its header has shown it.
using size_hook = void (*)(std::uint64_t pixel_bytes) noexcept;

// The steps: the format the content shows, or the named one where the
// content shows none; where the format can read a header alone, that
// first, refusing pixels beyond the limit before any pixel memory is taken
// (its diagnostics are shown only when no full load follows, which repeats
// them); then the load.
// Result: the image in `image` (FIF_LOAD_NOPIXELS in the flags gives the
// header alone). Failure: unknown_format, unreadable_format, too_large with
// the dimensions, nothing_decoded for a load that yields nothing, or
// out_of_memory when one yields nothing and its header's pixels could not be
// had; `image` is then null. `sized` (or null) learns the header's size.
// The confined decoder runs these steps (confine/child.cpp); the fuzz target,
// on formats whose decoders it trusts, and the benchmarks run the same steps
// in their own process with `sized` null, so that what they decode is what a
// confined load hands back.
outcome decode_steps(const decode_request& what, size_hook sized, bitmap_ptr& image);
