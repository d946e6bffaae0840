// The tool under pressure from outside: a stream that never ends, memory that
// runs out, a reader of its output that has gone away, standard streams that
// were closed. Each run ends by itself with a line that says what happened,
// and a run whose output could be written writes it.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/bitmap.h"
#include "common/limits.h"
#include "images.h"
#include "run_tool.h"

namespace {

constexpr std::uint64_t mb = std::uint64_t{1} << 20;

// For in_child: limits the address space, as `ulimit -v` does.
void limit_address_space(std::uint64_t bytes) {
  const rlimit limit{bytes, bytes};
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(124);
}

// For in_child: standard input becomes a pipe that a process of its own
// fills with "y\n" for ever, as `yes |` does; the writer ends when the reader
// does.
void endless_input() {
  int ends[2];
  if (pipe(ends) != 0) _exit(124);
  const pid_t writer = fork();
  if (writer < 0) _exit(124);
  if (writer == 0) {
    close(ends[0]);
    signal(SIGPIPE, SIG_DFL);
    char block[1 << 16];
    for (std::size_t i = 0; i < sizeof block; i += 2) {
      block[i] = 'y';
      block[i + 1] = '\n';
    }
    while (write(ends[1], block, sizeof block) > 0) {
    }
    _exit(0);
  }
  close(ends[1]);
  if (dup2(ends[0], STDIN_FILENO) < 0) _exit(124);
  close(ends[0]);
}

#ifdef EDGEHOLD_SANITIZED
#define SKIP_UNDER_AN_ADDRESS_LIMIT() \
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves"
#else
#define SKIP_UNDER_AN_ADDRESS_LIMIT() (void)0
#endif

using pressure = tool_test;

// The bytes of `image` saved in format `fif`, for a suite to write out for
// each test; empty where it cannot be saved.
std::string encoded(FIBITMAP* image, FREE_IMAGE_FORMAT fif, int flags) {
  const fs::path path =
      fs::temp_directory_path() / ("edgehold-encoded-" + std::to_string(getpid()));
  std::string bytes;
  if (image != nullptr && save(image, fif, path, flags)) bytes = read_file(path);
  fs::remove(path);
  return bytes;
}

void write_cut_jpeg(const fs::path& path);

// ---------------------------------------------------------------------------
// A stream without end is read only as far as the run could hold it.

TEST_F(pressure, an_endless_pipe_is_refused_within_the_memory_limit) {
  SKIP_UNDER_AN_ADDRESS_LIMIT();
  const run_result r = run_edgehold(
      dir_, {"/dev/stdin", "4"},
      [] {
        endless_input();
        limit_address_space(768 * mb);
      },
      60);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "File \"/dev/stdin\" is too large to read into memory.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(output()));
}

// For in_child: standard input becomes a pipe that a process of its own
// fills with `head` and then, for ever or up to `total` bytes in all, with
// "y\n"; when the reader has gone it writes the count of bytes that went
// into the pipe to the file `count_path`.
void stream_input(const std::string& head, std::uint64_t total, const char* count_path) {
  int ends[2];
  if (pipe(ends) != 0) _exit(124);
  const pid_t writer = fork();
  if (writer < 0) _exit(124);
  if (writer == 0) {
    close(ends[0]);
    signal(SIGPIPE, SIG_IGN);
    std::uint64_t sent = 0;
    for (std::size_t done = 0; done < head.size();) {
      const ssize_t n = write(ends[1], head.data() + done, head.size() - done);
      if (n <= 0) _exit(0);
      done += static_cast<std::size_t>(n);
    }
    sent = head.size();
    static char block[1 << 16];
    for (std::size_t i = 0; i < sizeof block; i += 2) {
      block[i] = 'y';
      block[i + 1] = '\n';
    }
    while (total == 0 || sent < total) {
      const std::uint64_t left = total == 0 ? sizeof block : total - sent;
      const ssize_t n = write(ends[1], block, left < sizeof block ? left : sizeof block);
      if (n <= 0) break;
      sent += static_cast<std::uint64_t>(n);
    }
    close(ends[1]);
    if (count_path != nullptr) {
      // Written once the pipe is gone: the reader has ended.
      const std::string text = std::to_string(sent);
      const int out = open(count_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0 && write(out, text.data(), text.size()) < 0) _exit(1);
    }
    _exit(0);
  }
  close(ends[1]);
  if (dup2(ends[0], STDIN_FILENO) < 0) _exit(124);
  close(ends[0]);
}

// What the writer of stream_input() wrote, once it has said so.
std::uint64_t bytes_sent(const fs::path& count_path) {
  for (int i = 0; i < 5000 && !fs::exists(count_path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return std::stoull(read_file(count_path));
}

// The bytes read are bounded by a third of the memory the run may use, less
// its working memory: 768 MiB leaves (768 - 64) / 3 = 235 MiB at most, and
// that less a third of what the run has mapped at the start; a bound three
// times as high would read some 680 MiB.
TEST_F(pressure, an_endless_pipe_is_read_only_to_a_third_of_the_memory) {
  SKIP_UNDER_AN_ADDRESS_LIMIT();
  const std::string count_path = (root_ / "count").string();
  const run_result r = run_edgehold(
      dir_, {"/dev/stdin", "4"},
      [&count_path] {
        stream_input("", 0, count_path.c_str());
        limit_address_space(768 * mb);
      },
      60);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "File \"/dev/stdin\" is too large to read into memory.\n");
  const std::uint64_t sent = bytes_sent(count_path);
  // The pipe may hold a little more than the tool read.
  EXPECT_LE(sent, (768 - 64) * mb / 3 + mb);
  EXPECT_GE(sent, 150 * mb);
}

// The CRC of a PNG chunk over its type and data.
std::uint32_t png_crc(const std::string& bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string png_chunk(const char* type, const std::string& data) {
  const auto be32 = [](std::uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
    return std::string(b, 4);
  };
  const std::string body = type + data;
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(png_crc(body));
}

// An 8-bit grey PNG header claiming `width` x `height`, one IDAT of nothing
// and IEND: the header pass reads the size from it.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  std::string ihdr;
  for (const std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>(v >> shift);
  }
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", "") +
         png_chunk("IEND", "");
}

// The pixels that a stream may have are what the run may use, less the bytes
// it holds and its working memory, halved. Under 2 GiB, a stream of 300 MiB
// that claims 894.5 MiB of pixels (8192 x 114496 grey) is too large: those
// pixels would need 2 x 894.5 + 300 + 64 = 2153 MiB. Leaving the stream's
// bytes out, they would fit in 1853 MiB, and the run would go on to decode.
TEST_F(pressure, a_stream_too_large_with_its_own_bytes_is_refused) {
  SKIP_UNDER_AN_ADDRESS_LIMIT();
  const std::string head = png_claiming(8192, 114496);
  const run_result r = run_edgehold(
      dir_, {"/dev/stdin", "4"},
      [&head] {
        stream_input(head, 300 * mb, nullptr);
        limit_address_space(2048 * mb);
      },
      60);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "File \"/dev/stdin\" is too large to filter (8192 x 114496 pixels).\n");
  EXPECT_FALSE(fs::exists(output()));
}

// ---------------------------------------------------------------------------
// A standard output already past the file size limit: the messages are
// dropped, the run goes on and its status tells what happened.

struct past_size_limit {
  const char* name;
  const char* input;  // a cut JPEG, whose load prints a warning
  int status;
};
void PrintTo(const past_size_limit& p, std::ostream* os) { *os << p.name; }

constexpr past_size_limit past_size_limits[] = {
    {"a_warning_is_dropped_and_the_output_written", "cut.jpg", 0},
    {"a_failure_line_is_dropped", "missing.png", 1},
};

class pressure_size_limit : public tool_test,
                            public ::testing::WithParamInterface<past_size_limit> {};

TEST_P(pressure_size_limit, costs_only_the_messages) {
  const past_size_limit& p = GetParam();
  write_cut_jpeg(path("cut.jpg"));
  const std::string log = (root_ / "log").string();
  std::ofstream(log) << std::string(64 << 10, 'x');
  const run_result r = run_edgehold(dir_, {p.input, "4"}, [&log] {
    const int out = open(log.c_str(), O_WRONLY | O_APPEND);
    if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(124);
    // The output file fits; standard output is past the limit already.
    const rlimit limit{32 << 10, 32 << 10};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(124);
  });
  EXPECT_EQ(r.status, p.status);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fs::file_size(log), std::uintmax_t{64 << 10});
  EXPECT_EQ(fs::exists(output()), p.status == 0);
}

INSTANTIATE_TEST_SUITE_P(pressure, pressure_size_limit, ::testing::ValuesIn(past_size_limits),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// The run's own CPU limit ends it with its line and status 1, and leaves
// nothing behind: the old output as it was, no temporary file.

// The CPU time a process's threads have used, in seconds (its children not
// counted); 0 once it can no longer be read.
double cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  // After the name: state, then ten more fields before utime and stime.
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;
  for (int i = 0; i < 11; ++i) fields >> skipped;
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) return 0;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct cpu_limit {
  const char* name;
  bool at_the_sync;                 // lowered at the new file's fsync; else set from the start
  bool named_temporary;             // on a file system without unnamed files
  bool soft_equal_to_hard = false;  // from the start, 3 s soft and hard, as ulimit -t sets
};
void PrintTo(const cpu_limit& c, std::ostream* os) { *os << c.name; }

constexpr cpu_limit cpu_limits[] = {
    // One second of CPU time: the run's own threads take about 2 on 96 MP
    // of noise, wherever they run (the decoder's time is its own).
    {"from_the_start", false, false},
    // Lowered below what the run has used while it waits in the fsync of its
    // complete new file, which has no name yet.
    {"at_the_sync", true, false},
    // The handler removes the temporary name.
    {"at_the_sync_named_temporary", true, true},
    // The kernel would kill at the tick of SIGXCPU: the run lowers its soft
    // limit to 1 s first.
    {"soft_equal_to_hard", false, false, true},
};

class pressure_cpu : public tool_test, public ::testing::WithParamInterface<cpu_limit> {
 protected:
  // 96 MP of noise as a JPEG of some 40 MB, made once: decoded in the
  // decoder, on the run's own clock only from its pixels on.
  static void SetUpTestSuite() {
    input_ = new fs::path(fs::temp_directory_path() /
                          ("edgehold-cpu-" + std::to_string(getpid()) + ".jpg"));
    bitmap_ptr image = make_bitmap(12000, 8000, 24, pattern::noise, 5);
    if (!image || !save(image.get(), FIF_JPEG, *input_, JPEG_QUALITYNORMAL)) input_->clear();
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove(*input_, ignored);
    delete input_;
    input_ = nullptr;
  }
  static fs::path* input_;
};
fs::path* pressure_cpu::input_ = nullptr;

TEST_P(pressure_cpu, ends_the_run_with_its_line) {
  const cpu_limit& c = GetParam();
  ASSERT_FALSE(input_->empty());
  if (c.named_temporary && !can_refuse_unnamed_files())
    GTEST_SKIP() << "cannot hide O_TMPFILE from the tool here (seccomp, x86-64)";
  if (c.at_the_sync && !can_watch_syncs())
    GTEST_SKIP() << "cannot watch the tool's fsync calls here (seccomp user notification)";
  const std::string old = "the previous filtered.tif";
  std::ofstream(output()) << old;
  // At the first sync, of the new file: the run waits there, its clock
  // stopped, so what it has used is read exactly and the limit lowered
  // below it. The kernel would send SIGXCPU at its next tick on a CPU of
  // the run's, which may fall after the rename; the test sends it at once,
  // as the run's clock has passed the limit.
  pid_t pid = -1;
  double used_at_sync = -1;
  bool lowered = false;
  sync_watch watch([&](const std::string& fd_path) {
    struct stat st {};
    if (used_at_sync >= 0 || stat(fd_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    used_at_sync = cpu_seconds(pid);
    const rlimit limit{1, RLIM_INFINITY};
    lowered = prlimit(pid, RLIMIT_CPU, &limit, nullptr) == 0 && kill(pid, SIGXCPU) == 0;
    return 0;
  });
  const bool from_start = !c.at_the_sync, named = c.named_temporary;
  const bool equal = c.soft_equal_to_hard;
  const std::function<void()> watching = c.at_the_sync ? watch.in_child() : std::function<void()>();
  pid = start_edgehold(dir_, {input_->string(), "2"}, [from_start, named, equal, watching] {
    if (named) refuse_unnamed_files();
    if (from_start) {
      const rlimit limit = equal ? rlimit{3, 3} : rlimit{1, RLIM_INFINITY};
      if (setrlimit(RLIMIT_CPU, &limit) != 0) _exit(124);
    }
    if (watching) watching();
  });
  ASSERT_GT(pid, 0);
  if (c.at_the_sync) watch.start();
  const run_result r = finish_edgehold(pid, dir_);
  watch.finish();
  if (c.at_the_sync) {
    EXPECT_GT(used_at_sync, 1.0) << "the run had not used a second of CPU time by its sync";
    EXPECT_TRUE(lowered) << "the limit could not be lowered, or SIGXCPU not sent";
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Filtering \"" + input_->string() + "\" did not finish within the CPU time allowed.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(read_file(output()) == old) << "filtered.tif has new contents";
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"filtered.tif"});
}

INSTANTIATE_TEST_SUITE_P(pressure, pressure_cpu, ::testing::ValuesIn(cpu_limits),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Memory that runs out: whatever the limit, the run is written, or refused as
// too large before it starts, or ends with the line for a lack of memory.

const std::string big_jpeg_line_too_large =
    "File \"big.jpg\" is too large to filter (6000 x 6000 pixels).\n";
const std::string big_jpeg_line_no_memory = "Not enough memory to filter \"big.jpg\".\n";

class pressure_memory : public tool_test, public ::testing::WithParamInterface<unsigned> {
 protected:
  // A 6000 x 6000 RGB JPEG: 103 MB of pixels, a few MB of file.
  static void SetUpTestSuite() {
    bitmap_ptr image = make_bitmap(6000, 6000, 24, pattern::blocks, 3);
    big_jpeg_ = new std::string(encoded(image.get(), FIF_JPEG, JPEG_QUALITYNORMAL));
  }
  static void TearDownTestSuite() {
    delete big_jpeg_;
    big_jpeg_ = nullptr;
  }
  static std::string* big_jpeg_;
};
std::string* pressure_memory::big_jpeg_ = nullptr;

TEST_P(pressure_memory, ends_with_the_output_or_a_line_about_memory) {
  SKIP_UNDER_AN_ADDRESS_LIMIT();
  ASSERT_FALSE(big_jpeg_->empty());
  std::ofstream(path("big.jpg"), std::ios::binary) << *big_jpeg_;
  const std::uint64_t limit = GetParam() * mb;
  const run_result r = run_edgehold(
      dir_, {"big.jpg", "4"}, [limit] { limit_address_space(limit); }, 120);
  if (r.status == 0) {
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::exists(output()));
    return;
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out == big_jpeg_line_too_large || r.out == big_jpeg_line_no_memory) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(output()));
}

// Limits from far too small to enough, in steps that cross every allocation
// of a run: the decoder's, the copy of its pixels, the filter's result, the
// threads and the encoder.
INSTANTIATE_TEST_SUITE_P(pressure, pressure_memory,
                         ::testing::Values(150u, 200u, 250u, 300u, 350u, 400u, 450u, 500u, 600u,
                                           800u),
                         [](const auto& param_info) {
                           return std::to_string(param_info.param) + "_mb";
                         });

// Under a data limit, the rule counts what the run takes beside the images
// (its threads' stacks, the encoders' tables): below the rule's figure the
// image is refused as too large before it is decoded, and with that figure
// and room for what the run has mapped at its start it is written.
class pressure_data : public tool_test, public ::testing::WithParamInterface<unsigned> {
 protected:
  // A 4000 x 4000 RGB PNG: 48 MB of pixels, made once.
  static void SetUpTestSuite() {
    bitmap_ptr image = make_bitmap(4000, 4000, 24, pattern::blocks, 7);
    big_png_ = new std::string(encoded(image.get(), FIF_PNG, PNG_Z_BEST_SPEED));
  }
  static void TearDownTestSuite() {
    delete big_png_;
    big_png_ = nullptr;
  }
  static std::string* big_png_;
};
std::string* pressure_data::big_png_ = nullptr;

// What the run has mapped of data when it starts, in a Release build (some
// 2 MiB), with room to spare: more than this above the rule's figure, the
// image fits.
constexpr std::uint64_t mapped_at_start = 24 * mb;

TEST_P(pressure_data, an_image_within_the_rule_is_written) {
  SKIP_UNDER_AN_ADDRESS_LIMIT();
  ASSERT_FALSE(big_png_->empty());
  std::ofstream(path("big.png"), std::ios::binary) << *big_png_;
  // On two CPUs (one where only one is usable), so that the rule's figure is
  // the same on every machine: the working memory of two CPUs and two copies
  // of the pixels.
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  const unsigned cpus = std::min(2u, limits_now().cpus);
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  unsigned taken = 0;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  const std::uint64_t pixels = bitmap_bytes(bitmap_pitch(4000, 24), 4000);
  const std::uint64_t rule =
      working_memory(cpus, 0, this_process().thread_stack) + pixel_copies * pixels;
  const rlim_t limit = GetParam() * mb;
  const run_result r = run_edgehold(
      dir_, {"big.png", "4"},
      [limit, chosen] {
        const rlimit data{limit, limit};
        if (setrlimit(RLIMIT_DATA, &data) != 0 || sched_setaffinity(0, sizeof chosen, &chosen) != 0)
          _exit(124);
      },
      120);
  SCOPED_TRACE("the rule's figure: " + std::to_string(rule / mb) + " MiB");
  if (limit >= rule + mapped_at_start) {
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    // The bytes of a run without the limit.
    const fs::path free_dir = root_ / "unlimited";
    fs::create_directory(free_dir);
    ASSERT_EQ(run_edgehold(free_dir, {path("big.png").string(), "4"}).status, 0);
    EXPECT_TRUE(read_file(output()) == read_file(free_dir / "filtered.tif"));
    return;
  }
  if (limit < rule) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "File \"big.png\" is too large to filter (4000 x 4000 pixels).\n");
    EXPECT_FALSE(fs::exists(output()));
    return;
  }
  // Within what the run has mapped at its start: either, as that decides.
  if (r.status != 0) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "File \"big.png\" is too large to filter (4000 x 4000 pixels).\n");
    EXPECT_FALSE(fs::exists(output()));
  }
}

// From a limit that leaves no room for the pixels to one that holds the run
// many times over: on two CPUs the rule's figure is 80 MiB of working memory
// and 92 MiB of pixels, so that 100 and 150 MB are refused and 200 MB and
// more are written.
constexpr unsigned data_limits_mb[] = {100, 150, 200, 250, 300, 350, 400};

INSTANTIATE_TEST_SUITE_P(pressure, pressure_data, ::testing::ValuesIn(data_limits_mb),
                         [](const auto& param_info) {
                           return std::to_string(param_info.param) + "_mb";
                         });

TEST_F(pressure_memory, too_little_for_two_copies_is_refused_at_once) {
  SKIP_UNDER_AN_ADDRESS_LIMIT();
  std::ofstream(path("big.jpg"), std::ios::binary) << *big_jpeg_;
  const run_result r = run_edgehold(dir_, {"big.jpg", "4"}, [] { limit_address_space(200 * mb); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, big_jpeg_line_too_large);
}

TEST_F(pressure_memory, enough_for_the_run_is_enough) {
  SKIP_UNDER_AN_ADDRESS_LIMIT();
  std::ofstream(path("big.jpg"), std::ios::binary) << *big_jpeg_;
  const run_result r = run_edgehold(dir_, {"big.jpg", "4"}, [] { limit_address_space(1024 * mb); });
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(pressure, a_tiny_file_that_claims_gigapixels_is_refused_under_a_limit) {
  SKIP_UNDER_AN_ADDRESS_LIMIT();
  // A binary PGM header for 60000 x 60000 (3.6 GB of pixels), then a few
  // bytes of them.
  std::ofstream(path("claims.pgm"), std::ios::binary) << "P5\n60000 60000\n255\n"
                                                      << std::string(4096, '\x80');
  const run_result r =
      run_edgehold(dir_, {"claims.pgm", "4"}, [] { limit_address_space(4096 * mb); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "File \"claims.pgm\" is too large to filter (60000 x 60000 pixels).\n");
}

// ---------------------------------------------------------------------------
// A reader of the output that has gone away, closed standard streams.

// A JPEG cut short: its load prints a warning, and still gives a picture.
void write_cut_jpeg(const fs::path& path) {
  bitmap_ptr image = make_bitmap(64, 48, 24, pattern::noise, 11);
  const fs::path whole = path.string() + ".whole";
  ASSERT_TRUE(save(image.get(), FIF_JPEG, whole));
  const std::string bytes = read_file(whole);
  fs::remove(whole);
  std::ofstream(path, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
}

TEST_F(pressure, a_closed_pipe_on_standard_output_costs_only_the_messages) {
  write_cut_jpeg(path("cut.jpg"));
  const run_result r = run_edgehold(dir_, {"cut.jpg", "4"}, [] {
    // As `| true` leaves it: a pipe whose reader has gone.
    int ends[2];
    if (pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) _exit(124);
    close(ends[0]);
    close(ends[1]);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(output()));
}

struct closed_streams {
  const char* name;
  bool input, output, error;
};
void PrintTo(const closed_streams& c, std::ostream* os) { *os << c.name; }

constexpr closed_streams closed_stream_sets[] = {
    {"input", true, false, false},
    // As `2>&-` leaves it: no file the run opens may become descriptor 2.
    {"error", false, false, true},
    // As `<&- >&-` leaves them.
    {"input_and_output", true, true, false},
    {"all_three", true, true, true},
};

class pressure_closed : public tool_test, public ::testing::WithParamInterface<closed_streams> {};

// Each closed stream is opened on /dev/null first thing: a file the run
// opens later takes none of their numbers, so that neither the library's
// diagnostics nor anything written to standard error lands in filtered.tif,
// and standard output, where open, holds what a run with all three open
// prints.
TEST_P(pressure_closed, standard_streams_still_give_the_output) {
  const closed_streams& c = GetParam();
  write_cut_jpeg(path("cut.jpg"));
  const run_result open_run = run_edgehold(dir_, {"cut.jpg", "4"});
  ASSERT_EQ(open_run.status, 0);
  ASSERT_NE(open_run.out, "") << "the cut JPEG gave no diagnostics to show";
  const std::string expected = read_file(output());
  fs::remove(output());
  // While the new file is synced, each closed stream's descriptor leads to
  // /dev/null.
  std::vector<std::string> seen;
  sync_watch watch([&seen, c](const std::string& fd_path) {
    for (const auto& [closed, fd] :
         {std::pair(c.input, STDIN_FILENO), std::pair(c.output, STDOUT_FILENO),
          std::pair(c.error, STDERR_FILENO)}) {
      if (closed) seen.push_back(descriptor_of_caller(fd_path, fd));
    }
    return 0;
  });
  const bool watched = can_watch_syncs();
  const std::function<void()> watching = watched ? watch.in_child() : std::function<void()>();
  const pid_t pid = start_edgehold(dir_, {"cut.jpg", "4"}, [c, watching] {
    if (c.input) close(STDIN_FILENO);
    if (c.output) close(STDOUT_FILENO);
    if (c.error) close(STDERR_FILENO);
    if (watching) watching();
  });
  ASSERT_GT(pid, 0);
  if (watched) watch.start();
  const run_result r = finish_edgehold(pid, dir_);
  watch.finish();
  EXPECT_EQ(r.status, 0);
  if (watched) {
    EXPECT_FALSE(seen.empty()) << "no sync was seen";
    for (const std::string& target : seen) EXPECT_EQ(target, "/dev/null");
  }
  EXPECT_TRUE(read_file(output()) == expected) << "filtered.tif differs from an open run's";
  if (!c.output) {
    EXPECT_EQ(r.out, open_run.out);
  }
  if (!c.error) {
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"cut.jpg", "filtered.tif"}));
}

INSTANTIATE_TEST_SUITE_P(pressure, pressure_closed, ::testing::ValuesIn(closed_stream_sets),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
