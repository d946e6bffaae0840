// Decoding an input in a confined decoder: the run's side of it.
#pragma once

#include <cstdint>

#include "common/bitmap.h"
#include "common/limits.h"
#include "common/outcome.h"
#include "decode/steps.h"

// Runs the decoding steps (steps.h) on the file behind `what.fd` in a
// process of its own, started by the starter that make_starter() made
// (a copy of it, or the starter itself for a run of one input) and confined
// (policy.h) before it reads a byte, and takes back what it decoded through
// one pipe (run_side.cpp tells the sequence). The library decodes there as it
// would in any process; its diagnostics are printed here, escaped and
// framed, as they arrive, so that they keep their place before the caller's
// own line.
// Result: the outcome of the steps, with `image` holding the image on success:
// a bitmap of ours (a header-only bitmap for a kind the filter does not take).
// Failure: besides the outcomes of the steps, decoder_timed_out when the
// decoder used up its CPU time or stood still, decoder_refused_call (with the
// call) when its confinement stopped a system call, decoder_crashed when it
// died of any other cause or handed back anything that does not pass the
// checks, decoder_not_confined (with the errno) when it could not be started
// or confined, out_of_memory; `image` is then null. The process has been
// reaped whatever the outcome.
// Ownership: `what.fd` stays the caller's (it must be a file the decoder can
// read and seek: -1 gives decoder_not_confined); `what.bytes` is not used.
// The budget (budget_for()) is made from `what.pixel_limit`, `input_bytes` (the
// bytes that buy time: input_bytes_for()) and the mapped and physical memory
// of `limits`, the limits in force for this image.
outcome decode_confined(const decode_request& what, const limits_in_force& limits,
                        std::uint64_t input_bytes, bitmap_ptr& image);
