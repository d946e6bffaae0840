// Confining the process that decodes an input file: the seccomp filter.
#pragma once

#include <cstddef>
#include <cstdint>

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
// - waking a futex (never waiting on one), sysinfo, clock_gettime;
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
