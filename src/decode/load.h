// Finding an input's format and decoding it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bitmap.h"
#include "common/outcome.h"

// Loads the image at `path`, passing `flags` to the format's loader (the
// pixels are always loaded: FIF_LOAD_NOPIXELS is ignored).
//
// The file is opened here, a FIFO without waiting for a writer (with none,
// it reads as empty); one that cannot seek (a pipe, a FIFO) is read
// whole into memory first, up to a third of the memory the run may use
// (physical memory, what is available, the address space left under
// RLIMIT_AS: the tightest), for the bytes, the image and the filter's result
// must fit together. Everything that parses its bytes runs in a confined
// process of its own (confine/child.h): the format is the one the content shows,
// and only when the content shows none the one the path's extension names;
// where the format can read a header alone, the dimensions are checked first,
// and an image whose pixels the run could not hold twice, beside the bytes it
// holds and some working memory, is refused before any pixel memory is taken.
// A load that fails where the header's pixels could not be had is taken for
// a lack of memory. The library never formats the path into a message of its
// own.
// Result: failure::none with `image` holding the new image (for a kind the
// filter does not take, a header-only bitmap of that kind).
// Failure: not_found (no such file, and its name shows no format or a
// readable one), nothing_decoded (a load that yields nothing, for any cause
// but a lack of memory), is_directory, cannot_open or read_failed with the
// errno,
// stream_too_large, unknown_format, unreadable_format (also for a missing
// file whose name shows such a format), too_large, decoder_crashed,
// decoder_timed_out, decoder_refused_call, decoder_not_confined or
// out_of_memory; `image` is then
// null. Prints nothing of its own; the library's diagnostics appear as they
// occur, those of the header pass only when no full load follows.
outcome load_image(const char* path, int flags, bitmap_ptr& image);

// The first call in main() of every program that calls load_image(), before
// it reads an argument or its environment: it sets SIGCHLD to its default
// (a caller that ignores it would have the decoders reaped before their
// ending could be read) and forks the starter, a process that holds nothing
// of the run's (its arguments and environment wiped, no descriptor but one
// socket) and starts each decoder. Without it, or in a fork of a process that
// made it, load_image() fails with decoder_not_confined (ECHILD).
// `one_load`: for a program that decodes one input (edgehold): the starter
// becomes that input's decoder itself, so that the run starts one process
// fewer; a second load_image() then fails with decoder_not_confined (ECHILD).
void prepare_to_decode(int argc, char** argv, bool one_load = false) noexcept;
