// End-to-end tests: the built binary, run in a fresh directory of its own.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/escape.h"
#include "common/messages.h"
#include "images.h"
#include "output/save.h"
#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

using cli = tool_test;

// ---------------------------------------------------------------------------
// Successful runs.

TEST_F(cli, smooths_a_palettised_image) {
  bitmap_ptr src = make_bitmap(45, 31, 8, pattern::blocks, 3);
  ASSERT_TRUE(save(src.get(), FIF_PNG, path("scan.png")));
  const run_result r = run_edgehold(dir_, {"scan.png", "2.5"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  expect_output_matches(path("scan.png"), 2.5);
  // TIFF keeps the resolution in whole dots per inch: compare with what the
  // library itself makes of the source's resolution in a TIFF.
  ASSERT_TRUE(save(src.get(), FIF_TIFF, root_ / "expected.tif"));
  bitmap_ptr expected = load(root_ / "expected.tif");
  bitmap_ptr written = load(output());
  EXPECT_EQ(FreeImage_GetDotsPerMeterX(written.get()), FreeImage_GetDotsPerMeterX(expected.get()));
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(written.get()), FreeImage_GetDotsPerMeterY(expected.get()));
}

TEST_F(cli, smooths_a_colour_photograph) {
  bitmap_ptr src = make_bitmap(64, 40, 24, pattern::gentle, 4);
  ASSERT_TRUE(save(src.get(), FIF_JPEG, path("photo.jpg"), JPEG_QUALITYGOOD));
  const run_result r = run_edgehold(dir_, {"photo.jpg", "4"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  expect_output_matches(path("photo.jpg"), 4.0);
}

TEST_F(cli, content_decides_over_the_name) {
  bitmap_ptr src = make_bitmap(20, 20, 24, pattern::blocks, 5);
  ASSERT_TRUE(save(src.get(), FIF_PNG, path("really-a-png.jpg")));
  const run_result r = run_edgehold(dir_, {"really-a-png.jpg", "3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  expect_output_matches(path("really-a-png.jpg"), 3.0);
}

// How atof reads the radius: the text is never refused.
struct radius_text {
  const char* name;
  const char* text;
  double value;
};
void PrintTo(const radius_text& r, std::ostream* os) { *os << '"' << r.text << '"'; }
constexpr radius_text radius_texts[] = {
    {"no_number", "abc", 0.0},                // 0: the image comes back unchanged
    {"trailing_text", "4xyz", 4.0},           // trailing text is ignored
    {"space_and_exponent", "  1.5e1", 15.0},  // leading space and an exponent
    {"negative", "-2", 2.0},                  // only the square counts
};

class cli_radius : public cli, public ::testing::WithParamInterface<radius_text> {};

TEST_P(cli_radius, is_read_as_atof_reads_it) {
  bitmap_ptr src = make_bitmap(30, 30, 8, pattern::gentle, 6);
  ASSERT_TRUE(save(src.get(), FIF_BMP, path("in.bmp")));
  const run_result r = run_edgehold(dir_, {"in.bmp", GetParam().text});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  expect_output_matches(path("in.bmp"), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(cli, cli_radius, ::testing::ValuesIn(radius_texts),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(cli, images_below_three_pixels_are_written_unchanged) {
  constexpr unsigned sizes[][3] = {{1, 1, 24}, {2, 6, 8}, {6, 2, 24}};
  for (const auto& size : sizes) {
    bitmap_ptr src = make_bitmap(size[0], size[1], size[2], pattern::noise, size[0] * 10 + size[1]);
    ASSERT_TRUE(save(src.get(), FIF_PNG, path("small.png")));
    const run_result r = run_edgehold(dir_, {"small.png", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    bitmap_ptr written = load(output());
    ASSERT_TRUE(written);
    EXPECT_EQ(unpadded_pixels(written.get()), unpadded_pixels(src.get()));
  }
}

TEST_F(cli, a_new_output_is_created_as_a_plain_create_would) {
  bitmap_ptr src = make_bitmap(12, 12, 24, pattern::gentle, 7);
  ASSERT_TRUE(save(src.get(), FIF_PNG, path("in.png")));
  const run_result r = run_edgehold(dir_, {"in.png", "2"}, [] { umask(027); });
  EXPECT_EQ(r.status, 0);
  expect_output_matches(path("in.png"), 2.0);
  struct stat st {};
  ASSERT_EQ(stat(output().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"filtered.tif", "in.png"}));
}

TEST_F(cli, paths_with_awkward_characters_and_great_length_work) {
  bitmap_ptr src = make_bitmap(10, 10, 8, pattern::gentle, 8);
  // A long path made of several directory levels, each a legal name.
  fs::path deep = dir_;
  for (int i = 0; i < 6; ++i) deep /= std::string(120, static_cast<char>('a' + i));
  fs::create_directories(deep);
  const fs::path names[] = {deep / "in.png", path("100%s %n \xc3\xa9.png"), path("-dash.png")};
  for (const fs::path& p : names) {
    ASSERT_TRUE(save(src.get(), FIF_PNG, p));
    const std::string arg = p.filename().string() == "-dash.png" ? "-dash.png" : p.string();
    const run_result r = run_edgehold(dir_, {arg, "1"});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out, "") << arg;
    expect_output_matches(p, 1.0);
  }
}

// ---------------------------------------------------------------------------
// Failures: one line, a non-zero status, and no output file.

struct argument_list {
  int count;
  const char* args[4];
};
void PrintTo(const argument_list& list, std::ostream* os) { *os << list.count << " arguments"; }

constexpr argument_list wrong_argument_lists[] = {
    {0, {}},                        // no arguments at all
    {1, {"in.png"}},                // the radius is missing
    {3, {"in.png", "1", "extra"}},  // one too many
    {4, {"in.png", "1", "2", "3"}},
};

class cli_usage : public cli, public ::testing::WithParamInterface<argument_list> {};

TEST_P(cli_usage, prints_the_usage_line_and_touches_nothing) {
  const argument_list& list = GetParam();
  bitmap_ptr src = make_bitmap(8, 8, 8, pattern::gentle, 9);
  ASSERT_TRUE(save(src.get(), FIF_PNG, path("in.png")));
  const run_result r =
      run_edgehold(dir_, std::vector<std::string>(list.args, list.args + list.count));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "Usage : edgehold <input_file> <radius (double)>\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"in.png"});
}

INSTANTIATE_TEST_SUITE_P(cli, cli_usage, ::testing::ValuesIn(wrong_argument_lists),
                         [](const auto& param_info) {
                           return std::to_string(param_info.param.count) + "_arguments";
                         });

struct bad_input {
  const char* name;     // the file's name, as passed on the command line
  const char* content;  // nullptr: the file does not exist
  const char* line;     // what the tool must print after the name
};
void PrintTo(const bad_input& b, std::ostream* os) { *os << b.name; }

constexpr bad_input bad_inputs[] = {
    // The extension names a readable format but there is no such file.
    {"missing.png", nullptr, "\" not found."},
    // Neither content nor extension shows a format.
    {"notes.txt", "just some text\n", "\" is not in a known image format."},
    {"no-such-file", nullptr, "\" not found."},
    // A format that the library can name but not read.
    {"fax.g3", "\x01\x02\x03 not really a fax", "\" is in a format that cannot be read."},
    // A percent sign in the path is printed as itself.
    {"%s%n%d.png", nullptr, "\" not found."},
};

class cli_bad_input : public cli, public ::testing::WithParamInterface<bad_input> {};

TEST_P(cli_bad_input, names_the_file_and_the_problem) {
  const bad_input& b = GetParam();
  if (b.content != nullptr) std::ofstream(path(b.name)) << b.content;
  const run_result r = run_edgehold(dir_, {b.name, "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string("File \"") + b.name + b.line + "\n");
  EXPECT_FALSE(fs::exists(output()));
}

// Test names from file names: letters and digits kept, the rest as '_'.
std::string test_name_of(std::string name) {
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(cli, cli_bad_input, ::testing::ValuesIn(bad_inputs),
                         [](const auto& param_info) {
                           return test_name_of(param_info.param.name);
                         });

TEST_F(cli, a_very_long_missing_path_is_reported_not_fatal) {
  // Longer than any file name may be: the system refuses to look it up.
  const std::string name = std::string(700, 'x') + ".png";
  const run_result r = run_edgehold(dir_, {name, "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "File \"" + name + "\" cannot be opened: File name too long.\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(cli, library_diagnostics_come_before_the_load_failure_line) {
  bitmap_ptr src = make_bitmap(32, 32, 24, pattern::noise, 10);
  ASSERT_TRUE(save(src.get(), FIF_JPEG, path("whole.jpg")));
  // Keep the JPEG signature and break everything after it.
  std::string bytes = read_file(path("whole.jpg"));
  for (std::size_t i = 3; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  std::ofstream(path("damaged.jpg"), std::ios::binary) << bytes;

  const run_result r = run_edgehold(dir_, {"damaged.jpg", "1"});
  EXPECT_EQ(r.status, 1);
  const std::string last_line = "File \"damaged.jpg\" not found.\n";
  ASSERT_GE(r.out.size(), last_line.size());
  EXPECT_EQ(r.out.rfind("\n*** JPEG Format\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" ***\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - last_line.size()), last_line);
  EXPECT_FALSE(fs::exists(output()));
}

// ---------------------------------------------------------------------------
// Control characters in a name or a diagnostic are shown escaped, so that
// neither can drive the terminal or forge a line.

TEST_F(cli, a_diagnostic_quoting_terminal_controls_prints_them_escaped) {
  // The XPM loader quotes a colour name it does not know: this one would set
  // the terminal's title, then turn its text red.
  std::ofstream(path("title.xpm"), std::ios::binary) << "/* XPM */\n"
                                                        "static char *title[] = {\n"
                                                        "\"2 1 2 1\",\n"
                                                        "\"a c #000000\",\n"
                                                        "\"b c \033]0;owned\007\033[31m\",\n"
                                                        "\"ab\"\n"
                                                        "};\n";
  const run_result r = run_edgehold(dir_, {"title.xpm", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("\n*** XPM Format\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\\033]0;owned\\007\\033[31m"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find_first_of("\033\007"), std::string::npos) << r.out;
  const std::string last_line = " ***\nFile \"title.xpm\" not found.\n";
  ASSERT_GE(r.out.size(), last_line.size());
  EXPECT_EQ(r.out.substr(r.out.size() - last_line.size()), last_line);
}

enum class named { missing, directory, damaged_png };

struct shown_name {
  const char* test;
  const char* name;   // the input path as given
  const char* shown;  // how the failure line shows it
  named what;
};
void PrintTo(const shown_name& s, std::ostream* os) { *os << s.test; }

constexpr shown_name shown_names[] = {
    // A line break would forge a line of its own.
    {"line_feed", "x\nFAKE: written ok.png", "x\\nFAKE: written ok.png", named::missing},
    // The same through the decoder, after the library's own diagnostic.
    {"line_feed_damaged", "x\nFAKE: written ok.png", "x\\nFAKE: written ok.png",
     named::damaged_png},
    // Would return to the start of the line and overwrite it.
    {"carriage_return", "x\rFAKE.png", "x\\rFAKE.png", named::missing},
    // Would clear the screen.
    {"escape", "d\033[2Jir", "d\\033[2Jir", named::directory},
    {"delete", "x\177.png", "x\\177.png", named::missing},
    // C1 CSI, U+009B, in valid UTF-8: a terminal may act on it as on ESC [.
    {"c1_in_utf8",
     "\xc2\x9b"
     "2J.png",
     "\\302\\2332J.png", named::missing},
    // A lone 0x9B is no UTF-8 character: printed as it is.
    {"lone_9b_byte",
     "\x9b"
     "2J.png",
     "\x9b"
     "2J.png",
     named::missing},
    // Letters beyond ASCII, a tab and a backslash are no controls.
    {"utf8_latin", "caf\xc3\xa9.png", "caf\xc3\xa9.png", named::missing},
    {"utf8_cjk", "\xe7\x8c\xab.png", "\xe7\x8c\xab.png", named::missing},
    {"tab_and_backslash", "a\tb\\n.png", "a\tb\\n.png", named::missing},
};

class cli_shown_name : public cli, public ::testing::WithParamInterface<shown_name> {};

TEST_P(cli_shown_name, prints_one_line_with_controls_escaped) {
  const shown_name& s = GetParam();
  if (s.what == named::directory) fs::create_directory(path(s.name));
  if (s.what == named::damaged_png) {
    std::ofstream(path(s.name), std::ios::binary) << "\x89PNG\r\n\x1a\n and then no chunk at all";
  }
  const run_result r = run_edgehold(dir_, {s.name, "1"});
  EXPECT_EQ(r.status, 1);
  const std::string line =
      std::string("File \"") + s.shown +
      (s.what == named::directory ? "\" is a directory.\n" : "\" not found.\n");
  if (s.what == named::damaged_png) {
    EXPECT_EQ(r.out.rfind("\n*** PNG Format\n", 0), 0u) << r.out;
    ASSERT_GE(r.out.size(), line.size());
    EXPECT_EQ(r.out.substr(r.out.size() - line.size()), line);
    EXPECT_EQ(r.out.find("\nFAKE"), std::string::npos) << r.out;
  } else {
    EXPECT_EQ(r.out, line);
  }
}

INSTANTIATE_TEST_SUITE_P(cli, cli_shown_name, ::testing::ValuesIn(shown_names),
                         [](const auto& param_info) { return std::string(param_info.param.test); });

// ---------------------------------------------------------------------------
// Inputs that are not plain files, and files that cannot be opened.

// Feeds `bytes` into a new pipe from a process of its own; returns the end to
// read, or -1.
int pipe_with(const std::string& bytes) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  const pid_t writer = fork();
  if (writer == 0) {
    close(ends[0]);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(ends[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(ends[1]);
  return writer < 0 ? -1 : ends[0];
}

TEST_F(cli, a_pipe_on_standard_input_gives_what_the_file_gives) {
  bitmap_ptr src = make_bitmap(300, 200, 24, pattern::gentle, 12);
  ASSERT_TRUE(save(src.get(), FIF_PNG, root_ / "photo.png"));
  const run_result from_file = run_edgehold(dir_, {(root_ / "photo.png").string(), "4"});
  ASSERT_EQ(from_file.status, 0) << from_file.out;
  const std::string expected = read_file(output());
  fs::remove(output());

  const std::string bytes = read_file(root_ / "photo.png");
  const run_result r = run_edgehold(dir_, {"/dev/stdin", "4"}, [&bytes] {
    const int in = pipe_with(bytes);
    if (in < 0 || dup2(in, 0) < 0) _exit(126);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(output()), expected);
}

// Waits until process `pid` is blocked in openat(), as a writer of a FIFO that
// has no reader yet is; false after 30 s.
bool blocked_in_open(pid_t pid) {
  const std::string syscall_file = "/proc/" + std::to_string(pid) + "/syscall";
  const std::string openat_call = std::to_string(SYS_openat) + " ";
  for (int tries = 0; tries < 30000; ++tries) {
    if (read_file(syscall_file).rfind(openat_call, 0) == 0) return true;
    usleep(1000);
  }
  return false;
}

// A FIFO with a writer is read to its end, however slowly the writer goes;
// one without a writer is read at once as empty.
TEST_F(cli, a_fifo_is_read_whole_and_decoded) {
  bitmap_ptr src = make_bitmap(40, 30, 8, pattern::blocks, 13);
  ASSERT_TRUE(save(src.get(), FIF_BMP, root_ / "scan.bmp"));
  ASSERT_EQ(mkfifo(path("scan.fifo").c_str(), 0600), 0);
  const std::string bytes = read_file(root_ / "scan.bmp");
  const fs::path fifo = path("scan.fifo");
  const run_result r = run_edgehold(dir_, {"scan.fifo", "2"}, [&bytes, &fifo] {
    const pid_t writer = fork();
    if (writer == 0) {
      std::ofstream out(fifo, std::ios::binary);
      out << bytes.substr(0, 100) << std::flush;
      usleep(300'000);
      out << bytes.substr(100);
      _exit(0);
    }
    // The writer is there before the run opens the FIFO.
    if (writer < 0 || !blocked_in_open(writer)) _exit(125);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  expect_output_matches(root_ / "scan.bmp", 2.0);

  fs::remove(output());
  const run_result alone = run_edgehold(dir_, {"scan.fifo", "2"}, {}, 60);
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.out, "File \"scan.fifo\" is not in a known image format.\n");
  EXPECT_FALSE(fs::exists(output()));
}

TEST_F(cli, a_directory_is_named_as_one) {
  fs::create_directory(path("dir.png"));
  const run_result r = run_edgehold(dir_, {"dir.png", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "File \"dir.png\" is a directory.\n");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"dir.png"});
}

TEST_F(cli, a_file_the_user_cannot_read_names_the_reason) {
  bitmap_ptr src = make_bitmap(8, 8, 8, pattern::gentle, 14);
  ASSERT_TRUE(save(src.get(), FIF_PNG, path("secret.png")));
  fs::permissions(path("secret.png"), fs::perms::owner_write);
  // Root reads anything: run the tool as a user who owns nothing here.
  const bool as_root = geteuid() == 0;
  if (as_root) {
    fs::permissions(root_, fs::perms::all);
    fs::permissions(dir_, fs::perms::all);
  }
  const run_result r = run_edgehold(dir_, {"secret.png", "1"}, [as_root] {
    if (as_root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
  });
  if (r.status == 125) GTEST_SKIP() << "cannot switch to the unprivileged user 65534";
  // A build tree under a private directory (mktemp -d) is out of that user's
  // reach: exec fails before the tool runs.
  if (as_root && r.status == 127) GTEST_SKIP() << "user 65534 cannot reach the built binary";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "File \"secret.png\" cannot be opened: Permission denied.\n");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"secret.png"});
}

TEST_F(cli, a_diagnostic_of_the_header_is_printed_once) {
  bitmap_ptr src = make_bitmap(64, 48, 24, pattern::gentle, 15);
  ASSERT_TRUE(save(src.get(), FIF_JPEG, root_ / "whole.jpg", JPEG_QUALITYGOOD));
  // Three stray bytes before the second quantisation table.
  std::string bytes = read_file(root_ / "whole.jpg");
  const std::size_t first = bytes.find("\xff\xdb");
  const std::size_t second = bytes.find("\xff\xdb", first + 2);
  ASSERT_NE(second, std::string::npos) << "the writer put both tables in one segment";
  bytes.insert(second, "\x01\x02\x03");
  std::ofstream(path("junk.jpg"), std::ios::binary) << bytes;

  const run_result r = run_edgehold(dir_, {"junk.jpg", "1"});
  const std::string warning = "Corrupt JPEG data: 3 extraneous bytes before marker 0xdb";
  const std::size_t at = r.out.find(warning);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(warning, at + 1), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
}

struct unsupported_kind {
  const char* name;
  FREE_IMAGE_TYPE type;
  unsigned bpp;
  FREE_IMAGE_FORMAT format;
};
void PrintTo(const unsupported_kind& k, std::ostream* os) { *os << k.name; }

constexpr unsupported_kind unsupported_kinds[] = {
    {"bilevel.png", FIT_BITMAP, 1, FIF_PNG},  {"sixteen_colours.bmp", FIT_BITMAP, 4, FIF_BMP},
    {"rgb565.bmp", FIT_BITMAP, 16, FIF_BMP},  {"rgba.png", FIT_BITMAP, 32, FIF_PNG},
    {"gray16.tif", FIT_UINT16, 16, FIF_TIFF},  // not a standard bitmap at all
};

class cli_unsupported : public cli, public ::testing::WithParamInterface<unsupported_kind> {};

TEST_P(cli_unsupported, is_refused) {
  const unsupported_kind& k = GetParam();
  bitmap_ptr src(FreeImage_AllocateT(k.type, 9, 9, static_cast<int>(k.bpp)));
  ASSERT_TRUE(src);
  ASSERT_TRUE(save(src.get(), k.format, path(k.name)));
  ASSERT_EQ(FreeImage_GetBPP(load(path(k.name)).get()), k.bpp) << "fixture kept its depth";
  const run_result r = run_edgehold(dir_, {k.name, "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unsupported color mode.\n");
  EXPECT_FALSE(fs::exists(output()));
}

INSTANTIATE_TEST_SUITE_P(cli, cli_unsupported, ::testing::ValuesIn(unsupported_kinds),
                         [](const auto& param_info) {
                           std::string n = param_info.param.name;
                           return n.substr(0, n.find('.'));
                         });

TEST_F(cli, running_out_of_memory_is_never_taken_for_a_missing_file) {
#ifdef EDGEHOLD_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  // An 8000x8000 image needs 64 MB for the input and as much again for the
  // result. Raise an address-space limit step by step: the run is refused as
  // too large until it may hold both, and from then on it is written or ends
  // for want of memory, in the decoder, the filter or the encoder alike.
  bitmap_ptr src(FreeImage_Allocate(8000, 8000, 8));
  ASSERT_TRUE(save(src.get(), FIF_PNG, path("large.png"), PNG_Z_BEST_SPEED));
  src.reset();
  const std::string too_large = "File \"large.png\" is too large to filter (8000 x 8000 pixels).\n";
  const std::string no_memory = "Not enough memory to filter \"large.png\".\n";
  bool refused = false;
  for (rlim_t megabytes = 32; megabytes <= 1024; megabytes += 4) {
    const run_result r = run_edgehold(dir_, {"large.png", "1"}, [megabytes] {
      const rlimit limit{megabytes << 20, megabytes << 20};
      setrlimit(RLIMIT_AS, &limit);
    });
    SCOPED_TRACE(std::to_string(megabytes) + " MB");
    if (r.out == too_large) {
      EXPECT_EQ(r.status, 1);
      refused = true;
      continue;
    }
    EXPECT_TRUE(refused) << "the smallest limits must refuse the image at once";
    if (r.status == 0) {
      EXPECT_TRUE(fs::exists(output()));
      return;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, no_memory);
    EXPECT_FALSE(fs::exists(output()));
  }
  FAIL() << "the run never succeeded";
}

// ---------------------------------------------------------------------------
// A failed save destroys nothing.

TEST_F(cli, a_directory_in_the_way_fails_the_save_cleanly) {
  bitmap_ptr src = make_bitmap(16, 16, 24, pattern::gentle, 11);
  ASSERT_TRUE(save(src.get(), FIF_PNG, path("in.png")));
  fs::create_directory(output());
  std::ofstream(output() / "keep.txt") << "kept";
  const run_result r = run_edgehold(dir_, {"in.png", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Could not write \"filtered.tif\": Is a directory.\n");
  EXPECT_TRUE(fs::is_directory(output()));
  EXPECT_EQ(read_file(output() / "keep.txt"), "kept");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"filtered.tif", "in.png"}));
}

// A file-size limit makes the write fail the way a full disk does, without
// privileges. The tool ignores SIGXFSZ while it saves, so that write() reports
// EFBIG instead of the signal ending the run.
struct size_limit {
  const char* name;
  bool ignore_sigxfsz;   // ignored by the caller already
  long bytes_short;      // how much of the complete file does not fit; 0: all but 20000 bytes
  bool named_temporary;  // on a file system without unnamed files
};
void PrintTo(const size_limit& l, std::ostream* os) { *os << l.name; }

constexpr size_limit size_limits[] = {
    {"sigxfsz_ignored", true, 0, false},
    {"sigxfsz_default", false, 0, false},  // the signal would end the run at once
    // Only the directory at the end of the file fails to fit, after every
    // strip has been written.
    {"one_byte_short", false, 1, false},
    {"the_directory_short", false, 200, false},
    {"named_temporary", false, 0, true},
    {"named_temporary_one_byte_short", false, 1, true},
};

class cli_size_limit : public cli, public ::testing::WithParamInterface<size_limit> {
 protected:
  static std::function<void()> limited_to(long bytes, const size_limit& l) {
    return [bytes, l] {
      if (l.ignore_sigxfsz) signal(SIGXFSZ, SIG_IGN);
      if (l.named_temporary) refuse_unnamed_files();
      const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
      setrlimit(RLIMIT_FSIZE, &limit);
    };
  }
  // The size of the complete output, from a run without a limit elsewhere.
  long complete_size(const fs::path& input) {
    const fs::path scratch = root_ / "complete";
    fs::create_directory(scratch);
    const run_result r = run_edgehold(scratch, {input.string(), "2"});
    EXPECT_EQ(r.status, 0) << r.out;
    return static_cast<long>(fs::file_size(scratch / "filtered.tif"));
  }
};

TEST_P(cli_size_limit, a_write_that_runs_out_of_room_keeps_the_old_output) {
  const size_limit& l = GetParam();
  if (l.named_temporary && !can_refuse_unnamed_files())
    GTEST_SKIP() << "cannot hide O_TMPFILE from the tool here (seccomp, x86-64)";
  bitmap_ptr src = make_bitmap(200, 200, 24, pattern::noise, 12);
  ASSERT_TRUE(save(src.get(), FIF_BMP, path("in.bmp")));
  const long limit = l.bytes_short == 0 ? 20000 : complete_size(path("in.bmp")) - l.bytes_short;
  const std::string old = "an older result that must survive";
  std::ofstream(output()) << old;
  const run_result r = run_edgehold(dir_, {"in.bmp", "2"}, limited_to(limit, l));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Could not write \"filtered.tif\": File too large.\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(output()), old);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"filtered.tif", "in.bmp"}));
}

INSTANTIATE_TEST_SUITE_P(cli, cli_size_limit, ::testing::ValuesIn(size_limits),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(cli_size_limit, a_limit_the_output_just_fits_in_is_no_fault) {
  bitmap_ptr src = make_bitmap(200, 200, 24, pattern::noise, 12);
  ASSERT_TRUE(save(src.get(), FIF_BMP, path("in.bmp")));
  const long limit = complete_size(path("in.bmp"));
  std::ofstream(output()) << "an older result";
  const run_result r =
      run_edgehold(dir_, {"in.bmp", "2"}, limited_to(limit, {"exact", false, 0, false}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  expect_output_matches(path("in.bmp"), 2.0);
}

// ---------------------------------------------------------------------------
// Which file a run replaces, and what the new file keeps: what a plain write
// of filtered.tif would have changed. As root, the tool runs as an
// unprivileged user, since root may write any file.

class replacing : public tool_test {
 protected:
  void SetUp() override {
    tool_test::SetUp();
    runner_ = {getuid(), getgid()};
    if (running_as_root()) {
      runner_ = unprivileged_user;
      const std::string why = hand_over_dir(runner_);
      if (!why.empty()) GTEST_SKIP() << why;
    }
    bitmap_ptr src = make_bitmap(24, 16, 24, pattern::gentle, 21);
    ASSERT_TRUE(save(src.get(), FIF_PNG, path("in.png")));
  }

  // A run as the runner, with umask 022; as root, the runner can be made a
  // member of the group `also_in` as well.
  run_result run_as_runner(gid_t also_in = static_cast<gid_t>(-1)) const {
    const bool switch_user = running_as_root();
    const test_user user = runner_;
    const gid_t extra = also_in == static_cast<gid_t>(-1) ? user.gid : also_in;
    return run_edgehold(dir_, {"in.png", "2"}, [switch_user, user, extra] {
      umask(022);
      if (switch_user) become(user, extra);
    });
  }

  // Writes `content` to `p` with `mode`, owned by `owner` (only root can
  // give a file away; others make files of their own).
  static void make_file(const fs::path& p, const std::string& content, mode_t mode,
                        const test_user& owner) {
    std::ofstream(p) << content;
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
    if (running_as_root()) {
      ASSERT_EQ(chown(p.c_str(), owner.uid, owner.gid), 0);
    }
  }

  static struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
  }

  test_user runner_{};
};

struct kept_mode {
  const char* name;
  mode_t mode;
};
void PrintTo(const kept_mode& m, std::ostream* os) { *os << m.name; }

constexpr kept_mode kept_modes[] = {
    {"private", 0600},         // the umask alone would make it readable by all
    {"group_readable", 0640},  // the umask alone would make it readable by all
    {"group_writable", 0664},  // more than the umask lets a new file have
};

class replacing_mode : public replacing, public ::testing::WithParamInterface<kept_mode> {};

TEST_P(replacing_mode, is_kept) {
  make_file(output(), "an older result", GetParam().mode, runner_);
  const run_result r = run_as_runner();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  expect_output_matches(path("in.png"), 2.0);
  const struct stat st = stat_of(output());
  EXPECT_EQ(st.st_mode & 07777, GetParam().mode);
  EXPECT_EQ(st.st_uid, runner_.uid);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"filtered.tif", "in.png"}));
}

INSTANTIATE_TEST_SUITE_P(cli, replacing_mode, ::testing::ValuesIn(kept_modes),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct forbidden_output {
  const char* name;
  mode_t mode;
  bool of_another_user;  // owned by other_user instead of the runner
  mode_t dir_mode;
};
void PrintTo(const forbidden_output& f, std::ostream* os) { *os << f.name; }

constexpr forbidden_output forbidden_outputs[] = {
    // The runner's own file, made read-only.
    {"read_only_file_of_ones_own", 0444, false, 0755},
    // A directory that both may write, without the sticky bit: the runner
    // could delete the other user's file, but not write it.
    {"another_users_file_in_a_shared_directory", 0644, true, 0777},
    {"another_users_private_file_in_a_shared_directory", 0600, true, 0777},
};

class replacing_forbidden : public replacing,
                            public ::testing::WithParamInterface<forbidden_output> {};

TEST_P(replacing_forbidden, is_refused_and_left_alone) {
  const forbidden_output& f = GetParam();
  if (f.of_another_user && !running_as_root())
    GTEST_SKIP() << "only root can make a file of another user";
  ASSERT_EQ(chmod(dir_.c_str(), f.dir_mode), 0);
  const std::string old = "an older result of someone else's";
  make_file(output(), old, f.mode, f.of_another_user ? other_user : runner_);
  const struct stat before = stat_of(output());
  const run_result r = run_as_runner();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Could not write \"filtered.tif\": Permission denied.\n");
  EXPECT_EQ(read_file(output()), old);
  const struct stat after = stat_of(output());
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"filtered.tif", "in.png"}));
}

INSTANTIATE_TEST_SUITE_P(cli, replacing_forbidden, ::testing::ValuesIn(forbidden_outputs),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A directory the runner may not write in, with no filtered.tif in it: the
// run is refused before the input is read (a text file would otherwise be
// named as no image), and nothing is written.
TEST_F(replacing, a_directory_the_runner_cannot_write_in_is_refused_first) {
  std::ofstream(path("notes.txt")) << "not an image";
  ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
  for (const char* input : {"in.png", "notes.txt"}) {
    SCOPED_TRACE(input);
    const bool switch_user = running_as_root();
    const test_user user = runner_;
    const run_result r = run_edgehold(dir_, {input, "2"}, [switch_user, user] {
      if (switch_user) become(user);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Could not write \"filtered.tif\": Permission denied.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"in.png", "notes.txt"}));
  }
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
}

struct taken_over_mode {
  const char* name;
  mode_t old_mode, new_mode;
  bool runner_in_old_group;  // the runner is a member of the old file's group
};
void PrintTo(const taken_over_mode& m, std::ostream* os) { *os << m.name; }

constexpr taken_over_mode taken_over_modes[] = {
    // Written as a member of its group: the group stays.
    {"group_writable", 0664, 0664, true},
    {"writable_by_all", 0666, 0666, false},
    // The old group may do more than everyone else; the runner's own group,
    // which the new file is in, gets no more than everyone had.
    {"group_may_do_more", 0676, 0666, false},
};

class replacing_for_another_user : public replacing,
                                   public ::testing::WithParamInterface<taken_over_mode> {};

TEST_P(replacing_for_another_user, makes_the_file_the_runners) {
  if (!running_as_root()) GTEST_SKIP() << "only root can make a file of another user";
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  const taken_over_mode& m = GetParam();
  make_file(output(), "an older result", m.old_mode, other_user);
  const run_result r = run_as_runner(m.runner_in_old_group ? other_user.gid : runner_.gid);
  EXPECT_EQ(r.status, 0) << r.out;
  expect_output_matches(path("in.png"), 2.0);
  const struct stat st = stat_of(output());
  EXPECT_EQ(st.st_uid, runner_.uid);
  EXPECT_EQ(st.st_gid, m.runner_in_old_group ? other_user.gid : runner_.gid);
  EXPECT_EQ(st.st_mode & 07777, m.new_mode);
}

INSTANTIATE_TEST_SUITE_P(cli, replacing_for_another_user, ::testing::ValuesIn(taken_over_modes),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(replacing, root_keeps_the_owner_and_group) {
  if (!running_as_root()) GTEST_SKIP() << "only root may give the new file to another user";
  make_file(output(), "an older result", 0640, other_user);
  const run_result r = run_edgehold(dir_, {"in.png", "2"});
  EXPECT_EQ(r.status, 0) << r.out;
  expect_output_matches(path("in.png"), 2.0);
  const struct stat st = stat_of(output());
  EXPECT_EQ(st.st_uid, other_user.uid);
  EXPECT_EQ(st.st_gid, other_user.gid);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// ACLs and extended attributes, set and read with setfacl, getfacl, setfattr
// and getfattr as a user would: the new file has exactly the old file's. A
// file system of the scratch directory without them skips the rows.

// Runs `command` through sh; its standard output and error in `out`, and its
// exit status.
int shell(const std::string& command, std::string* out = nullptr) {
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    text.append(buffer, got);
  const int status = pclose(pipe);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The ACL and user.* attributes of `p` as getfacl and getfattr show them,
// without the lines that name the file.
std::string acl_and_attributes(const fs::path& p) {
  std::string acl, attributes;
  EXPECT_EQ(shell("getfacl -c -p " + quoted(p), &acl), 0) << acl;
  EXPECT_EQ(shell("getfattr -d -m '^user\\.' --absolute-names " + quoted(p) + " | sed '/^# file/d'",
                  &attributes),
            0)
      << attributes;
  return acl + "--\n" + attributes;
}

// Why the scratch directory cannot hold ACLs or user.* attributes, or "".
std::string lacks_acls_or_attributes(const fs::path& dir) {
  const fs::path probe = dir / "probe";
  std::ofstream(probe) << "probe";
  std::string out;
  std::string why;
  if (shell("setfacl -m u:daemon:r " + quoted(probe), &out) != 0) {
    why = "no ACLs here: " + out;
  } else if (shell("setfattr -n user.probe -v 1 " + quoted(probe), &out) != 0) {
    why = "no user.* attributes here: " + out;
  }
  fs::remove(probe);
  return why;
}

struct kept_acl {
  const char* name;
  mode_t mode;
  const char* commands;  // shell commands on $f, the old file, and $d, its directory
};
void PrintTo(const kept_acl& k, std::ostream* os) { *os << k.name; }

constexpr kept_acl kept_acls[] = {
    // A named user: the group bits hold the mask (r), which must not become
    // the group's rights, and daemon keeps its entry.
    {"named_user", 0600, "setfacl -m u:daemon:r \"$f\""},
    // A mask narrower than the group entry stays as narrow.
    {"mask_narrower_than_the_group", 0660, "setfacl -m u:daemon:rw,g::rw,m::r \"$f\""},
    {"named_group_and_an_attribute", 0640,
     "setfacl -m g:daemon:rw \"$f\" && setfattr -n user.origin -v scanner \"$f\""},
    // Attributes alone, one of them binary.
    {"attributes_without_an_acl", 0644,
     "setfattr -n user.a -v 1 \"$f\" && setfattr -n user.b -v 0x00ff01 \"$f\""},
    // The directory's default ACL would give daemon rights on a new file; the
    // old file had none, and neither has the new one.
    {"no_acl_under_a_default_acl", 0640, "setfacl -d -m u:daemon:rw \"$d\""},
};

class replacing_acl : public replacing, public ::testing::WithParamInterface<kept_acl> {};

TEST_P(replacing_acl, is_kept_exactly) {
  const kept_acl& k = GetParam();
  if (const std::string why = lacks_acls_or_attributes(dir_); !why.empty()) GTEST_SKIP() << why;
  make_file(output(), "an older result", k.mode, runner_);
  std::string out;
  ASSERT_EQ(shell("f=" + quoted(output()) + " d=" + quoted(dir_) + "; " + k.commands, &out), 0)
      << out;
  const std::string before = acl_and_attributes(output());
  const struct stat old = stat_of(output());
  const run_result r = run_as_runner();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  expect_output_matches(path("in.png"), 2.0);
  const struct stat now = stat_of(output());
  EXPECT_NE(now.st_ino, old.st_ino);
  EXPECT_EQ(now.st_mode, old.st_mode);
  EXPECT_EQ(acl_and_attributes(output()), before);
}

INSTANTIATE_TEST_SUITE_P(cli, replacing_acl, ::testing::ValuesIn(kept_acls),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The record of how a batch made a result describes the old file alone: a
// replacement keeps the old file's other attributes, never the record.
TEST_F(replacing, a_record_of_the_old_file_is_never_carried_over) {
  if (const std::string why = lacks_acls_or_attributes(dir_); !why.empty()) GTEST_SKIP() << why;
  make_file(output(), "an older result", 0644, runner_);
  std::string out;
  ASSERT_EQ(shell("setfattr -n user.origin -v scanner " + quoted(output()) +
                      " && setfattr -n user.edgehold.result -v stale " + quoted(output()),
                  &out),
            0)
      << out;
  const run_result r = run_as_runner();
  EXPECT_EQ(r.status, 0) << r.out;
  expect_output_matches(path("in.png"), 2.0);
  ASSERT_EQ(shell("getfattr --absolute-names -d " + quoted(output()), &out), 0) << out;
  EXPECT_NE(out.find("user.origin=\"scanner\""), std::string::npos) << out;
  EXPECT_EQ(out.find("user.edgehold.result"), std::string::npos) << out;
}

// An attribute that the runner may not read (user.* needs read permission)
// cannot be kept: the save fails with its line and the old file stays.
TEST_F(replacing, an_attribute_that_cannot_be_read_fails_the_save) {
  if (const std::string why = lacks_acls_or_attributes(dir_); !why.empty()) GTEST_SKIP() << why;
  make_file(output(), "an older result", 0600, runner_);
  std::string out;
  ASSERT_EQ(shell("setfattr -n user.origin -v scanner " + quoted(output()), &out), 0) << out;
  ASSERT_EQ(chmod(output().c_str(), 0200), 0);
  const struct stat before = stat_of(output());
  const run_result r = run_as_runner();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Could not write \"filtered.tif\": the old file's ACL and extended attributes could "
            "not be kept: Permission denied.\n");
  const struct stat after = stat_of(output());
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"filtered.tif", "in.png"}));
}

// Replacing another user's file through a named-group entry: the new file is
// the runner's, in the runner's group, which gets no right that everyone or
// the named group lacked; the old group's members, now among everyone, gain
// nothing either.
TEST_F(replacing, another_users_file_with_an_acl_gives_nobody_more) {
  if (!running_as_root()) GTEST_SKIP() << "only root can make a file of another user";
  if (const std::string why = lacks_acls_or_attributes(dir_); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  make_file(output(), "an older result", 0664, other_user);
  std::string out;
  // Everyone may write; the old group may read and write; the runner's
  // group, named, may write only.
  ASSERT_EQ(
      shell("setfacl -m o::rw,g:" + std::to_string(runner_.gid) + ":w " + quoted(output()), &out),
      0)
      << out;
  const run_result r = run_as_runner();
  EXPECT_EQ(r.status, 0) << r.out;
  const struct stat st = stat_of(output());
  EXPECT_EQ(st.st_uid, runner_.uid);
  EXPECT_EQ(st.st_gid, runner_.gid);
  ASSERT_EQ(shell("getfacl -c -n -p " + quoted(output()), &out), 0) << out;
  EXPECT_EQ(out, "user::rw-\ngroup::-w-\ngroup:" + std::to_string(runner_.gid) +
                     ":-w-\nmask::rw-\nother::rw-\n\n");
}

// A file that appears at filtered.tif while a run saves, where there was
// none when it started (another run's, say): the run stops once its new file
// exists, the file appears, and the run goes on. It is replaced by the rules
// for one that was there from the start.
struct appearing_file {
  const char* name;
  mode_t mode;
  bool as_link;          // filtered.tif appears as a link to real.tif
  bool named_temporary;  // on a file system without unnamed files
  const char* line;      // what the run prints: "" when it succeeds
};
void PrintTo(const appearing_file& a, std::ostream* os) { *os << a.name; }

constexpr appearing_file appearing_files[] = {
    // Its mode is kept, where a new file's would be 0644.
    {"private_file", 0600, false, false, ""},
    {"private_file_named_temporary", 0600, false, true, ""},
    // Refused, and left as it was.
    {"read_only_file", 0444, false, false,
     "Could not write \"filtered.tif\": Permission denied.\n"},
    // Followed: its target is replaced, and the link stays.
    {"link", 0600, true, false, ""},
};

class replacing_appearing : public replacing,
                            public ::testing::WithParamInterface<appearing_file> {};

TEST_P(replacing_appearing, is_treated_as_if_it_had_been_there) {
  const appearing_file& a = GetParam();
  if (a.named_temporary && !can_refuse_unnamed_files())
    GTEST_SKIP() << "cannot hide O_TMPFILE from the tool here (seccomp, x86-64)";
  // Large enough that its save takes a good fraction of a second.
  bitmap_ptr src = make_bitmap(3000, 2000, 24, pattern::noise, 28);
  const fs::path input = root_ / "big.bmp";
  ASSERT_TRUE(save(src.get(), FIF_BMP, input));
  const fs::path alone = root_ / "alone";
  fs::create_directory(alone);
  ASSERT_EQ(run_edgehold(alone, {input.string(), "2"}).status, 0);
  const std::string expected = read_file(alone / "filtered.tif");

  const bool switch_user = running_as_root();
  const test_user user = runner_;
  const bool named = a.named_temporary;
  const pid_t pid = start_edgehold(dir_, {input.string(), "2"}, [switch_user, user, named] {
    // A group of its own, held by this test: a stopped member of a group
    // that nothing outside holds any more is sent SIGHUP by the kernel.
    if (setpgid(0, 0) != 0) _exit(126);
    umask(022);
    if (named) refuse_unnamed_files();
    if (switch_user) become(user);
  });
  ASSERT_GT(pid, 0);
  bool saving = false;
  for (int i = 0; i < 20000 && !saving; ++i) {
    saving = writing_in(pid, dir_);
    if (!saving) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGSTOP);
  int wstatus = 0;
  const bool stopped = waitpid(pid, &wstatus, WUNTRACED) == pid && WIFSTOPPED(wstatus);
  const bool still_saving = stopped && writing_in(pid, dir_) && !fs::exists(output());
  const fs::path appeared = a.as_link ? path("real.tif") : output();
  make_file(appeared, "appeared meanwhile", a.mode, runner_);
  if (a.as_link) fs::create_symlink("real.tif", output());
  const struct stat before = stat_of(appeared);
  kill(pid, SIGCONT);
  const run_result r = finish_within(pid, dir_, 30);
  ASSERT_TRUE(saving) << "the save never started";
  ASSERT_TRUE(still_saving) << "the save was over before the file could appear";

  EXPECT_EQ(r.out, a.line);
  const struct stat after = stat_of(appeared);
  EXPECT_TRUE(S_ISREG(after.st_mode));
  EXPECT_EQ(after.st_mode & 07777, a.mode);
  EXPECT_EQ(after.st_uid, runner_.uid);
  if (a.line[0] != '\0') {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(appeared), "appeared meanwhile");
    EXPECT_EQ(after.st_ino, before.st_ino);
  } else {
    EXPECT_EQ(r.status, 0);
    // Not EXPECT_EQ: a wrong file would be dumped byte by byte.
    EXPECT_TRUE(read_file(appeared) == expected) << "filtered.tif is not the run's result";
  }
  if (a.as_link) {
    EXPECT_TRUE(fs::is_symlink(output()));
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"filtered.tif", "in.png", "real.tif"}));
  } else {
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"filtered.tif", "in.png"}));
  }
}

INSTANTIATE_TEST_SUITE_P(cli, replacing_appearing, ::testing::ValuesIn(appearing_files),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// filtered.tif as a symlink: the link's final target is replaced, in its own
// directory, and the link stays.
struct output_link {
  const char* name;
  const char* link;    // what filtered.tif points to
  const char* onward;  // what that in turn points to, or null
  const char* target;  // the final target, under dir_
  bool absolute;       // `link` is given under dir_'s absolute path
  bool exists;         // the final target exists before the run
};
void PrintTo(const output_link& l, std::ostream* os) { *os << l.name; }

constexpr output_link output_links[] = {
    {"relative", "sub/real.tif", nullptr, "sub/real.tif", false, true},
    {"absolute", "sub/real.tif", nullptr, "sub/real.tif", true, true},
    // The second link is read from its own directory, not from filtered.tif's.
    {"chain", "sub/hop.tif", "../deep/real.tif", "deep/real.tif", false, true},
    // A plain write creates the target of a dangling link.
    {"dangling", "sub/new.tif", nullptr, "sub/new.tif", false, false},
};

// Every name under `dir` but those of directories, as paths relative to it;
// symlinks are listed, not followed.
std::vector<std::string> files_under(const fs::path& dir, const std::string& prefix = "") {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = prefix + entry.path().filename().string();
    if (entry.symlink_status().type() != fs::file_type::directory) {
      names.push_back(name);
    } else {
      for (std::string& inner : files_under(entry.path(), name + "/")) names.push_back(inner);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

class cli_link : public cli, public ::testing::WithParamInterface<output_link> {};

TEST_P(cli_link, is_followed_and_kept) {
  const output_link& l = GetParam();
  bitmap_ptr src = make_bitmap(24, 16, 8, pattern::blocks, 22);
  ASSERT_TRUE(save(src.get(), FIF_PNG, path("in.png")));
  fs::create_directories(path("sub"));
  fs::create_directories(path("deep"));
  const std::string link = l.absolute ? path(l.link).string() : l.link;
  fs::create_symlink(link, output());
  if (l.onward != nullptr) fs::create_symlink(l.onward, path(l.link));
  if (l.exists) {
    std::ofstream(path(l.target)) << "an older result";
    fs::permissions(path(l.target), static_cast<fs::perms>(0640));
  }
  std::vector<std::string> expected = files_under(dir_);
  if (!l.exists) expected.push_back(l.target);
  std::sort(expected.begin(), expected.end());

  const run_result r = run_edgehold(dir_, {"in.png", "2"}, [] { umask(022); });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(fs::is_symlink(output()));
  EXPECT_EQ(fs::read_symlink(output()).string(), link);
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path(l.target))));
  expect_output_matches(path("in.png"), 2.0);
  struct stat st {};
  ASSERT_EQ(stat(path(l.target).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, l.exists ? 0640u : 0644u);
  EXPECT_EQ(files_under(dir_), expected);
}

INSTANTIATE_TEST_SUITE_P(cli, cli_link, ::testing::ValuesIn(output_links),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(cli, a_hard_linked_output_is_replaced_under_its_own_name_only) {
  bitmap_ptr src = make_bitmap(24, 16, 24, pattern::gentle, 23);
  ASSERT_TRUE(save(src.get(), FIF_PNG, path("in.png")));
  const std::string old = "an older result";
  std::ofstream(output()) << old;
  fs::create_hard_link(output(), path("other-name.tif"));
  const run_result r = run_edgehold(dir_, {"in.png", "2"});
  EXPECT_EQ(r.status, 0) << r.out;
  expect_output_matches(path("in.png"), 2.0);
  EXPECT_EQ(read_file(path("other-name.tif")), old);
  EXPECT_EQ(fs::hard_link_count(output()), 1u);
  EXPECT_EQ(fs::hard_link_count(path("other-name.tif")), 1u);
}

TEST_F(cli, without_unnamed_files_a_temporary_name_gives_the_same_result) {
  if (!can_refuse_unnamed_files())
    GTEST_SKIP() << "cannot hide O_TMPFILE from the tool here (seccomp, x86-64)";
  bitmap_ptr src = make_bitmap(24, 16, 24, pattern::gentle, 24);
  ASSERT_TRUE(save(src.get(), FIF_PNG, path("in.png")));
  fs::create_directory(path("sub"));
  std::ofstream(path("sub/real.tif")) << "an older result";
  fs::permissions(path("sub/real.tif"), static_cast<fs::perms>(0600));
  fs::create_symlink("sub/real.tif", output());
  const run_result r = run_edgehold(dir_, {"in.png", "2"}, [] {
    umask(022);
    refuse_unnamed_files();
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::is_symlink(output()));
  expect_output_matches(path("in.png"), 2.0);
  struct stat st {};
  ASSERT_EQ(stat(path("sub/real.tif").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(files_under(dir_),
            (std::vector<std::string>{"filtered.tif", "in.png", "sub/real.tif"}));
}

// Whether this process can take the exclusive OFD lock of the file at `path`
// (and then lets it go): false while a writer holds it.
bool can_lock(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  const bool locked = fcntl(fd, F_OFD_SETLK, &whole) == 0;
  close(fd);
  return locked;
}

// A run killed while it writes its new file under a temporary name leaves
// that file; while the writer lived it held the file's lock, and another run
// left the file alone; the next run after its death removes it.
TEST_F(cli, a_killed_save_leaves_a_temporary_file_that_only_a_later_run_removes) {
  if (!can_refuse_unnamed_files() || !can_watch_syncs())
    GTEST_SKIP() << "cannot hide O_TMPFILE from the tool or watch its syncs here";
  bitmap_ptr src = make_bitmap(24, 16, 24, pattern::gentle, 31);
  ASSERT_TRUE(save(src.get(), FIF_PNG, path("in.png")));
  std::atomic<pid_t> tool{0};
  fs::path temporary;
  bool writer_held_lock = false, other_run_left_it = false;
  sync_watch watch([&](const std::string& fd_path) {
    std::error_code ec;
    temporary = fs::read_symlink(fd_path, ec);
    writer_held_lock = !temporary.empty() && !can_lock(temporary);
    const run_result other = run_edgehold(dir_, {"in.png", "2"});
    other_run_left_it = other.status == 0 && fs::exists(temporary);
    kill(tool.load(), SIGKILL);
    return 0;
  });
  const std::function<void()> watched = watch.in_child();
  tool = start_edgehold(dir_, {"in.png", "2"}, [watched] {
    refuse_unnamed_files();
    watched();
  });
  watch.start();
  const run_result killed = finish_edgehold(tool, dir_);
  watch.finish();
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  ASSERT_EQ(temporary.parent_path(), dir_);
  EXPECT_TRUE(writer_held_lock);
  EXPECT_TRUE(other_run_left_it);
  EXPECT_TRUE(fs::exists(temporary));

  const run_result next = run_edgehold(dir_, {"in.png", "2"});
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"filtered.tif", "in.png"}));
  expect_output_matches(path("in.png"), 2.0);
}

// Runs side by side in one directory, started all at once on two inputs: each
// one succeeds, and filtered.tif is then one of their results, whole.
struct side_by_side {
  const char* name;
  bool named_temporary;  // on a file system without unnamed files
  bool through_link;     // filtered.tif is a dangling link to real.tif
};
void PrintTo(const side_by_side& s, std::ostream* os) { *os << s.name; }

constexpr side_by_side side_by_side_runs[] = {
    // The first to finish creates filtered.tif; the others find it in their
    // way and replace it.
    {"unnamed", false, false},
    // The temporary name is renamed to filtered.tif only while that is free.
    {"named_temporary", true, false},
    // Every run creates the link's target, which the first one makes.
    {"through_a_dangling_link", false, true},
};

class cli_side_by_side : public cli, public ::testing::WithParamInterface<side_by_side> {};

TEST_P(cli_side_by_side, every_run_succeeds_and_one_result_is_left_whole) {
  const side_by_side& s = GetParam();
  if (s.named_temporary && !can_refuse_unnamed_files())
    GTEST_SKIP() << "cannot hide O_TMPFILE from the tool here (seccomp, x86-64)";
  // The inputs lie outside dir_; what a run alone makes of each is the result
  // to expect.
  const fs::path inputs[] = {root_ / "photo.png", root_ / "scan.png"};
  ASSERT_TRUE(save(make_bitmap(300, 200, 24, pattern::gentle, 26).get(), FIF_PNG, inputs[0]));
  ASSERT_TRUE(save(make_bitmap(300, 200, 8, pattern::blocks, 27).get(), FIF_PNG, inputs[1]));
  std::string expected[2];
  for (int i = 0; i < 2; ++i) {
    const fs::path alone = root_ / ("alone-" + std::to_string(i));
    fs::create_directory(alone);
    const run_result r = run_edgehold(alone, {inputs[i].string(), "3"});
    ASSERT_EQ(r.status, 0) << r.out;
    expected[i] = read_file(alone / "filtered.tif");
  }
  ASSERT_NE(expected[0], expected[1]);
  if (s.through_link) fs::create_symlink("real.tif", output());
  const fs::path written = s.through_link ? path("real.tif") : output();

  // Each run waits for the end of this pipe, which comes once all have been
  // started and the parent closes its end.
  int start[2];
  ASSERT_EQ(pipe2(start, O_CLOEXEC), 0);
  const bool named = s.named_temporary;
  std::vector<pid_t> runs;
  for (int i = 0; i < 20; ++i) {
    runs.push_back(start_edgehold(dir_, {inputs[i % 2].string(), "3"}, [named, start] {
      umask(022);
      if (named) refuse_unnamed_files();
      close(start[1]);
      char byte;
      while (read(start[0], &byte, 1) < 0 && errno == EINTR) {
      }
    }));
  }
  close(start[0]);
  close(start[1]);
  for (const pid_t pid : runs) {
    const run_result r = finish_edgehold(pid, dir_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  const std::string result = read_file(written);
  EXPECT_TRUE(result == expected[0] || result == expected[1])
      << "filtered.tif (" << result.size() << " bytes) is neither run's result";
  struct stat st {};
  ASSERT_EQ(lstat(written.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  if (s.through_link) {
    EXPECT_TRUE(fs::is_symlink(output()));
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"filtered.tif", "real.tif"}));
  } else {
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"filtered.tif"});
  }
}

INSTANTIATE_TEST_SUITE_P(cli, cli_side_by_side, ::testing::ValuesIn(side_by_side_runs),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Saves on several threads of one process, as edgehold-batch makes them: each
// thread's own file, and one file that all of them replace again and again.
// Every save succeeds, each own file holds its image, the shared one holds
// one of them whole, and nothing else is left; on a file system without
// unnamed files too, where the saves take turns for a temporary name.
class cli_threads : public tool_test, public ::testing::WithParamInterface<bool> {};

TEST_P(cli_threads, save_side_by_side_in_one_process) {
  const bool named = GetParam();
  if (named && !can_refuse_unnamed_files())
    GTEST_SKIP() << "cannot hide O_TMPFILE from the tool here (seccomp, x86-64)";
  constexpr int threads = 8, rounds = 4;
  std::vector<bitmap_ptr> images;
  std::vector<std::string> expected;
  const FREE_IMAGE_FORMAT tiff = FreeImage_GetFIFFromFilename("filtered.tif");
  for (int t = 0; t < threads; ++t) {
    images.push_back(make_bitmap(40 + 9 * static_cast<unsigned>(t), 30, 24, pattern::blocks,
                                 static_cast<std::uint32_t>(t)));
    const fs::path reference = dir_ / ("reference-" + std::to_string(t) + ".tif");
    ASSERT_TRUE(save_image(images.back().get(), tiff, reference.c_str()).ok());
    expected.push_back(read_file(reference.string()));
    fs::remove(reference);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (named) refuse_unnamed_files();
    std::atomic<bool> all_saved{true};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        const std::string own = (dir_ / ("own-" + std::to_string(t) + ".tif")).string();
        const std::string shared = (dir_ / "shared.tif").string();
        for (int round = 0; round < rounds; ++round) {
          FIBITMAP* image = images[static_cast<std::size_t>(t)].get();
          if (!save_image(image, tiff, own.c_str()).ok()) all_saved = false;
          if (!save_image(image, tiff, shared.c_str()).ok()) all_saved = false;
        }
      });
    }
    for (std::thread& thread : running) thread.join();
    _exit(all_saved ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
  std::vector<std::string> names = {"shared.tif"};
  for (int t = 0; t < threads; ++t) {
    names.push_back("own-" + std::to_string(t) + ".tif");
    EXPECT_TRUE(read_file((dir_ / names.back()).string()) == expected[static_cast<std::size_t>(t)])
        << names.back();
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names_in(dir_), names);
  const std::string shared = read_file((dir_ / "shared.tif").string());
  EXPECT_NE(std::find(expected.begin(), expected.end(), shared), expected.end())
      << "shared.tif is none of the images whole";
}

INSTANTIATE_TEST_SUITE_P(cli, cli_threads, ::testing::Bool(), [](const auto& param_info) {
  return std::string(param_info.param ? "named_temporaries" : "unnamed");
});

// What a plain write could not replace either: refused, with nothing changed,
// and before the input is even opened: a missing input gets the same line.
enum class in_the_way {
  fifo,
  link_to_directory,
  link_loop,
  link_into_nowhere,
  link_to_device,
  link_to_stdin_pipe,
  link_to_stdout_pipe,
};

struct unwritable_output {
  const char* name;
  in_the_way kind;
  const char* reason;
};
void PrintTo(const unwritable_output& u, std::ostream* os) { *os << u.name; }

constexpr unwritable_output unwritable_outputs[] = {
    // A plain write would wait for a reader and stream into it; a TIFF needs
    // a file it can seek in.
    {"fifo", in_the_way::fifo, "it is not a regular file"},
    {"link_to_a_directory", in_the_way::link_to_directory, "Is a directory"},
    {"link_loop", in_the_way::link_loop, "Too many levels of symbolic links"},
    // The link's target lies in a directory that does not exist.
    {"link_into_a_missing_directory", in_the_way::link_into_nowhere, "No such file or directory"},
    {"link_to_a_device", in_the_way::link_to_device, "it is not a regular file"},
    // /proc/self/fd links, whose text names no file: the kernel's walk
    // decides.
    {"link_to_dev_stdin_on_a_pipe", in_the_way::link_to_stdin_pipe, "it is not a regular file"},
    {"link_to_dev_stdout_on_a_pipe", in_the_way::link_to_stdout_pipe, "it is not a regular file"},
};

// For in_child: standard input a pipe that stays open and empty.
void stdin_a_pipe() {
  int ends[2];
  if (pipe(ends) != 0 || dup2(ends[0], STDIN_FILENO) < 0) _exit(124);
  close(ends[0]);
  // The write end stays open in this process, so that a read would wait.
}

// For in_child: standard output a pipe, copied into what it was before by
// this process, which waits for the tool (the rest of in_child and the exec
// go on in a child) and exits with its status once all is copied.
void stdout_through_a_pipe() {
  int ends[2];
  if (pipe(ends) != 0) _exit(124);
  const pid_t tool = fork();
  if (tool < 0) _exit(124);
  if (tool == 0) {
    close(ends[0]);
    if (dup2(ends[1], STDOUT_FILENO) < 0) _exit(124);
    close(ends[1]);
    return;
  }
  close(ends[1]);
  char buffer[4096];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) {
    if (write(STDOUT_FILENO, buffer, static_cast<std::size_t>(got)) != got) break;
  }
  int wstatus = 0;
  if (waitpid(tool, &wstatus, 0) != tool) _exit(124);
  _exit(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus));
}

class cli_unwritable : public cli, public ::testing::WithParamInterface<unwritable_output> {};

TEST_P(cli_unwritable, is_refused_and_left_alone) {
  const unwritable_output& u = GetParam();
  bitmap_ptr src = make_bitmap(16, 16, 8, pattern::gentle, 25);
  ASSERT_TRUE(save(src.get(), FIF_PNG, path("in.png")));
  fs::create_directory(path("sub"));
  switch (u.kind) {
    case in_the_way::fifo:
      ASSERT_EQ(mkfifo(output().c_str(), 0644), 0);
      break;
    case in_the_way::link_to_directory:
      fs::create_symlink("sub", output());
      break;
    case in_the_way::link_loop:
      fs::create_symlink("loop.tif", output());
      fs::create_symlink("filtered.tif", path("loop.tif"));
      break;
    case in_the_way::link_into_nowhere:
      fs::create_symlink("missing/real.tif", output());
      break;
    case in_the_way::link_to_device:
      fs::create_symlink("/dev/null", output());
      break;
    case in_the_way::link_to_stdin_pipe:
      fs::create_symlink("/dev/stdin", output());
      break;
    case in_the_way::link_to_stdout_pipe:
      fs::create_symlink("/dev/stdout", output());
      break;
  }
  const in_the_way kind = u.kind;
  const auto streams = [kind] {
    if (kind == in_the_way::link_to_stdin_pipe) stdin_a_pipe();
    if (kind == in_the_way::link_to_stdout_pipe) stdout_through_a_pipe();
  };
  const std::vector<std::string> before = files_under(dir_);
  const std::string line = std::string("Could not write \"filtered.tif\": ") + u.reason + ".\n";
  for (const char* input : {"in.png", "missing.png"}) {
    const run_result r = run_edgehold(dir_, {input, "2"}, streams, 30);
    EXPECT_EQ(r.status, 1) << input;
    EXPECT_EQ(r.out, line) << input;
    EXPECT_EQ(files_under(dir_), before) << input;
  }
}

INSTANTIATE_TEST_SUITE_P(cli, cli_unwritable, ::testing::ValuesIn(unwritable_outputs),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// The diagnostics handler, called directly.

TEST(print_library_message, frames_the_text_verbatim) {
  ::testing::internal::CaptureStdout();
  print_library_message(FIF_PNG, "100% sure: %s %n %d");
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n*** PNG Format\n100% sure: %s %n %d ***\n");
}

TEST(print_library_message, lets_one_block_through_while_limited) {
  ::testing::internal::CaptureStdout();
  {
    const message_scope quiet(message_policy::first_only);
    print_library_message(FIF_TIFF, "first");
    print_library_message(FIF_TIFF, "second");
    print_library_message(FIF_PNG, "third");
  }
  print_library_message(FIF_PNG, "after");
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n*** TIFF Format\nfirst ***\n\n*** PNG Format\nafter ***\n");
}

TEST(print_library_message, shows_null_for_a_format_without_a_name) {
  ::testing::internal::CaptureStdout();
  print_library_message(static_cast<FREE_IMAGE_FORMAT>(50), "odd");
  print_library_message(FIF_UNKNOWN, "unknown");
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n*** (null) Format\nodd ***\n\n*** (null) Format\nunknown ***\n");
}

TEST(print_library_message, escapes_a_long_text_whole_whether_held_or_not) {
  // Longer than the piece the escaping goes through, with escapes across
  // every piece's end.
  std::string text(201, 'a'), escaped(201, 'a');
  for (int i = 0; i < 100; ++i) {
    text += "\n\xc2\x9b";
    escaped += "\\n\\302\\233";
  }
  const std::string block = "\n*** PNG Format\n" + escaped + " ***\n";
  ::testing::internal::CaptureStdout();
  print_library_message(FIF_PNG, text.c_str());
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), block);
  ::testing::internal::CaptureStdout();
  {
    message_scope held(message_policy::hold);
    print_library_message(FIF_PNG, text.c_str());
    held.show();
  }
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), block);
}

// Captures and scopes belong to the thread that made them: each of several
// threads reporting at once gets its own blocks, limited by its own scope,
// and a thread without either prints.
TEST(print_library_message, captures_and_scopes_keep_to_their_thread) {
  constexpr int threads = 8;
  std::vector<std::string> captured(threads);
  ::testing::internal::CaptureStdout();
  {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([t, &captured] {
        message_capture capture;
        const std::string mine = "thread " + std::to_string(t);
        for (int i = 0; i < 200; ++i) print_library_message(FIF_PNG, mine.c_str());
        {
          const message_scope quiet(message_policy::first_only);
          print_library_message(FIF_TIFF, "first");
          print_library_message(FIF_TIFF, "second");
        }
        captured[static_cast<std::size_t>(t)] = capture.take();
      });
    }
    print_library_message(FIF_PNG, "unowned");
    for (std::thread& thread : running) thread.join();
  }
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n*** PNG Format\nunowned ***\n");
  for (int t = 0; t < threads; ++t) {
    std::string expected;
    for (int i = 0; i < 200; ++i)
      expected += "\n*** PNG Format\nthread " + std::to_string(t) + " ***\n";
    expected += "\n*** TIFF Format\nfirst ***\n";
    EXPECT_EQ(captured[static_cast<std::size_t>(t)], expected) << t;
  }
}

// ---------------------------------------------------------------------------
// The escaping itself, one class of byte a row.

struct escaped_text {
  const char* name;
  std::string_view text;
  std::string_view shown;
};
void PrintTo(const escaped_text& e, std::ostream* os) { *os << e.name; }

constexpr escaped_text escaped_texts[] = {
    // Printable ASCII, a percent sign and a backslash are no controls.
    {"printable", "100% a\\b ~", "100% a\\b ~"},
    {"tab", "a\tb", "a\tb"},
    {"line_feed", "a\nb", "a\\nb"},
    {"carriage_return", "a\rb", "a\\rb"},
    {"escape", "\033[31m", "\\033[31m"},
    {"nul", std::string_view("a\0b", 3), "a\\000b"},
    // The other C0 controls, the first and the last.
    {"other_c0", "\001\037", "\\001\\037"},
    {"delete", "\177", "\\177"},
    // U+0080 and U+009F, the first and the last C1 control, in UTF-8.
    {"c1", "\xc2\x80\xc2\x9f", "\\302\\200\\302\\237"},
    // U+00A0, just past them.
    {"after_c1", "\xc2\xa0", "\xc2\xa0"},
    // U+201B: its last byte is 0x9B, but as a continuation byte.
    {"continuation_byte", "\xe2\x80\x9b", "\xe2\x80\x9b"},
    // Not valid UTF-8: a lone 0x9B, a 0xC2 before a control, one at the end.
    {"invalid_utf8", "\x9b \xc2\n \xc2", "\x9b \xc2\\n \xc2"},
};

class escape_control_characters_test : public ::testing::TestWithParam<escaped_text> {};

TEST_P(escape_control_characters_test, shows_each_class_of_byte) {
  const escaped_text& e = GetParam();
  char out[64];
  const escaped_part part =
      escape_control_characters(e.text.data(), e.text.size(), out, sizeof out);
  EXPECT_EQ(part.read, e.text.size());
  EXPECT_EQ(std::string_view(out, part.written), e.shown);
}

INSTANTIATE_TEST_SUITE_P(cli, escape_control_characters_test, ::testing::ValuesIn(escaped_texts),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(escape_control_characters, stops_before_an_escape_that_does_not_fit) {
  const std::string_view text = "ab\xc2\x9b\n";
  std::vector<std::string> pieces;
  for (std::size_t done = 0; done < text.size();) {
    char out[9];
    const escaped_part part =
        escape_control_characters(text.data() + done, text.size() - done, out, sizeof out);
    ASSERT_GT(part.read, 0u);
    pieces.emplace_back(out, part.written);
    done += part.read;
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"ab", "\\302\\233", "\\n"}));
}

// libtiff's errors, through the handler that install_message_handlers() sets.
struct tiff_error {
  const char* name;
  const char* module;
  const char* text;
  const char* printed;
};
void PrintTo(const tiff_error& e, std::ostream* os) { *os << e.name; }

constexpr tiff_error tiff_errors[] = {
    {"with_a_module", "TIFFWriteScanline", "Write error", "TIFFWriteScanline: Write error"},
    {"empty_module", "", "Write error", "Write error"},  // no ": " before the text
    {"no_module", nullptr, "Write error", "Write error"},
    // Formatted once, by libtiff's format: what it gives is printed as it
    // is, conversions and all.
    {"percent_signs_in_the_text", "TIFFWriteScanline", "100% of %s%n%d %x",
     "TIFFWriteScanline: 100% of %s%n%d %x"},
    {"percent_signs_in_the_module", "%s%n", "Write error", "%s%n: Write error"},
    // Looked up by FreeImage's metadata reader without being registered.
    {"unregistered_tag", "TIFFFieldWithTag", "Internal error, unknown tag 0x829a", nullptr},
};

class tiff_error_handler : public ::testing::TestWithParam<tiff_error> {};

TEST_P(tiff_error_handler, prints_one_block) {
  const tiff_error& e = GetParam();
  install_message_handlers();
  ::testing::internal::CaptureStdout();
  TIFFError(e.module, "%s", e.text);
  std::fflush(stdout);
  const std::string expected =
      e.printed == nullptr ? "" : std::string("\n*** TIFF Format\n") + e.printed + " ***\n";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
}

INSTANTIATE_TEST_SUITE_P(cli, tiff_error_handler, ::testing::ValuesIn(tiff_errors),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
