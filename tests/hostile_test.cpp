// The tool pointed at files nobody checked and at disks that fail: it ends by
// itself, says what went wrong and loses nothing.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "decode/load.h"
#include "images.h"
#include "run_tool.h"

#ifdef EDGEHOLD_SANITIZED
// The sanitizer runtime's allocation hooks, which GCC ships no header for:
// each hook runs on every allocation (or free) of the process from then on.
// Result: nonzero once they are installed.
using allocation_hook = void (*)(const volatile void* block, std::size_t size);
using free_hook = void (*)(const volatile void* block);
extern "C" int __sanitizer_install_malloc_and_free_hooks(allocation_hook, free_hook);
#endif

namespace {

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The last line of a run's standard output.
std::string last_line(const std::string& out) {
  if (out.empty() || out.back() != '\n') return {};
  const std::size_t start = out.rfind('\n', out.size() - 2);
  return out.substr(start == std::string::npos ? 0 : start + 1);
}

// ---------------------------------------------------------------------------
// TIFF input through libtiff.

using tiff_input = tool_test;

TEST_F(tiff_input, a_good_tiff_loads_without_a_word) {
  for (unsigned bpp : {8u, 24u}) {
    bitmap_ptr src = make_bitmap(40, 30, bpp, pattern::blocks, bpp);
    ASSERT_TRUE(save(src.get(), FIF_TIFF, path("in.tif")));
    const run_result r = run_edgehold(dir_, {"in.tif", "3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "") << "libtiff must not write to standard error";
    expect_output_matches(path("in.tif"), 3.0);
  }
}

TEST_F(tiff_input, a_broken_tiff_is_reported_as_a_framed_block) {
  bitmap_ptr src = make_bitmap(64, 64, 24, pattern::noise, 5);
  ASSERT_TRUE(save(src.get(), FIF_TIFF, path("whole.tif"), TIFF_NONE));
  // Cut into the strips: the directory at the end of FreeImage's TIFFs goes
  // too, so keep the header and point it at a directory that is not there.
  std::string bytes = read_file(path("whole.tif"));
  bytes.resize(bytes.size() / 2);
  write_bytes(path("broken.tif"), bytes);
  const run_result r = run_edgehold(dir_, {"broken.tif", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\n*** TIFF Format\n"), std::string::npos) << r.out;
  EXPECT_EQ(last_line(r.out), "File \"broken.tif\" not found.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(output()));
}

// ---------------------------------------------------------------------------
// Damaged files: truncations, flipped bytes and broken headers.

// How a format's seed is made: written by the library itself, or by
// ImageMagick's convert from a PNG of the same picture, for the formats that
// the library reads but cannot write.
struct damaged_format {
  const char* name;          // the file's extension
  FREE_IMAGE_FORMAT format;  // the library's writer, FIF_UNKNOWN for convert
  unsigned bpp;              // the seed's depth: 1, 8, 24, or 96 for floating-point RGB
  int flags;                 // the writer's options
  const char* convert_type;  // convert's name for the format, or null
  // Of the damaged copies, how many end with the crash line and with the
  // time-out line with Debian's libraries: the decoders' known flaws, each
  // told as what it is; their sum bounds what the sweep accepts.
  int crashes, timeouts;
};
void PrintTo(const damaged_format& f, std::ostream* os) { *os << f.name; }

constexpr damaged_format damaged_formats[] = {
    {"png", FIF_PNG, 24, 0, nullptr, 0, 0},
    {"jpg", FIF_JPEG, 24, JPEG_QUALITYNORMAL, nullptr, 0, 0},
    {"gif", FIF_GIF, 8, 0, nullptr, 0, 0},
    {"tif", FIF_TIFF, 24, 0, nullptr, 0, 0},           // LZW
    {"bmp", FIF_BMP, 8, BMP_SAVE_RLE, nullptr, 0, 0},  // run-length coded
    {"xpm", FIF_XPM, 24, 0, nullptr, 0, 0},
    {"tga", FIF_TARGA, 24, TARGA_SAVE_RLE, nullptr, 0, 0},
    {"wbmp", FIF_WBMP, 1, 0, nullptr, 0, 0},
    {"j2k", FIF_J2K, 24, 0, nullptr, 0, 0},
    {"jp2", FIF_JP2, 24, 0, nullptr, 0, 0},
    {"webp", FIF_WEBP, 24, 0, nullptr, 0, 0},
    // A JNG cut short after its signature makes the reader check the CRC of a
    // chunk it never read, on a buffer of its stack (valgrind: uninitialised
    // in crc32_z): what comes next depends on what earlier calls left there.
    // With the program's calls bound at start (-z now) those four copies all
    // fail the check at once; bound lazily, the resolver's leftovers kept the
    // reader busy past its CPU time.
    {"jng", FIF_JNG, 24, 0, nullptr, 0, 0},
    {"ppm", FIF_PPMRAW, 24, 0, nullptr, 0, 0},  // binary
    {"pgm", FIF_PGM, 8, 0, nullptr, 0, 0},      // text
    {"hdr", FIF_HDR, 96, 0, nullptr, 0, 0},
    // The library's own PSD writer leaks a little memory; its reader writes
    // out of bounds on files cut short.
    {"psd", FIF_UNKNOWN, 24, 0, "psd", 53, 0},
    // So do many damaged copies of a PICT.
    {"pict", FIF_UNKNOWN, 24, 0, "pict", 0, 68},
    // The XBM reader never notices the end of its input.
    {"xbm", FIF_UNKNOWN, 8, 0, "xbm", 0, 49},
    {"pcx", FIF_UNKNOWN, 24, 0, "pcx", 0, 0},
    {"sgi", FIF_UNKNOWN, 24, 0, "sgi", 0, 0},
    // A few damaged copies crash the Sun raster reader.
    {"ras", FIF_UNKNOWN, 24, 0, "sun", 2, 0},
    {"iff", FIF_UNKNOWN, 24, 0, "iff", 0, 0},
    {"ico", FIF_UNKNOWN, 24, 0, "ico", 0, 0},  // the library writes no icon of this size
};

// Runs ImageMagick's convert with `args`; its exit status, 127 when it cannot
// be started.
int run_convert(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> argv{const_cast<char*>("convert")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp("convert", argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 127;
  return WEXITSTATUS(status);
}

// Writes the seed of `f` as `path`: "" when it was written, or why not.
std::string write_seed(const damaged_format& f, const fs::path& path, const fs::path& scratch) {
  bitmap_ptr src = make_bitmap(48, 32, f.bpp == 8 ? 8 : 24, pattern::blocks, 77);
  if (f.convert_type != nullptr) {
    const fs::path png = scratch / "seed-source.png";
    if (!save(src.get(), FIF_PNG, png)) return "the library could not write the source PNG";
    const int status =
        run_convert({png.string(), std::string(f.convert_type) + ":" + path.string()});
    if (status == 127) return "ImageMagick's convert is not installed";
    if (status != 0 || !fs::exists(path)) return "convert cannot write this format here";
    return "";
  }
  bitmap_ptr seed;
  if (f.bpp == 1) seed.reset(FreeImage_Threshold(src.get(), 128));
  if (f.bpp == 96) seed.reset(FreeImage_ConvertToRGBF(src.get()));
  FIBITMAP* image = seed ? seed.get() : src.get();
  return save(image, f.format, path, f.flags) ? "" : "the library could not write the seed";
}

// The damaged copies of one valid file.
std::vector<std::string> damaged_copies(const std::string& good, std::uint32_t seed) {
  std::vector<std::string> copies;
  std::mt19937 rng(seed);
  // Truncations: every length up to 64 bytes, then spread over the file.
  for (std::size_t n = 0; n < 64 && n < good.size(); ++n) copies.push_back(good.substr(0, n));
  for (std::size_t k = 1; k < 40; ++k) copies.push_back(good.substr(0, good.size() * k / 40));
  // Single flipped bytes, and bursts of random bytes.
  for (int k = 0; k < 60; ++k) {
    std::string copy = good;
    const std::size_t at = rng() % copy.size();
    copy[at] = static_cast<char>(copy[at] ^ static_cast<char>(1u << (rng() % 8)));
    copies.push_back(copy);
  }
  for (int k = 0; k < 30; ++k) {
    std::string copy = good;
    const std::size_t at = rng() % copy.size();
    for (std::size_t i = at; i < at + 16 && i < copy.size(); ++i)
      copy[i] = static_cast<char>(rng());
    copies.push_back(copy);
  }
  // Headers: the first bytes after the signature zeroed, or set to 0xFF,
  // which turns sizes and counts into huge values.
  for (std::size_t at : {4u, 8u, 12u, 16u, 18u, 20u, 22u, 24u, 28u}) {
    for (char fill : {'\0', '\xFF'}) {
      std::string copy = good;
      for (std::size_t i = at; i < at + 4 && i < copy.size(); ++i) copy[i] = fill;
      copies.push_back(copy);
    }
  }
  return copies;
}

// Damaged headers may declare gigapixels that a run would then decode,
// filter and write for minutes: the tool runs with a gigabyte of address
// space (in sanitizer builds, whose shadow memory needs terabytes of it, with
// allocations of more than a gigabyte refused instead, by AddressSanitizer's
// options in the run's environment), so that those runs fail for lack of
// memory at once. The sweep starts its runs from several threads: the child's
// part, between fork and exec, allocates nothing.
void limit_address_space() noexcept {
#ifndef EDGEHOLD_SANITIZED
  const rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
  setrlimit(RLIMIT_AS, &limit);
#endif
}
std::vector<std::string> memory_limit_environment() {
#ifdef EDGEHOLD_SANITIZED
  return {"ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1024"};
#else
  return {};
#endif
}

// Standard error with the warnings that AddressSanitizer prints for the
// allocations that memory_limit_environment() refuses left out: those are the
// limit's.
std::string unexpected_errors(const std::string& err) {
#ifdef EDGEHOLD_SANITIZED
  std::string kept;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(start, end - start);
    if (line.find("WARNING: AddressSanitizer failed to allocate") == std::string::npos)
      kept += line;
    start = end;
  }
  return kept;
#else
  return err;
#endif
}

constexpr const char* crash_line = "\" could not be read: the image library crashed on it.\n";
constexpr const char* timeout_line = "\" could not be read: the image library did not finish.\n";

// How a damaged copy may end, besides being written: the lines of a file
// that is damaged, as the run's last line.
bool is_a_damaged_files_ending(const std::string& line, const std::string& input) {
  const std::string file = "File \"" + input + "\"";
  for (const char* end :
       {" not found.\n", " is not in a known image format.\n",
        " is in a format that cannot be read.\n", crash_line + 1, timeout_line + 1}) {
    if (line == file + end) return true;
  }
  if (line == "Unsupported color mode.\n" ||
      line == "Not enough memory to filter \"" + input + "\".\n")
    return true;
  const std::string too_large = file + " is too large to filter (", pixels = " pixels).\n";
  return line.size() > too_large.size() + pixels.size() &&
         line.compare(0, too_large.size(), too_large) == 0 &&
         line.compare(line.size() - pixels.size(), pixels.size(), pixels) == 0;
}

// The copies run side by side, each in a directory of its own: a copy that
// hangs its decoder costs the CPU time the rule grants (3 s for these small
// seeds) on one worker while the others go on.
constexpr unsigned sweep_workers = 4;

class damaged : public tool_test, public ::testing::WithParamInterface<damaged_format> {};

TEST_P(damaged, files_end_cleanly_one_way_or_the_other) {
  const damaged_format& f = GetParam();
  const fs::path good = root_ / (std::string("good.") + f.name);
  const std::string why_not = write_seed(f, good, root_);
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  const std::vector<std::string> copies = damaged_copies(read_file(good), 1234);

  const std::string input = std::string("damaged.") + f.name;
  const std::vector<std::string> environment = memory_limit_environment();
  std::vector<run_result> runs(copies.size());
  std::atomic<std::size_t> next{0};
  const auto sweep = [&] {
    for (std::size_t k = next++; k < copies.size(); k = next++) {
      const fs::path dir = dir_ / std::to_string(k);
      std::error_code ec;
      fs::create_directory(dir, ec);
      write_bytes(dir / input, copies[k]);
      runs[k] = run_edgehold(dir, {input, "2"}, limit_address_space, 60, environment);
    }
  };
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < sweep_workers; ++i) workers.emplace_back(sweep);
  for (std::thread& w : workers) w.join();

  const std::string crashed = "File \"" + input + crash_line;
  const std::string unfinished = "File \"" + input + timeout_line;
  int written = 0, refused = 0, crashes = 0, timeouts = 0;
  for (std::size_t k = 0; k < copies.size(); ++k) {
    const run_result& r = runs[k];
    const fs::path dir = dir_ / std::to_string(k);
    SCOPED_TRACE("copy " + std::to_string(k) + " of " + std::to_string(copies.size()) +
                 ", stdout: " + r.out);
    EXPECT_EQ(unexpected_errors(r.err), "");
    if (r.status == 0) {
      ++written;
      bitmap_ptr out;
      const outcome reread = load_image((dir / "filtered.tif").c_str(), 0, out);
      EXPECT_TRUE(out) << "status 0 without a readable filtered.tif (failure "
                       << static_cast<int>(reread.kind) << ", error " << reread.error << ")";
    } else {
      ++refused;
      crashes += last_line(r.out) == crashed;
      timeouts += last_line(r.out) == unfinished;
      EXPECT_EQ(r.status, 1) << "crashed or was killed";
      EXPECT_TRUE(is_a_damaged_files_ending(last_line(r.out), input))
          << "ended with another line: " << last_line(r.out);
      EXPECT_EQ(names_in(dir), std::vector<std::string>{input}) << "left a file behind";
    }
  }
  RecordProperty("damaged_inputs", static_cast<int>(copies.size()));
#ifndef EDGEHOLD_SANITIZED
  // AddressSanitizer in the decoder stops flaws that pass unseen without it,
  // and slows the decoders down against the same CPU limits. A library
  // patched where these were measured may have mended some of its flaws, or
  // turned a crash into a hang or back: the bound is on the two together.
  EXPECT_LE(crashes + timeouts, f.crashes + f.timeouts)
      << "copies that crashed the decoder or used up its CPU time";
#endif
  std::printf(
      "%s: %zu damaged inputs, %d written, %d refused (%d with the crash line, %d with the "
      "time-out line)\n",
      f.name, copies.size(), written, refused, crashes, timeouts);
}

INSTANTIATE_TEST_SUITE_P(hostile, damaged, ::testing::ValuesIn(damaged_formats),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A run of the sweep allocates nothing in the child between fork and exec.
// The other threads of the sweep allocate all the while, and a lock of the
// allocator that one of them holds at a fork stays held in the child for
// good: GCC 12's AddressSanitizer takes none of its locks around a fork, so
// the child waits without end (the run's alarm then kills it, an empty
// run with status 142). Glibc's allocator is fork-safe; the check needs the
// sanitizer's hooks.
#ifdef EDGEHOLD_SANITIZED
std::atomic<pid_t> forking_process{0};
constexpr int allocated_after_fork_status = 99;

void end_if_allocating_after_fork() noexcept {
  const pid_t parent = forking_process.load(std::memory_order_relaxed);
  if (parent != 0 && getpid() != parent) _exit(allocated_after_fork_status);
}
void on_allocation(const volatile void*, std::size_t) { end_if_allocating_after_fork(); }
void on_free(const volatile void*) { end_if_allocating_after_fork(); }
#endif

using sweep_run = tool_test;

TEST_F(sweep_run, allocates_nothing_between_fork_and_exec) {
#ifndef EDGEHOLD_SANITIZED
  GTEST_SKIP() << "needs the sanitizer's allocation hooks (a sanitizer build)";
#else
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(on_allocation, on_free) != 0;
  ASSERT_TRUE(hooked);
  const std::vector<std::string> environment = memory_limit_environment();
  forking_process = getpid();
  const run_result r =
      run_edgehold(dir_, {"missing.pcx", "2"}, limit_address_space, 60, environment);
  forking_process = 0;
  ASSERT_NE(r.status, allocated_after_fork_status) << "the child allocated before its exec";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "File \"missing.pcx\" not found.\n");
  EXPECT_EQ(unexpected_errors(r.err), "");
#endif
}

// ---------------------------------------------------------------------------
// Files that crash or hang the image library, made from the sample
// photograph as a user would make them.

enum class damage {
  cut_to_three_quarters,  // the file ends early
  cut_after_a_separator,  // ends after the ", " of a number list, near 2000 bytes
  widen_the_pixel_map,    // a pixel map wider than the rows that follow it
};

struct library_breaker {
  const char* name;
  const char* convert_options[4];  // between the photograph and the output
  damage how;
  const char* line;  // after the file's name
};
void PrintTo(const library_breaker& b, std::ostream* os) { *os << b.name; }

constexpr library_breaker library_breakers[] = {
    // The PSD loader writes past its buffer.
    {"cut.psd", {"-colorspace", "Gray"}, damage::cut_to_three_quarters, crash_line},
    // The XBM loader never notices the end of its input.
    {"cut.xbm", {"-resize", "200x150"}, damage::cut_after_a_separator, timeout_line},
    // The PICT loader writes each row as wide as the pixel map claims.
    {"wide.pict", {}, damage::widen_the_pixel_map, crash_line},
};

// `bytes` damaged `how`; empty when the file lacks what the damage needs.
std::string damaged_by(damage how, std::string bytes) {
  switch (how) {
    case damage::cut_to_three_quarters:
      return bytes.substr(0, bytes.size() * 3 / 4);
    case damage::cut_after_a_separator: {
      const std::size_t comma = bytes.rfind(", ", 2000);
      return comma == std::string::npos ? std::string() : bytes.substr(0, comma + 2);
    }
    case damage::widen_the_pixel_map: {
      // DirectBitsRect, then baseAddr, rowBytes, top, left, bottom, right.
      const std::size_t op = bytes.find(std::string("\x00\x9a\x00\x00\x00\xff", 6), 512);
      if (op == std::string::npos || op + 16 > bytes.size()) return {};
      bytes[op + 14] = '\xff';
      bytes[op + 15] = '\xff';
      return bytes;
    }
  }
  return {};
}

class breaker : public tool_test, public ::testing::WithParamInterface<library_breaker> {};

TEST_P(breaker, ends_with_its_line_in_good_time) {
  const library_breaker& b = GetParam();
  const std::string name = b.name;
  const fs::path whole = root_ / ("whole" + name.substr(name.find('.')));
  std::vector<std::string> args{EDGEHOLD_SOURCE_DIR "/data/chelsea.png"};
  for (const char* option : b.convert_options) {
    if (option != nullptr) args.emplace_back(option);
  }
  args.push_back(name.substr(name.find('.') + 1) + ":" + whole.string());
  const int status = run_convert(args);
  if (status == 127) GTEST_SKIP() << "ImageMagick's convert is not installed";
  if (status != 0) GTEST_SKIP() << "convert cannot write " << whole.extension() << " here";
  const std::string bytes = damaged_by(b.how, read_file(whole));
  ASSERT_FALSE(bytes.empty()) << "the file lacks what the damage needs";
  write_bytes(path(name), bytes);

  const auto start = std::chrono::steady_clock::now();
  const run_result r = run_edgehold(dir_, {name, "4"}, {}, 30);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(last_line(r.out), "File \"" + name + b.line) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_LT(seconds, 15.0);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{name});
}

INSTANTIATE_TEST_SUITE_P(hostile, breaker, ::testing::ValuesIn(library_breakers),
                         [](const auto& param_info) {
                           std::string n = param_info.param.name;
                           return n.replace(n.find('.'), 1, "_");
                         });

using huge = tool_test;

TEST_F(huge, a_png_header_claiming_ten_gigapixels_is_refused_at_once) {
  // Signature, an IHDR for 100000 x 100000 RGB with its CRC, a token IDAT
  // and IEND.
  const unsigned char png[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44,
      0x52, 0x00, 0x01, 0x86, 0xA0, 0x00, 0x01, 0x86, 0xA0, 0x08, 0x02, 0x00, 0x00, 0x00, 0x27,
      0x30, 0x9C, 0x9F, 0x00, 0x00, 0x00, 0x11, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x60,
      0x18, 0x05, 0xA3, 0x60, 0x14, 0x0C, 0x77, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x01, 0xB3, 0xA6,
      0xD3, 0x46, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82,
  };
  write_bytes(path("huge.png"), std::string(reinterpret_cast<const char*>(png), sizeof png));
  const auto start = std::chrono::steady_clock::now();
  const run_result r = run_edgehold(dir_, {"huge.png", "1"}, {}, 10);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "File \"huge.png\" is too large to filter (100000 x 100000 pixels).\n");
  EXPECT_LT(seconds, 5.0);
  EXPECT_FALSE(fs::exists(output()));
}

// ---------------------------------------------------------------------------
// Faults on save, on file systems made for the purpose. Mounting needs root
// (CI runs as root); elsewhere these tests are skipped.

class faulty_disk : public tool_test {
 protected:
  // Mounts a tmpfs of `kilobytes` on dir_; false when mounting is not allowed.
  bool mount_tmpfs(unsigned kilobytes) {
    const std::string options = "size=" + std::to_string(kilobytes) + "k,mode=0755";
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    mounted_ = true;
    return true;
  }
  void TearDown() override {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    tool_test::TearDown();
  }
  bool mounted_ = false;
};

TEST_F(faulty_disk, a_full_file_system_keeps_the_old_output) {
  if (!mount_tmpfs(64)) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  bitmap_ptr src = make_bitmap(200, 200, 24, pattern::noise, 3);
  ASSERT_TRUE(save(src.get(), FIF_PNG, root_ / "in.png"));
  const std::string old = "the previous filtered.tif";
  write_bytes(output(), old);

  const run_result r = run_edgehold(dir_, {(root_ / "in.png").string(), "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(last_line(r.out), "Could not write \"filtered.tif\": No space left on device.\n")
      << r.out;
  EXPECT_EQ(read_file(output()), old);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"filtered.tif"});
}

TEST_F(faulty_disk, a_full_file_system_prints_a_handful_of_lines) {
  if (!mount_tmpfs(64)) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  // Every strip that does not fit is a fault of its own to libtiff.
  bitmap_ptr src = make_bitmap(1500, 1000, 24, pattern::noise, 5);
  ASSERT_TRUE(save(src.get(), FIF_BMP, root_ / "in.bmp"));
  write_bytes(output(), "the previous filtered.tif");

  const run_result r = run_edgehold(dir_, {(root_ / "in.bmp").string(), "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(std::count(r.out.begin(), r.out.end(), '\n'), 10) << r.out.substr(0, 2000);
  EXPECT_EQ(last_line(r.out), "Could not write \"filtered.tif\": No space left on device.\n");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"filtered.tif"});
}

// Standard output gone while the disk is full, as in `edgehold in.jpg 4 |
// head -1`: whatever the run can still print, it cleans up first.
struct lost_output {
  const char* name;
  bool reader_gone;      // a pipe whose reader has exited; else a closed descriptor
  bool named_temporary;  // on a file system without unnamed files
  int status;
};
void PrintTo(const lost_output& l, std::ostream* os) { *os << l.name; }

constexpr lost_output lost_outputs[] = {
    // The last line is lost with the reader; the status still tells that the
    // save failed and was undone.
    {"reader_gone", true, false, 1},
    {"reader_gone_named_temporary", true, true, 1},
    {"closed", false, false, 1},
    {"closed_named_temporary", false, true, 1},
};

class faulty_disk_output : public faulty_disk, public ::testing::WithParamInterface<lost_output> {};

TEST_P(faulty_disk_output, a_full_file_system_leaves_nothing_behind) {
  const lost_output& l = GetParam();
  if (l.named_temporary && !can_refuse_unnamed_files())
    GTEST_SKIP() << "cannot hide O_TMPFILE from the tool here (seccomp, x86-64)";
  if (!mount_tmpfs(64)) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  // Enough failing strips that their diagnostics alone would fill a pipe.
  bitmap_ptr src = make_bitmap(1500, 1000, 24, pattern::noise, 6);
  ASSERT_TRUE(save(src.get(), FIF_BMP, root_ / "in.bmp"));
  const std::string old = "the previous filtered.tif";
  write_bytes(output(), old);

  const run_result r = run_edgehold(dir_, {(root_ / "in.bmp").string(), "2"}, [l] {
    if (l.reader_gone) {
      int ends[2];
      if (pipe(ends) != 0 || dup2(ends[1], 1) < 0) _exit(127);
      close(ends[0]);
      close(ends[1]);
    } else {
      close(1);
    }
    if (l.named_temporary) refuse_unnamed_files();
  });
  EXPECT_EQ(r.status, l.status);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(output()), old);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"filtered.tif"});
}

INSTANTIATE_TEST_SUITE_P(hostile, faulty_disk_output, ::testing::ValuesIn(lost_outputs),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(faulty_disk, a_read_only_directory_keeps_the_old_output) {
  if (!mount_tmpfs(1024)) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  bitmap_ptr src = make_bitmap(20, 20, 24, pattern::gentle, 4);
  ASSERT_TRUE(save(src.get(), FIF_PNG, root_ / "in.png"));
  const std::string old = "the previous filtered.tif";
  write_bytes(output(), old);
  ASSERT_EQ(mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

  const run_result r = run_edgehold(dir_, {(root_ / "in.png").string(), "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Could not write \"filtered.tif\": Read-only file system.\n");
  EXPECT_EQ(read_file(output()), old);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"filtered.tif"});
}

// A disk that cannot write back what it was given: fsync and fdatasync of
// the new file fail with EIO. Naming that file anyway would put what the disk
// may never hold in place of the old output. Needs no root.
struct failing_sync_case {
  const char* name;
  bool old_output;       // filtered.tif exists before the run
  bool named_temporary;  // on a file system without unnamed files
};
void PrintTo(const failing_sync_case& c, std::ostream* os) { *os << c.name; }

constexpr failing_sync_case failing_sync_cases[] = {
    // The old output stays, the same file with the same contents.
    {"replacing", true, false},
    // The temporary name goes again as well.
    {"replacing_named_temporary", true, true},
    // No filtered.tif appears.
    {"creating", false, false},
};

class failing_sync : public tool_test, public ::testing::WithParamInterface<failing_sync_case> {};

TEST_P(failing_sync, fails_the_save_and_keeps_the_old_output) {
  const failing_sync_case& c = GetParam();
  if (!can_fail_syncs())
    GTEST_SKIP() << "cannot make fsync fail in the tool here (seccomp, x86-64)";
  if (c.named_temporary && !can_refuse_unnamed_files())
    GTEST_SKIP() << "cannot hide O_TMPFILE from the tool here (seccomp, x86-64)";
  bitmap_ptr src = make_bitmap(64, 48, 24, pattern::gentle, 9);
  ASSERT_TRUE(save(src.get(), FIF_PNG, root_ / "in.png"));
  const std::string old = "the previous filtered.tif";
  struct stat before {};
  if (c.old_output) {
    write_bytes(output(), old);
    ASSERT_EQ(chmod(output().c_str(), 0640), 0);
    ASSERT_EQ(stat(output().c_str(), &before), 0);
  }

  const bool named = c.named_temporary;
  const run_result r = run_edgehold(dir_, {(root_ / "in.png").string(), "2"}, [named] {
    if (named) refuse_unnamed_files();
    fail_syncs();
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Could not write \"filtered.tif\": Input/output error.\n");
  EXPECT_EQ(r.err, "");
  if (!c.old_output) {
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{});
    return;
  }
  // Not EXPECT_EQ: a new file in its place would be dumped byte by byte.
  EXPECT_TRUE(read_file(output()) == old) << "filtered.tif has new contents";
  struct stat after {};
  ASSERT_EQ(stat(output().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"filtered.tif"});
}

INSTANTIATE_TEST_SUITE_P(hostile, failing_sync, ::testing::ValuesIn(failing_sync_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A directory whose fsync fails, the new name in place: the directory is
// synced once, after the name is in place, and only the files before that;
// the run has replaced the output, and says nothing of a sync that would
// only have made the name durable sooner. Needs no root.
class failing_directory_sync : public tool_test,
                               public ::testing::WithParamInterface<failing_sync_case> {};

TEST_P(failing_directory_sync, is_synced_after_the_rename) {
  const failing_sync_case& c = GetParam();
  if (!can_watch_syncs())
    GTEST_SKIP() << "cannot watch the tool's fsync calls here (seccomp user notification)";
  if (c.named_temporary && !can_refuse_unnamed_files())
    GTEST_SKIP() << "cannot hide O_TMPFILE from the tool here (seccomp, x86-64)";
  bitmap_ptr src = make_bitmap(64, 48, 24, pattern::gentle, 9);
  ASSERT_TRUE(save(src.get(), FIF_PNG, root_ / "in.png"));
  ino_t old_inode = 0;
  if (c.old_output) {
    write_bytes(output(), "the previous filtered.tif");
    struct stat st {};
    ASSERT_EQ(stat(output().c_str(), &st), 0);
    old_inode = st.st_ino;
  }
  // Each sync, in order: of a directory or not, and whether the new file had
  // its name by then.
  std::vector<std::pair<bool, bool>> syncs;
  const fs::path out = output();
  sync_watch watch([&syncs, out, old_inode](const std::string& fd_path) {
    struct stat st {};
    const bool directory = stat(fd_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    struct stat named {};
    const bool renamed = stat(out.c_str(), &named) == 0 && named.st_ino != old_inode;
    syncs.emplace_back(directory, renamed);
    return directory ? EIO : 0;
  });
  const bool named = c.named_temporary;
  const std::function<void()> watched = watch.in_child();
  const pid_t pid = start_edgehold(dir_, {(root_ / "in.png").string(), "2"}, [named, watched] {
    if (named) refuse_unnamed_files();
    watched();
  });
  watch.start();
  const run_result r = finish_edgehold(pid, dir_);
  watch.finish();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  expect_output_matches(root_ / "in.png", 2.0);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"filtered.tif"});
  ASSERT_FALSE(syncs.empty());
  EXPECT_EQ(syncs.back(), std::make_pair(true, true)) << "the directory is not synced last";
  EXPECT_EQ(std::count(syncs.begin(), syncs.end(), std::make_pair(true, true)), 1);
  EXPECT_EQ(std::count(syncs.begin(), syncs.end(), std::make_pair(false, false)),
            static_cast<long>(syncs.size()) - 1)
      << "a file synced after the new name was in place, or a directory before";
}

INSTANTIATE_TEST_SUITE_P(hostile, failing_directory_sync, ::testing::ValuesIn(failing_sync_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// An interrupted save leaves no new file behind and keeps the old output.

struct interruption {
  const char* name;
  int signal;
  bool named_temporary;  // on a file system without unnamed files
  // What the man page says: a named temporary file stays after SIGKILL.
  bool temporary_remains = false;
};
void PrintTo(const interruption& i, std::ostream* os) { *os << i.name; }

constexpr interruption interruptions[] = {
    {"SIGINT", SIGINT, false},
    {"SIGTERM", SIGTERM, false},
    {"SIGHUP", SIGHUP, false},
    {"SIGQUIT", SIGQUIT, false},
    // Nothing can catch it: the new file must have had no name.
    {"SIGKILL", SIGKILL, false},
    // A named temporary file is removed by the signal handler.
    {"SIGINT_named_temporary", SIGINT, true},
    {"SIGTERM_named_temporary", SIGTERM, true},
    {"SIGHUP_named_temporary", SIGHUP, true},
    {"SIGQUIT_named_temporary", SIGQUIT, true},
    // Nothing can remove it.
    {"SIGKILL_named_temporary", SIGKILL, true, true},
};

class interrupted : public tool_test, public ::testing::WithParamInterface<interruption> {};

TEST_P(interrupted, save_leaves_nothing_behind) {
  const interruption& in = GetParam();
  if (in.named_temporary && !can_refuse_unnamed_files())
    GTEST_SKIP() << "cannot hide O_TMPFILE from the tool here (seccomp, x86-64)";
  // Large enough that its save takes a good fraction of a second.
  bitmap_ptr src = make_bitmap(3000, 2000, 24, pattern::noise, 8);
  ASSERT_TRUE(save(src.get(), FIF_BMP, root_ / "in.bmp"));
  const std::string old = "the previous filtered.tif";
  write_bytes(output(), old);

  const bool named = in.named_temporary;
  const pid_t pid = start_edgehold(dir_, {(root_ / "in.bmp").string(), "2"}, [named] {
    // SIGQUIT would otherwise leave a core file in the directory.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (named) refuse_unnamed_files();
  });
  ASSERT_GT(pid, 0);
  bool saw_temporary = false;
  std::vector<std::string> names_while_saving;
  for (int i = 0; i < 20000 && !saw_temporary; ++i) {
    saw_temporary = writing_in(pid, dir_);
    if (saw_temporary) {
      names_while_saving = names_in(dir_);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  kill(pid, in.signal);
  const run_result r = finish_within(pid, dir_, 20);
  ASSERT_TRUE(saw_temporary) << "the save never started";
  if (!named) {
    EXPECT_EQ(names_while_saving, std::vector<std::string>{"filtered.tif"})
        << "the new file had a name before it was complete";
  }
  EXPECT_EQ(r.status, 128 + in.signal);
  EXPECT_EQ(read_file(output()), old);
  if (in.temporary_remains) {
    EXPECT_EQ(names_in(dir_),
              (std::vector<std::string>{"filtered.tif",
                                        "filtered.tif." + std::to_string(pid) + "-0.tmp"}));
    return;
  }
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"filtered.tif"});
}

INSTANTIATE_TEST_SUITE_P(hostile, interrupted, ::testing::ValuesIn(interruptions),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
