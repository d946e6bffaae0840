// The parent's side of a decoding process: starting it, reading its channel,
// reaping it. child.cpp tells the whole sequence.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "common/fd.h"
#include "common/memory.h"
#include "common/messages.h"
#include "common/system.h"
#include "decode/confine/channel.h"
#include "decode/confine/child.h"
#include "decode/confine/handback.h"
#include "decode/confine/policy.h"
#include "decode/load.h"

extern char** environ;

namespace {

// A decoder that gets no CPU time for this long is stopped or blocked, not
// decoding.
constexpr double no_progress_seconds = 10;
// How often, at the least, the parent looks at the decoder's clock, however
// often the decoder writes.
constexpr int watch_milliseconds = 200;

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

// Closes every descriptor from `first` to `last`.
void close_from(unsigned first, unsigned last) noexcept {
  if (first > last) return;
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < 65536; ++fd) close(static_cast<int>(fd));
}

// Sends a header of decoder_not_confined with `error` on the channel, and
// exits: a decoder that could not be set up.
[[noreturn]] void not_started(int error) noexcept {
  handback header{};
  header.outcome = static_cast<std::uint32_t>(failure::decoder_not_confined);
  header.error = static_cast<std::uint32_t>(error);
  const record_head head{static_cast<std::uint32_t>(record_kind::header), sizeof header};
  unsigned char record[sizeof head + sizeof header];
  std::memcpy(record, &head, sizeof head);
  std::memcpy(record + sizeof head, &header, sizeof header);
  // A failed write leaves the run to name the decoder's end from its status.
  [[maybe_unused]] const ssize_t sent = write(decoder_channel_fd, record, sizeof record);
  _exit(1);
}

// A new decoder, from the starter: the input and the channel moved to their
// places, every other descriptor closed, an empty signal mask, death with
// the run, the limits; then the decoder itself. It never returns.
[[noreturn]] void begin_decoder(int input, int channel, const decoder_request& request,
                                pid_t run) noexcept {
  const int moved_input = fcntl(input, F_DUPFD, decoder_channel_fd + 1);
  const int moved_channel = fcntl(channel, F_DUPFD, decoder_channel_fd + 1);
  // Until the channel is in place, the run learns of a failure from the exit
  // status alone.
  if (moved_channel < 0 || dup2(moved_channel, decoder_channel_fd) != decoder_channel_fd) _exit(1);
  sigset_t none;
  sigemptyset(&none);
  if (moved_input < 0 || dup2(moved_input, decoder_input_fd) != decoder_input_fd)
    not_started(errno);
  close_from(0, decoder_input_fd - 1);
  close_from(decoder_channel_fd + 1, ~0U);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
      !set_limit(RLIMIT_CORE, {0, 0}) || !set_limit(RLIMIT_CPU, request.cpu) ||
      !set_limit(RLIMIT_AS, request.address_space)) {
    not_started(errno);
  }
  // A run that ended before the request to die with it would leave this
  // process decoding for nobody.
  if (getppid() != run) _exit(1);
  run_decoder(request);
}

// The starter: a process forked from the run before it has read an argument
// or its environment, with those wiped from its memory, the time zone alone
// in its environment, and no descriptor but its socket. For each request (a
// decoder_request, with the input and the channel's write end), it starts a
// decoder as the run's own child (CLONE_PARENT), so that the run waits for
// it, and answers with its pid or -errno. A request for a new starter (with
// the new socket in place of both descriptors) starts a copy of itself that
// serves that socket, also the run's child. It ends when its socket closes,
// or with the run, or becomes the decoder of a request that says so
// (starter_ends), answering with its own pid: a run that decodes one input
// then starts one process fewer.
[[noreturn]] void run_starter(int socket, pid_t run) noexcept {
  for (;;) {
    decoder_request request{};
    iovec part{&request, sizeof request};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) _exit(0);
    const cmsghdr* rights = CMSG_FIRSTHDR(&message);
    int fds[2] = {-1, -1};
    if (rights != nullptr && rights->cmsg_level == SOL_SOCKET && rights->cmsg_type == SCM_RIGHTS &&
        rights->cmsg_len == CMSG_LEN(sizeof fds)) {
      std::memcpy(fds, CMSG_DATA(rights), sizeof fds);
    }
    std::int64_t answer = -EINVAL;
    const bool whole = got == static_cast<ssize_t>(sizeof request) && fds[0] >= 0 && fds[1] >= 0;
    const bool becomes = whole && request.starter_ends && !request.new_starter;
    if (becomes) {
      answer = getpid();
    } else if (whole) {
      const long pid = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
      if (pid == 0) {
        if (!request.new_starter) begin_decoder(fds[0], fds[1], request, run);
        close(socket);
        close(fds[1]);
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != run) _exit(1);
        run_starter(fds[0], run);
      }
      answer = pid > 0 ? pid : -errno;
    }
    if (!becomes) {
      for (const int fd : fds) {
        if (fd >= 0) close(fd);
      }
    }
    while (send(socket, &answer, sizeof answer, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    if (becomes) begin_decoder(fds[0], fds[1], request, run);
  }
}

// The run's end of a starter's socket, and the process that made the link: a
// fork of the run has a starter of none of its own.
struct starter_link {
  int socket = -1;
  pid_t run = 0;
  bool one_load = false;  // the starter is to become the first decoder
  std::mutex lock;
};
// The starter forked at start-up, shared by every thread that has none of
// its own.
starter_link first_starter;
// The starter of this thread's own, while its thread_starter lives.
thread_local starter_link* own_starter = nullptr;

// Ends a starter of a thread's own and reaps it: nothing of it is waited for.
void reap_starter(pid_t pid) noexcept {
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Sends `request` with descriptors `first` and `second` to the starter of
// `link` and waits for its answer. Result: the pid it answers with.
// Failure: -errno.
pid_t ask_starter(starter_link& link, decoder_request request, int first, int second) noexcept {
  const std::lock_guard<std::mutex> one_at_a_time(link.lock);
  if (link.socket < 0 || link.run != getpid()) return -ECHILD;
  request.starter_ends = link.one_load && !request.new_starter;
  iovec part{&request, sizeof request};
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(2 * sizeof(int));
  const int fds[2] = {first, second};
  std::memcpy(CMSG_DATA(rights), fds, sizeof fds);
  ssize_t sent;
  while ((sent = sendmsg(link.socket, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (sent != static_cast<ssize_t>(sizeof request)) return -(sent < 0 ? errno : EIO);
  std::int64_t answer = 0;
  ssize_t got;
  while ((got = recv(link.socket, &answer, sizeof answer, 0)) < 0 && errno == EINTR) {
  }
  if (request.starter_ends) {
    close(link.socket);
    link.socket = -1;
  }
  if (got != static_cast<ssize_t>(sizeof answer)) return -(got < 0 ? errno : EPIPE);
  return static_cast<pid_t>(answer);
}

// A new decoder for `request`, from this thread's starter, or the first one.
// Result: its pid, a child of this process. Failure: -errno.
pid_t start_decoder_process(const decoder_request& request, int input, int channel) noexcept {
  starter_link& link =
      own_starter != nullptr && own_starter->run == getpid() ? *own_starter : first_starter;
  return ask_starter(link, request, input, channel);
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
      : pid_(pid),
        budget_(budget),
        granted_(budget.cpu_seconds),
        last_progress_(now_seconds()),
        last_look_(last_progress_) {}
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
  // has had no CPU time for a while. Its clock is looked at when `due` (the
  // channel has been quiet for watch_milliseconds) or once as long has passed
  // since the last look; in between, the answer is false.
  bool overdue(bool due) noexcept {
    const double now = now_seconds();
    if (!due && now - last_look_ < watch_milliseconds * 1e-3) return false;
    last_look_ = now;
    const double seconds = cpu_seconds();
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
  double last_cpu_ = 0, last_progress_, last_look_;
};

// What reading the channel came to.
enum class reading { done, ended, overdue };

// Reads exactly `size` bytes into `out`, however the pipe hands them over,
// watching the decoder's clock all the while: a decoder that keeps writing
// is watched as one that is quiet.
reading read_exact(int channel, decoder_process& decoder, void* out, std::size_t size) noexcept {
  auto* next = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  bool quiet = false;
  while (got < size) {
    if (decoder.overdue(quiet)) return reading::overdue;
    pollfd readable{channel, POLLIN, 0};
    const int ready = poll(&readable, 1, watch_milliseconds);
    if (ready < 0 && errno != EINTR) return reading::ended;
    quiet = ready == 0;
    if (ready <= 0) continue;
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

// Memory for the pixels that a `sized` record announces, given its pages
// while the decoder is still decoding, so that reading the pixels into it
// later takes no page fault; unmapped when it goes, unless taken.
class prepared_pixels {
 public:
  prepared_pixels() = default;
  prepared_pixels(const prepared_pixels&) = delete;
  prepared_pixels& operator=(const prepared_pixels&) = delete;
  ~prepared_pixels() { unmap_memory(block_, size_); }

  void prepare(std::uint64_t size) noexcept {
    if (block_ != nullptr || size == 0 || size > SIZE_MAX) return;
    size_ = static_cast<std::size_t>(size);
    block_ = map_memory(size_);
    populate_memory(block_, size_);
  }

  // The block, for a bitmap of `size` bytes of pixels to take over; null when
  // there is none of that size.
  void* block_for(std::uint64_t size) const noexcept { return size == size_ ? block_ : nullptr; }

  // The bitmap has taken it over.
  void taken() noexcept { block_ = nullptr; }

 private:
  void* block_ = nullptr;
  std::size_t size_ = 0;
};

// The pixels that a checked header announces, into a new image of ours.
outcome take_image(int channel, decoder_process& decoder, const handback& header,
                   prepared_pixels& prepared, bitmap_ptr& image) {
  bitmap_ptr taken;
  void* memory = header.has_pixels != 0 ? prepared.block_for(header.pixel_size) : nullptr;
  if (const outcome made = image_for_handback(header, taken, memory); !made.ok()) return made;
  if (memory != nullptr) prepared.taken();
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
  prepared_pixels prepared;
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
        // Text past the cap is read and dropped; read_exact() has looked at
        // the clock all the same, so it buys the decoder no time.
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
        if (sized.pixel_bytes <= what.pixel_limit) {
          decoder.grant_for_image(sized.pixel_bytes);
          prepared.prepare(sized.pixel_bytes);
        }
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
        return take_image(channel, decoder, header, prepared, image);
      }
      default:
        return {failure::decoder_crashed};
    }
  }
}

}  // namespace

outcome decode_in_child(const decode_request& what, const limits_in_force& limits,
                        std::uint64_t input_bytes, bitmap_ptr& image) {
  image.reset();
  if (what.fd < 0) return {failure::decoder_not_confined, EINVAL};
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {failure::decoder_not_confined, errno};
  fd_owner channel(ends[0]);
  fd_owner write_end(ends[1]);
  // Fewer wake-ups for the pixels; the default size works too.
  (void)fcntl(channel.get(), F_SETPIPE_SZ, 1 << 20);

  // Without /proc, a generous stand-in for what is mapped.
  const std::uint64_t mapped = limits.mapped != 0 ? limits.mapped : std::uint64_t{1} << 30;
  const decoder_budget budget = budget_for(what.pixel_limit, input_bytes, mapped, limits.physical);
  decoder_request request;
  request.flags = what.flags;
  request.named_format = what.named_format;
  request.pixel_limit = what.pixel_limit;
  request.cpu = {budget.cpu_seconds, cpu_hard_limit(budget)};
  if (budget.address_space != 0)
    request.address_space = {budget.address_space, budget.address_space};

  // Text still buffered here is this process's to print, in its place.
  std::fflush(stdout);
  const pid_t pid = start_decoder_process(request, what.fd, write_end.get());
  if (pid < 0) {
    return -pid == ENOMEM ? outcome{failure::out_of_memory}
                          : outcome{failure::decoder_not_confined, -pid};
  }
  decoder_process decoder(pid, budget);
  // The decoder's end is the decoder's alone: once it ends, so does the
  // channel.
  write_end.close();
  const outcome result = read_channel(channel.get(), decoder, what, budget, image);
  if (!result.ok()) image.reset();
  return result;
}

namespace {

// Wipes every argument and environment string as the kernel laid them out
// at exec: one area from the first argument to the name the program was
// executed by, whatever argv and environ point to now (the loader repoints
// GLIBC_TUNABLES to a copy of its own, leaving the original in place). Where
// that area cannot be found, the arguments alone, each where it lies.
void wipe_initial_strings(int argc, char** argv) noexcept {
  char* const first = argc > 0 ? argv[0] : nullptr;
  auto* const name = reinterpret_cast<char*>(getauxval(AT_EXECFN));
  // A bound for the sanity of the layout, far above what an exec takes.
  constexpr std::uintptr_t most = std::uintptr_t{1} << 30;
  if (first != nullptr && name != nullptr && name > first &&
      reinterpret_cast<std::uintptr_t>(name) - reinterpret_cast<std::uintptr_t>(first) <= most) {
    std::memset(first, 0, static_cast<std::size_t>(name - first));
    return;
  }
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr) std::memset(argv[i], 0, std::strlen(argv[i]));
  }
}

}  // namespace

namespace {

// The name and the argument that tell a fresh process of this program that
// it is the starter of the run whose pid follows, with its socket on
// descriptor 3.
constexpr char starter_name[] = "edgehold-starter";
constexpr char starter_argument[] = "--edgehold-decoding-starter";
constexpr int executed_starter_socket = 3;

// The starter's part that follows the fork when it holds its own memory:
// the arguments and environment wiped where they lie (what the loader copied
// for itself stays), the time zone alone in the environment, and no
// descriptor but its socket.
[[noreturn]] void become_forked_starter(int argc, char** argv, int socket, pid_t run) noexcept {
  // Nothing of the run's may reach a decoder: its arguments and environment
  // are wiped where they lie, and the environment holds the time zone alone.
  wipe_initial_strings(argc, argv);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::memset(*entry, 0, std::strlen(*entry));
  }
  clearenv();
  if (setenv("TZ", "UTC0", 1) != 0) _exit(1);
  // Settled once here, where the decoders copy it from: the zone is then
  // never looked for among the zone files again.
  tzset();
  close_from(0, static_cast<unsigned>(socket) - 1);
  close_from(static_cast<unsigned>(socket) + 1, ~0U);
  run_starter(socket, run);
}

// The starter as a fresh image of this program's file, opened now: nothing
// of the run's memory, not even its layout, its stack canary or its pointer
// guard. Its environment is the time zone, and the loader's library path
// where the run has one, so that the same libraries load. It returns only
// where the program cannot be executed. Result: the descriptor that holds
// the socket then.
int execute_starter(int socket, pid_t run) noexcept {
  const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (name == nullptr) return socket;
  // Above the descriptor the socket moves to.
  const fd_owner opened(open(name, O_PATH | O_CLOEXEC));
  const int program = opened.get() >= 0 ? fcntl(opened.get(), F_DUPFD_CLOEXEC, 10) : -1;
  if (program < 0) return socket;
  char run_text[24];
  std::snprintf(run_text, sizeof run_text, "%d", static_cast<int>(run));
  char zone[] = "TZ=UTC0";
  // Beside the zone, the loader's library path, and in a sanitized build the
  // sanitizers' options, which their runtime reads as the program starts: a
  // test build's runs pass them on, as a fork would have kept them.
  std::string variables[4];
  std::size_t count = 0;
  if (const char* library_path = std::getenv("LD_LIBRARY_PATH"); library_path != nullptr) {
    variables[count++] = std::string("LD_LIBRARY_PATH=") + library_path;
  }
#ifdef EDGEHOLD_SANITIZED
  for (const char* option : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(option); value != nullptr) {
      variables[count++] = std::string(option) + "=" + value;
    }
  }
#endif
  char* environment[std::size(variables) + 2] = {zone};
  for (std::size_t i = 0; i < count; ++i) environment[i + 1] = variables[i].data();
  environment[count + 1] = nullptr;
  char program_name[sizeof starter_name];
  std::memcpy(program_name, starter_name, sizeof starter_name);
  char marker[sizeof starter_argument];
  std::memcpy(marker, starter_argument, sizeof starter_argument);
  char* arguments[] = {program_name, marker, run_text, nullptr};
  const int moved = fcntl(socket, F_DUPFD, 11);
  if (moved < 0 || dup2(moved, executed_starter_socket) != executed_starter_socket) {
    close(program);
    return socket;
  }
  close_from(0, executed_starter_socket - 1);
  close_from(executed_starter_socket + 1, static_cast<unsigned>(program) - 1);
  close_from(static_cast<unsigned>(program) + 1, ~0U);
  syscall(SYS_execveat, program, "", arguments, environment, AT_EMPTY_PATH);
  close(program);
  return executed_starter_socket;
}

}  // namespace

void serve_as_starter_if_asked(int argc, char** argv) noexcept {
  if (argc != 3 || std::strcmp(argv[0], starter_name) != 0 ||
      std::strcmp(argv[1], starter_argument) != 0) {
    return;
  }
  char* end = nullptr;
  const long run = std::strtol(argv[2], &end, 10);
  struct stat st {};
  if (end == argv[2] || *end != '\0' || run <= 0 || fstat(executed_starter_socket, &st) != 0 ||
      !S_ISSOCK(st.st_mode)) {
    _exit(1);
  }
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != static_cast<pid_t>(run)) _exit(1);
  tzset();
  close_from(0, executed_starter_socket - 1);
  close_from(executed_starter_socket + 1, ~0U);
  run_starter(executed_starter_socket, static_cast<pid_t>(run));
}

void prepare_to_decode(int argc, char** argv, starter_kind kind) noexcept {
  signal(SIGCHLD, SIG_DFL);
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
  const pid_t run = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(ends[0]);
    close(ends[1]);
    return;
  }
  if (pid > 0) {
    close(ends[1]);
    first_starter.socket = ends[0];
    first_starter.run = run;
    first_starter.one_load = kind == starter_kind::forked_one_load;
    return;
  }
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != run) _exit(1);
  // Signals that the run's caller ignored or blocked are the decoders' own
  // to take.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  close(ends[0]);
  // Where the program cannot be executed, the same starter from this copy of
  // the run, wiped.
  const int socket = kind == starter_kind::executed ? execute_starter(ends[1], run) : ends[1];
  become_forked_starter(argc, argv, socket, run);
}
struct thread_starter::link : starter_link {
  pid_t pid = 0;
};

thread_starter::thread_starter() noexcept {
  if (own_starter != nullptr) return;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
  decoder_request request;
  request.new_starter = true;
  const pid_t pid = ask_starter(first_starter, request, ends[1], ends[1]);
  close(ends[1]);
  if (pid <= 0) {
    close(ends[0]);
    return;
  }
  link_ = new (std::nothrow) link;
  if (link_ == nullptr) {
    close(ends[0]);
    reap_starter(pid);
    return;
  }
  link_->socket = ends[0];
  link_->run = getpid();
  link_->pid = pid;
  own_starter = link_;
}

thread_starter::~thread_starter() {
  if (link_ == nullptr) return;
  if (own_starter == link_) own_starter = nullptr;
  if (link_->run == getpid()) {
    close(link_->socket);
    reap_starter(link_->pid);
  }
  delete link_;
}
