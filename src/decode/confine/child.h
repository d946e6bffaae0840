// Running the decoding steps of a load in a confined child process.
#pragma once

#include <cstdint>
#include <functional>

#include "common/bitmap.h"
#include "common/outcome.h"

// The steps that parse an input's bytes: they read the input through the file
// descriptor handed to decode_in_child() (or from memory, which the child
// shares), and return the load's outcome with the image in `image`.
using decode_steps = std::function<outcome(bitmap_ptr& image)>;

// Runs `steps` in a child process, forked here and confined (sandbox.h)
// before it runs them, with `input_fd` as the only file it may read (-1 when
// the steps read from memory), and takes back what it decoded (handback.h).
// The library decodes in the child as it would in any process; the pixels of
// the image are then read out of the child's memory into memory of ours, once
// (or, where this process may not read another's memory, copied by the child
// into memory both share, and from there). Standard output is flushed before
// the fork; the child's diagnostics reach it as they are printed, so that
// they keep their place before the caller's own line.
// Result: the outcome of `steps`, with `image` holding the image on success:
// a bitmap of ours (a header-only bitmap for a kind the filter does not take).
// The child has then been ended; the bitmap's release waits for it, so that
// its memory is freed beside this process's own work (for pixels of more than
// two thirds of `pixel_limit`, it has been waited for already: a third copy
// would not fit beside its).
// Failure: besides the outcomes of `steps`, decoder_timed_out when the child
// used up its CPU time, decoder_refused_call (with the call) when its
// confinement stopped a system call, decoder_crashed when it died of any other
// signal or handed back anything that does not pass the checks,
// decoder_not_confined (with the errno) when it could not be confined or
// started, out_of_memory; `image` is then null and the child waited for.
// Ownership: `input_fd` stays the caller's.
// `input_bytes` is the input's size, for the CPU limit (sandbox.h).
outcome decode_in_child(int input_fd, std::uint64_t input_bytes, std::uint64_t pixel_limit,
                        const decode_steps& steps, bitmap_ptr& image);
