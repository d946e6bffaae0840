// The confined decoding process: what its filter refuses, what its limits
// stop, what the parent accepts from it, and that a confined load gives the
// image an ordinary load gives.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/limits.h"
#include "decode/confine/channel.h"
#include "decode/confine/child.h"
#include "decode/confine/handback.h"
#include "decode/confine/policy.h"
#include "decode/confine/run_side.h"
#include "decode/load.h"
#include "images.h"
#include "run_tool.h"

namespace {

// ---------------------------------------------------------------------------
// The filter, in a child that confines itself as a decoder does and then
// makes one call.

enum class attempt {
  read_input,       // read the input it was given
  write_channel,    // write a record to its parent
  splice_channel,   // hand its parent pages of pixels
  write_output,     // write to standard output, as glibc's fatal messages do
  write_vector,     // the same with writev
  allocate,         // take and free a large block of memory
  convert_time,     // convert a time stamp to local time
  open_file,        // open a file
  stat_file,        // look at a file
  abort_itself,     // abort(), as a library that finds its heap corrupted does
  lift_cpu_limit,   // raise its own CPU limit
  raise_memory,     // lift its address-space limit
  make_socket,      // open a socket
  run_program,      // exec a program
  trace_parent,     // attach to its parent
  fork_child,       // start a process
  stop_parent,      // stop its parent
  stop_self,        // stop itself
  read_other_file,  // read a descriptor it was not given
  control_device,   // ioctl on its input
  map_executable,   // map memory it could run code from
  make_executable,  // turn memory it has into code
  poison_memory,    // madvise with advice that reaches beyond its own pages
  remove_memory,    // punch a hole in shared memory
  wake_futex,       // wake a futex's waiters, as the unwinder's set-up does
  wake_shared,      // the same for waiters of other processes
  wait_on_futex,    // wait on a futex (its value differs: no wait follows)
  lock_futex,       // take a priority-inheriting futex lock
  call_32_bit,      // i386's getpid through int $0x80 (writev in x86-64's numbering)
};

// What the confined process made of the attempt.
enum class result {
  done,     // the call succeeded
  absent,   // the call failed with ENOENT, as for a file that is not there
  crashed,  // the process died of SIGABRT
  refused,  // the filter stopped the call: `call` names it
};

struct confined_call {
  const char* name;
  attempt what;
  result expected;
  const char* call;  // the refused call's name
};
void PrintTo(const confined_call& c, std::ostream* os) { *os << c.name; }

constexpr confined_call confined_calls[] = {
    {"read_input", attempt::read_input, result::done, nullptr},
    {"write_channel", attempt::write_channel, result::done, nullptr},
    {"splice_channel", attempt::splice_channel, result::done, nullptr},
    {"write_output", attempt::write_output, result::done, nullptr},
    {"write_vector", attempt::write_vector, result::done, nullptr},
    {"allocate", attempt::allocate, result::done, nullptr},
    // The zone was settled before confinement, or the conversion finds none.
    {"convert_time", attempt::convert_time, result::done, nullptr},
    {"open_file", attempt::open_file, result::absent, nullptr},
    {"stat_file", attempt::stat_file, result::absent, nullptr},
    {"abort_itself", attempt::abort_itself, result::crashed, nullptr},
    // Only the parent grants time.
    {"lift_cpu_limit", attempt::lift_cpu_limit, result::refused, "prlimit64"},
    {"raise_memory", attempt::raise_memory, result::refused, "prlimit64"},
    {"make_socket", attempt::make_socket, result::refused, "socket"},
    {"run_program", attempt::run_program, result::refused, "execve"},
    {"trace_parent", attempt::trace_parent, result::refused, "ptrace"},
    {"fork_child", attempt::fork_child, result::refused, "clone"},
    // No signal to any process, itself included.
    {"stop_parent", attempt::stop_parent, result::refused, "kill"},
    {"stop_self", attempt::stop_self, result::refused, "kill"},
    {"read_other_file", attempt::read_other_file, result::refused, "read"},
    {"control_device", attempt::control_device, result::refused, "ioctl"},
    {"map_executable", attempt::map_executable, result::refused, "mmap"},
    {"make_executable", attempt::make_executable, result::refused, "mprotect"},
    {"poison_memory", attempt::poison_memory, result::refused, "madvise"},
    {"remove_memory", attempt::remove_memory, result::refused, "madvise"},
    {"wake_futex", attempt::wake_futex, result::done, nullptr},
#ifndef EDGEHOLD_SANITIZED
    // Only private wakes: nothing may block without using CPU time. The
    // sanitizers' runtime is allowed every operation for its own locks.
    {"wake_shared", attempt::wake_shared, result::refused, "futex"},
    {"wait_on_futex", attempt::wait_on_futex, result::refused, "futex"},
    {"lock_futex", attempt::lock_futex, result::refused, "futex"},
#endif
#if defined(__x86_64__)
    // Another architecture's numbering is refused whatever the call.
    {"call_32_bit", attempt::call_32_bit, result::refused, "getpid"},
#endif
};

// The descriptor the test child keeps a file it was not given on.
constexpr int other_fd = 10;

// Exit 0 when the call succeeded, 3 when it failed without killing, 4 when
// it failed with ENOENT.
[[noreturn]] void make(attempt what, pid_t parent) {
  char byte = 0;
  bool done = false;
  errno = 0;
  switch (what) {
    case attempt::read_input:
      done = read(decoder_input_fd, &byte, 1) == 1;
      break;
    case attempt::write_channel:
      done = write(decoder_channel_fd, "x", 1) == 1;
      break;
    case attempt::splice_channel: {
      static char page[4096] = {1};
      iovec part{page, sizeof page};
      done = vmsplice(decoder_channel_fd, &part, 1, 0) > 0;
      break;
    }
    case attempt::write_output:
      done = write(STDOUT_FILENO, "", 0) == 0;
      break;
    case attempt::write_vector: {
      iovec none{&byte, 0};
      done = writev(STDOUT_FILENO, &none, 1) == 0;
      break;
    }
    case attempt::allocate: {
      void* block = std::malloc(std::size_t{64} << 20);
      done = block != nullptr;
      std::free(block);
      break;
    }
    case attempt::convert_time: {
      const std::time_t when = 1'700'000'000;
      std::tm parts{};
      done = localtime_r(&when, &parts) != nullptr && std::mktime(&parts) == when;
      break;
    }
    case attempt::open_file:
      done = open("/etc/passwd", O_RDONLY) >= 0;
      break;
    case attempt::stat_file: {
      struct stat st {};
      done = stat("/etc/passwd", &st) == 0;
      break;
    }
    case attempt::abort_itself:
      std::abort();
    case attempt::lift_cpu_limit: {
      const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      done = setrlimit(RLIMIT_CPU, &unlimited) == 0;
      break;
    }
    case attempt::raise_memory: {
      const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      done = setrlimit(RLIMIT_AS, &unlimited) == 0;
      break;
    }
    case attempt::make_socket:
      done = socket(AF_INET, SOCK_STREAM, 0) >= 0;
      break;
    case attempt::run_program: {
      char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
      execv("/bin/true", argv);
      break;
    }
    case attempt::trace_parent:
      done = ptrace(PTRACE_ATTACH, parent, nullptr, nullptr) == 0;
      break;
    case attempt::fork_child:
      done = fork() >= 0;
      break;
    case attempt::stop_parent:
      done = kill(parent, SIGSTOP) == 0;
      break;
    case attempt::stop_self:
      done = kill(getpid(), SIGSTOP) == 0;
      break;
    case attempt::read_other_file:
      done = read(other_fd, &byte, 1) == 1;
      break;
    case attempt::control_device: {
      int waiting = 0;
      done = ioctl(decoder_input_fd, FIONREAD, &waiting) == 0;
      break;
    }
    case attempt::map_executable:
      done = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) !=
             MAP_FAILED;
      break;
    case attempt::make_executable: {
      void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      done = page != MAP_FAILED && mprotect(page, 4096, PROT_READ | PROT_EXEC) == 0;
      break;
    }
    case attempt::poison_memory: {
      void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      done = page != MAP_FAILED && madvise(page, 4096, MADV_HWPOISON) == 0;
      break;
    }
    case attempt::remove_memory: {
      void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      done = page != MAP_FAILED && madvise(page, 4096, MADV_REMOVE) == 0;
      break;
    }
    case attempt::wake_futex:
    case attempt::wake_shared:
    case attempt::wait_on_futex:
    case attempt::lock_futex: {
      static std::uint32_t word = 0;
      const int op = what == attempt::wake_futex    ? FUTEX_WAKE_PRIVATE
                     : what == attempt::wake_shared ? FUTEX_WAKE
                     : what == attempt::lock_futex  ? FUTEX_LOCK_PI_PRIVATE
                                                    : FUTEX_WAIT_PRIVATE;
      // A wait for a value the word does not hold returns at once.
      done = syscall(SYS_futex, &word, op, what == attempt::wait_on_futex ? 1 : 0, nullptr, nullptr,
                     0) >= 0;
      break;
    }
    case attempt::call_32_bit: {
#if defined(__x86_64__)
      long pid = 20;
      asm volatile("int $0x80" : "+a"(pid) : : "r8", "r9", "r10", "r11", "memory", "cc");
      done = pid == getpid();
#endif
      break;
    }
  }
  _exit(done ? 0 : errno == ENOENT ? 4 : 3);
}

// The call that the filter stopped, as the test child's SIGSYS handler
// leaves it in memory shared with the test.
struct refusal {
  std::uint32_t call, arch;
};

class shared_refusal {
 public:
  shared_refusal()
      : page_(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) {}
  ~shared_refusal() {
    if (page_ != MAP_FAILED) munmap(page_, 4096);
  }
  refusal* get() const { return static_cast<refusal*>(page_); }

 private:
  void* page_;
};

refusal* refusal_to = nullptr;

void on_refused(int, siginfo_t* info, void*) {
  refusal_to->call = static_cast<std::uint32_t>(info->si_syscall);
  refusal_to->arch = info->si_arch;
  _exit(refused_call_exit_status);
}

// The wait status of a child that takes `input` and `other` as a decoder
// has its descriptors (`other` on other_fd), confines itself and then runs
// `body`.
template <typename function>
int confined_status(int input, int other, function body, refusal* record) {
  int channel[2];
  if (pipe(channel) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = fcntl(input, F_DUPFD, 20), out = fcntl(channel[1], F_DUPFD, 20),
              spare = fcntl(other, F_DUPFD, 20);
    if (in < 0 || out < 0 || spare < 0 || dup2(in, decoder_input_fd) < 0 ||
        dup2(out, decoder_channel_fd) < 0 || dup2(spare, other_fd) < 0) {
      _exit(5);
    }
    setenv("TZ", "UTC0", 1);
    tzset();
    refusal_to = record;
    struct sigaction action {};
    action.sa_sigaction = on_refused;
    action.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &action, nullptr) != 0 || !confine_decoder()) _exit(5);
    body();
    _exit(0);
  }
  close(channel[1]);
  int status = 0;
  const bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
  close(channel[0]);
  return waited ? status : -1;
}

std::string name_of(const refusal& record) {
  char name[64];
  system_call_name(record.call, record.arch, name, sizeof name);
  return name;
}

class sandbox_filter : public tool_test, public ::testing::WithParamInterface<confined_call> {};

TEST_P(sandbox_filter, allows_decoding_and_ends_anything_else) {
  const confined_call& c = GetParam();
  std::ofstream(path("input")) << "some bytes";
  std::ofstream(path("other")) << "other bytes";
  const int input = open(path("input").c_str(), O_RDONLY);
  const int other = open(path("other").c_str(), O_RDONLY);
  ASSERT_GE(input, 0);
  ASSERT_GE(other, 0);
  const shared_refusal record;
  const pid_t parent = getpid();
  const int status = confined_status(
      input, other, [&] { make(c.what, parent); }, record.get());
  close(input);
  close(other);
  ASSERT_NE(status, -1);
  const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  switch (c.expected) {
    case result::done:
      EXPECT_EQ(exit_status, 0) << "status " << status;
      break;
    case result::absent:
      EXPECT_EQ(exit_status, 4) << "status " << status;
      break;
    case result::crashed:
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << exit_status;
      EXPECT_EQ(WTERMSIG(status), SIGABRT);
      break;
    case result::refused:
      ASSERT_EQ(exit_status, refused_call_exit_status)
          << "the call was not stopped; status " << status;
      EXPECT_EQ(name_of(*record.get()), c.call);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(sandbox, sandbox_filter, ::testing::ValuesIn(confined_calls),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(sandbox_filter, names_a_call_it_knows_no_name_for_by_its_number) {
  char name[16];
  system_call_name(99999, AUDIT_ARCH_X86_64, name, sizeof name);
  EXPECT_STREQ(name, "99999");
}

// ---------------------------------------------------------------------------
// The rule of the limits; the decoder's own are tried end to end below.

decoder_budget small_budget() { return budget_for(std::uint64_t{1} << 30, 0, 0, 0); }

TEST(sandbox_limits, the_size_of_an_image_buys_time) {
  const decoder_budget budget = small_budget();
  EXPECT_EQ(cpu_seconds_for(budget, 0), budget.cpu_seconds);
  EXPECT_EQ(cpu_seconds_for(budget, 10'000'001), budget.cpu_seconds + 2);
  EXPECT_EQ(cpu_seconds_for(budget, UINT64_MAX), budget.max_cpu_seconds);
  EXPECT_EQ(cpu_hard_limit(budget), budget.max_cpu_seconds + 1);
}

TEST(sandbox_limits, an_input_of_many_megabytes_buys_time) {
  EXPECT_EQ(small_budget().cpu_seconds, 2u);
  EXPECT_EQ(budget_for(0, 3'000'000, 0, 0).cpu_seconds, small_budget().cpu_seconds + 3);
}

TEST(sandbox_limits, address_space_is_what_is_mapped_the_pixels_and_a_quarter_of_memory) {
#ifdef EDGEHOLD_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  EXPECT_EQ(budget_for(64u << 20, 0, 16u << 20, 256u << 20).address_space,
            std::uint64_t{144} << 20);
}

// ---------------------------------------------------------------------------
// What the parent accepts as a hand-back.

constexpr std::uint64_t pixel_limit = 1 << 19;

// A valid hand-back of a 10x6 8-bit image.
handback good_handback() {
  handback h{};
  h.outcome = static_cast<std::uint32_t>(failure::none);
  h.width = 10;
  h.height = 6;
  h.type = FIT_BITMAP;
  h.bpp = 8;
  h.pitch = 12;
  h.dots_per_meter_x = 3780;
  h.dots_per_meter_y = 2835;
  h.has_pixels = 1;
  h.pixel_size = 72;
  return h;
}

enum class spoil {
  outcome,
  zero_width,
  huge_width,
  unknown_type,
  odd_depth,
  no_pixels_for_a_kind_the_filter_takes,
  pixels_for_a_kind_the_filter_refuses,
  short_pitch,
  long_pitch,
  short_pitch_alone,
  long_pitch_alone,
  size_not_pitch_times_height,
  size_beyond_pitch_times_height,
  size_that_wraps_around,
  over_the_pixel_limit,
  huge_width_without_pixels,
  huge_height_without_pixels,
};

struct bad_handback {
  const char* name;
  spoil how;
};
void PrintTo(const bad_handback& b, std::ostream* os) { *os << b.name; }

constexpr bad_handback bad_handbacks[] = {
    {"outcome", spoil::outcome},
    {"zero_width", spoil::zero_width},
    {"huge_width", spoil::huge_width},  // beyond what the library's int takes
    {"unknown_type", spoil::unknown_type},
    {"odd_depth", spoil::odd_depth},
    // The filter would read pixels that are not there.
    {"no_pixels_for_a_kind_the_filter_takes", spoil::no_pixels_for_a_kind_the_filter_takes},
    {"pixels_for_a_kind_the_filter_refuses", spoil::pixels_for_a_kind_the_filter_refuses},
    {"short_pitch", spoil::short_pitch},  // rows would overlap
    {"long_pitch", spoil::long_pitch},    // not the library's pitch
    // The pitch alone is wrong; the size is the right one for the image.
    {"short_pitch_alone", spoil::short_pitch_alone},
    {"long_pitch_alone", spoil::long_pitch_alone},
    {"size_not_pitch_times_height", spoil::size_not_pitch_times_height},
    // The parent would read past the end of its image.
    {"size_beyond_pitch_times_height", spoil::size_beyond_pitch_times_height},
    // pitch * height overflows 64 bits to a small size.
    {"size_that_wraps_around", spoil::size_that_wraps_around},
    {"over_the_pixel_limit", spoil::over_the_pixel_limit},
    // A kind the filter refuses has no pitch or size to check, and its size
    // still goes to the library as an int.
    {"huge_width_without_pixels", spoil::huge_width_without_pixels},
    {"huge_height_without_pixels", spoil::huge_height_without_pixels},
};

// A valid hand-back of a 7x5 RGBA float image: a kind the filter refuses,
// which comes back without pixels.
handback good_handback_without_pixels() {
  handback h{};
  h.outcome = static_cast<std::uint32_t>(failure::none);
  h.width = 7;
  h.height = 5;
  h.type = FIT_RGBAF;
  h.bpp = 128;
  return h;
}

handback spoiled(spoil how) {
  handback h = good_handback();
  switch (how) {
    case spoil::outcome:
      h.outcome = 999;
      break;
    case spoil::zero_width:
      h.width = 0;
      break;
    case spoil::huge_width:
      h.width = 0x80000000u;
      break;
    case spoil::unknown_type:
      h.type = 99;
      break;
    case spoil::odd_depth:
      h.bpp = 7;
      break;
    case spoil::no_pixels_for_a_kind_the_filter_takes:
      h.has_pixels = 0;
      break;
    case spoil::pixels_for_a_kind_the_filter_refuses:
      h.bpp = 32;
      h.pitch = 40;
      h.pixel_size = 240;
      break;
    case spoil::short_pitch:
      h.pitch = 8;
      h.pixel_size = 48;
      break;
    case spoil::long_pitch:
      h.pitch = 16;
      h.pixel_size = 96;
      break;
    case spoil::short_pitch_alone:
      h.pitch = 8;
      break;
    case spoil::long_pitch_alone:
      h.pitch = 16;
      break;
    case spoil::size_not_pitch_times_height:
      h.pixel_size = 60;
      break;
    case spoil::size_beyond_pitch_times_height:
      h.pixel_size = 144;
      break;
    case spoil::size_that_wraps_around:
      h.width = 0x7fffffff;
      h.bpp = 24;
      h.height = 0x7fffffff;
      h.pitch = 0x7fffffff;
      h.pixel_size = std::uint64_t{0x7fffffff} * 0x7fffffff;
      break;
    case spoil::over_the_pixel_limit:
      h.height = 50000;
      h.pixel_size = 600000;
      break;
    case spoil::huge_width_without_pixels:
      h = good_handback_without_pixels();
      h.width = 0x80000000u;
      break;
    case spoil::huge_height_without_pixels:
      h = good_handback_without_pixels();
      h.height = 0x80000000u;
      break;
  }
  return h;
}

class handback_check : public ::testing::TestWithParam<bad_handback> {};

TEST_P(handback_check, refuses_a_header_that_lies) {
  EXPECT_EQ(check_handback(spoiled(GetParam().how), pixel_limit).kind, failure::decoder_crashed);
}

INSTANTIATE_TEST_SUITE_P(sandbox, handback_check, ::testing::ValuesIn(bad_handbacks),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(handback_check, passes_on_what_the_decoder_reported) {
  handback h = good_handback();
  h.outcome = static_cast<std::uint32_t>(failure::too_large);
  h.width = 100000;
  h.height = 70000;
  const outcome large = check_handback(h, pixel_limit);
  EXPECT_EQ(large.kind, failure::too_large);
  EXPECT_EQ(large.width, 100000u);
  EXPECT_EQ(large.height, 70000u);
  h.outcome = static_cast<std::uint32_t>(failure::decoder_crashed);
  EXPECT_EQ(check_handback(h, pixel_limit).kind, failure::decoder_crashed);
  h = good_handback();
  h.outcome = static_cast<std::uint32_t>(failure::decoder_not_confined);
  h.error = EPERM;
  const outcome refused = check_handback(h, pixel_limit);
  EXPECT_EQ(refused.kind, failure::decoder_not_confined);
  EXPECT_EQ(refused.error, EPERM);
}

TEST(handback_check, a_kind_without_pixels_becomes_a_header_alone) {
  const handback h = good_handback_without_pixels();
  ASSERT_TRUE(check_handback(h, pixel_limit).ok());
  bitmap_ptr image;
  ASSERT_TRUE(image_for_handback(h, image).ok());
  ASSERT_TRUE(image);
  EXPECT_EQ(FreeImage_GetImageType(image.get()), FIT_RGBAF);
  EXPECT_EQ(FreeImage_GetWidth(image.get()), 7u);
  EXPECT_FALSE(FreeImage_HasPixels(image.get()));
}

// An image whose pixels take exactly the limit is taken; a byte less of
// limit refuses it, from its header, with its size.
TEST(handback_check, the_pixel_limit_takes_an_image_of_exactly_its_size) {
  const handback h = good_handback();
  EXPECT_TRUE(check_handback(h, h.pixel_size).ok());
  EXPECT_EQ(check_handback(h, h.pixel_size - 1).kind, failure::decoder_crashed);
}

TEST(handback_check, a_good_header_becomes_a_bitmap_of_ours_to_fill) {
  handback h = good_handback();
  for (int i = 0; i < 256; ++i) h.palette[i].rgbRed = static_cast<BYTE>(255 - i);
  ASSERT_TRUE(check_handback(h, pixel_limit).ok());
  bitmap_ptr image;
  ASSERT_TRUE(image_for_handback(h, image).ok());
  ASSERT_TRUE(image);
  EXPECT_NE(image.get_deleter().pixels, nullptr) << "the pixels must be memory of ours";
  EXPECT_EQ(FreeImage_GetBits(image.get()), image.get_deleter().pixels);
  EXPECT_EQ(FreeImage_GetPitch(image.get()), 12u);
  EXPECT_EQ(FreeImage_GetWidth(image.get()), 10u);
  EXPECT_EQ(FreeImage_GetHeight(image.get()), 6u);
  EXPECT_EQ(FreeImage_GetPalette(image.get())[3].rgbRed, 252);
  EXPECT_EQ(FreeImage_GetDotsPerMeterX(image.get()), 3780u);
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(image.get()), 2835u);
}

// ---------------------------------------------------------------------------
// A confined load gives what an ordinary load of the same file gives.

struct plain_format {
  const char* name;
  FREE_IMAGE_FORMAT format;
  unsigned bpp;
  int flags;
};
void PrintTo(const plain_format& f, std::ostream* os) { *os << f.name; }

constexpr plain_format plain_formats[] = {
    {"png_palette", FIF_PNG, 8, 0},
    {"jpeg", FIF_JPEG, 24, JPEG_QUALITYGOOD},
    {"tiff", FIF_TIFF, 24, 0},
    {"bmp_palette", FIF_BMP, 8, 0},
    {"gif", FIF_GIF, 8, 0},
    {"ppm", FIF_PPMRAW, 24, 0},
    {"targa", FIF_TARGA, 24, 0},
    {"rgba_png", FIF_PNG, 32, 0},  // a kind the filter refuses: no pixels come back
};

class confined_load : public tool_test, public ::testing::WithParamInterface<plain_format> {};

TEST_P(confined_load, matches_a_plain_load_of_the_same_file) {
  const plain_format& f = GetParam();
  bitmap_ptr src = make_bitmap(37, 23, f.bpp == 8 ? 8 : 24, pattern::blocks, 5);
  if (f.bpp == 32) {
    // Translucent, or the writer would drop the alpha channel.
    src.reset(FreeImage_ConvertTo32Bits(src.get()));
    ASSERT_TRUE(src);
    for (unsigned y = 0; y < FreeImage_GetHeight(src.get()); ++y) {
      BYTE* row = FreeImage_GetScanLine(src.get(), static_cast<int>(y));
      for (unsigned x = 0; x < FreeImage_GetWidth(src.get()); ++x) row[4 * x + FI_RGBA_ALPHA] = 128;
    }
  }
  ASSERT_TRUE(src);
  FreeImage_SetDotsPerMeterX(src.get(), 3937);
  FreeImage_SetDotsPerMeterY(src.get(), 7874);
  ASSERT_TRUE(save(src.get(), f.format, path("in"), f.flags));

  bitmap_ptr plain(FreeImage_Load(f.format, path("in").c_str(), 0));
  bitmap_ptr confined;
  ASSERT_TRUE(load_image(path("in").c_str(), 0, confined).ok());
  ASSERT_TRUE(plain);
  ASSERT_TRUE(confined);
  EXPECT_EQ(FreeImage_GetImageType(confined.get()), FreeImage_GetImageType(plain.get()));
  EXPECT_EQ(FreeImage_GetBPP(confined.get()), FreeImage_GetBPP(plain.get()));
  EXPECT_EQ(FreeImage_GetWidth(confined.get()), FreeImage_GetWidth(plain.get()));
  EXPECT_EQ(FreeImage_GetHeight(confined.get()), FreeImage_GetHeight(plain.get()));
  if (f.bpp == 32) {
    EXPECT_FALSE(FreeImage_HasPixels(confined.get()));
    return;
  }
  EXPECT_EQ(FreeImage_GetDotsPerMeterX(confined.get()), FreeImage_GetDotsPerMeterX(plain.get()));
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(confined.get()), FreeImage_GetDotsPerMeterY(plain.get()));
  EXPECT_EQ(unpadded_pixels(confined.get()), unpadded_pixels(plain.get()));
  EXPECT_EQ(palette_bytes(confined.get()), palette_bytes(plain.get()));
}

INSTANTIATE_TEST_SUITE_P(sandbox, confined_load, ::testing::ValuesIn(plain_formats),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(confined_load, an_image_larger_than_the_pipe_comes_back_whole) {
  // Several times the pipe's buffer, which the pixels pass through in parts.
  bitmap_ptr src = make_bitmap(1201, 901, 24, pattern::noise, 3);
  ASSERT_TRUE(src);
  ASSERT_TRUE(save(src.get(), FIF_PNG, path("in.png")));
  bitmap_ptr plain(FreeImage_Load(FIF_PNG, path("in.png").c_str(), 0));
  bitmap_ptr confined;
  ASSERT_TRUE(load_image(path("in.png").c_str(), 0, confined).ok());
  ASSERT_TRUE(plain);
  ASSERT_TRUE(confined);
  EXPECT_TRUE(unpadded_pixels(confined.get()) == unpadded_pixels(plain.get()));
}

TEST_F(confined_load, a_float_rgba_image_is_an_unsupported_color_mode) {
  bitmap_ptr src(FreeImage_AllocateT(FIT_RGBAF, 7, 5, 128));
  ASSERT_TRUE(src);
  ASSERT_TRUE(save(src.get(), FIF_TIFF, path("in.tif")));
  bitmap_ptr confined;
  ASSERT_TRUE(load_image(path("in.tif").c_str(), 0, confined).ok());
  ASSERT_TRUE(confined);
  EXPECT_EQ(FreeImage_GetImageType(confined.get()), FIT_RGBAF);
  const run_result r = run_edgehold(dir_, {"in.tif", "4"}, {}, 60);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unsupported color mode.\n");
}

// The limit read at both of its checks: the header pass in the decoder, and
// the hand-back in the parent.
TEST_F(confined_load, the_pixel_limit_takes_an_image_of_exactly_its_size) {
  bitmap_ptr src = make_bitmap(10, 6, 8, pattern::blocks, 5);
  ASSERT_TRUE(save(src.get(), FIF_PNG, path("in.png")));
  const std::uint64_t size = bitmap_bytes(bitmap_pitch(10, 8), 6);
  const std::uint64_t file_bytes = fs::file_size(path("in.png"));
  // Each load reads a descriptor of its own from the start, as load_image's.
  const auto load_with_limit = [&](std::uint64_t limit, bitmap_ptr& image) {
    const int fd = open(path("in.png").c_str(), O_RDONLY | O_CLOEXEC);
    decode_request what;
    what.fd = fd;
    what.size = static_cast<std::size_t>(file_bytes);
    what.pixel_limit = limit;
    const outcome got = decode_confined(what, limits_now(), file_bytes, image);
    if (fd >= 0) close(fd);
    return got;
  };
  bitmap_ptr image;
  const outcome at_the_limit = load_with_limit(size, image);
  EXPECT_TRUE(at_the_limit.ok()) << "failure " << static_cast<int>(at_the_limit.kind);
  EXPECT_TRUE(image && FreeImage_HasPixels(image.get()));
  const outcome above = load_with_limit(size - 1, image);
  EXPECT_EQ(above.kind, failure::too_large);
  EXPECT_EQ(above.width, 10u);
  EXPECT_EQ(above.height, 6u);
  EXPECT_FALSE(image);
}

// The size of the pixels reaches a listener from the decoder's header pass,
// once and exactly.
TEST_F(confined_load, tells_its_listener_the_size_of_the_pixels) {
  struct counting final : size_listener {
    void sized(std::uint64_t pixel_bytes) noexcept override {
      ++calls;
      bytes = pixel_bytes;
    }
    unsigned calls = 0;
    std::uint64_t bytes = 0;
  };
  bitmap_ptr src = make_bitmap(37, 23, 24, pattern::blocks, 5);
  ASSERT_TRUE(save(src.get(), FIF_PNG, path("in.png")));
  counting told;
  bitmap_ptr image;
  ASSERT_TRUE(load_image(path("in.png").c_str(), 0, limits_now(), image, &told).ok());
  ASSERT_TRUE(image);
  EXPECT_EQ(told.calls, 1u);
  EXPECT_EQ(told.bytes, bitmap_bytes(image.get()));
}

// Threads that each have a starter of their own load side by side, each
// image as a plain load gives it; a starter's process is gone once its
// owner is, and a fork, which has no starter, is refused.
TEST_F(confined_load, threads_with_starters_of_their_own_load_side_by_side) {
  constexpr int threads = 4, each = 3;
  for (int i = 0; i < threads * each; ++i) {
    bitmap_ptr src = make_bitmap(41 + static_cast<unsigned>(i), 29, 24, pattern::noise,
                                 static_cast<std::uint32_t>(i));
    ASSERT_TRUE(save(src.get(), FIF_PNG, path(std::to_string(i) + ".png")));
  }
  const auto zombies = [] {
    int count = 0;
    for (const fs::directory_entry& task : fs::directory_iterator("/proc")) {
      const std::string stat = read_file(task.path() / "stat");
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos || stat.size() < close + 4) continue;
      if (stat[close + 2] == 'Z' &&
          stat.find(" " + std::to_string(getpid()) + " ", close) == close + 3) {
        ++count;
      }
    }
    return count;
  };
  const int zombies_before = zombies();
  std::vector<int> matched(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const thread_starter starter;
      for (int k = 0; k < each; ++k) {
        const std::string name = path(std::to_string(t * each + k) + ".png");
        bitmap_ptr plain(FreeImage_Load(FIF_PNG, name.c_str(), 0));
        bitmap_ptr confined;
        if (load_image(name.c_str(), 0, confined).ok() && plain && confined &&
            unpadded_pixels(confined.get()) == unpadded_pixels(plain.get())) {
          ++matched[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(matched, std::vector<int>(threads, each));
  EXPECT_EQ(zombies(), zombies_before);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const thread_starter starter;
    bitmap_ptr image;
    const outcome got = load_image(path("0.png").c_str(), 0, image);
    _exit(got.kind == failure::decoder_not_confined && got.error == ECHILD ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The library splits its lists of extensions with strtok(), whose state
// every thread shares: threads that look formats up at once each get the
// format of their own name.
TEST(format_named_by, gives_each_thread_the_format_of_its_name) {
  constexpr const char* names[] = {"a.png", "b.JPG", "c.tiff", "d.jpeg", "e.pbm", "f.nothing"};
  std::vector<FREE_IMAGE_FORMAT> expected;
  for (const char* name : names) expected.push_back(FreeImage_GetFIFFromFilename(name));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        const std::size_t k = static_cast<std::size_t>(i + t) % std::size(names);
        if (format_named_by(names[k]) != expected[k]) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// With every standard stream closed, the first descriptors a run opens are
// 0, 1 and 2; the decoder's own must still be the input and the channel, and
// an image larger than the pipe must come back whole.
TEST_F(confined_load, works_with_the_standard_streams_closed) {
  bitmap_ptr src = make_bitmap(701, 733, 24, pattern::noise, 17);
  ASSERT_TRUE(save(src.get(), FIF_PNG, path("in.png")));
  const run_result r = run_edgehold(
      dir_, {"in.png", "4"},
      [] {
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) close(fd);
      },
      60);
  EXPECT_EQ(r.status, 0);
  expect_output_matches(path("in.png"), 4);
}

// ---------------------------------------------------------------------------
// A decoder that its input has taken over, end to end: a stand-in preloaded
// into every process registers a format whose loader does what the file
// says.

constexpr const char* crash_line = "\" could not be read: the image library crashed on it.\n";
constexpr const char* timeout_line = "\" could not be read: the image library did not finish.\n";

// A copy of /etc with the stand-in in its ld.so.preload, made once.
const std::string& etc_with_preload() {
  static const std::string etc = [] {
    const fs::path root = fs::temp_directory_path() / ("edgehold-etc-" + std::to_string(getpid()));
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root);
    const std::string copy = "cp -a /etc " + (root / "etc").string();
    if (std::system(copy.c_str()) != 0) return std::string();
    std::ofstream(root / "etc" / "ld.so.preload") << EDGEHOLD_SUBVERTED_DECODER << "\n";
    // Left for the test program's end, when no run needs it any more.
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fs::temp_directory_path() / ("edgehold-etc-" + std::to_string(getpid())),
                     ignored);
    });
    return (root / "etc").string();
  }();
  return etc;
}

// For in_child: the stand-in reaches every process this one starts, the
// decoder too, however its environment is made: the copy of /etc is bound
// over /etc in a mount namespace of the run's own. In sanitizer builds the
// runtime must not insist on coming first. Ends the child with status 125
// where that cannot be done.
void preload_subverted_decoder() {
  const std::string& etc = etc_with_preload();
  if (etc.empty() || unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
    _exit(125);
  }
  setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
}

// What a run printed of its own: in sanitizer builds, the sanitizer's report
// of a crash in the decoder comes before the tool's line, the last one.
std::string tool_output(const std::string& out) {
#ifdef EDGEHOLD_SANITIZED
  if (out.empty() || out.back() != '\n') return {};
  const std::size_t start = out.rfind('\n', out.size() - 2);
  return out.substr(start == std::string::npos ? 0 : start + 1);
#else
  return out;
#endif
}

std::string refused_line(const char* call) {
  return std::string(
             "\" could not be read: the image library made a system call that decoding "
             "may not make (") +
         call + ").\n";
}

// The CPU time of the runs this process has waited for, and their children.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

struct subversion {
  const char* action;  // what the file makes its decoder do
  const char* call;    // the refused call the line names; null for `line`
  const char* line;    // otherwise the line's end
};
void PrintTo(const subversion& s, std::ostream* os) { *os << s.action; }

// The record rows below name kinds and lengths by number.
static_assert(static_cast<int>(record_kind::message) == 1 &&
                  static_cast<int>(record_kind::sized) == 2 &&
                  static_cast<int>(record_kind::cpu_spent) == 3 &&
                  static_cast<int>(record_kind::ended) == 4 &&
                  static_cast<int>(record_kind::header) == 5,
              "the kinds the rows name");
static_assert(sizeof(message_record) == 4 && sizeof(sized_record) == 8 &&
                  sizeof(cpu_spent_record) == 8 && sizeof(ended_record) == 8 &&
                  sizeof(handback) > 40 && most_record_bytes - sizeof(record_head) == 4088,
              "the lengths the rows name");

constexpr subversion subversions[] = {
    {"socket", "socket", nullptr},
    // No process may be stopped, the decoder itself included.
    {"stop-parent", "kill", nullptr},
    {"stop-self", "kill", nullptr},
    {"exec-memory", "mmap", nullptr},
    {"fork", "clone", nullptr},
    {"poison-memory", "madvise", nullptr},
    // Only the parent grants time.
    {"lift-cpu-limit", "prlimit64", nullptr},
    // A crash is a crash, not a refused call.
    {"segfault", nullptr, crash_line},
    // Ended at its limit: 2 s and 1 s for its few bytes.
    {"spin", nullptr, timeout_line},
    // Ended by the parent a second past its limit.
    {"spin-blocked", nullptr, timeout_line},
    // Records the channel's reader refuses: a kind that no record has,
    {"record-0-0", nullptr, crash_line},
    {"record-6-8", nullptr, crash_line},
    // a message shorter than its format, one a byte past a record's room,
    {"record-1-3", nullptr, crash_line},
    {"record-1-4089", nullptr, crash_line},
    // `sized`, `cpu_spent` and `ended` a byte short and a byte long,
    {"record-2-7", nullptr, crash_line},
    {"record-2-9", nullptr, crash_line},
    {"record-3-7", nullptr, crash_line},
    {"record-3-9", nullptr, crash_line},
    {"record-4-7", nullptr, crash_line},
    {"record-4-9", nullptr, crash_line},
    // a header cut short, and a length past PIPE_BUF.
    {"record-5-40", nullptr, crash_line},
    {"record-5-5000", nullptr, crash_line},
    // Records that no decoder of ours writes end it as a crash, though the
    // header would pass and the message say nothing.
    {"long-header", nullptr, crash_line},
    {"short-message", nullptr, crash_line},
#if defined(__x86_64__)
    // Another architecture's numbering: i386's getpid is refused by name.
    {"call-32-bit", "getpid", nullptr},
#endif
};

class subverted_decoder : public tool_test, public ::testing::WithParamInterface<subversion> {
 protected:
  void SetUp() override {
    tool_test::SetUp();
    if (!running_as_root()) GTEST_SKIP() << "binding a preload over /etc needs root";
    // Made here, once, rather than in each run's child.
    ASSERT_FALSE(etc_with_preload().empty());
  }

  void write_input(const char* action) {
    std::ofstream(path("in.subverted")) << "EDGEHOLD-SUBVERTED " << action << "\n";
  }

  run_result run(const char* action, const std::function<void()>& also = {}) {
    write_input(action);
    return run_edgehold(
        dir_, {"in.subverted", "4"},
        [&also] {
          preload_subverted_decoder();
          if (also) also();
        },
        60);
  }

  void expect_memory_clean_of_environment(bool batch);
};

TEST_P(subverted_decoder, is_ended_with_a_line_that_says_why) {
  const subversion& s = GetParam();
  const double before = children_cpu_seconds();
  const run_result r = run(s.action);
  ASSERT_NE(r.status, 125) << "the stand-in could not be preloaded";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(tool_output(r.out), std::string("File \"in.subverted") +
                                    (s.call != nullptr ? refused_line(s.call) : s.line));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"in.subverted"});
  // The figure the manual gives: 2 s, 1 s for each MB of input begun, and
  // a second past that at most.
  EXPECT_LT(children_cpu_seconds() - before, 5.0);
}

INSTANTIATE_TEST_SUITE_P(sandbox, subverted_decoder, ::testing::ValuesIn(subversions),
                         [](const auto& param_info) {
                           std::string n = param_info.param.action;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

TEST_F(subverted_decoder, a_well_behaved_stand_in_is_filtered) {
  const run_result r = run("ok");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(output()));
}

// A decoder that keeps the channel busy is watched as one that is quiet: its
// diagnostics, shown or dropped past the cap, buy it no time.
TEST_F(subverted_decoder, a_chatty_decoder_that_blocks_sigxcpu_is_ended_past_its_grant) {
  const double before = children_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const run_result r = run("chatty-spin-blocked");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_NE(r.status, 125) << "the stand-in could not be preloaded";
  EXPECT_EQ(r.status, 1);
  const std::string last = std::string("File \"in.subverted") + timeout_line;
  ASSERT_GE(r.out.size(), last.size());
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
  EXPECT_NE(r.out.find("busy"), std::string::npos);
  // Its 3 s, a second past them, and time to spare: the hard limit, which
  // a watch of quiet channels alone leaves it, lies far beyond (the time for
  // the largest image the run could hold).
  EXPECT_LT(children_cpu_seconds() - before, 8.0);
  EXPECT_LT(seconds, 30.0);
}

TEST_F(subverted_decoder, memory_it_fills_buys_time) {
#ifdef EDGEHOLD_SANITIZED
  GTEST_SKIP() << "the heap shows what a decoder fills, and AddressSanitizer's allocator maps "
                  "memory of its own instead";
#endif
  // 30 MB of heap buys 3 s more than the 3 s it starts with.
  const run_result r = run("fill-and-spin");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(output()));
}

// The loader keeps GLIBC_TUNABLES' text in a copy of its own and points the
// environment at it, leaving the original among the strings at the top of
// the stack.
TEST_F(subverted_decoder, starts_with_nothing_of_the_parent) {
  const run_result r = run("environment", [] {
    setenv("SECRET_TOKEN", "hunter2", 1);
    setenv("GLIBC_TUNABLES", "glibc.malloc.check=0:glibc.SECRET_TUNABLE=1", 1);
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(output()));
}

TEST_F(subverted_decoder, cannot_drive_the_terminal_or_forge_a_line) {
  const run_result r = run("escape");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\nforged line"), std::string::npos) << r.out;
  EXPECT_EQ(r.out, "\n*** PNG Format\n\\033]0;owned\\007\\033[2J\\nforged line\\n ***\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(subverted_decoder, a_flood_of_output_is_cut_short) {
  const run_result r = run("flood");
  EXPECT_EQ(r.status, 0);
  EXPECT_LE(r.out.size(), std::size_t{20} << 10);
  EXPECT_GT(r.out.size(), std::size_t{8} << 10);
  EXPECT_EQ(r.err, "");
}

TEST_F(subverted_decoder, a_reader_that_never_reads_does_not_hold_up_the_run) {
  int unread[2];
  ASSERT_EQ(pipe(unread), 0);
  const auto start = std::chrono::steady_clock::now();
  const run_result r = run("flood", [&unread] { dup2(unread[1], STDOUT_FILENO); });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(unread[0]);
  close(unread[1]);
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(seconds, 30.0);
}

TEST_F(subverted_decoder, a_caller_that_ignores_sigchld_still_gets_the_reason) {
  const auto ignore = [] { signal(SIGCHLD, SIG_IGN); };
  EXPECT_EQ(tool_output(run("socket", ignore).out), "File \"in.subverted" + refused_line("socket"));
  EXPECT_EQ(run("spin", ignore).out, std::string("File \"in.subverted") + timeout_line);
}

TEST_F(subverted_decoder, a_crash_leaves_no_core_file_whatever_the_soft_limit) {
  const run_result r = run("segfault", [] {
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = core.rlim_max;
    setrlimit(RLIMIT_CORE, &core);
  });
  EXPECT_EQ(tool_output(r.out), std::string("File \"in.subverted") + crash_line);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"in.subverted"});
}

// The value of field `name` ("CapEff") in /proc/`pid`/status.
std::string status_field(pid_t pid, const std::string& name) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("\n" + name + ":\t");
  if (at == std::string::npos) return {};
  const std::size_t start = at + name.size() + 3;
  return status.substr(start, status.find('\n', start) - start);
}

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold spaces, so read from its end.
    const std::string stat = read_file(entry.path() / "stat");
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      children.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return children;
}

// The pid of a confined child of `parent`, its decoder, or 0 when it has none.
pid_t decoder_of(pid_t parent) {
  for (const pid_t pid : children_of(parent)) {
    if (status_field(pid, "Seccomp") == "2") return pid;
  }
  return 0;
}

// The decoder of `tool` once it has started one, within 5 s; 0 if none.
pid_t wait_for_decoder(pid_t tool) {
  pid_t decoder = 0;
  for (int i = 0; i < 500 && decoder == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    decoder = decoder_of(tool);
  }
  return decoder;
}

// The line of /proc/`pid`/limits that begins with `name`, its spaces
// squeezed.
std::string limit_line(pid_t pid, const std::string& name) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.compare(0, name.size(), name) != 0) continue;
    std::string squeezed;
    for (char c : line.substr(name.size())) {
      if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' ')) squeezed += c;
    }
    while (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
    return squeezed;
  }
  return {};
}

TEST_F(subverted_decoder, runs_confined_and_crashed_if_killed_before_its_time) {
  write_input("spin");
  const pid_t tool = start_edgehold(
      dir_, {"in.subverted", "4"},
      [] {
        preload_subverted_decoder();
        setenv("SECRET_TOKEN", "hunter2", 1);
      },
      60);
  ASSERT_GT(tool, 0);
  const pid_t decoder = wait_for_decoder(tool);
  ASSERT_GT(decoder, 0) << "no decoding process appeared";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // edgehold decodes one input: its starter became the decoder, and is the
  // run's one child.
  EXPECT_EQ(children_of(tool), std::vector<pid_t>{decoder});
  // Spinning, it is well past its confinement: even a run as root keeps no
  // capability in it.
  for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapBnd", "CapAmb"}) {
    EXPECT_EQ(status_field(decoder, set), "0000000000000000") << set;
  }
  // The input and the channel, and nothing else.
  std::vector<std::string> descriptors;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(decoder) + "/fd")) {
    descriptors.push_back(entry.path().filename());
  }
  std::sort(descriptors.begin(), descriptors.end());
  EXPECT_EQ(descriptors, (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(limit_line(decoder, "Max core file size"), "0 0 bytes");
  EXPECT_EQ(limit_line(decoder, "Max cpu time").substr(0, 2), "3 ") << "2 s and 1 s for 1 MB begun";
#ifndef EDGEHOLD_SANITIZED
  // The budget's address space, soft and hard alike: at least the quarter of
  // the physical memory it gives the decoder's own working memory.
  unsigned long long soft = 0, hard = 0;
  const std::string address_space = limit_line(decoder, "Max address space");
  ASSERT_EQ(std::sscanf(address_space.c_str(), "%llu %llu bytes", &soft, &hard), 2)
      << address_space;
  EXPECT_EQ(soft, hard);
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) {
    EXPECT_GE(soft,
              static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page) / 4);
  }
#endif
  // Where the run's environment lay, nothing of it is left.
  const std::string environment = read_file("/proc/" + std::to_string(decoder) + "/environ");
  EXPECT_EQ(environment.find("SECRET"), std::string::npos);
  EXPECT_EQ(environment.find_first_not_of('\0'), std::string::npos);
  kill(decoder, SIGKILL);
  const run_result r = finish_within(tool, dir_, 20);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string("File \"in.subverted") + crash_line);
}

// The grant for an image's size is the last: its hard limit a second above
// the soft one, so that the decoder's SIGXCPU comes first and its end is a
// time-out, not the kernel's SIGKILL at once.
TEST_F(subverted_decoder, the_grant_for_an_images_size_leaves_a_second_to_the_hard_limit) {
  write_input("sized-spin");
  const pid_t tool = start_edgehold(dir_, {"in.subverted", "4"}, preload_subverted_decoder, 60);
  ASSERT_GT(tool, 0);
  const pid_t decoder = wait_for_decoder(tool);
  ASSERT_GT(decoder, 0) << "no decoding process appeared";
  // 3 s to begin with and 2 s for 20 MB of pixels.
  std::string cpu;
  for (int i = 0; i < 500 && cpu.substr(0, 2) != "5 "; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cpu = limit_line(decoder, "Max cpu time");
  }
  kill(decoder, SIGKILL);
  const run_result r = finish_within(tool, dir_, 20);
  EXPECT_EQ(cpu, "5 6 seconds");
  EXPECT_EQ(r.status, 1);
}

// Which of `markers` the readable mappings of `pid` hold, read through
// /proc/PID/mem. Mappings of more than 1 GB are left out: a sanitizer's
// shadow memory, reserved and never written by what it decodes.
std::vector<bool> memory_holds(pid_t pid, const std::vector<std::string>& markers) {
  std::vector<bool> found(markers.size(), false);
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return found;
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r')
      continue;
    if (line.find("[vvar]") != std::string::npos || end - start > (1UL << 30)) continue;
    std::string part(end - start, '\0');
    const ssize_t got = pread(mem, part.data(), part.size(), static_cast<off_t>(start));
    if (got <= 0) continue;
    part.resize(static_cast<std::size_t>(got));
    for (std::size_t i = 0; i < markers.size(); ++i) {
      if (part.find(markers[i]) != std::string::npos) found[i] = true;
    }
  }
  close(mem);
  return found;
}

// Markers set in the caller's environment and one in an argument (the
// input's name), looked for in the whole memory of a live decoder of `batch`
// or edgehold. edgehold's starter is a fork of the
// run, wiped: only the loader's own copy of its library path may remain.
// edgehold-batch's is the program executed afresh, which is given the
// library path on purpose.
void subverted_decoder::expect_memory_clean_of_environment(bool batch) {
#ifdef EDGEHOLD_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime keeps a copy of the environment of its own";
#endif
  write_input("spin");
  // Made of parts, so that this process's own memory, which the decoder
  // never copies, is not what is found.
  const std::string plain = std::string("EDGEHOLD_PLAIN_") + "MARKER_4d1c";
  const std::string tunable = std::string("EDGEHOLD_TUNABLE_") + "MARKER_93fa";
  const std::string library = std::string("/edgehold_library_") + "marker_7b20";
  const std::string argument = std::string("in-EDGEHOLD_ARGUMENT_") + "MARKER_5e31.subverted";
  fs::rename(path("in.subverted"), path(argument));
  const auto setup = [&] {
    preload_subverted_decoder();
    setenv("EDGEHOLD_TEST_SECRET", plain.c_str(), 1);
    setenv("GLIBC_TUNABLES", ("glibc.malloc.check=0:glibc." + tunable + "=1").c_str(), 1);
    setenv("LD_LIBRARY_PATH", library.c_str(), 1);
  };
  const pid_t tool = batch ? start_program(EDGEHOLD_BATCH_BINARY, dir_, {"4", argument}, setup, 60)
                           : start_edgehold(dir_, {argument, "4"}, setup, 60);
  ASSERT_GT(tool, 0);
  const pid_t decoder = wait_for_decoder(tool);
  ASSERT_GT(decoder, 0) << "no decoding process appeared";
  const std::vector<bool> found =
      memory_holds(decoder, {plain, tunable, "LD_LIBRARY_PATH=" + library, "TZ=UTC0", argument});
  kill(decoder, SIGKILL);
  finish_edgehold(tool, dir_);
  ASSERT_TRUE(found[3]) << "the decoder's memory could not be read";
  EXPECT_FALSE(found[0]) << "the plain variable";
  EXPECT_FALSE(found[1]) << "GLIBC_TUNABLES";
  EXPECT_FALSE(found[4]) << "the input's name, an argument";
  if (batch) {
    EXPECT_TRUE(found[2]) << "the library path is passed on to the starter";
  }
}

TEST_F(subverted_decoder, edgeholds_decoder_holds_nothing_of_the_callers_environment) {
  expect_memory_clean_of_environment(false);
}

TEST_F(subverted_decoder, batch_decoders_hold_nothing_of_the_callers_environment) {
  expect_memory_clean_of_environment(true);
}

// A decoder that someone stops and continues carries on; one that stays
// stopped ends the run within the bound the manual gives.
//
// The run gets a process group of its own, whose parent (this test) is in
// another group of the session: the kernel sends SIGHUP to a group with a
// stopped member once no process outside it holds it (an orphaned group),
// which this test's own group may become when whatever started the suite
// goes first.
void preload_in_own_group() {
  if (setpgid(0, 0) != 0) _exit(126);
  preload_subverted_decoder();
}

TEST_F(subverted_decoder, a_stop_and_continue_costs_only_the_pause) {
  write_input("spin-a-while");
  const pid_t tool = start_edgehold(dir_, {"in.subverted", "4"}, preload_in_own_group, 60);
  ASSERT_GT(tool, 0);
  const pid_t decoder = wait_for_decoder(tool);
  ASSERT_GT(decoder, 0) << "no decoding process appeared";
  kill(decoder, SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  kill(decoder, SIGCONT);
  const run_result r = finish_within(tool, dir_, 30);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(output()));
}

TEST_F(subverted_decoder, a_decoder_that_stays_stopped_ends_the_run) {
  write_input("spin");
  const auto start = std::chrono::steady_clock::now();
  const pid_t tool = start_edgehold(dir_, {"in.subverted", "4"}, preload_in_own_group, 60);
  ASSERT_GT(tool, 0);
  const pid_t decoder = wait_for_decoder(tool);
  ASSERT_GT(decoder, 0) << "no decoding process appeared";
  kill(decoder, SIGSTOP);
  // 10 s without CPU time ends it; a run still waiting at 30 s never will.
  const run_result r = finish_within(tool, dir_, 30);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string("File \"in.subverted") + timeout_line);
  // 10 s without CPU time, and some slack for a busy machine.
  EXPECT_LT(seconds, 20.0);
}

TEST_F(subverted_decoder, the_runs_own_cpu_limit_ends_it_as_out_of_time) {
  const run_result r = run("spin", [] {
    const rlimit one_second{1, 1};
    setrlimit(RLIMIT_CPU, &one_second);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string("File \"in.subverted") + timeout_line);
}

// ---------------------------------------------------------------------------
// A decoder that cannot be confined decodes nothing, and the line says why.

// For in_child: installs `program`, a filter that the run and every process
// it starts then live under (x86-64 only; ends the child with status 125
// where it cannot be installed).
void install_test_filter([[maybe_unused]] sock_filter* program,
                         [[maybe_unused]] unsigned short length) {
#if defined(__x86_64__)
  const sock_fprog filter{length, program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0)
    return;
#endif
  _exit(125);
}

// For in_child: from here on, installing a seccomp filter fails with EPERM,
// as in a container whose own filter forbids it.
void refuse_seccomp() {
#if defined(__x86_64__)
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_seccomp, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prctl, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_SECCOMP, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  install_test_filter(program, static_cast<unsigned short>(std::size(program)));
#else
  install_test_filter(nullptr, 0);
#endif
}

// For in_child: from here on, a process may read its own limits but setting
// one fails with EPERM, so that a new decoder's limits cannot be set; the
// run's grants to its decoder (prlimit of another pid) still work.
void refuse_own_limits() {
#if defined(__x86_64__)
  constexpr auto low = [](int argument) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                      sizeof(std::uint64_t) * static_cast<unsigned>(argument));
  };
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setrlimit, 8, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prlimit64, 0, 6),
      // prlimit64(0, resource, new, old): the caller's own, and a new limit.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low(0)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low(2)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low(2) + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
  };
  install_test_filter(program, static_cast<unsigned short>(std::size(program)));
#else
  install_test_filter(nullptr, 0);
#endif
}

// A step of a decoder's setting up that fails, and the detail of the line
// that names it (null where the library words it).
struct unconfinable {
  const char* name;
  void (*refuse)();
  const char* detail;
};

void PrintTo(const unconfinable& u, std::ostream* os) { *os << u.name; }

constexpr unconfinable unconfinables[] = {
    // The decoder's own seccomp filter (child.cpp), in libseccomp's words.
    {"seccomp", refuse_seccomp, nullptr},
    // Its limits, which the starter sets before it runs (starter.cpp).
    {"limits", refuse_own_limits, "Operation not permitted)."},
};

class unconfinable_decoder : public tool_test,
                             public ::testing::WithParamInterface<unconfinable> {};

TEST_P(unconfinable_decoder, decodes_nothing_and_is_named_so) {
#ifdef EDGEHOLD_SANITIZED
  // AddressSanitizer sets a limit of its own at the start, and dies where it
  // cannot.
  if (GetParam().refuse == refuse_own_limits) GTEST_SKIP() << "the sanitizers set limits";
#endif
  bitmap_ptr src = make_bitmap(37, 23, 24, pattern::blocks, 5);
  ASSERT_TRUE(save(src.get(), FIF_PNG, path("in.png")));
  const run_result r = run_edgehold(dir_, {"in.png", "4"}, GetParam().refuse, 60);
  ASSERT_NE(r.status, 125) << "the test's filter could not be installed";
  EXPECT_EQ(r.status, 1);
  const std::string lead =
      "File \"in.png\" could not be read: no confined decoder could be started (";
  EXPECT_EQ(r.out.rfind(lead, 0), 0u) << r.out;
  if (GetParam().detail != nullptr) {
    EXPECT_EQ(r.out, lead + GetParam().detail + "\n");
  }
  EXPECT_FALSE(fs::exists(output()));
}

INSTANTIATE_TEST_SUITE_P(sandbox, unconfinable_decoder, ::testing::ValuesIn(unconfinables),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
