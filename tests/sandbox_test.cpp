// The confined decoding process: what its filter refuses, what its limits
// stop, what the parent accepts from it, and that a confined load gives the
// image an ordinary load gives.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ostream>
#include <string>

#include "handback.h"
#include "images.h"
#include "load.h"
#include "run_tool.h"
#include "sandbox.h"

namespace {

// ---------------------------------------------------------------------------
// The filter, in a child that confines itself and then makes one call.

enum class attempt {
  read_input,       // read the input it was given
  write_output,     // write to standard output
  allocate,         // take and free a large block of memory
  raise_cpu_limit,  // grant itself time for a large image
  open_file,        // open a file
  make_socket,      // open a socket
  run_program,      // exec a program
  trace_parent,     // attach to its parent
  fork_child,       // start a process
  read_other_file,  // read a descriptor it was not given
  map_executable,   // map memory it could run code from
  raise_memory,     // lift its address-space limit
};

struct confined_call {
  const char* name;
  attempt what;
  bool allowed;
};
void PrintTo(const confined_call& c, std::ostream* os) { *os << c.name; }

constexpr confined_call confined_calls[] = {
    {"read_input", attempt::read_input, true},
    {"write_output", attempt::write_output, true},
    {"allocate", attempt::allocate, true},
    {"raise_cpu_limit", attempt::raise_cpu_limit, true},
    {"open_file", attempt::open_file, false},
    {"make_socket", attempt::make_socket, false},
    {"run_program", attempt::run_program, false},
    {"trace_parent", attempt::trace_parent, false},
    {"fork_child", attempt::fork_child, false},
    {"read_other_file", attempt::read_other_file, false},
    {"map_executable", attempt::map_executable, false},
    {"raise_memory", attempt::raise_memory, false},
};

// Exit 0 when the call succeeded, 3 when it failed without killing.
[[noreturn]] void make(attempt what, int input, int other) {
  char byte = 0;
  bool done = false;
  switch (what) {
    case attempt::read_input:
      done = read(input, &byte, 1) == 1;
      break;
    case attempt::write_output:
      done = write(STDOUT_FILENO, "", 0) == 0;
      break;
    case attempt::allocate: {
      void* block = std::malloc(std::size_t{64} << 20);
      done = block != nullptr;
      std::free(block);
      break;
    }
    case attempt::raise_cpu_limit:
      allow_cpu_for_pixels(std::uint64_t{1} << 30);
      done = true;
      break;
    case attempt::open_file:
      done = open("/etc/passwd", O_RDONLY) >= 0;
      break;
    case attempt::make_socket:
      done = socket(AF_INET, SOCK_STREAM, 0) >= 0;
      break;
    case attempt::run_program: {
      char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
      execv("/bin/true", argv);
      break;
    }
    case attempt::trace_parent:
      done = ptrace(PTRACE_ATTACH, getppid(), nullptr, nullptr) == 0;
      break;
    case attempt::fork_child:
      done = fork() >= 0;
      break;
    case attempt::read_other_file:
      done = read(other, &byte, 1) == 1;
      break;
    case attempt::map_executable:
      done = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) !=
             MAP_FAILED;
      break;
    case attempt::raise_memory: {
      const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      done = setrlimit(RLIMIT_AS, &unlimited) == 0;
      break;
    }
  }
  _exit(done ? 0 : 3);
}

// The wait status of a child that confines itself and then runs `body`.
template <typename function>
int confined_status(const decoder_budget& budget, int input, function body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!confine_decoder({input, STDOUT_FILENO, STDERR_FILENO}, budget)) _exit(4);
    body();
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

decoder_budget small_budget() { return budget_for(std::uint64_t{1} << 30, 0, 0, 0); }

class sandbox_filter : public tool_test, public ::testing::WithParamInterface<confined_call> {};

TEST_P(sandbox_filter, allows_decoding_and_kills_anything_else) {
  const confined_call& c = GetParam();
  std::ofstream(path("input")) << "some bytes";
  std::ofstream(path("other")) << "other bytes";
  const int input = open(path("input").c_str(), O_RDONLY);
  const int other = open(path("other").c_str(), O_RDONLY);
  ASSERT_GE(input, 0);
  ASSERT_GE(other, 0);
  const int status = confined_status(small_budget(), input, [&] { make(c.what, input, other); });
  close(input);
  close(other);
  ASSERT_NE(status, -1);
  if (c.allowed) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  } else {
    ASSERT_TRUE(WIFSIGNALED(status)) << "the call was not stopped; exit status "
                                     << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), SIGSYS);
  }
}

INSTANTIATE_TEST_SUITE_P(sandbox, sandbox_filter, ::testing::ValuesIn(confined_calls),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// The limits.

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void spin(std::uint64_t rounds) {
  volatile std::uint64_t sink = 0;
  for (std::uint64_t i = 0; i < rounds; ++i) sink = sink + i;
}

// How many rounds of spin() take `seconds` of CPU time here; measured
// before the child is confined, for a confined child cannot read that clock.
std::uint64_t rounds_for(double seconds) {
  const double start = cpu_seconds();
  spin(10'000'000);
  const double per_round = (cpu_seconds() - start) / 1e7;
  return static_cast<std::uint64_t>(seconds / per_round);
}

TEST(sandbox_limits, a_decoder_that_spins_is_stopped_by_its_cpu_limit) {
  const decoder_budget budget = small_budget();
  const int status = confined_status(budget, -1, [] { spin(UINT64_MAX); });
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGXCPU);
}

TEST(sandbox_limits, the_size_of_an_image_buys_time) {
  decoder_budget budget = small_budget();
  EXPECT_EQ(cpu_seconds_for(budget, 0), budget.cpu_seconds);
  EXPECT_EQ(cpu_seconds_for(budget, 10'000'001), budget.cpu_seconds + 2);
  EXPECT_EQ(cpu_seconds_for(budget, UINT64_MAX), budget.max_cpu_seconds);
  // Granted 1 s more than it starts with, a decoder outlives its first limit.
  const std::uint64_t beyond = rounds_for(budget.cpu_seconds + 0.5);
  const int status = confined_status(budget, -1, [beyond] {
    allow_cpu_for_pixels(10'000'000);
    spin(beyond);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(sandbox_limits, an_input_of_many_megabytes_buys_time) {
  EXPECT_EQ(budget_for(0, 3'000'000, 0, 0).cpu_seconds, small_budget().cpu_seconds + 3);
}

TEST(sandbox_limits, address_space_beyond_the_budget_is_refused) {
#ifdef EDGEHOLD_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  // Pixels of 64 MB on a machine of 256 MB, in a process that has nothing
  // mapped: 128 MB in all, so 256 MB cannot be had.
  const decoder_budget budget = budget_for(64u << 20, 0, 0, 256u << 20);
  const int status = confined_status(budget, -1, [] {
    void* block = std::malloc(std::size_t{256} << 20);
    _exit(block == nullptr ? 0 : 3);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// ---------------------------------------------------------------------------
// What the parent accepts as a hand-back.

constexpr std::uint64_t region_size = 1 << 20;
constexpr std::uint64_t pixel_limit = 1 << 19;

// A valid hand-back of a 10x6 8-bit image at offset 4096.
handback good_handback() {
  handback h{};
  h.magic = handback_done;
  h.outcome = static_cast<std::uint32_t>(failure::none);
  h.width = 10;
  h.height = 6;
  h.type = FIT_BITMAP;
  h.bpp = 8;
  h.pitch = 12;
  h.dots_per_meter_x = 3780;
  h.dots_per_meter_y = 2835;
  h.has_pixels = 1;
  h.pixel_offset = 4096;
  h.pixel_size = 72;
  return h;
}

enum class spoil {
  magic,
  outcome,
  zero_width,
  huge_width,
  unknown_type,
  odd_depth,
  no_pixels_for_a_kind_the_filter_takes,
  pixels_for_a_kind_the_filter_refuses,
  short_pitch,
  long_pitch,
  size_not_pitch_times_height,
  size_that_wraps_around,
  over_the_pixel_limit,
  inside_the_header,
  misaligned,
  past_the_region,
  running_off_the_region,
};

struct bad_handback {
  const char* name;
  spoil how;
};
void PrintTo(const bad_handback& b, std::ostream* os) { *os << b.name; }

constexpr bad_handback bad_handbacks[] = {
    {"magic", spoil::magic},  // the child never finished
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
    {"size_not_pitch_times_height", spoil::size_not_pitch_times_height},
    // pitch * height overflows 64 bits to a small size.
    {"size_that_wraps_around", spoil::size_that_wraps_around},
    {"over_the_pixel_limit", spoil::over_the_pixel_limit},
    {"inside_the_header", spoil::inside_the_header},
    {"misaligned", spoil::misaligned},
    {"past_the_region", spoil::past_the_region},
    {"running_off_the_region", spoil::running_off_the_region},  // offset + size wraps
};

handback spoiled(spoil how) {
  handback h = good_handback();
  switch (how) {
    case spoil::magic:
      h.magic = 0;
      break;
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
    case spoil::size_not_pitch_times_height:
      h.pixel_size = 60;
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
    case spoil::inside_the_header:
      h.pixel_offset = 64;
      break;
    case spoil::misaligned:
      h.pixel_offset = 4100;
      break;
    case spoil::past_the_region:
      h.pixel_offset = region_size + 4096;
      break;
    case spoil::running_off_the_region:
      h.pixel_offset = UINT64_MAX - 15;
      break;
  }
  return h;
}

class handback_check : public ::testing::TestWithParam<bad_handback> {};

TEST_P(handback_check, refuses_a_header_that_lies) {
  EXPECT_EQ(check_handback(spoiled(GetParam().how), region_size, pixel_limit).kind,
            failure::decoder_crashed);
}

INSTANTIATE_TEST_SUITE_P(sandbox, handback_check, ::testing::ValuesIn(bad_handbacks),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(handback_check, passes_on_what_the_decoder_reported) {
  handback h = good_handback();
  h.outcome = static_cast<std::uint32_t>(failure::too_large);
  h.width = 100000;
  h.height = 70000;
  const run_failure large = check_handback(h, region_size, pixel_limit);
  EXPECT_EQ(large.kind, failure::too_large);
  EXPECT_EQ(large.width, 100000u);
  EXPECT_EQ(large.height, 70000u);
  h.outcome = static_cast<std::uint32_t>(failure::decoder_crashed);
  EXPECT_EQ(check_handback(h, region_size, pixel_limit).kind, failure::decoder_crashed);
  h = good_handback();
  h.magic = handback_unconfined;
  h.error = EPERM;
  const run_failure refused = check_handback(h, region_size, pixel_limit);
  EXPECT_EQ(refused.kind, failure::decoder_not_confined);
  EXPECT_EQ(refused.error, EPERM);
}

void forget(void*, std::size_t) noexcept {}

TEST(handback_check, a_good_header_becomes_a_bitmap_over_the_shared_pixels) {
  const handback h = good_handback();
  ASSERT_FALSE(check_handback(h, region_size, pixel_limit));
  handback with_palette = h;
  for (int i = 0; i < 256; ++i) with_palette.palette[i].rgbRed = static_cast<BYTE>(255 - i);
  std::uint8_t pixels[72] = {};
  bitmap_ptr image;
  ASSERT_FALSE(adopt_handback(with_palette, pixels, {forget, pixels, sizeof pixels}, image));
  ASSERT_TRUE(image);
  EXPECT_EQ(FreeImage_GetBits(image.get()), pixels) << "the pixels must not be copied";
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
  ASSERT_FALSE(load_image(path("in").c_str(), 0, confined));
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
  EXPECT_EQ(pixel_bytes(confined.get()), pixel_bytes(plain.get()));
  EXPECT_EQ(palette_bytes(confined.get()), palette_bytes(plain.get()));
}

INSTANTIATE_TEST_SUITE_P(sandbox, confined_load, ::testing::ValuesIn(plain_formats),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
