// Encoding an image into an open file.
#pragma once

#include <FreeImage.h>

#include "common/outcome.h"

// Encodes `image` in format `fif` with the library's default options (the
// bytes of FreeImage_SaveToHandle, written by write_tiff() where it takes the
// image) into
// `fd`, a new, empty regular file open for reading and writing, from its
// start.
// Result: failure::none when every byte was written.
// Failure: write_failed with the errno of the first write that failed,
// out_of_memory when the encoder's memory could not be had, or encode_failed
// when the library gave up without a write error. The file's
// contents are then undefined. `fd` stays open and the caller's; `image`
// stays the caller's.
outcome encode_image(FIBITMAP* image, FREE_IMAGE_FORMAT fif, int fd);

// The version of encode_image()'s bytes beside the library's own
// (FreeImage_GetVersion()): raised whenever the bytes that it writes for some
// image change, so that a result made before is made again.
constexpr unsigned encode_output_version = 1;
