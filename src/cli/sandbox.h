// Confining the process that decodes an input file.
#pragma once

#include <cstdint>

// What a confined decoder may still reach: every other file descriptor is
// out of bounds.
struct decoder_channels {
  int input = -1;   // read and seeked; -1 when the input is already in memory
  int output = 1;   // written: the library's diagnostics
  int shared = -1;  // mapped, shared and writable: the hand-back file
};

// How much a confined decoder may take.
//
// The rule, from the pixel limit P (the largest pixel buffer that may be
// decoded: half of physical memory) and the physical memory M:
// - address space: what the process has mapped at the time (the program, its
//   libraries, an input held in memory) + P for the pixels + M / 4 for the
//   decoder's own working memory beside them;
// - CPU time: 5 s to begin with, raised to 5 s + 1 s for every 10 MB of pixels
//   once the decoder knows the image's size (from its header, or when it
//   allocates the pixels), and never above the figure for P; a core file is
//   never written.
struct decoder_budget {
  std::uint64_t address_space = 0;  // bytes; 0 for no limit
  unsigned cpu_seconds = 0;         // the CPU limit to begin with
  unsigned max_cpu_seconds = 0;     // the most that allow_cpu_for_pixels() may grant
};

// The budget by the rule above for `pixel_limit` bytes of pixels, in a
// process that has `mapped` bytes of address space in use, on a machine with
// `physical_memory` bytes. In sanitizer builds the address space is not
// limited (AddressSanitizer reserves terabytes for its shadow memory); under
// valgrind neither is it, and the CPU times are 20 times longer, for valgrind
// runs the decoder on a simulated CPU.
decoder_budget budget_for(std::uint64_t pixel_limit, std::uint64_t mapped,
                          std::uint64_t physical_memory) noexcept;

// The CPU time, in seconds, that decoding `pixel_bytes` bytes of pixels is
// granted under `budget`.
unsigned cpu_seconds_for(const decoder_budget& budget, std::uint64_t pixel_bytes) noexcept;

// Confines the calling process for the rest of its life: resource limits by
// `budget`, then a seccomp filter that allows only what decoding needs —
// read and lseek on `channels.input`, write on `channels.output`, mmap
// (never executable) of anonymous memory or of `channels.shared`, munmap,
// mremap, brk, madvise and mprotect (never executable), raising its own CPU
// limit, and exit. Any other system call kills the process at once
// (SECCOMP_RET_KILL_PROCESS), as if by SIGSYS. Sanitizer builds and runs
// under valgrind allow the few more calls that those runtimes make (see
// sandbox.cpp).
// Result: true once confined. Failure: false with errno set when a limit or
// the filter could not be applied; the process may then be partly limited
// and must not decode anything.
// Call in a process of a single thread, after every file it needs is open.
bool confine_decoder(const decoder_channels& channels, const decoder_budget& budget) noexcept;

// Raises the CPU limit of a process confined with `budget` to what decoding
// `pixel_bytes` of pixels is granted; never lowers it. For use as the pixel
// arena's observer, or once a header has shown the image's size.
void allow_cpu_for_pixels(std::uint64_t pixel_bytes) noexcept;
