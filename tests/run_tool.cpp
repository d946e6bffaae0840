#include "run_tool.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "common/messages.h"
#include "decode/load.h"

namespace {

// The file beside `dir` that holds the output stream `stream` of the run
// `pid`: runs side by side in one directory keep theirs apart.
std::string capture_prefix(const fs::path& dir) {
  return (dir.parent_path() / dir.filename()).string() + ".";
}
fs::path capture_path(const fs::path& dir, pid_t pid, const char* stream) {
  return capture_prefix(dir) + std::to_string(pid) + stream;
}

#if defined(__x86_64__)
// Installs the seccomp filter `program` of `length` instructions for the rest
// of this process's life; false when the system refuses it.
bool install_filter(sock_filter* program, std::size_t length) {
  const sock_fprog filter{static_cast<unsigned short>(length), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0;
}
#endif

// Whether `probe`, run in a child of its own, exits with status 0.
bool succeeds_in_child(void (*probe)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    probe();
    _exit(1);
  }
  int wstatus = 0;
  return pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus) &&
         WEXITSTATUS(wstatus) == 0;
}

// Whether the variable `entry` ("NAME=value") is one that `environment` sets.
bool is_replaced(const char* entry, const std::vector<std::string>& environment) {
  for (const std::string& variable : environment) {
    const std::size_t name = variable.find('=');
    if (name != std::string::npos && std::strncmp(entry, variable.c_str(), name + 1) == 0)
      return true;
  }
  return false;
}

}  // namespace

pid_t start_edgehold(const fs::path& dir, const std::vector<std::string>& args,
                     const std::function<void()>& in_child, unsigned timeout_seconds,
                     const std::vector<std::string>& environment) {
  return start_program(EDGEHOLD_BINARY, dir, args, in_child, timeout_seconds, environment);
}

pid_t start_program(const char* binary, const fs::path& dir, const std::vector<std::string>& args,
                    const std::function<void()>& in_child, unsigned timeout_seconds,
                    const std::vector<std::string>& environment) {
  const std::string prefix = capture_prefix(dir);
  std::vector<char> out_path(prefix.size() + 32), err_path(prefix.size() + 32);
  std::vector<char*> argv{const_cast<char*>(binary)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (!environment.empty()) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!is_replaced(*entry, environment)) envp.push_back(*entry);
    }
    for (const std::string& variable : environment)
      envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Nothing is allocated from here to the exec: another thread of a test
    // that runs several at once may have held a lock of the allocator at the
    // fork, which nobody here would release. The child's pid names its
    // files.
    std::snprintf(out_path.data(), out_path.size(), "%s%d.stdout", prefix.c_str(), getpid());
    std::snprintf(err_path.data(), err_path.size(), "%s%d.stderr", prefix.c_str(), getpid());
    const int out = open(out_path.data(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.data(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0)
      _exit(127);
    // In place before in_child, whose own setenv() calls then add to it.
    if (!envp.empty()) environ = envp.data();
    if (in_child) in_child();
    alarm(timeout_seconds);
    execv(binary, argv.data());
    _exit(127);
  }
  return pid;
}

run_result finish_edgehold(pid_t pid, const fs::path& dir) {
  run_result result;
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = read_file(capture_path(dir, pid, ".stdout"));
  result.err = read_file(capture_path(dir, pid, ".stderr"));
  fs::remove(capture_path(dir, pid, ".stdout"));
  fs::remove(capture_path(dir, pid, ".stderr"));
  return result;
}

run_result finish_within(pid_t pid, const fs::path& dir, unsigned seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // WNOWAIT: it stays unreaped, so that the pid cannot be another's when
    // it is killed.
    siginfo_t info{};
    if (pid < 0 || waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == pid)
      break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the run was still going " << seconds << " s later: killed";
      kill(pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return finish_edgehold(pid, dir);
}

run_result run_edgehold(const fs::path& dir, const std::vector<std::string>& args,
                        const std::function<void()>& in_child, unsigned timeout_seconds,
                        const std::vector<std::string>& environment) {
  return finish_edgehold(start_edgehold(dir, args, in_child, timeout_seconds, environment), dir);
}

run_result run_program(const char* binary, const fs::path& dir,
                       const std::vector<std::string>& args, const std::function<void()>& in_child,
                       unsigned timeout_seconds, const std::vector<std::string>& environment) {
  return finish_edgehold(start_program(binary, dir, args, in_child, timeout_seconds, environment),
                         dir);
}

bool save(FIBITMAP* image, FREE_IMAGE_FORMAT fif, const fs::path& path, int flags) {
  return FreeImage_Save(fif, image, path.c_str(), flags) != FALSE;
}

bitmap_ptr load(const fs::path& path) {
  // As the tool does: the libraries' diagnostics go to standard output.
  static const bool handlers = (install_message_handlers(), true);
  (void)handlers;
  bitmap_ptr image;
  load_image(path.c_str(), 0, image);
  return image;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool writing_in(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  const std::string prefix = fs::canonical(dir, ec).string() + "/";
  if (ec) return false;
  const std::string output = prefix + "filtered.tif";
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code unreadable;
    // An unnamed file shows as "<dir>/#<inode> (deleted)".
    const std::string target = fs::read_symlink(it->path(), unreadable).string();
    if (!unreadable && target.compare(0, prefix.size(), prefix) == 0 && target != output)
      return true;
  }
  return false;
}

bool running_as_root() { return geteuid() == 0; }

void become(const test_user& user, gid_t also_in) {
  const std::size_t groups = also_in == user.gid ? 0 : 1;
  if (setgroups(groups, &also_in) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
      setresuid(user.uid, user.uid, user.uid) != 0)
    _exit(126);
}

void refuse_unnamed_files() {
#if defined(__x86_64__)
  constexpr std::uint32_t tmpfile_bit = O_TMPFILE & ~O_DIRECTORY;
  constexpr std::uint32_t args = offsetof(seccomp_data, args);
  constexpr std::uint32_t arg_size = sizeof(seccomp_data::args[0]);
  // The low half of each argument: the open flags fit in it.
  sock_filter program[] = {
      /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      /* 2 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      /* 3 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 2),
      /* 5 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, args + 2 * arg_size),
      /* 6 */ BPF_JUMP(BPF_JMP | BPF_JA, 2, 0, 0),
      /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 0, 3),
      /* 8 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, args + 1 * arg_size),
      /* 9 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, tmpfile_bit, 0, 1),
      /* 10 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
      /* 11 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  if (install_filter(program, std::size(program))) return;
#endif
  _exit(125);
}

bool can_refuse_unnamed_files() {
  return succeeds_in_child([] {
    refuse_unnamed_files();
    const int fd = open(fs::temp_directory_path().c_str(), O_TMPFILE | O_RDWR, 0600);
    _exit(fd < 0 && errno == EOPNOTSUPP ? 0 : 1);
  });
}

void fail_syncs() {
#if defined(__x86_64__)
  sock_filter program[] = {
      /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      /* 2 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      /* 3 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 1, 0),
      /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 0, 1),
      /* 6 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      /* 7 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  if (install_filter(program, std::size(program))) return;
#endif
  _exit(125);
}

bool can_fail_syncs() {
  return succeeds_in_child([] {
    fail_syncs();
    // Without the filter, no descriptor at all is EBADF.
    _exit(fsync(-1) != 0 && errno == EIO && fdatasync(-1) != 0 && errno == EIO ? 0 : 1);
  });
}

namespace {

#if defined(__x86_64__)
// Installs the filter that stops fsync() and fdatasync() for the watcher;
// returns its listener, or -1.
int install_sync_listener() {
  sock_filter program[] = {
      /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      /* 2 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      /* 3 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 1, 0),
      /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 0, 1),
      /* 6 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      /* 7 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
}
#endif

bool send_fd(int socket, int fd) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return sendmsg(socket, &message, 0) == 1;
}

int receive_fd(int socket) {
  pollfd ready{socket, POLLIN, 0};
  if (poll(&ready, 1, 20000) != 1) return -1;
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (recvmsg(socket, &message, 0) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

}  // namespace

sync_watch::sync_watch(std::function<int(const std::string&)> decide) : decide_(std::move(decide)) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel_) != 0) channel_[0] = -1;
}

sync_watch::~sync_watch() {
  finish();
  for (int& fd : channel_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

std::function<void()> sync_watch::in_child() const {
  const int socket = channel_[1];
  return [socket] {
#if defined(__x86_64__)
    const int listener = install_sync_listener();
    if (listener >= 0 && send_fd(socket, listener)) {
      close(listener);
      return;
    }
#endif
    (void)socket;
    _exit(125);
  };
}

void sync_watch::start() {
  if (channel_[0] < 0) return;
  thread_ = std::thread([this] {
    const int listener = receive_fd(channel_[0]);
    if (listener < 0) return;
    answer(listener);
    close(listener);
  });
}

void sync_watch::finish() {
  if (thread_.joinable()) thread_.join();
}

void sync_watch::answer(int listener) {
#if defined(__x86_64__)
  for (;;) {
    pollfd ready{listener, POLLIN, 0};
    // POLLHUP once no process is left under the filter.
    if (poll(&ready, 1, 30000) != 1 || (ready.revents & POLLIN) == 0) return;
    seccomp_notif call{};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return;
    }
    const std::string fd_path = "/proc/" + std::to_string(call.pid) + "/fd/" +
                                std::to_string(static_cast<int>(call.data.args[0]));
    const int error = decide_(fd_path);
    seccomp_notif_resp response{};
    response.id = call.id;
    if (error != 0) {
      response.error = -error;
    } else {
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
#else
  (void)listener;
#endif
}

std::string descriptor_of_caller(const std::string& fd_path, int fd) {
  const std::string link = fd_path.substr(0, fd_path.rfind('/') + 1) + std::to_string(fd);
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  return error ? std::string() : target.string();
}

bool can_watch_syncs() {
  // The first call is failed, the second let go on (to its own EBADF).
  int seen = 0;
  sync_watch watch([&seen](const std::string&) { return ++seen == 1 ? EIO : 0; });
  const std::function<void()> install = watch.in_child();
  const pid_t pid = fork();
  if (pid == 0) {
    install();
    const bool failed = fsync(-1) != 0 && errno == EIO;
    const bool went_on = fsync(-1) != 0 && errno == EBADF;
    _exit(failed && went_on ? 0 : 1);
  }
  watch.start();
  int wstatus = 0;
  const bool exited = pid > 0 && waitpid(pid, &wstatus, 0) == pid;
  watch.finish();
  return exited && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 && seen == 2;
}

void tool_test::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "edgehold-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  dir_ = root_ / "work";
  fs::create_directory(dir_);
}

void tool_test::TearDown() {
  std::error_code ignored;
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(root_, ignored);
}

std::string tool_test::hand_over_dir(const test_user& user) {
  if (chmod(root_.c_str(), 0755) != 0 || chown(dir_.c_str(), user.uid, user.gid) != 0)
    return "cannot give the scratch directory to uid " + std::to_string(user.uid);
  const pid_t pid = fork();
  if (pid == 0) {
    become(user);
    if (access(EDGEHOLD_BINARY, X_OK) != 0) _exit(1);
    if (access(dir_.c_str(), W_OK | X_OK) != 0) _exit(2);
    _exit(0);
  }
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus))
    return "cannot start a child";
  switch (WEXITSTATUS(wstatus)) {
    case 0:
      return {};
    case 1:
      return std::string("uid ") + std::to_string(user.uid) + " cannot run " + EDGEHOLD_BINARY;
    case 126:
      return "cannot become uid " + std::to_string(user.uid);
    default:
      return "uid " + std::to_string(user.uid) + " cannot write in " + dir_.string();
  }
}

void tool_test::expect_output_matches(const fs::path& input, double radius) {
  bitmap_ptr src = load(input);
  ASSERT_TRUE(src);
  bitmap_ptr expected = reference_image(src.get(), radius);
  bitmap_ptr actual = load(output());
  ASSERT_TRUE(actual) << "no readable filtered.tif";
  EXPECT_EQ(FreeImage_GetBPP(actual.get()), FreeImage_GetBPP(src.get()));
  EXPECT_EQ(FreeImage_GetWidth(actual.get()), FreeImage_GetWidth(src.get()));
  EXPECT_EQ(FreeImage_GetHeight(actual.get()), FreeImage_GetHeight(src.get()));
  EXPECT_EQ(unpadded_pixels(actual.get()), unpadded_pixels(expected.get()));
  EXPECT_EQ(palette_bytes(actual.get()), palette_bytes(expected.get()));
}
