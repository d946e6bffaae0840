#include "decoder_process.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "handback.h"
#include "pixel_arena.h"
#include "sandbox.h"

namespace {

std::uint64_t page_size() noexcept {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::uint64_t>(page) : 4096;
}

std::uint64_t physical_memory() noexcept {
  const long pages = sysconf(_SC_PHYS_PAGES);
  if (pages <= 0) return UINT64_MAX / 4;
  return static_cast<std::uint64_t>(pages) * page_size();
}

// The address space this process has mapped: its first figure in
// /proc/self/statm, in pages. Without /proc, a generous stand-in.
std::uint64_t mapped_bytes() noexcept {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long long pages = 0;
  const bool read = statm != nullptr && std::fscanf(statm, "%llu", &pages) == 1;
  if (statm != nullptr) std::fclose(statm);
  return read ? pages * page_size() : std::uint64_t{1} << 30;
}

// Children that handed back an image stay stopped, holding their share of
// the region, until the image is released: the region's pages are then freed
// by the child's exit, beside this process, not by this process's unmap.
struct held_child {
  void* region;
  pid_t pid;
};
held_child held_children[16];
// Children that were ended but not yet waited for.
pid_t ended_children[16];

void remember(pid_t* list, std::size_t count, pid_t pid) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    if (list[i] == 0) {
      list[i] = pid;
      return;
    }
  }
  // No room left to wait later: wait now.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Waits for the children ended so far that have exited, without blocking.
void reap_ended_children() noexcept {
  for (pid_t& pid : ended_children) {
    if (pid != 0 && waitpid(pid, nullptr, WNOHANG) == pid) pid = 0;
  }
}

void end_child(pid_t pid) noexcept {
  kill(pid, SIGKILL);
  remember(ended_children, sizeof ended_children / sizeof ended_children[0], pid);
}

// The release of a handed-back image: unmaps the region and ends the child
// that holds it.
void unmap_and_end_child(void* address, std::size_t size) noexcept {
  munmap(address, size);
  for (held_child& held : held_children) {
    if (held.region == address && held.pid != 0) {
      end_child(held.pid);
      held = {};
      return;
    }
  }
}

void hold_child(void* region, pid_t pid) noexcept {
  for (held_child& held : held_children) {
    if (held.pid == 0) {
      held = {region, pid};
      return;
    }
  }
  end_child(pid);
}

// The child: confined before it touches the input, then the steps, then the
// hand-back. It never returns.
[[noreturn]] void run_child(int input_fd, std::uint8_t* region, std::size_t region_size,
                            const decoder_budget& budget, const decode_steps& steps,
                            pid_t parent) noexcept {
  // A decoder must not outlive the run that waits for it.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
  // Each diagnostic is written as it is printed, so that a crash later on
  // cannot lose it; and whatever a library writes to standard error goes to
  // standard output with the rest.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (dup2(STDOUT_FILENO, STDERR_FILENO) < 0) _exit(1);

  const pid_t self = getpid();
  open_pixel_arena(region + handback_header_bytes, region_size - handback_header_bytes,
                   allow_cpu_for_pixels);
  if (!confine_decoder({input_fd, STDOUT_FILENO, STDERR_FILENO}, budget)) {
    handback refused{};
    refused.error = static_cast<std::uint32_t>(errno);
    refused.magic = handback_unconfined;
    std::memcpy(region, &refused, sizeof refused);
    kill(self, SIGSTOP);
    _exit(0);
  }

  bitmap_ptr image;
  run_failure outcome;
  try {
    outcome = steps(image);
  } catch (...) {
    outcome = {failure::out_of_memory};
    image.reset();
  }
  if (!fill_handback(region, outcome, image.get())) {
    fill_handback(region, {failure::out_of_memory}, nullptr);
  }
  std::fflush(stdout);
  // Done: the parent sees the stop. Standard output is closed first, so that
  // a reader of it is not kept waiting for this process.
  close(STDOUT_FILENO);
  close(STDERR_FILENO);
  kill(self, SIGSTOP);
  _exit(0);
}

// How much memory to share with the child: room for the largest image, but
// no more than half of the address space this process may still map, for the
// filter's result needs as much again.
std::size_t region_size_for(std::uint64_t pixel_limit) noexcept {
  const std::uint64_t page = page_size();
  std::uint64_t room = pixel_limit;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::uint64_t mapped = mapped_bytes();
    room =
        limit.rlim_cur > mapped ? std::min<std::uint64_t>(room, (limit.rlim_cur - mapped) / 2) : 0;
  }
  const std::uint64_t most =
      std::min<std::uint64_t>(SIZE_MAX, INT64_MAX) - handback_header_bytes - page;
  room = std::min(room, most);
  // Valgrind keeps a record of every byte that the program maps; the few
  // small images that are checked under it need far less.
  if (running_under_valgrind()) room = std::min<std::uint64_t>(room, std::uint64_t{1} << 28);
  return static_cast<std::size_t>(handback_header_bytes + room / page * page);
}

// Gives back the pages of the region outside [first, last): whatever the
// decoder allocated there and dropped leaves memory while the image is used.
void trim_region(std::uint8_t* region, std::size_t size, std::size_t first,
                 std::size_t last) noexcept {
  if (first > 0) madvise(region, first, MADV_REMOVE);
  if (last < size) madvise(region + last, size - last, MADV_REMOVE);
}

// Whether the child's stop ends its hand-back: its own SIGSTOP, once the
// header is written.
bool handed_back(const std::uint8_t* region, int status) noexcept {
  std::uint32_t magic = 0;
  std::memcpy(&magic, region, sizeof magic);
  return WSTOPSIG(status) == SIGSTOP && (magic == handback_done || magic == handback_unconfined);
}

// What a child that ended normally left in the region: the header first, then
// the pixels it describes, wrapped in place once they passed the checks.
run_failure take_back(std::uint8_t* region, std::size_t size, std::uint64_t pixel_limit,
                      bitmap_ptr& image) noexcept {
  handback header;
  std::memcpy(&header, region, sizeof header);
  if (const run_failure outcome = check_handback(header, size, pixel_limit)) return outcome;
  const std::uint8_t* pixels = header.has_pixels != 0 ? region + header.pixel_offset : nullptr;
  const run_failure outcome = adopt_handback(header, const_cast<std::uint8_t*>(pixels),
                                             {unmap_and_end_child, region, size}, image);
  if (!image) return outcome;
  const std::size_t unit = static_cast<std::size_t>(page_size());
  std::size_t first = 0, last = 0;
  if (pixels != nullptr) {
    first = static_cast<std::size_t>(header.pixel_offset) / unit * unit;
    last = (static_cast<std::size_t>(header.pixel_offset + header.pixel_size) + unit - 1) / unit *
           unit;
  }
  trim_region(region, size, first, last);
  return outcome;
}

}  // namespace

run_failure decode_in_child(int input_fd, std::uint64_t input_bytes, std::uint64_t pixel_limit,
                            const decode_steps& steps, bitmap_ptr& image) {
  image.reset();
  reap_ended_children();
  const std::size_t size = region_size_for(pixel_limit);
  // Shared anonymous memory rather than a memfd: a memfd's size counts
  // against RLIMIT_FSIZE, which must limit only the files the run writes.
  // Pages are given memory only when the decoder writes them.
  void* shared = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (shared == MAP_FAILED) return {failure::out_of_memory};
  auto* region = static_cast<std::uint8_t*>(shared);
  const decoder_budget budget =
      budget_for(pixel_limit, input_bytes, mapped_bytes(), physical_memory());

  // Text still buffered here would otherwise be printed by both processes.
  std::fflush(stdout);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    munmap(shared, size);
    return error == ENOMEM ? run_failure{failure::out_of_memory}
                           : run_failure{failure::decoder_not_confined, error};
  }
  if (child == 0) run_child(input_fd, region, size, budget, steps, parent);

  int status = 0;
  rusage usage{};
  for (;;) {
    if (wait4(child, &status, WUNTRACED, &usage) < 0) {
      if (errno == EINTR) continue;
      end_child(child);
      munmap(shared, size);
      return {failure::decoder_crashed};
    }
    // A stop that is not the end of the hand-back (the terminal's job
    // control, a user's kill -STOP) only pauses the decoder.
    if (WIFSTOPPED(status) && !handed_back(region, status)) {
      kill(child, SIGCONT);
      continue;
    }
    break;
  }
  run_failure outcome{failure::decoder_crashed};
  if (WIFSTOPPED(status)) {
    // Stopped, the child can change nothing while its hand-back is read.
    outcome = take_back(region, size, pixel_limit, image);
    if (image) {
      hold_child(shared, child);
    } else {
      end_child(child);
    }
  } else if (WIFSIGNALED(status)) {
    const long cpu_seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec;
    // The soft limit's SIGXCPU, or the hard limit's SIGKILL if that was
    // blocked.
    if (WTERMSIG(status) == SIGXCPU ||
        (WTERMSIG(status) == SIGKILL && cpu_seconds >= static_cast<long>(budget.max_cpu_seconds))) {
      outcome = {failure::decoder_timed_out};
    }
  }
  if (!image) munmap(shared, size);
  return outcome;
}
