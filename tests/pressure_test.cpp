// The tool under pressure from outside: a stream that never ends, memory that
// runs out, a reader of its output that has gone away, standard streams that
// were closed. Each run ends by itself with a line that says what happened,
// and a run whose output could be written writes it.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>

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
    big_jpeg_ = new std::string;
    const fs::path path = fs::temp_directory_path() / ("edgehold-big-" + std::to_string(getpid()));
    if (image && save(image.get(), FIF_JPEG, path, JPEG_QUALITYNORMAL))
      *big_jpeg_ = read_file(path);
    fs::remove(path);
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
// (its threads' stacks, the encoders' tables): an image that passes the size
// check is written.
class pressure_data : public tool_test, public ::testing::WithParamInterface<unsigned> {
 protected:
  // A 4000 x 4000 RGB PNG: 48 MB of pixels, made once.
  static void SetUpTestSuite() {
    bitmap_ptr image = make_bitmap(4000, 4000, 24, pattern::blocks, 7);
    big_png_ = new std::string;
    const fs::path path = fs::temp_directory_path() / ("edgehold-png-" + std::to_string(getpid()));
    if (image && save(image.get(), FIF_PNG, path, PNG_Z_BEST_SPEED)) *big_png_ = read_file(path);
    fs::remove(path);
  }
  static void TearDownTestSuite() {
    delete big_png_;
    big_png_ = nullptr;
  }
  static std::string* big_png_;
};
std::string* pressure_data::big_png_ = nullptr;

TEST_P(pressure_data, an_image_within_the_rule_is_written) {
  SKIP_UNDER_AN_ADDRESS_LIMIT();
  ASSERT_FALSE(big_png_->empty());
  std::ofstream(path("big.png"), std::ios::binary) << *big_png_;
  const rlim_t limit = GetParam() * mb;
  const run_result r = run_edgehold(
      dir_, {"big.png", "4"},
      [limit] {
        const rlimit data{limit, limit};
        if (setrlimit(RLIMIT_DATA, &data) != 0) _exit(124);
      },
      120);
  if (r.status == 0) {
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::exists(output()));
    return;
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "File \"big.png\" is too large to filter (4000 x 4000 pixels).\n");
  EXPECT_FALSE(fs::exists(output()));
}

// From a limit that leaves no room for the pixels to one that holds the run.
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
    // As `<&- >&-` leaves them.
    {"input_and_output", true, true, false},
    {"all_three", true, true, true},
};

class pressure_closed : public tool_test, public ::testing::WithParamInterface<closed_streams> {};

TEST_P(pressure_closed, standard_streams_still_give_the_output) {
  const closed_streams& c = GetParam();
  write_cut_jpeg(path("cut.jpg"));
  const run_result r = run_edgehold(dir_, {"cut.jpg", "4"}, [c] {
    if (c.input) close(STDIN_FILENO);
    if (c.output) close(STDOUT_FILENO);
    if (c.error) close(STDERR_FILENO);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(output()));
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"cut.jpg", "filtered.tif"}));
}

INSTANTIATE_TEST_SUITE_P(pressure, pressure_closed, ::testing::ValuesIn(closed_stream_sets),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
