// The starter: the clean process that starts every decoder, and what the run
// asks of it (run_side.cpp tells the sequence).
#pragma once

#include <FreeImage.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>

#include "common/outcome.h"

// What the run asks of a decoder, as the starter passes it on.
struct decoder_request {
  int flags = 0;                   // for the format's loader
  int named_format = FIF_UNKNOWN;  // where the content shows none
  std::uint64_t pixel_limit = 0;   // bytes
  rlimit cpu{};                    // the CPU limit it starts with
  rlimit address_space{RLIM_INFINITY, RLIM_INFINITY};
  // The starter becomes this decoder itself, and starts no more: for a run
  // that decodes one input.
  bool starter_becomes_decoder = false;
  // Not a decoder but another starter, serving the socket passed with the
  // request: for a thread of the run that starts decoders of its own.
  bool new_starter = false;
};

// Asks the calling thread's own starter (thread_starter in load.h), or else
// the one make_starter() made, for a decoder of `request` that reads
// `input` and writes `channel`, both of which stay the caller's.
// Result: failure::none with `pid` the decoder's, a child of this process,
// which the caller must reap.
// Failure: out_of_memory where the process could not be had for want of
// memory (ENOMEM), otherwise decoder_not_confined with the errno (ECHILD
// where this process has no starter); `pid` is then 0.
outcome ask_for_decoder(const decoder_request& request, int input, int channel,
                        pid_t& pid) noexcept;
