// The image library's diagnostics, shown on standard output as framed blocks.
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
