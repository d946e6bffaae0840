#include "sandbox.h"

#include <linux/futex.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define EDGEHOLD_KNOWS_VALGRIND 1
#endif
#endif

namespace {

constexpr std::uint64_t base_cpu_seconds = 2;
constexpr std::uint64_t input_bytes_per_cpu_second = 1'000'000;
constexpr std::uint64_t pixel_bytes_per_cpu_second = 10'000'000;
// A bound far beyond any rule's figure, so that sums cannot overflow.
constexpr std::uint64_t most_cpu_seconds = 1'000'000;

std::uint64_t seconds_for(std::uint64_t bytes, std::uint64_t bytes_per_second) noexcept {
  const std::uint64_t seconds = bytes / bytes_per_second + (bytes % bytes_per_second != 0);
  return seconds < most_cpu_seconds ? seconds : most_cpu_seconds;
}

// The budget that confine_decoder() applied, for allow_cpu_for_pixels().
decoder_budget applied;
unsigned granted_cpu_seconds = 0;

}  // namespace

bool running_under_valgrind() noexcept {
#ifdef EDGEHOLD_KNOWS_VALGRIND
  return RUNNING_ON_VALGRIND != 0;
#else
  // The header comes with valgrind itself: a machine that builds without it
  // has no valgrind to run under.
  return false;
#endif
}

namespace {

// Sets a limit, never above the hard limit already in force: what the run
// itself was given still binds the decoder.
bool set_limit(int resource, rlim_t soft, rlim_t hard) noexcept {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0) return false;
  if (limit.rlim_max != RLIM_INFINITY && hard > limit.rlim_max) hard = limit.rlim_max;
  if (soft > hard) soft = hard;
  limit.rlim_cur = soft;
  limit.rlim_max = hard;
  return setrlimit(resource, &limit) == 0;
}

// One seccomp filter under construction; released however the build ends.
class filter {
 public:
  // Kernels that turn on the speculative-store-bypass mitigation for every
  // process with a filter would slow the decoder by it; that mitigation keeps
  // code in a process from its own secrets, and this process has none.
  filter() noexcept : context_(seccomp_init(SCMP_ACT_KILL_PROCESS)) {
    if (context_ != nullptr) status_ = seccomp_attr_set(context_, SCMP_FLTATR_CTL_SSB, 1);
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
    if (context_ == nullptr || status_ != 0) return;
    const scmp_arg_cmp list[] = {args..., scmp_arg_cmp{}};
    status_ = seccomp_rule_add_array(context_, SCMP_ACT_ALLOW, call,
                                     static_cast<unsigned>(sizeof...(args)), list);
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

void allow_decoding(filter& f, const decoder_channels& channels) noexcept {
  if (channels.input >= 0) {
    f.allow(SCMP_SYS(read), fd_is(0, channels.input));
    f.allow(SCMP_SYS(lseek), fd_is(0, channels.input));
  }
  f.allow(SCMP_SYS(write), fd_is(0, channels.output));
  f.allow(SCMP_SYS(write), fd_is(0, channels.strays));
  // Memory: anonymous only, and never executable, so that a decoder that has
  // been subverted cannot make new code.
  f.allow(SCMP_SYS(mmap), never_executable(2), fd_is(4, -1));
  f.allow(SCMP_SYS(mprotect), never_executable(2));
  f.allow(SCMP_SYS(munmap));
  f.allow(SCMP_SYS(mremap));
  f.allow(SCMP_SYS(brk));
  f.allow(SCMP_SYS(madvise));
  // Its own CPU limit, which allow_cpu_for_pixels() raises; the hard limit
  // stays where confine_decoder() set it.
  f.allow(SCMP_SYS(prlimit64), is(0, 0), is(1, RLIMIT_CPU));
  f.allow(SCMP_SYS(setrlimit), is(0, RLIMIT_CPU));
  // The first exception thrown (the library's loaders throw their errors)
  // sets up the unwinder once, and that wakes any waiters on a futex; nothing
  // may wait on one, so that no decoder can block without using CPU time.
  f.allow(SCMP_SYS(futex), is(1, FUTEX_WAKE_PRIVATE));
  // sysconf(_SC_PHYS_PAGES), which libtiff asks before large allocations.
  f.allow(SCMP_SYS(sysinfo));
  // The end of a hand-back: standard output closed, then a stop that the
  // parent waits for.
  f.allow(SCMP_SYS(close), fd_is(0, channels.output));
  f.allow(SCMP_SYS(close), fd_is(0, channels.strays));
  f.allow(SCMP_SYS(kill), is(0, static_cast<scmp_datum_t>(getpid())), is(1, SIGSTOP));
  f.allow(SCMP_SYS(exit_group));
  f.allow(SCMP_SYS(exit));
}

#ifdef EDGEHOLD_SANITIZED
// AddressSanitizer's runtime, on its own account: it looks at the signal stack
// before every call that does not return, and its allocator and reports use a
// few more calls. Only in sanitizer builds.
void allow_sanitizer_runtime(filter& f) noexcept {
  f.allow(SCMP_SYS(sigaltstack));
  f.allow(SCMP_SYS(sched_yield));
  f.allow(SCMP_SYS(getpid));
  f.allow(SCMP_SYS(gettid));
  f.allow(SCMP_SYS(futex));
}
#endif

}  // namespace

decoder_budget budget_for(std::uint64_t pixel_limit, std::uint64_t input_bytes,
                          std::uint64_t mapped, std::uint64_t physical_memory) noexcept {
  decoder_budget budget;
  const std::uint64_t parts[] = {mapped, pixel_limit, physical_memory / 4};
  for (std::uint64_t part : parts) {
    budget.address_space =
        part > UINT64_MAX - budget.address_space ? UINT64_MAX : budget.address_space + part;
  }
#ifdef EDGEHOLD_SANITIZED
  budget.address_space = 0;
#endif
  if (running_under_valgrind()) {
    budget.address_space = 0;
    budget.cpu_scale = 20;
  }
  const std::uint64_t start =
      base_cpu_seconds + seconds_for(input_bytes, input_bytes_per_cpu_second);
  const std::uint64_t most = start + seconds_for(pixel_limit, pixel_bytes_per_cpu_second);
  budget.cpu_seconds = static_cast<unsigned>(budget.cpu_scale * start);
  budget.max_cpu_seconds = static_cast<unsigned>(budget.cpu_scale * most);
  return budget;
}

unsigned cpu_seconds_for(const decoder_budget& budget, std::uint64_t pixel_bytes) noexcept {
  const std::uint64_t wanted =
      budget.cpu_seconds +
      std::uint64_t{budget.cpu_scale} * seconds_for(pixel_bytes, pixel_bytes_per_cpu_second);
  return wanted > budget.max_cpu_seconds ? budget.max_cpu_seconds : static_cast<unsigned>(wanted);
}

bool confine_decoder(const decoder_channels& channels, const decoder_budget& budget) noexcept {
  // The hard CPU limit sits a second above the most that may be granted, so
  // that SIGXCPU (the soft limit) always comes first.
  if (!set_limit(RLIMIT_CORE, 0, 0) ||
      !set_limit(RLIMIT_CPU, budget.cpu_seconds, budget.max_cpu_seconds + 1u) ||
      (budget.address_space != 0 &&
       !set_limit(RLIMIT_AS, budget.address_space, budget.address_space))) {
    return false;
  }
  applied = budget;
  granted_cpu_seconds = budget.cpu_seconds;
  if (running_under_valgrind()) return true;

  filter f;
  allow_decoding(f, channels);
#ifdef EDGEHOLD_SANITIZED
  allow_sanitizer_runtime(f);
#endif
  return f.load();
}

void allow_cpu_for_pixels(std::uint64_t pixel_bytes) noexcept {
  const unsigned seconds = cpu_seconds_for(applied, pixel_bytes);
  if (seconds <= granted_cpu_seconds) return;
  if (set_limit(RLIMIT_CPU, seconds, applied.max_cpu_seconds + 1u)) granted_cpu_seconds = seconds;
}
