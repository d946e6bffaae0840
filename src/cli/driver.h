// The command-line driver's building blocks: loading, saving and the image
// library's diagnostics. Everything here prints to standard output only.
#pragma once

#include <FreeImage.h>

// Routes the image library's diagnostics, and those of the libtiff it uses,
// to print_library_message(). libtiff's noise about tags that FreeImage's
// metadata reader looks up without registering them, and its warnings, are
// dropped. Call once, before any other library call.
void install_message_handlers();

// FreeImage's output-message handler. Prints one framed diagnostic block:
// a line break, "*** <format name> Format", a line break, the message text
// verbatim (a null format name shows as "(null)", a null text as nothing), and
// " ***" with a line break. Keeps no state and never stops the run.
void print_library_message(FREE_IMAGE_FORMAT fif, const char* message);

// Loads the image at `path`, passing `flags` to the format's loader.
//
// The format is the one the file's content shows; only when the content shows
// none is it the one the path's extension names. The file is opened here and
// read through a handle, so the library never formats the path into a
// message of its own.
// Result: a new image, which the caller releases with FreeImage_Unload.
// Failure: returns null after printing one line naming `path` and the problem:
// no format known, a format that cannot be read, dimensions whose pixels
// would take more than half of the machine's memory (checked from the header
// where the format can read it alone), or a load that yields nothing
// ("File "<path>" not found.", whatever the cause).
FIBITMAP* load_image(const char* path, int flags);

// Saves `image` in format `fif` as `path`, replacing any file of that name
// only after a complete write.
//
// The image is encoded into a new file beside `path` (mode 0666 less the
// umask), which is flushed, synced, closed and then renamed over `path`.
// Result: null on success; otherwise a static text naming the reason, and
// `path` is left exactly as it was, with no temporary file remaining. A
// SIGHUP, SIGINT or SIGTERM during the save removes the temporary file before
// the signal takes its default effect (unless the caller ignores it).
// Ownership: `image` stays the caller's.
const char* save_image(FIBITMAP* image, FREE_IMAGE_FORMAT fif, const char* path);
