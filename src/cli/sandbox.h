// Confining the process that decodes an input file.
#pragma once

#include <cstdint>

// What a confined decoder may still reach: every other file descriptor is
// out of bounds.
struct decoder_channels {
  int input = -1;  // read and seeked; -1 when the input is already in memory
  int output = 1;  // written: the library's diagnostics
  int strays = 2;  // written: what a library writes to standard error
};

// How much a confined decoder may take.
//
// The rule, from the pixel limit P (the largest pixel buffer that may be
// decoded: half of physical memory), the input's size N and the physical
// memory M:
// - address space: what the process has mapped at the time (the program, its
//   libraries, the memory shared for the image, an input held in memory) + P
//   for the pixels + M / 4 for the decoder's own working memory beside them;
// - CPU time: 2 s + 1 s for every MB of N to begin with; once the decoder
//   knows the image's size (from its header, or when it allocates the
//   pixels), 1 s more for every 10 MB of pixels, never more than P would get;
// - no core file.
// Decoders need far less: the slowest measured here, JPEG 2000, takes about
// 0.1 s a megapixel and 0.3 s a megabyte; PNG takes 7 ns a byte of pixels.
struct decoder_budget {
  std::uint64_t address_space = 0;  // bytes; 0 for no limit
  unsigned cpu_seconds = 0;         // the CPU limit to begin with
  unsigned max_cpu_seconds = 0;     // the most that allow_cpu_for_pixels() may grant
  unsigned cpu_scale = 1;           // seconds granted for each second of the rule
};

// Whether this process runs under valgrind, which simulates the CPU: its
// runs get more time, and the decoder's memory checks there are valgrind's.
bool running_under_valgrind() noexcept;

// The budget by the rule above for `pixel_limit` bytes of pixels and an input
// of `input_bytes`, in a process that has `mapped` bytes of address space in
// use, on a machine with `physical_memory` bytes. In sanitizer builds the
// address space is not limited (AddressSanitizer reserves terabytes for its
// shadow memory); under valgrind neither is it, and the CPU times are 20 times
// longer, for valgrind runs the decoder on a simulated CPU.
decoder_budget budget_for(std::uint64_t pixel_limit, std::uint64_t input_bytes,
                          std::uint64_t mapped, std::uint64_t physical_memory) noexcept;

// The CPU time, in seconds, that decoding `pixel_bytes` bytes of pixels is
// granted under `budget`.
unsigned cpu_seconds_for(const decoder_budget& budget, std::uint64_t pixel_bytes) noexcept;

// Confines the calling process for the rest of its life: resource limits by
// `budget`, then a seccomp filter that allows only what decoding needs —
// read and lseek on `channels.input`, write on `channels.output` and
// `channels.strays`, memory
// management (mmap of anonymous memory only, mprotect, munmap, mremap, brk,
// madvise; nothing ever executable), raising its own CPU limit, waking a
// futex (never waiting on one), sysinfo, closing its output, stopping itself
// (SIGSTOP) and exit. Any other system call kills the process at once
// (SECCOMP_RET_KILL_PROCESS), as if by SIGSYS. Sanitizer builds allow the few
// more calls that AddressSanitizer's runtime makes (see sandbox.cpp). Under
// valgrind only the limits apply: valgrind does not implement the seccomp
// system call, and its own core, which any filter would bind too, maps
// executable code and signals and pipes among its threads.
// Result: true once confined. Failure: false with errno set when a limit or
// the filter could not be applied; the process may then be partly limited
// and must not decode anything.
// Call in a process of a single thread, after every file it needs is open.
bool confine_decoder(const decoder_channels& channels, const decoder_budget& budget) noexcept;

// Raises the CPU limit of a process confined with `budget` to what decoding
// `pixel_bytes` of pixels is granted; never lowers it. For use as the pixel
// arena's observer, or once a header has shown the image's size.
void allow_cpu_for_pixels(std::uint64_t pixel_bytes) noexcept;
