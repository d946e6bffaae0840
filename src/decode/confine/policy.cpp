// The decoder's confinement: its capabilities dropped and the seccomp filter
// of the calls that decoding needs; and the names of system calls, for the
// line that names a refused one.

#include "decode/confine/policy.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/futex.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/limits.h"
#include "decode/confine/channel.h"

namespace {

// Capabilities would let a decoder run as root lift its own hard limits; the
// bounding set goes too, while the right to drop it is still there.
bool drop_capabilities() noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  bool any = false;
  for (const auto& set : data)
    any = any || set.effective != 0 || set.permitted != 0 || set.inheritable != 0;
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return false;
  if (!any) return true;
  if ((data[CAP_TO_INDEX(CAP_SETPCAP)].effective & CAP_TO_MASK(CAP_SETPCAP)) != 0) {
    for (unsigned long cap = 0; prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0; ++cap) {
    }
  }
  std::memset(data, 0, sizeof data);
  return syscall(SYS_capset, &header, data) == 0;
}

// One seccomp filter under construction; released however the build ends.
class filter {
 public:
  // Kernels that turn on the speculative-store-bypass mitigation for every
  // process with a filter would slow the decoder by it; that mitigation keeps
  // code in a process from its own secrets, and this process has none. A call
  // of another architecture's numbering is refused like any other.
  filter() noexcept : context_(seccomp_init(SCMP_ACT_TRAP)) {
    if (context_ == nullptr) return;
    status_ = seccomp_attr_set(context_, SCMP_FLTATR_CTL_SSB, 1);
    if (status_ == 0) status_ = seccomp_attr_set(context_, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_TRAP);
  }
  ~filter() {
    if (context_ != nullptr) seccomp_release(context_);
  }
  filter(const filter&) = delete;
  filter& operator=(const filter&) = delete;

  bool ready() const noexcept { return context_ != nullptr && status_ == 0; }

  // Allows `call` when every comparison holds (or always, with none).
  template <typename... comparisons>
  void allow(int call, comparisons... args) noexcept {
    add(SCMP_ACT_ALLOW, call, args...);
  }

  // Makes `call` fail with `error` instead of ending the process.
  void fail(int call, int error) noexcept {
    add(SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), call);
  }

  // Loads the filter into the kernel; errno set on failure.
  bool load() noexcept {
    if (!ready()) {
      errno = status_ != 0 ? -status_ : ENOMEM;
      return false;
    }
    const int loaded = seccomp_load(context_);
    if (loaded != 0) errno = -loaded;
    return loaded == 0;
  }

 private:
  template <typename... comparisons>
  void add(std::uint32_t action, int call, comparisons... args) noexcept {
    if (context_ == nullptr || status_ != 0) return;
    const scmp_arg_cmp list[] = {args..., scmp_arg_cmp{}};
    status_ = seccomp_rule_add_array(context_, action, call, static_cast<unsigned>(sizeof...(args)),
                                     list);
  }

  scmp_filter_ctx context_;
  int status_ = 0;
};

scmp_arg_cmp compare(unsigned argument, scmp_compare op, scmp_datum_t a,
                     scmp_datum_t b = 0) noexcept {
  scmp_arg_cmp c{};
  c.arg = argument;
  c.op = op;
  c.datum_a = a;
  c.datum_b = b;
  return c;
}

// File descriptors are ints: only the low 32 bits of the register count,
// whether the caller extended them with zeros or with the sign.
scmp_arg_cmp fd_is(unsigned argument, int fd) noexcept {
  return compare(argument, SCMP_CMP_MASKED_EQ, 0xffffffffu, static_cast<std::uint32_t>(fd));
}

scmp_arg_cmp is(unsigned argument, scmp_datum_t value) noexcept {
  return compare(argument, SCMP_CMP_EQ, value);
}

scmp_arg_cmp never_executable(unsigned argument) noexcept {
  return compare(argument, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0);
}

// The advice an allocator gives: glibc's malloc hands back freed memory with
// MADV_DONTNEED. Advice that changes more than this process's own pages
// (MADV_HWPOISON, MADV_REMOVE on shared memory, ...) is refused.
constexpr int allowed_advice[] = {MADV_NORMAL,   MADV_RANDOM, MADV_SEQUENTIAL, MADV_WILLNEED,
                                  MADV_DONTNEED, MADV_FREE,   MADV_HUGEPAGE,   MADV_NOHUGEPAGE};

// Calls that look for a file by its path: they fail as if there were none.
constexpr int path_probes[] = {
    SCMP_SYS(open),       SCMP_SYS(openat),    SCMP_SYS(openat2),    SCMP_SYS(creat),
    SCMP_SYS(stat),       SCMP_SYS(lstat),     SCMP_SYS(newfstatat), SCMP_SYS(statx),
    SCMP_SYS(access),     SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(readlink),
    SCMP_SYS(readlinkat),
};

void allow_decoding(filter& f) noexcept {
  f.allow(SCMP_SYS(read), fd_is(0, decoder_input_fd));
  f.allow(SCMP_SYS(lseek), fd_is(0, decoder_input_fd));
  f.allow(SCMP_SYS(write), fd_is(0, decoder_channel_fd));
  // The pixels go into the channel as references to their pages, which the
  // parent's read copies once.
  f.allow(SCMP_SYS(vmsplice), fd_is(0, decoder_channel_fd));
  // Closed, so these fail with EBADF: glibc writes its fatal messages (a
  // corrupted heap) there before it aborts, and the abort is the crash.
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    f.allow(SCMP_SYS(write), fd_is(0, fd));
    f.allow(SCMP_SYS(writev), fd_is(0, fd));
  }
  // Memory: anonymous only, and never executable, so that a decoder that has
  // been subverted cannot make new code.
  f.allow(SCMP_SYS(mmap), never_executable(2), fd_is(4, -1));
  f.allow(SCMP_SYS(mprotect), never_executable(2));
  f.allow(SCMP_SYS(munmap));
  f.allow(SCMP_SYS(mremap));
  f.allow(SCMP_SYS(brk));
  for (const int advice : allowed_advice) {
    f.allow(SCMP_SYS(madvise), is(2, static_cast<scmp_datum_t>(advice)));
  }
  // The first exception thrown (the library's loaders throw their errors)
  // sets up the unwinder once, and that wakes any waiters on a futex; nothing
  // may wait on one, so that no decoder can block without using CPU time.
  f.allow(SCMP_SYS(futex), is(1, FUTEX_WAKE_PRIVATE));
  // sysconf(_SC_PHYS_PAGES), which libtiff asks before large allocations.
  f.allow(SCMP_SYS(sysinfo));
  f.allow(SCMP_SYS(clock_gettime));
  const auto self = static_cast<scmp_datum_t>(getpid());
  // abort() unblocks SIGABRT and sends it to its own thread, so that a
  // library that finds its heap corrupted dies of SIGABRT, a crash.
  f.allow(SCMP_SYS(rt_sigprocmask));
  f.allow(SCMP_SYS(getpid));
  f.allow(SCMP_SYS(gettid));
  f.allow(SCMP_SYS(tgkill), is(0, self), is(2, SIGABRT));
  f.allow(SCMP_SYS(rt_sigreturn));
  f.allow(SCMP_SYS(exit_group));
  f.allow(SCMP_SYS(exit));
  for (const int call : path_probes) f.fail(call, ENOENT);
}

#ifdef EDGEHOLD_SANITIZED
// AddressSanitizer's runtime, on its own account: it looks at the signal stack
// before every call that does not return, and its allocator and reports use a
// few more calls. Only in sanitizer builds.
void allow_sanitizer_runtime(filter& f) noexcept {
  f.allow(SCMP_SYS(sigaltstack));
  f.allow(SCMP_SYS(sched_yield));
  f.allow(SCMP_SYS(futex));
  // Its allocator keeps its own memory out of core files.
  f.allow(SCMP_SYS(madvise), is(2, MADV_DONTDUMP));
  // Its reports ask whether standard error is a terminal.
  f.allow(SCMP_SYS(ioctl), is(1, TCGETS));
}
#endif

}  // namespace

bool confine_decoder() noexcept {
  if (!drop_capabilities()) return false;
  // valgrind does not implement the seccomp system call: a decoder run under
  // it has only its limits and valgrind's checks.
  if (running_under_valgrind()) return true;
  filter f;
  allow_decoding(f);
#ifdef EDGEHOLD_SANITIZED
  allow_sanitizer_runtime(f);
#endif
  return f.load();
}

void system_call_name(std::uint32_t call, std::uint32_t arch, char* text,
                      std::size_t size) noexcept {
  if (size == 0) return;
  char* name = seccomp_syscall_resolve_num_arch(arch, static_cast<int>(call));
  if (name != nullptr) {
    std::snprintf(text, size, "%s", name);
    std::free(name);
    return;
  }
  std::snprintf(text, size, "%u", call);
}
