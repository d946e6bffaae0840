// Running the decoding steps of a load in a confined child process.
#pragma once

#include "common/bitmap.h"
#include "common/outcome.h"
#include "decode/steps.h"

// Runs the decoding steps (steps.h) on `what` in a child process, forked here
// and confined (policy.h) before it reads a byte, with `what.fd` as the only
// file it may read (none when the bytes are in memory, which the child
// shares), and takes back what it decoded (handback.h). The child grants
// itself CPU time once a header has shown the image's size.
// The library decodes in the child as it would in any process; the pixels of
// the image are then read out of the child's memory into memory of ours, once
// (or, where this process may not read another's memory, sent by the child
// through a pipe). Standard output is flushed before
// the fork; the child's diagnostics reach it as they are printed, so that
// they keep their place before the caller's own line.
// Result: the outcome of the steps, with `image` holding the image on success:
// a bitmap of ours (a header-only bitmap for a kind the filter does not take).
// The child has then been ended; the bitmap's release waits for it, so that
// its memory is freed beside this process's own work (for pixels of more than
// two thirds of `what.pixel_limit`, it has been waited for already: a third
// copy would not fit beside its).
// Failure: besides the outcomes of the steps, decoder_timed_out when the child
// used up its CPU time, decoder_refused_call (with the call) when its
// confinement stopped a system call, decoder_crashed when it died of any other
// signal or handed back anything that does not pass the checks,
// decoder_not_confined (with the errno) when it could not be confined or
// started, out_of_memory; `image` is then null and the child waited for.
// Ownership: `what.fd` and `what.bytes` stay the caller's; `what.size` also
// sets the CPU limit.
outcome decode_in_child(const decode_request& what, bitmap_ptr& image);
