// Confining the process that decodes an input file.
#pragma once

#include <cstddef>
#include <cstdint>

// What a confined decoder may still reach: every other file descriptor is
// out of bounds.
struct decoder_channels {
  int input = -1;   // read and seeked; -1 when the input is already in memory
  int output = 1;   // written: the library's diagnostics
  int strays = 2;   // written: what a library writes to standard error
  int pixels = -1;  // written: the decoded pixels, when the parent asks; -1 for none
};

// How much a confined decoder may take.
//
// The rule, from the pixel limit P (the largest pixel buffer that may be
// decoded: half of physical memory), the input's size N and the physical
// memory M:
// - address space: what the process has mapped at the time (the program, its
//   libraries, the memory shared for the hand-back, an input held in memory)
//   + P for the pixels + M / 4 for the decoder's own working memory beside
//   them;
// - CPU time: 2 s + 1 s for every MB of N to begin with; once the decoder
//   shows the image's size (from its header, or by the memory it has filled
//   when the first limit runs out), 1 s more for every 10 MB of pixels, never
//   more than P would get;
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

// The hard CPU limit, in seconds, that confine_decoder() gives a child of
// this process under `budget`: a second above the most it may be granted,
// or the hard limit this process runs under (`ulimit -t`), whichever is
// lower. Past it the kernel ends the child with SIGKILL.
unsigned cpu_hard_limit(const decoder_budget& budget) noexcept;

// Why a confined process ended itself, as its signal handlers leave it in
// memory that the parent reads once the process has exited with
// confinement_exit_status. A process that has been subverted can write
// anything here: it is read as a hint for the message, never trusted.
struct confinement_record {
  std::uint32_t reason;  // a confinement_end value; 0 while the process runs
  std::uint32_t call;    // the system call the filter stopped
  std::uint32_t arch;    // its architecture, an AUDIT_ARCH_* value
  std::uint32_t reserved;
};

enum confinement_end : std::uint32_t {
  confinement_running = 0,
  confinement_refused_call = 0x52454655,  // "REFU": a call the filter does not allow
  confinement_out_of_cpu = 0x43505530,    // "CPU0": the CPU time ran out
};

// The exit status of a confined process that ended itself for a reason it
// recorded.
constexpr int confinement_exit_status = 86;

// Confines the calling process for the rest of its life. First it drops every
// capability it has (a run as root keeps none in the decoder), then sets
// resource limits by `budget`, then installs a seccomp filter that allows only
// what decoding needs:
// - read and lseek on `channels.input`, write and writev on `channels.output`
//   and `channels.strays`, closing those two, and write on `channels.pixels`;
// - memory management: mmap of anonymous memory only, mprotect, munmap,
//   mremap, brk, and madvise with the advice an allocator gives; nothing
//   ever executable;
// - its own CPU limit (raised), its own resource usage, waking a futex (never
//   waiting on one), sysinfo, clock_gettime;
// - signals to itself only: stopping (SIGSTOP), and what abort() needs to end
//   it by SIGABRT (the signal mask, tgkill of itself); returning from a signal
//   handler;
// - exit.
// Opening, stat-ing or probing a path fails with ENOENT instead, so that a
// library that looks for a file carries on without it. Any other call (a
// socket, exec, fork, ptrace, a signal to another process, executable memory,
// opening another descriptor's file, ...) ends the process: a SIGSYS handler
// records the call in `*record` and exits with confinement_exit_status. So
// does running out of CPU time: the SIGXCPU handler first grants more time
// for the memory the process has filled since it was confined (a decoder
// fills its pixels as it goes), and records confinement_out_of_cpu when that
// buys nothing. Sanitizer builds allow the few more calls that
// AddressSanitizer's runtime makes. Under valgrind only the limits and
// handlers apply: valgrind does not implement the seccomp system call.
// Result: true once confined. Failure: false with errno set when a
// capability, limit, handler or the filter could not be set; the process may
// then be partly confined and must not decode anything.
// Call in a process of a single thread, after every file it needs is open;
// `record` must stay valid for the rest of its life.
bool confine_decoder(const decoder_channels& channels, const decoder_budget& budget,
                     confinement_record* record) noexcept;

// Raises the CPU limit of a process confined with `budget` to what decoding
// `pixel_bytes` of pixels is granted; never lowers it. For the decoding steps,
// once a header has shown the image's size.
void allow_cpu_for_pixels(std::uint64_t pixel_bytes) noexcept;

// The name of system call `call` of architecture `arch` (an AUDIT_ARCH_*
// value) into `text` ("socket"), or its number where no name is known.
// `text` is always terminated when `size` is not 0.
void system_call_name(std::uint32_t call, std::uint32_t arch, char* text,
                      std::size_t size) noexcept;
