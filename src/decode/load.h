// Finding an input's format and decoding it.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

#include "common/bitmap.h"
#include "common/limits.h"
#include "common/outcome.h"
#include "decode/steps.h"

// Loads the image at `path`, passing `flags` to the format's loader (the
// pixels are always loaded: FIF_LOAD_NOPIXELS is ignored).
//
// The file is opened here, a FIFO without waiting for a writer (with none,
// it reads as empty); one that cannot seek (a pipe, a FIFO) is read
// whole into memory first, up to the stream limit (stream_limit() in
// common/limits.h: a third of the memory the run may use beside its working
// memory), for the bytes, the image and the filter's result must fit
// together. Everything that parses its bytes runs in a confined
// process of its own (confine/child.h): the format is the one the content shows,
// and only when the content shows none the one the path's extension names;
// where the format can read a header alone, the dimensions are checked first,
// and an image over the pixel limit (pixel_limit(): pixels the run could not
// hold twice, beside the bytes it holds and its working memory) is refused
// before any pixel memory is taken. The decoder's CPU time is bought by the
// input's bytes as input_bytes_for() counts them: a regular file's allocated
// bytes, never more than its size or the stream limit.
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
// The limits are those in force now (limits_now()).
outcome load_image(const char* path, int flags, bitmap_ptr& image);

// load_image() under `limits`, the limits in force that the caller took for
// this image with limits_now(): the memory they show sets the pixel and
// stream limits, and what they show mapped the decoder's address space.
// `listener` (or null; it stays the caller's) is told the size of the
// image's pixels as soon as its decoder's header shows them
// (size_listener in decode/steps.h).
outcome load_image(const char* path, int flags, const limits_in_force& limits, bitmap_ptr& image,
                   size_listener* listener = nullptr);

// The format that the extension of `path` names, as
// FreeImage_GetFIFFromFilename() gives it, or FIF_UNKNOWN; one call at a time
// in the process, for the library splits its lists of extensions with
// strtok(), whose state every thread shares. Call this, never the library
// directly, wherever threads may look formats up side by side.
FREE_IMAGE_FORMAT format_named_by(const char* path) noexcept;

// How make_starter() makes the starter.
enum class starter_kind {
  // Forked from the run, with the run's arguments and environment wiped
  // where they lie (what the loader copied for itself stays).
  forked,
  // The same, and the starter becomes the decoder of the one input of a
  // program that decodes one (edgehold), so that the run starts one process
  // fewer; a second load_image() then fails with decoder_not_confined
  // (ECHILD).
  forked_one_load,
  // This program's file executed afresh (its path as executed, opened at the
  // start), so that no decoder holds even the run's address-space layout:
  // for a program that decodes many inputs in one long process
  // (edgehold-batch), which pays the start once. Its environment is TZ=UTC0
  // and LD_LIBRARY_PATH where the run has it, so that the same libraries
  // load; the program's main() must call serve_as_starter_if_asked() first.
  // Where the file cannot be executed, as forked.
  executed,
};

// The first call in main() of every program that calls load_image(), before
// it reads an argument or its environment: it sets SIGCHLD to its default
// (a caller that ignores it would have the decoders reaped before their
// ending could be read) and makes the starter as `kind` says, a process that
// holds nothing of the run's (its environment the time zone alone, no
// descriptor but one socket) and starts each decoder. Without it, or in a
// fork of a process that made it, load_image() fails with
// decoder_not_confined (ECHILD).
void make_starter(int argc, char** argv, starter_kind kind = starter_kind::forked) noexcept;

// For a program whose starter is starter_kind::executed: the first call in
// its main(). In the process that make_starter() started as the
// starter, it serves the run and never returns; in any other, it returns at
// once.
void serve_as_starter_if_asked(int argc, char** argv) noexcept;

// A starter of the calling thread's own, for a program that decodes on
// several threads at once: while it lives, load_image() on the thread that
// made it starts its decoders from it, side by side with the other threads'.
// It is a copy of the starter that make_starter() forked, made by that
// starter, and holds nothing more of the run's. Where it cannot be had (no
// starter, or no process left), load_image() uses the first starter, as on
// any other thread. It ends and is reaped when the object goes; destroy it
// on the thread that made it.
class thread_starter {
 public:
  thread_starter() noexcept;
  ~thread_starter();
  thread_starter(const thread_starter&) = delete;
  thread_starter& operator=(const thread_starter&) = delete;

 private:
  struct link;
  link* link_ = nullptr;
};
