// Confining the process that decodes an input file.
#pragma once

#include <cstddef>
#include <cstdint>

// How much a confined decoder may take.
//
// The rule, from the pixel limit P (pixel_limit_for() in load.cpp), the
// input's size N and the physical memory M:
// - address space: what the parent has mapped (the program and its
//   libraries, which the decoder maps too, and more) + P for the pixels +
//   M / 4 for the decoder's own working memory beside them;
// - CPU time: 2 s + 1 s for every MB of N to begin with; once the decoder
//   shows the image's size (from its header, or by the memory it has filled
//   when the first limit runs out), 1 s more for every 10 MB of pixels, never
//   more than P would get. The parent grants it; the decoder cannot.
// - no core file.
// Decoders need far less: the slowest measured here, JPEG 2000, takes about
// 0.1 s a megapixel and 0.3 s a megabyte; PNG takes 7 ns a byte of pixels.
struct decoder_budget {
  std::uint64_t address_space = 0;  // bytes; 0 for no limit
  unsigned cpu_seconds = 0;         // the CPU limit to begin with
  unsigned max_cpu_seconds = 0;     // the most that may be granted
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

// The hard CPU limit, in seconds, that a decoder under `budget` starts with:
// a second above the most it may be granted, or the hard limit this process
// runs under (`ulimit -t`), whichever is lower. Past it the kernel ends the
// decoder with SIGKILL; the parent ends it a second past each grant.
unsigned cpu_hard_limit(const decoder_budget& budget) noexcept;

// Confines the calling process, a decoder whose limits its parent has set,
// for the rest of its life. First it drops every capability it has (a run as
// root keeps none in the decoder), then installs a seccomp filter that allows
// only what decoding needs:
// - read and lseek on decoder_input_fd, write and vmsplice on
//   decoder_channel_fd (channel.h), and write and writev on standard output
//   and error, which are closed: glibc writes its own fatal messages there
//   before it aborts;
// - memory management: mmap of anonymous memory only, mprotect, munmap,
//   mremap, brk, and madvise with the advice an allocator gives; nothing
//   ever executable;
// - its own resource usage, waking a futex (never waiting on one), sysinfo,
//   clock_gettime;
// - what abort() needs to end it by SIGABRT (the signal mask, tgkill of its
//   own thread); returning from a signal handler;
// - exit.
// Opening, stat-ing or probing a path fails with ENOENT instead, so that a
// library that looks for a file carries on without it. Any other call (a
// socket, exec, fork, ptrace, a signal to any process, a limit changed,
// executable memory, ioctl, another descriptor, ...) raises SIGSYS.
// Sanitizer builds allow the few more calls that AddressSanitizer's runtime
// makes.
// Result: true once confined. Failure: false with errno set when a
// capability or the filter could not be set; the process may then be partly
// confined and must not decode anything.
// Call in a process of a single thread, with the handlers for SIGSYS in place.
bool confine_decoder() noexcept;

// The name of system call `call` of architecture `arch` (an AUDIT_ARCH_*
// value) into `text` ("socket"), or its number where no name is known.
// `text` is always terminated when `size` is not 0.
void system_call_name(std::uint32_t call, std::uint32_t arch, char* text,
                      std::size_t size) noexcept;
