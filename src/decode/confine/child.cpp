#include "decode/confine/child.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#include "common/fd.h"
#include "common/parallel.h"
#include "common/system.h"
#include "decode/confine/handback.h"
#include "decode/confine/policy.h"

namespace {

// A child that stops this many times without handing back is not decoding.
constexpr unsigned most_stray_stops = 16;

// The page shared with the child, for its hand-back header; unmapped when it
// goes.
class shared_page {
 public:
  shared_page() noexcept
      : start_(mmap(nullptr, handback_header_bytes, PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0)) {}
  ~shared_page() {
    if (start_ != MAP_FAILED) munmap(start_, handback_header_bytes);
  }
  shared_page(const shared_page&) = delete;
  shared_page& operator=(const shared_page&) = delete;

  bool mapped() const noexcept { return start_ != MAP_FAILED; }
  handback& header() const noexcept { return *static_cast<handback*>(start_); }

 private:
  void* start_;
};

// The pipe the child sends its pixels through where they cannot be read out
// of its memory; each end closed when it goes.
struct pixel_pipe {
  fd_owner read_end, write_end;

  pixel_pipe() noexcept {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    read_end = fd_owner(ends[0]);
    write_end = fd_owner(ends[1]);
    // Larger writes, fewer wake-ups; the default size works too.
    (void)fcntl(write_end.get(), F_SETPIPE_SZ, 1 << 20);
  }
};

// A child process, ended and waited for when the owner goes, unless it has
// been handed on.
class child_process {
 public:
  explicit child_process(pid_t pid) noexcept : pid_(pid) {}
  ~child_process() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // The child has been waited for: nothing is left to do.
  void reaped() noexcept { pid_ = 0; }

  // Ends the child without waiting for it, and hands the wait on.
  pid_t end_and_release() noexcept {
    kill(pid_, SIGKILL);
    return std::exchange(pid_, 0);
  }

 private:
  pid_t pid_;
};

// Large blocks from the heap rather than mappings of their own, and the heap
// never given back: so that the pixels' block can be made ready for huge
// pages before the library takes it (ready_for_pixels()).
void keep_blocks_in_the_heap() noexcept {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
}

constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;

// The child's hook for the image's size, from its header: time for the
// pixels, and the heap grown once to hold them, with its pages backed by huge
// pages where the kernel allows. The library's block then comes from that
// part of the heap, and filling it takes a fault for every 2 MB rather than
// every page. Nothing of the outcome depends on it.
void ready_for_pixels(std::uint64_t pixel_bytes) noexcept {
  allow_cpu_for_pixels(pixel_bytes);
  if (pixel_bytes < huge_page || pixel_bytes > SIZE_MAX - 2 * huge_page) return;
  void* block = std::malloc(static_cast<std::size_t>(pixel_bytes) + 2 * huge_page);
  if (block == nullptr) return;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + huge_page - 1) / huge_page * huge_page;
  const std::uintptr_t end = (start + pixel_bytes + 2 * huge_page) / huge_page * huge_page;
  std::free(block);
  if (end > first) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// The child: confined before it touches the input, then the steps, then the
// hand-back. It never returns.
[[noreturn]] void run_child(const decode_request& what, const shared_page& page, int pixels_fd,
                            const decoder_budget& budget, pid_t parent) noexcept {
  // A decoder must not outlive the run that waits for it.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
  // Each diagnostic is written as it is printed, so that a crash later on
  // cannot lose it; whatever a library writes to standard error goes to
  // standard output with the rest; and a reader that has gone away only
  // loses the text.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (dup2(STDOUT_FILENO, STDERR_FILENO) < 0) _exit(1);
  signal(SIGPIPE, SIG_IGN);
  // Time conversions (a TIFF's DateTime, say) need a time zone. A fixed one,
  // settled now, keeps glibc from looking for zone files, which the filter
  // refuses; nothing of it reaches the output.
  if (setenv("TZ", "UTC0", 1) != 0) _exit(1);
  tzset();
  keep_blocks_in_the_heap();

  handback& header = page.header();
  const pid_t self = getpid();
  if (!confine_decoder({what.fd, STDOUT_FILENO, STDERR_FILENO, pixels_fd}, budget, &header.ended)) {
    header.error = static_cast<std::uint32_t>(errno);
    std::atomic_thread_fence(std::memory_order_release);
    header.magic = handback_unconfined;
    kill(self, SIGSTOP);
    _exit(0);
  }

  bitmap_ptr image;
  outcome result;
  try {
    result = decode_steps(what, ready_for_pixels, image);
  } catch (...) {
    result = {failure::out_of_memory};
    image.reset();
  }
  if (!fill_handback(header, result, image.get())) {
    fill_handback(header, {failure::out_of_memory}, nullptr);
  }
  std::fflush(stdout);
  // Standard output is closed first, so that a reader of it is not kept
  // waiting for this process.
  close(STDOUT_FILENO);
  close(STDERR_FILENO);
  std::atomic_thread_fence(std::memory_order_release);
  header.magic = handback_done;
  // Done: the parent sees the stop, and reads the pixels while this process
  // cannot change them.
  kill(self, SIGSTOP);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (header.request == handback_send_request) _exit(send_pixels(header, pixels_fd) ? 0 : 1);
  _exit(0);
}

// Waits until the child stops to hand back (its header's magic set), or ends.
// Any other stop (the terminal's job control, a user's kill -STOP) only
// pauses the decoder and is resumed, a few times. False when waiting fails or
// the child keeps stopping; `status` is otherwise the child's wait status.
bool wait_for_child(pid_t child, const handback& header, int& status, rusage& usage) noexcept {
  for (unsigned stray_stops = 0;;) {
    if (wait4(child, &status, WUNTRACED, &usage) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!WIFSTOPPED(status)) return true;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (WSTOPSIG(status) == SIGSTOP &&
        (header.magic == handback_done || header.magic == handback_unconfined)) {
      return true;
    }
    if (++stray_stops > most_stray_stops) return false;
    kill(child, SIGCONT);
  }
}

// What ended a child that did not hand back.
outcome ended_outcome(const handback& header, int status, const rusage& usage,
                      const decoder_budget& budget) noexcept {
  if (WIFEXITED(status) && WEXITSTATUS(status) == confinement_exit_status) {
    confinement_record record;
    std::memcpy(&record, &header.ended, sizeof record);
    if (record.reason == confinement_out_of_cpu) return {failure::decoder_timed_out};
    if (record.reason == confinement_refused_call) {
      outcome refused{failure::decoder_refused_call, static_cast<int>(record.call)};
      refused.arch = record.arch;
      return refused;
    }
    return {failure::decoder_crashed};
  }
  if (!WIFSIGNALED(status)) return {failure::decoder_crashed};
  const double cpu_seconds =
      static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  // No SIGXCPU: the child's handler takes it, and a child that keeps it
  // blocked is ended by the hard limit's SIGKILL.
  switch (WTERMSIG(status)) {
    case SIGKILL:
      // The hard CPU limit: the kernel's SIGKILL once the child's CPU time
      // reaches it, as its scheduler counts it; the usage reported lags that
      // by some ticks under load. Any other SIGKILL is no time-out.
      if (cpu_seconds + 0.2 >= static_cast<double>(cpu_hard_limit(budget))) {
        return {failure::decoder_timed_out};
      }
      return {failure::decoder_crashed};
    case SIGSYS:
      // Stopped by the filter where its handler could not run: the call is
      // not known.
      return {failure::decoder_refused_call, -1};
    default:
      return {failure::decoder_crashed};
  }
}

// Copies `size` bytes at `address` in process `pid` to `out`, in parallel
// slices. Returns 0, or the errno of the first read that failed (EFAULT for
// memory the process does not have).
int read_process_memory(pid_t pid, std::uint64_t address, std::uint8_t* out,
                        std::size_t size) noexcept {
  if (address > UINTPTR_MAX - size) return EFAULT;
  constexpr std::size_t slice = std::size_t{8} << 20;
  std::atomic<int> failed{0};
  parallel_for((size + slice - 1) / slice, usable_cpus(), [&](std::size_t task) noexcept {
    std::size_t at = task * slice;
    const std::size_t end = std::min(size, at + slice);
    while (at < end && failed.load(std::memory_order_relaxed) == 0) {
      iovec local{out + at, end - at};
      iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address + at)), end - at};
      const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        int expected = 0;
        failed.compare_exchange_strong(expected, got < 0 ? errno : EFAULT);
        return;
      }
      at += static_cast<std::size_t>(got);
    }
  });
  return failed.load();
}

// Errors that say this process may not read another's memory here (ptrace
// restrictions, a container's own filter), not that the child lied.
bool reading_refused(int error) noexcept {
  return error == EPERM || error == EACCES || error == ENOSYS;
}

// Reads `size` bytes that the child sends through `fd` into `out`. A child
// that stops meanwhile is resumed, a few times; one that ends before it has
// sent them all, or keeps stopping, fails the read. False on any failure.
bool receive_pixels(pid_t child, int fd, std::uint8_t* out, std::size_t size) noexcept {
  unsigned stray_stops = 0;
  std::size_t got = 0;
  while (got < size) {
    pollfd readable{fd, POLLIN, 0};
    const int ready = poll(&readable, 1, 100);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0) {
      const ssize_t n = read(fd, out + got, size - got);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
      continue;
    }
    // Nothing for a while: a stopped child would never send the rest.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED | WNOHANG) != 0) return false;
    if (info.si_pid == child) {
      if (++stray_stops > most_stray_stops) return false;
      kill(child, SIGCONT);
    }
  }
  return true;
}

// The pixels of a checked hand-back, into `bits`: read out of the child's
// memory, or where that is refused, sent by the child through `pipe`.
outcome take_pixels(const child_process& child, const shared_page& page, pixel_pipe& pipe,
                    const handback& header, std::uint8_t* bits) {
  const auto size = static_cast<std::size_t>(header.pixel_size);
  const int error = read_process_memory(child.pid(), header.pixel_address, bits, size);
  if (error == 0) return {};
  if (!reading_refused(error) || !pipe.read_end) return {failure::decoder_crashed};
  page.header().request = handback_send_request;
  std::atomic_thread_fence(std::memory_order_release);
  if (kill(child.pid(), SIGCONT) != 0 ||
      !receive_pixels(child.pid(), pipe.read_end.get(), bits, size)) {
    return {failure::decoder_crashed};
  }
  return {};
}

// What a child that stopped to hand back left: the header, checked, and the
// image it describes in memory of ours.
outcome take_back(const child_process& child, const shared_page& page, pixel_pipe& pipe,
                  std::uint64_t pixel_limit, bitmap_ptr& image) {
  handback header;
  std::memcpy(&header, &page.header(), sizeof header);
  if (const outcome result = check_handback(header, pixel_limit); !result.ok()) return result;
  bitmap_ptr taken;
  if (const outcome result = image_for_handback(header, taken); !result.ok()) return result;
  if (header.has_pixels != 0) {
    if (const outcome result =
            take_pixels(child, page, pipe, header, FreeImage_GetBits(taken.get()));
        !result.ok()) {
      return result;
    }
  }
  image = std::move(taken);
  return {};
}

}  // namespace

outcome decode_in_child(const decode_request& what, bitmap_ptr& image) {
  image.reset();
  const shared_page page;
  pixel_pipe pipe;
  if (!page.mapped()) return {failure::out_of_memory};
  // Without /proc, a generous stand-in for what is mapped.
  const std::uint64_t mapped = mapped_bytes();
  const decoder_budget budget =
      budget_for(what.pixel_limit, what.size, mapped != 0 ? mapped : std::uint64_t{1} << 30,
                 physical_memory());

  // Text still buffered here would otherwise be printed by both processes.
  std::fflush(stdout);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    return error == ENOMEM ? outcome{failure::out_of_memory}
                           : outcome{failure::decoder_not_confined, error};
  }
  if (pid == 0) run_child(what, page, pipe.write_end.get(), budget, parent);

  child_process child(pid);
  // The child's end stays the child's: a child that ends then shows as the
  // end of the pipe.
  pipe.write_end.close();
  int status = 0;
  rusage usage{};
  if (!wait_for_child(pid, page.header(), status, usage)) {
    return {failure::decoder_crashed};
  }
  if (!WIFSTOPPED(status)) {
    child.reaped();
    return ended_outcome(page.header(), status, usage, budget);
  }
  // Stopped, the child can change nothing while its hand-back is read.
  const outcome result = take_back(child, page, pipe, what.pixel_limit, image);
  // Its memory is freed as it ends, beside this process, and the image's
  // release waits for it; unless a third copy of the pixels (the filter's
  // result, next) would not fit beside its two.
  if (image && std::uint64_t{FreeImage_GetPitch(image.get())} * FreeImage_GetHeight(image.get()) <=
                   what.pixel_limit / 3 * 2) {
    image.get_deleter().ended_child = child.end_and_release();
  }
  return result;
}
