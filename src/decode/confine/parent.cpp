// The parent's side of a decoding process: starting it, reading its channel,
// reaping it. child.cpp tells the whole sequence.

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/fd.h"
#include "common/messages.h"
#include "common/system.h"
#include "decode/confine/channel.h"
#include "decode/confine/child.h"
#include "decode/confine/handback.h"
#include "decode/confine/policy.h"

extern char** environ;

namespace {

// A decoder that gets no CPU time for this long is stopped or blocked, not
// decoding.
constexpr double no_progress_seconds = 10;
// How often the parent looks at the decoder's clock while the channel is
// quiet.
constexpr int watch_milliseconds = 200;

// This program's file, opened once: every decoder is started from the same
// file, even if the one at its path is replaced meanwhile.
int program_file() noexcept {
  static const int fd = [] {
    int opened = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (opened < 0) {
      // Without /proc, the path the program was started by; it is never
      // looked up again.
      const auto* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
      if (path != nullptr) opened = open(path, O_RDONLY | O_CLOEXEC);
    }
    return opened;
  }();
  return fd;
}

// The decoder's environment: the time zone alone, and in sanitizer builds
// the sanitizers' options, so that their reports stay as the tests set them.
class decoder_environment {
 public:
  decoder_environment() noexcept {
    add("TZ=UTC0");
#ifdef EDGEHOLD_SANITIZED
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "ASAN_OPTIONS=", 13) == 0 ||
          std::strncmp(*entry, "UBSAN_OPTIONS=", 14) == 0) {
        add(*entry);
      }
    }
#endif
  }
  char* const* get() const noexcept { return entries_; }

 private:
  void add(const char* entry) noexcept {
    if (count_ + 1 < sizeof entries_ / sizeof *entries_)
      entries_[count_++] = const_cast<char*>(entry);
  }
  char* entries_[4] = {};
  std::size_t count_ = 0;
};

// The decoder's arguments, written before the fork.
struct decoder_arguments {
  char flags[24], format[24], pixel_limit[24];
  char* argv[5];

  explicit decoder_arguments(const decode_request& what) noexcept
      : argv{const_cast<char*>(decoder_program_name), flags, format, pixel_limit, nullptr} {
    std::snprintf(flags, sizeof flags, "%d", what.flags);
    std::snprintf(format, sizeof format, "%d", static_cast<int>(what.named_format));
    std::snprintf(pixel_limit, sizeof pixel_limit, "%" PRIu64, what.pixel_limit);
  }
};

// The limits a decoder starts with, worked out before the fork.
struct decoder_limits {
  rlimit core{0, 0};
  rlimit cpu{};
  rlimit address_space{RLIM_INFINITY, RLIM_INFINITY};
};

// Sets a limit, never above the hard limit in force: what the run itself was
// given still binds its decoder. Async-signal-safe.
bool set_limit(int resource, rlimit wanted) noexcept {
  rlimit in_force{};
  if (getrlimit(resource, &in_force) != 0) return false;
  if (in_force.rlim_max != RLIM_INFINITY && wanted.rlim_max > in_force.rlim_max) {
    wanted.rlim_max = in_force.rlim_max;
  }
  if (wanted.rlim_cur > wanted.rlim_max) wanted.rlim_cur = wanted.rlim_max;
  return setrlimit(resource, &wanted) == 0;
}

// Marks every descriptor from `first` on close-on-exec. Async-signal-safe.
void close_on_exec_from(int first) noexcept {
  if (syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = first; fd < 65536; ++fd) (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The fork, from fork() to exec; only async-signal-safe calls, for the
// parent may have other threads. It never returns.
[[noreturn]] void start_decoder(int input, int channel, const decoder_limits& limits,
                                char* const* argv, char* const* envp, pid_t parent) noexcept {
  sigset_t none;
  sigemptyset(&none);
  const int program = fcntl(program_file(), F_DUPFD_CLOEXEC, decoder_channel_fd + 1);
  const int moved_input = fcntl(input, F_DUPFD_CLOEXEC, decoder_channel_fd + 1);
  const int moved_channel = fcntl(channel, F_DUPFD_CLOEXEC, decoder_channel_fd + 1);
  // Until the channel is in place, the parent learns of a failure from the
  // exit status alone.
  if (moved_channel < 0 || dup2(moved_channel, decoder_channel_fd) != decoder_channel_fd)
    _exit(127);
  int error = 0;
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
      !set_limit(RLIMIT_CORE, limits.core) || !set_limit(RLIMIT_CPU, limits.cpu) ||
      !set_limit(RLIMIT_AS, limits.address_space) || program < 0 || moved_input < 0 ||
      dup2(moved_input, decoder_input_fd) != decoder_input_fd) {
    error = errno;
  }
  // A parent that died before the request to die with it would leave this
  // process running for nobody.
  if (getppid() != parent) _exit(127);
  if (error == 0) {
    close_on_exec_from(decoder_channel_fd + 1);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) close(fd);
    fexecve(program, argv, envp);
    error = errno;
  }
  handback header{};
  header.outcome = static_cast<std::uint32_t>(failure::decoder_not_confined);
  header.error = static_cast<std::uint32_t>(error);
  const record_head head{static_cast<std::uint32_t>(record_kind::header), sizeof header};
  unsigned char record[sizeof head + sizeof header];
  std::memcpy(record, &head, sizeof head);
  std::memcpy(record + sizeof head, &header, sizeof header);
  (void)write(decoder_channel_fd, record, sizeof record);
  _exit(127);
}

double seconds_of(const timespec& t) noexcept {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double now_seconds() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return seconds_of(t);
}

// A decoding process: killed and reaped when the owner goes, unless it has
// been reaped already.
class decoder_process {
 public:
  decoder_process(pid_t pid, const decoder_budget& budget) noexcept
      : pid_(pid), budget_(budget), granted_(budget.cpu_seconds), last_progress_(now_seconds()) {}
  ~decoder_process() {
    int status = 0;
    rusage usage{};
    end(status, usage);
  }
  decoder_process(const decoder_process&) = delete;
  decoder_process& operator=(const decoder_process&) = delete;

  // Kills it and reaps it; `status` and `usage` are then its wait status and
  // resource usage. Nothing more once it has been reaped.
  void end(int& status, rusage& usage) noexcept {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    reap(status, usage);
  }

  // Reaps it once it has ended by itself.
  void reap(int& status, rusage& usage) noexcept {
    if (pid_ <= 0) return;
    while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    pid_ = 0;
  }

  // Grants the time for `pixel_bytes` of pixels once a header has shown
  // them: the last grant, with the hard limit a second above it.
  void grant_for_image(std::uint64_t pixel_bytes) noexcept {
    if (final_) return;
    final_ = true;
    grant(cpu_seconds_for(budget_, pixel_bytes), true);
  }

  // The decoder ran out of the time granted; it has filled `filled_bytes`.
  // False when that buys it no more. A signal from before the last grant
  // was taken is no longer true.
  bool grant_for_memory(std::uint64_t filled_bytes) noexcept {
    if (final_) return cpu_seconds() < granted_;
    const unsigned seconds = cpu_seconds_for(budget_, filled_bytes);
    return seconds > granted_ && grant(seconds, false);
  }

  // Whether the decoder has overrun its grant (it does not take SIGXCPU) or
  // has had no CPU time for a while.
  bool overdue() noexcept {
    const double seconds = cpu_seconds(), now = now_seconds();
    if (seconds > last_cpu_) {
      last_cpu_ = seconds;
      last_progress_ = now;
    }
    return seconds > granted_ + 1.0 ||
           now - last_progress_ > no_progress_seconds * budget_.cpu_scale;
  }

 private:
  // Its CPU time so far; 0 once it cannot be read.
  double cpu_seconds() const noexcept {
    clockid_t clock{};
    timespec used{};
    if (clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &used) != 0) return 0;
    return seconds_of(used);
  }

  bool grant(unsigned seconds, bool last) noexcept {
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

  pid_t pid_;
  decoder_budget budget_;
  unsigned granted_;
  bool final_ = false;
  double last_cpu_ = 0, last_progress_;
};

// What reading the channel came to.
enum class reading { done, ended, overdue };

// Reads exactly `size` bytes into `out`, however the pipe hands them over,
// watching the decoder while the channel is quiet.
reading read_exact(int channel, decoder_process& decoder, void* out, std::size_t size) noexcept {
  auto* next = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < size) {
    pollfd readable{channel, POLLIN, 0};
    const int ready = poll(&readable, 1, watch_milliseconds);
    if (ready < 0 && errno != EINTR) return reading::ended;
    if (ready == 0) {
      if (decoder.overdue()) return reading::overdue;
      continue;
    }
    if (ready < 0) continue;
    const ssize_t n = read(channel, next + got, size - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return reading::ended;
    got += static_cast<std::size_t>(n);
  }
  return reading::done;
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

// The pixels that a checked header announces, into a new image of ours.
outcome take_image(int channel, decoder_process& decoder, const handback& header,
                   bitmap_ptr& image) {
  bitmap_ptr taken;
  if (const outcome made = image_for_handback(header, taken); !made.ok()) return made;
  if (header.has_pixels != 0) {
    const reading pixels = read_exact(channel, decoder, FreeImage_GetBits(taken.get()),
                                      static_cast<std::size_t>(header.pixel_size));
    if (pixels == reading::overdue) return {failure::decoder_timed_out};
    if (pixels != reading::done) return {failure::decoder_crashed};
  }
  image = std::move(taken);
  return {};
}

// The one reader of the channel: every record in order, until the header
// and its pixels, or the end.
outcome read_channel(int channel, decoder_process& decoder, const decode_request& what,
                     const decoder_budget& budget, bitmap_ptr& image) {
  std::size_t shown_text = 0;
  ended_record ended{};
  bool has_ended = false;
  for (;;) {
    record_head head{};
    unsigned char payload[most_record_bytes];
    reading got = read_exact(channel, decoder, &head, sizeof head);
    if (got == reading::done) {
      if (head.length > most_record_bytes - sizeof head) return {failure::decoder_crashed};
      got = read_exact(channel, decoder, payload, head.length);
    }
    if (got == reading::overdue) return {failure::decoder_timed_out};
    if (got == reading::ended) {
      int status = 0;
      rusage usage{};
      decoder.reap(status, usage);
      return ending(status, usage, has_ended ? &ended : nullptr, budget);
    }
    switch (static_cast<record_kind>(head.kind)) {
      case record_kind::message: {
        if (head.length < sizeof(message_record)) return {failure::decoder_crashed};
        message_record message{};
        std::memcpy(&message, payload, sizeof message);
        const std::size_t length = head.length - sizeof message;
        if (shown_text + length > most_diagnostic_text) {
          shown_text = most_diagnostic_text;
          break;
        }
        shown_text += length;
        char text[most_message_text + 1];
        std::memcpy(text, payload + sizeof message, length);
        text[length] = '\0';
        show_library_message(static_cast<FREE_IMAGE_FORMAT>(message.format), text);
        break;
      }
      case record_kind::sized: {
        sized_record sized{};
        if (head.length != sizeof sized) return {failure::decoder_crashed};
        std::memcpy(&sized, payload, sizeof sized);
        if (sized.pixel_bytes <= what.pixel_limit) decoder.grant_for_image(sized.pixel_bytes);
        break;
      }
      case record_kind::cpu_spent: {
        cpu_spent_record spent{};
        if (head.length != sizeof spent) return {failure::decoder_crashed};
        std::memcpy(&spent, payload, sizeof spent);
        if (!decoder.grant_for_memory(spent.filled_bytes)) return {failure::decoder_timed_out};
        break;
      }
      case record_kind::ended:
        if (head.length != sizeof ended) return {failure::decoder_crashed};
        std::memcpy(&ended, payload, sizeof ended);
        has_ended = true;
        break;
      case record_kind::header: {
        handback header{};
        if (head.length != sizeof header) return {failure::decoder_crashed};
        std::memcpy(&header, payload, sizeof header);
        if (const outcome checked = check_handback(header, what.pixel_limit); !checked.ok()) {
          return checked;
        }
        return take_image(channel, decoder, header, image);
      }
      default:
        return {failure::decoder_crashed};
    }
  }
}

}  // namespace

outcome decode_in_child(const decode_request& what, bitmap_ptr& image) {
  image.reset();
  if (what.fd < 0) return {failure::decoder_not_confined, EINVAL};
  if (program_file() < 0) return {failure::decoder_not_confined, errno};
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {failure::decoder_not_confined, errno};
  fd_owner channel(ends[0]);
  fd_owner write_end(ends[1]);
  // Fewer wake-ups for the pixels; the default size works too.
  (void)fcntl(channel.get(), F_SETPIPE_SZ, 1 << 20);

  // Without /proc, a generous stand-in for what is mapped.
  const std::uint64_t mapped = mapped_bytes();
  const decoder_budget budget =
      budget_for(what.pixel_limit, what.size, mapped != 0 ? mapped : std::uint64_t{1} << 30,
                 physical_memory());
  decoder_limits limits;
  limits.cpu = {budget.cpu_seconds, cpu_hard_limit(budget)};
  if (budget.address_space != 0)
    limits.address_space = {budget.address_space, budget.address_space};
  const decoder_arguments arguments(what);
  const decoder_environment environment;

  // Text still buffered here is this process's to print, in its place.
  std::fflush(stdout);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    return error == ENOMEM ? outcome{failure::out_of_memory}
                           : outcome{failure::decoder_not_confined, error};
  }
  if (pid == 0) {
    start_decoder(what.fd, write_end.get(), limits, arguments.argv, environment.get(), parent);
  }
  decoder_process decoder(pid, budget);
  // The decoder's end is the decoder's alone: once it ends, so does the
  // channel.
  write_end.close();
  const outcome result = read_channel(channel.get(), decoder, what, budget, image);
  if (!result.ok()) image.reset();
  return result;
}
