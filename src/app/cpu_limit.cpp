// The run's own CPU time limit, shared by both programs.

#include "app/cpu_limit.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

void leave_room_before_hard_cpu_limit() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_CPU, &limit) != 0) return;
  if (limit.rlim_cur != limit.rlim_max || limit.rlim_max == RLIM_INFINITY) return;
  constexpr rlim_t least = 2;
  // Integer division: a hard limit of 60 s gives a margin of 6 and a soft limit of 54; one of 15 s
  // gives 1, raised to 2, so 13.
  const rlim_t margin = limit.rlim_max / 10 > least ? limit.rlim_max / 10 : least;
  // rlim_t is unsigned, so a margin above the limit would wrap the subtraction; an equal one would
  // leave a soft limit of 0.
  if (limit.rlim_max <= margin) return;
  limit.rlim_cur = limit.rlim_max - margin;
  (void)setrlimit(RLIMIT_CPU, &limit);
}

void handle_cpu_limit(void (*handler)(int)) noexcept {
  leave_room_before_hard_cpu_limit();
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGXCPU, &action, nullptr);
}

void write_whole(int fd, const char* text, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t written = write(fd, text, size);
    if (written < 0 && errno == EINTR) continue;
    // Gives up silently on any other error, so callers never learn of a short write.
    if (written <= 0) return;
    text += written;
    size -= static_cast<std::size_t>(written);
  }
}

std::size_t decimal_digits(std::size_t value, char* out) noexcept {
  char reversed[20];
  std::size_t count = 0;
  // Runs at least once, so that 0 gives "0"; no terminating null is written.
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
  return count;
}
