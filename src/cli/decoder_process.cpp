#include "decoder_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "handback.h"
#include "pixel_arena.h"
#include "sandbox.h"

namespace {

class fd_owner {
 public:
  explicit fd_owner(int fd) noexcept : fd_(fd) {}
  ~fd_owner() {
    if (fd_ >= 0) close(fd_);
  }
  fd_owner(const fd_owner&) = delete;
  fd_owner& operator=(const fd_owner&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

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

void unmap(void* address, std::size_t size) noexcept { munmap(address, size); }

// The child: confined before it touches the input, then the steps, then the
// hand-back. It never returns.
[[noreturn]] void run_child(int input_fd, int shared_fd, std::uint64_t arena_capacity,
                            const decoder_budget& budget, const decode_steps& steps,
                            pid_t parent) noexcept {
  // A decoder must not outlive the run that waits for it.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
  // Each diagnostic is written as it is printed, so that a crash later on
  // cannot lose it.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  void* page =
      mmap(nullptr, handback_header_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, shared_fd, 0);
  if (page == MAP_FAILED) _exit(1);
  auto* header = static_cast<handback*>(page);

  open_pixel_arena(shared_fd, handback_header_bytes, arena_capacity, allow_cpu_for_pixels);
  if (!confine_decoder({input_fd, STDOUT_FILENO, shared_fd}, budget)) {
    header->error = static_cast<std::uint32_t>(errno);
    header->magic = handback_unconfined;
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
  if (!fill_handback(*header, outcome, image.get())) {
    fill_handback(*header, {failure::out_of_memory}, nullptr);
  }
  std::fflush(stdout);
  _exit(0);
}

// Frees the shared file's pages outside [first, last): whatever the decoder
// allocated there and dropped stays out of memory while the image is in use.
void trim_shared_file(int fd, std::uint64_t file_size, std::uint64_t first,
                      std::uint64_t last) noexcept {
  if (first > handback_header_bytes) {
    fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, handback_header_bytes,
              static_cast<off_t>(first - handback_header_bytes));
  }
  if (last < file_size) {
    fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(last),
              static_cast<off_t>(file_size - last));
  }
}

// What a child that ended normally left in the shared file `fd`: the header
// first, then the pixels it describes, mapped in place once they passed the
// checks.
run_failure take_back(int fd, std::uint64_t file_size, std::uint64_t pixel_limit,
                      bitmap_ptr& image) noexcept {
  void* page = mmap(nullptr, handback_header_bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) return {failure::out_of_memory};
  handback header;
  std::memcpy(&header, page, sizeof header);
  munmap(page, handback_header_bytes);
  if (const run_failure outcome = check_handback(header, file_size, pixel_limit)) return outcome;

  const std::uint64_t unit = page_size();
  const std::uint64_t first = header.pixel_offset / unit * unit;
  const std::uint64_t last = (header.pixel_offset + header.pixel_size + unit - 1) / unit * unit;
  std::uint8_t* pixels = nullptr;
  bitmap_deleter release;
  if (header.has_pixels != 0) {
    // Populated at once: the filter reads every page.
    void* mapped = mmap(nullptr, static_cast<std::size_t>(last - first), PROT_READ,
                        MAP_SHARED | MAP_POPULATE, fd, static_cast<off_t>(first));
    if (mapped == MAP_FAILED) return {failure::out_of_memory};
    pixels = static_cast<std::uint8_t*>(mapped) + (header.pixel_offset - first);
    release = {unmap, mapped, static_cast<std::size_t>(last - first)};
  }
  const run_failure outcome = adopt_handback(header, pixels, release, image);
  if (!image) {
    if (release.pixels != nullptr) munmap(release.pixels, release.size);
    return outcome;
  }
  trim_shared_file(fd, file_size, header.has_pixels != 0 ? first : handback_header_bytes,
                   header.has_pixels != 0 ? last : handback_header_bytes);
  return outcome;
}

}  // namespace

run_failure decode_in_child(int input_fd, std::uint64_t pixel_limit, const decode_steps& steps,
                            bitmap_ptr& image) {
  image.reset();
  const std::uint64_t page = page_size();
  const std::uint64_t most = static_cast<std::uint64_t>(INT64_MAX) - handback_header_bytes - page;
  const std::uint64_t capacity = (pixel_limit > most ? most : pixel_limit + page - 1) / page * page;
  const std::uint64_t file_size = handback_header_bytes + capacity;
  if (file_size > SIZE_MAX) return {failure::out_of_memory};

  const fd_owner shared(memfd_create("edgehold-image", MFD_CLOEXEC));
  if (shared.get() < 0) return {failure::decoder_not_confined, errno};
  if (ftruncate(shared.get(), static_cast<off_t>(file_size)) != 0) {
    return {failure::decoder_not_confined, errno};
  }
  const decoder_budget budget = budget_for(pixel_limit, mapped_bytes(), physical_memory());

  // Text still buffered here would otherwise be printed by both processes.
  std::fflush(stdout);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    return error == ENOMEM ? run_failure{failure::out_of_memory}
                           : run_failure{failure::decoder_not_confined, error};
  }
  if (child == 0) run_child(input_fd, shared.get(), capacity, budget, steps, parent);

  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) return {failure::decoder_crashed};
  }
  if (WIFSIGNALED(status)) {
    const long cpu_seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec;
    // The soft limit's SIGXCPU, or the hard limit's SIGKILL if that was
    // blocked.
    if (WTERMSIG(status) == SIGXCPU ||
        (WTERMSIG(status) == SIGKILL && cpu_seconds >= static_cast<long>(budget.max_cpu_seconds))) {
      return {failure::decoder_timed_out};
    }
    return {failure::decoder_crashed};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {failure::decoder_crashed};

  return take_back(shared.get(), file_size, pixel_limit, image);
}
