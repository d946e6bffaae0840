// The run's own CPU time limit (RLIMIT_CPU): room to stop before the hard
// limit, and what a handler of SIGXCPU may write.
#pragma once

#include <cstddef>

// Where the soft CPU limit equals the hard one, the kernel sends SIGKILL on
// the tick that it sends SIGXCPU, and no handler can end the run with its
// line: lowers the soft limit below the hard one by the time it takes to
// stop and report, counted over every thread: 2 s, or a tenth of the limit
// where that is more. Nothing where the limits differ already, where there
// is no limit, or where the hard limit leaves no room for the margin.
void leave_room_before_hard_cpu_limit() noexcept;

// The run's ending at its CPU time limit: leave_room_before_hard_cpu_limit(),
// then `handler` for SIGXCPU (system calls it interrupts are restarted).
void handle_cpu_limit(void (*handler)(int)) noexcept;

// Writes `text` whole to descriptor `fd`, as far as the descriptor takes it.
// Async-signal-safe.
void write_whole(int fd, const char* text, std::size_t size) noexcept;

// Writes `value` in decimal into `out` (room for 20 digits) and returns the
// digits written. Async-signal-safe.
std::size_t decimal_digits(std::size_t value, char* out) noexcept;
