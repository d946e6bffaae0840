// Finding an input's format and decoding it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitmap.h"
#include "failure.h"

// Loads the image at `path`, passing `flags` to the format's loader.
//
// The format is the one the file's content shows; only when the content shows
// none is it the one the path's extension names. The file is opened here and
// read through a handle, so the library never formats the path into a
// message of its own. Where the format can read a header alone, the
// dimensions are checked first: an image whose pixels would take more than
// half of the machine's memory is refused before any pixel memory is taken.
// Result: failure::none with `image` holding the new image.
// Failure: not_found (the file cannot be opened and its name shows no format,
// or the load yields nothing, whatever the cause), unknown_format,
// unreadable_format or too_large; `image` is then null. Prints nothing of its
// own; the library's diagnostics appear as they occur.
run_failure load_image(const char* path, int flags, bitmap_ptr& image);

// Decodes `size` bytes at `data` the way load_image() decodes a file's bytes,
// with `name` (or null) standing for the file's name and `pixel_limit` for
// the largest pixel buffer in bytes that may be decoded (too_large beyond).
// Same result and failures; `data` stays the caller's.
run_failure decode_image(const std::uint8_t* data, std::size_t size, const char* name, int flags,
                         std::uint64_t pixel_limit, bitmap_ptr& image);
