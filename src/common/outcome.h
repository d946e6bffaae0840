// The ways a run can fail, and the one line that each prints.
#pragma once

#include <cstdint>

// Every failure of a run. Each step of a run hands back one of these; the
// line it prints and the exit status are the run's (app/report.h).
enum class failure {
  none,
  usage,                   // not exactly two arguments
  not_found,               // no such input file
  nothing_decoded,         // the decoder yielded nothing: the file is damaged
  is_directory,            // the input path names a directory
  cannot_open,             // the input exists but cannot be opened (`error` says why)
  read_failed,             // reading a stream failed (`error` says why)
  stream_too_large,        // a stream holds more bytes than the pixel limit
  decoder_crashed,         // the decoding process died of a signal or handed back nonsense
  decoder_timed_out,       // the decoding process used up its CPU time
  decoder_refused_call,    // the decoding process made a call its confinement refuses (`call`)
  decoder_not_confined,    // no confined decoding process could be set up (`error` says why)
  unknown_format,          // neither content nor name shows a format
  unreadable_format,       // a format that the library cannot read
  too_large,               // pixels that would not fit in memory
  unsupported_color_mode,  // not an 8- or 24-bit standard bitmap
  out_of_memory,           // no memory for the filter's result or scratch
  no_output_format,        // the library knows no format for the output name
  write_failed,            // the output could not be written (`error` says why)
  output_not_regular,      // the output is a FIFO, socket or device, not a file
  encode_failed,           // the library could not encode the result
  attributes_not_kept,     // the old output's ACL or extended attributes (`error` says why)
  out_of_cpu_time,         // the run's own CPU time limit (SIGXCPU) came first
};

// A step's outcome: ok() when the step succeeded, otherwise the failure and
// what its line needs to know.
struct outcome {
  failure kind = failure::none;
  int error = 0;                   // the errno value where the failure has one
  unsigned width = 0, height = 0;  // the dimensions of too_large
  int call = 0;                    // decoder_refused_call: the call's number, -1 if unknown
  std::uint32_t arch = 0;          // decoder_refused_call: the call's architecture

  bool ok() const noexcept { return kind == failure::none; }
};
