// The threads of this process, by their kernel ids: for signal handlers that
// hand a signal on to the thread that must take it.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

// The calling thread's id (gettid). Async-signal-safe.
inline pid_t this_thread_id() noexcept { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Sends `sig` to thread `thread` of this process (tgkill); nothing where it
// has ended. Async-signal-safe.
inline void send_to_thread(pid_t thread, int sig) noexcept {
  (void)syscall(SYS_tgkill, getpid(), thread, sig);
}
