// The starter: the clean process made at start-up (forked and wiped, or for
// edgehold-batch this program executed afresh), the copies of it that serve
// one thread each, the decoders it starts with their descriptors and limits
// in place, and the run's requests to it over its socket. run_side.cpp tells
// the sequence.

#include "decode/confine/starter.h"

#include <fcntl.h>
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
#include <climits>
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
#include "decode/confine/channel.h"
#include "decode/confine/child.h"
#include "decode/confine/handback.h"
#include "decode/load.h"

extern char** environ;

namespace {

// Why no decoder (or starter) could be had, from the errno of the call that
// failed: a lack of memory is the run's own, anything else leaves the input
// with no confined decoder.
outcome not_started(int error) noexcept {
  if (error == ENOMEM) return {failure::out_of_memory};
  return {failure::decoder_not_confined, error};
}

// The starter's answer to a request, one message: the pid of the process it
// started (its own, where it becomes the decoder), or why none was.
struct starter_answer {
  outcome started;
  std::int64_t pid = 0;
};

// Sets a limit, never above the hard limit in force: what the run itself was
// given still binds its decoder.
// Failure: decoder_not_confined with the errno. Async-signal-safe.
outcome set_limit(int resource, rlimit wanted) noexcept {
  rlimit in_force{};
  if (getrlimit(resource, &in_force) != 0) return {failure::decoder_not_confined, errno};
  if (in_force.rlim_max != RLIM_INFINITY && wanted.rlim_max > in_force.rlim_max) {
    wanted.rlim_max = in_force.rlim_max;
  }
  if (wanted.rlim_cur > wanted.rlim_max) wanted.rlim_cur = wanted.rlim_max;
  if (setrlimit(resource, &wanted) != 0) return {failure::decoder_not_confined, errno};
  return {};
}

// Closes every descriptor from `first` to `last`.
void close_from(unsigned first, unsigned last) noexcept {
  if (first > last) return;
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < 65536; ++fd) close(static_cast<int>(fd));
}

// Sends a header of `why` (decoder_not_confined with the errno) on the
// channel, and exits: a decoder that could not be set up.
[[noreturn]] void exit_not_started(const outcome& why) noexcept {
  handback header;
  // A failure and no image: nothing that the header holds can be missing.
  (void)fill_handback(header, why, nullptr);
  const record_head head{static_cast<std::uint32_t>(record_kind::header), sizeof header};
  unsigned char record[sizeof head + sizeof header];
  std::memcpy(record, &head, sizeof head);
  std::memcpy(record + sizeof head, &header, sizeof header);
  // A failed write leaves the run to name the decoder's end from its status.
  [[maybe_unused]] const ssize_t sent = write(decoder_channel_fd, record, sizeof record);
  _exit(1);
}

// A new decoder's empty signal mask, its death with the run, and its limits.
// Failure: decoder_not_confined with the errno. Async-signal-safe.
outcome settle_decoder(const decoder_request& request) noexcept {
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
    return {failure::decoder_not_confined, errno};
  outcome set = set_limit(RLIMIT_CORE, {0, 0});
  if (set.ok()) set = set_limit(RLIMIT_CPU, request.cpu);
  if (set.ok()) set = set_limit(RLIMIT_AS, request.address_space);
  return set;
}

// A new decoder, from the starter: the input and the channel moved to their
// places, every other descriptor closed, then settle_decoder(); then the
// decoder itself. It never returns.
[[noreturn]] void become_decoder(int input, int channel, const decoder_request& request,
                                 pid_t run) noexcept {
  const int moved_input = fcntl(input, F_DUPFD, decoder_channel_fd + 1);
  const int moved_channel = fcntl(channel, F_DUPFD, decoder_channel_fd + 1);
  // Until the channel is in place, the run learns of a failure from the exit
  // status alone.
  if (moved_channel < 0 || dup2(moved_channel, decoder_channel_fd) != decoder_channel_fd) _exit(1);
  if (moved_input < 0 || dup2(moved_input, decoder_input_fd) != decoder_input_fd)
    exit_not_started({failure::decoder_not_confined, errno});
  close_from(0, decoder_input_fd - 1);
  close_from(decoder_channel_fd + 1, ~0U);
  if (const outcome settled = settle_decoder(request); !settled.ok()) exit_not_started(settled);
  // A run that ended before the request to die with it would leave this
  // process decoding for nobody.
  if (getppid() != run) _exit(1);
  run_decoder(request);
}

// The starter: a process forked from the run before it has read an argument or
// its environment, with those wiped from its memory, the time zone alone in its
// environment, and no descriptor but its socket. For each request (a
// decoder_request, with the input and the channel's write end), it starts a
// decoder as the run's own child (CLONE_PARENT), so that the run waits for it,
// and answers (starter_answer) with its pid or why it has none. A request for a
// new starter (with the new socket in place of both descriptors) starts a copy
// of itself that serves that socket, also the run's child. It ends when its
// socket closes, or with the run, or becomes the decoder of a request that says
// so (starter_becomes_decoder), answering with its own pid: a run that decodes
// one input then starts one process fewer.
[[noreturn]] void serve_starter_requests(int socket, pid_t run) noexcept {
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
    starter_answer answer{not_started(EINVAL)};
    const bool whole = got == static_cast<ssize_t>(sizeof request) && fds[0] >= 0 && fds[1] >= 0;
    const bool becomes = whole && request.starter_becomes_decoder && !request.new_starter;
    if (becomes) {
      answer = {{}, getpid()};
    } else if (whole) {
      const long pid = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
      if (pid == 0) {
        if (!request.new_starter) become_decoder(fds[0], fds[1], request, run);
        close(socket);
        close(fds[1]);
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != run) _exit(1);
        serve_starter_requests(fds[0], run);
      }
      answer = pid > 0 ? starter_answer{{}, pid} : starter_answer{not_started(errno)};
    }
    if (!becomes) {
      for (const int fd : fds) {
        if (fd >= 0) close(fd);
      }
    }
    while (send(socket, &answer, sizeof answer, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    if (becomes) become_decoder(fds[0], fds[1], request, run);
  }
}

// The run's end of a starter's socket, and the process that made the link: a
// fork of the run has a starter of none of its own.
struct starter_link {
  int socket = -1;
  pid_t run = 0;
  bool becomes_decoder = false;  // the starter is to become the first decoder
  std::mutex lock;
};
// The starter forked at start-up, shared by every thread that has none of
// its own.
starter_link first_starter;
// The starter of this thread's own, while its thread_starter lives.
thread_local starter_link* own_starter = nullptr;

// Ends a starter of a thread's own and reaps it: nothing of it is waited for.
void end_starter(pid_t pid) noexcept {
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Sends `request` with descriptors `first` and `second` to the starter of
// `link` and waits for its answer. Result: failure::none with `pid` the one
// it answers with. Failure: as for ask_for_decoder().
outcome ask_starter(starter_link& link, decoder_request request, int first, int second,
                    pid_t& pid) noexcept {
  pid = 0;
  const std::lock_guard<std::mutex> one_at_a_time(link.lock);
  if (link.socket < 0 || link.run != getpid()) return not_started(ECHILD);
  request.starter_becomes_decoder = link.becomes_decoder && !request.new_starter;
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
  if (sent != static_cast<ssize_t>(sizeof request)) return not_started(sent < 0 ? errno : EIO);
  starter_answer answer{};
  ssize_t got;
  while ((got = recv(link.socket, &answer, sizeof answer, 0)) < 0 && errno == EINTR) {
  }
  const int error = got < 0 ? errno : EPIPE;
  if (request.starter_becomes_decoder) {
    close(link.socket);
    link.socket = -1;
  }
  if (got != static_cast<ssize_t>(sizeof answer)) return not_started(error);
  if (!answer.started.ok()) return answer.started;
  if (answer.pid <= 0 || answer.pid > INT_MAX) return not_started(EPROTO);
  pid = static_cast<pid_t>(answer.pid);
  return {};
}

}  // namespace

outcome ask_for_decoder(const decoder_request& request, int input, int channel,
                        pid_t& pid) noexcept {
  starter_link& link =
      own_starter != nullptr && own_starter->run == getpid() ? *own_starter : first_starter;
  return ask_starter(link, request, input, channel, pid);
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
  serve_starter_requests(socket, run);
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
  serve_starter_requests(executed_starter_socket, static_cast<pid_t>(run));
}

void make_starter(int argc, char** argv, starter_kind kind) noexcept {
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
    first_starter.becomes_decoder = kind == starter_kind::forked_one_load;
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
  pid_t pid = 0;
  const outcome asked = ask_starter(first_starter, request, ends[1], ends[1], pid);
  close(ends[1]);
  if (!asked.ok()) {
    close(ends[0]);
    return;
  }
  link_ = new (std::nothrow) link;
  if (link_ == nullptr) {
    close(ends[0]);
    end_starter(pid);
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
    end_starter(link_->pid);
  }
  delete link_;
}
