// Replacing the output file.
#pragma once

#include <FreeImage.h>

#include "failure.h"

// Saves `image` in format `fif` as `path`, replacing any file of that name
// only after a complete write.
//
// The image is encoded (encode_image()) into a new file beside `path` (mode
// 0666 less the umask), which is synced, closed and then renamed over `path`.
// Result: failure::none once `path` holds the new file.
// Failure: write_failed with the errno, or encode_failed; `path` is then left
// exactly as it was, with no temporary file remaining. A SIGHUP, SIGINT or
// SIGTERM during the save removes the temporary file before the signal takes
// its default effect (unless the caller ignores it).
// Ownership: `image` stays the caller's.
run_failure save_image(FIBITMAP* image, FREE_IMAGE_FORMAT fif, const char* path);
