// The run's watch over a decoder: the CPU grants it gets as its records come
// (prlimit), the look at its CPU clock between them, and the naming of its
// end from its wait status.

#include "decode/confine/watch.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <ctime>

namespace {

// A decoder that gets no CPU time for this long is stopped or blocked, not
// decoding.
constexpr double no_progress_seconds = 10;

double seconds_of(const timespec& t) noexcept {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double now_seconds() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return seconds_of(t);
}

// How a decoder that did not hand back an image ended, from its wait status,
// the `ended` record it sent (if any) and its CPU time.
outcome ending(int status, const rusage& usage, const ended_record* ended,
               const decoder_budget& budget) noexcept {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == refused_call_exit_status && ended != nullptr) {
      outcome refused{failure::decoder_refused_call};
      refused.call = static_cast<int>(ended->call);
      refused.arch = ended->arch;
      return refused;
    }
    return {failure::decoder_crashed};
  }
  if (!WIFSIGNALED(status)) return {failure::decoder_crashed};
  switch (WTERMSIG(status)) {
    case SIGKILL: {
      // The kernel's SIGKILL at the hard CPU limit, as its scheduler counts
      // the time; the usage reported lags that by some ticks. Any other
      // SIGKILL is no time-out.
      const double cpu = seconds_of({usage.ru_utime.tv_sec + usage.ru_stime.tv_sec,
                                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000});
      if (cpu + 0.2 >= static_cast<double>(cpu_hard_limit(budget)))
        return {failure::decoder_timed_out};
      return {failure::decoder_crashed};
    }
    case SIGXCPU:
      return {failure::decoder_timed_out};
    case SIGSYS: {
      // Stopped by the filter where its handler could not run: the call is
      // not known.
      outcome refused{failure::decoder_refused_call};
      refused.call = -1;
      return refused;
    }
    default:
      return {failure::decoder_crashed};
  }
}

// Waits for `pid`, however often a signal interrupts the wait.
void wait_for(pid_t pid, int& status, rusage& usage) noexcept {
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
}

}  // namespace

watched_decoder::watched_decoder(pid_t pid, const decoder_budget& budget) noexcept
    : pid_(pid),
      budget_(budget),
      granted_(budget.cpu_seconds),
      last_progress_(now_seconds()),
      last_look_(last_progress_) {}

watched_decoder::~watched_decoder() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  rusage usage{};
  wait_for(pid_, status, usage);
}

outcome watched_decoder::reap_ending(const ended_record* ended) noexcept {
  if (pid_ <= 0) return {failure::decoder_crashed};
  int status = 0;
  rusage usage{};
  wait_for(pid_, status, usage);
  pid_ = 0;
  return ending(status, usage, ended, budget_);
}

void watched_decoder::grant_for_image(std::uint64_t pixel_bytes) noexcept {
  if (final_) return;
  final_ = true;
  grant(cpu_seconds_for(budget_, pixel_bytes), true);
}

outcome watched_decoder::grant_for_memory(std::uint64_t filled_bytes) noexcept {
  bool more = false;
  if (final_) {
    more = cpu_seconds() < granted_;
  } else {
    const unsigned seconds = cpu_seconds_for(budget_, filled_bytes);
    more = seconds > granted_ && grant(seconds, false);
  }
  if (!more) return {failure::decoder_timed_out};
  return {};
}

bool watched_decoder::overdue(bool due) noexcept {
  const double now = now_seconds();
  if (!due && now - last_look_ < watch_milliseconds * 1e-3) return false;
  last_look_ = now;
  const double seconds = cpu_seconds();
  if (seconds > last_cpu_) {
    last_cpu_ = seconds;
    last_progress_ = now;
  }
  return seconds > granted_ + 1.0 || now - last_progress_ > no_progress_seconds * budget_.cpu_scale;
}

// Its CPU time so far; 0 once it cannot be read.
double watched_decoder::cpu_seconds() const noexcept {
  clockid_t clock{};
  timespec used{};
  if (clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &used) != 0) return 0;
  return seconds_of(used);
}

// The soft limit set to `seconds`, never above the hard one; for the `last`
// grant, the hard limit a second above it. Result: whether it was set; it
// cannot be once the decoder has gone, which leaves nothing to name.
bool watched_decoder::grant(unsigned seconds, bool last) noexcept {
  rlimit limit{};
  if (prlimit(pid_, RLIMIT_CPU, nullptr, &limit) != 0) return false;
  limit.rlim_cur = seconds;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
  }
  if (last && (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > limit.rlim_cur + 1)) {
    limit.rlim_max = limit.rlim_cur + 1;
  }
  if (prlimit(pid_, RLIMIT_CPU, &limit, nullptr) != 0) return false;
  granted_ = static_cast<unsigned>(limit.rlim_cur);
  return true;
}
