// The parallel TIFF writer against FreeImage's own TIFF save: whole files,
// byte for byte, and its failures.

#include "output/tiff_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>

#include "common/fd.h"
#include "common/system.h"
#include "images.h"
#include "output/save.h"

namespace fs = std::filesystem;

namespace {

// Where two files first differ, for a failure message that does not print
// megabytes.
std::string difference(const std::string& expected, const std::string& actual) {
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  if (at == expected.size() && at == actual.size()) return "";
  return "files of " + std::to_string(expected.size()) + " and " + std::to_string(actual.size()) +
         " bytes differ from offset " + std::to_string(at);
}

enum class colours { palette, grey, inverted_grey };

// An image from make_bitmap(), with an 8-bit palette of the given kind and
// the given resolution.
bitmap_ptr fixture(unsigned width, unsigned height, unsigned bpp, pattern kind, colours palette,
                   unsigned dpm_x, unsigned dpm_y, std::uint32_t seed) {
  bitmap_ptr image = make_bitmap(width, height, bpp, kind, seed);
  if (!image) return image;
  if (bpp == 8 && palette != colours::palette) {
    RGBQUAD* entries = FreeImage_GetPalette(image.get());
    for (unsigned i = 0; i < 256; ++i) {
      const auto level = static_cast<BYTE>(palette == colours::grey ? i : 255 - i);
      entries[i] = RGBQUAD{level, level, level, 0};
    }
  }
  FreeImage_SetDotsPerMeterX(image.get(), dpm_x);
  FreeImage_SetDotsPerMeterY(image.get(), dpm_y);
  return image;
}

class tiff_writer_test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "edgehold-tiff-XXXXXX").string();
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // What FreeImage's own save writes.
  std::string freeimage_tiff(FIBITMAP* image) {
    const fs::path path = dir_ / ("freeimage" + std::to_string(files_++) + ".tif");
    EXPECT_TRUE(FreeImage_Save(FIF_TIFF, image, path.c_str(), 0));
    return read_file(path);
  }

  // A new file for the writer, open for reading and writing.
  int new_file(fs::path& path) {
    path = dir_ / ("writer" + std::to_string(files_++) + ".tif");
    return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  }

  // What write_tiff_using() writes, or write_tiff() for 0 threads; `error`
  // gets its result.
  std::string writer_tiff(FIBITMAP* image, unsigned threads, std::size_t window, int& error) {
    fs::path path;
    const int fd = new_file(path);
    EXPECT_GE(fd, 0);
    error = threads == 0 ? write_tiff(image, fd) : write_tiff_using(image, fd, threads, window);
    close(fd);
    return read_file(path);
  }

  fs::path dir_;
  unsigned files_ = 0;
};

// ---------------------------------------------------------------------------
// The same bytes as FreeImage's save, for every kind of image taken.

struct image_case {
  const char* name;
  unsigned width, height, bpp;
  colours palette;  // for 8-bit images
  pattern kind;
  unsigned dpm_x, dpm_y;  // dots per metre
};
void PrintTo(const image_case& c, std::ostream* os) { *os << c.name; }

// FreeImage's strips hold 8192 / (row bytes) rows, at least one.
constexpr image_case image_cases[] = {
    // MinIsBlack, 27 rows a strip, the last strip short.
    {"grey_300x200", 300, 200, 8, colours::grey, pattern::noise, 3780, 3780},
    // 2 rows a strip, the image ends with a full strip.
    {"grey_4096x6", 4096, 6, 8, colours::grey, pattern::blocks, 3780, 3780},
    // A row of exactly 8192 bytes: one a strip.
    {"grey_8192x3", 8192, 3, 8, colours::grey, pattern::noise, 3780, 3780},
    // Rows longer than a default strip, odd width.
    {"grey_9001x4", 9001, 4, 8, colours::grey, pattern::gentle, 3780, 3780},
    // An inverted grey ramp: MinIsWhite.
    {"inverted_grey_301x77", 301, 77, 8, colours::inverted_grey, pattern::blocks, 2835, 2835},
    // A colour palette: a ColorMap and no differencing.
    {"palette_257x64", 257, 64, 8, colours::palette, pattern::noise, 3780, 3780},
    // One value throughout: LZW's longest strings.
    {"palette_1000x50_uniform", 1000, 50, 8, colours::palette, pattern::uniform, 3780, 3780},
    // 4 rows of 1923 bytes a strip, odd width.
    {"rgb_641x480", 641, 480, 24, colours::palette, pattern::blocks, 3780, 3780},
    // 8190-byte rows, one a strip.
    {"rgb_2730x5", 2730, 5, 24, colours::palette, pattern::noise, 3780, 3780},
    // 4095-byte rows, two a strip, one left over.
    {"rgb_1365x9", 1365, 9, 24, colours::palette, pattern::gentle, 3780, 3780},
    // RowsPerStrip far beyond the image height.
    {"rgb_3x3", 3, 3, 24, colours::palette, pattern::noise, 3780, 3780},
    {"grey_3x3", 3, 3, 8, colours::grey, pattern::noise, 3780, 3780},
    {"rgb_1x1", 1, 1, 24, colours::palette, pattern::noise, 3780, 3780},
    {"palette_1x1", 1, 1, 8, colours::palette, pattern::noise, 3780, 3780},
    // Strips of 60000 bytes of noise: LZW tables filled and cleared.
    {"rgb_20000x3", 20000, 3, 24, colours::palette, pattern::noise, 3780, 3780},
    // A camera-sized image: many windows of strips on every thread.
    {"rgb_6000x4000_noise", 6000, 4000, 24, colours::palette, pattern::noise, 3780, 3780},
    // Resolutions: 96.49 dpi becomes 96, 96.52 dpi 97 and 0.508 dpi 1.
    {"dpi_3799_and_20_dpm", 16, 16, 24, colours::palette, pattern::noise, 3799, 20},
    {"dpi_3800_and_3779_dpm", 16, 16, 8, colours::grey, pattern::noise, 3800, 3779},
    // 0.48 dpi becomes 0, and no resolution at all.
    {"dpi_19_and_0_dpm", 16, 16, 8, colours::palette, pattern::noise, 19, 0},
    // The largest resolution FreeImage holds.
    {"dpi_largest", 16, 16, 24, colours::palette, pattern::noise, 4294967295u, 1},
};

class same_bytes : public tiff_writer_test, public ::testing::WithParamInterface<image_case> {};

TEST_P(same_bytes, as_freeimage_save) {
  const image_case& c = GetParam();
  bitmap_ptr image = fixture(c.width, c.height, c.bpp, c.kind, c.palette, c.dpm_x, c.dpm_y,
                             c.width * 31 + c.height);
  ASSERT_TRUE(image);
  ASSERT_TRUE(tiff_writer_takes(image.get()));
  const std::string expected = freeimage_tiff(image.get());
  ASSERT_GT(expected.size(), 8u);

  int error = -1;
  ::testing::internal::CaptureStdout();
  const std::string actual = writer_tiff(image.get(), 0, 0, error);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "a good write says nothing";
  EXPECT_EQ(error, 0);
  EXPECT_EQ(difference(expected, actual), "");
}

INSTANTIATE_TEST_SUITE_P(tiff_writer, same_bytes, ::testing::ValuesIn(image_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Any number of threads and any window of strips, down to one strip per
// thread, gives the same file: strips are written in order whoever encoded
// them.
TEST_F(tiff_writer_test, thread_counts_and_windows_give_the_same_bytes) {
  // 1 row a strip, 300 strips; and 16 rows a strip, 44 strips.
  const bitmap_ptr images[] = {
      fixture(1500, 300, 24, pattern::blocks, colours::palette, 3780, 3780, 7),
      fixture(500, 700, 8, pattern::noise, colours::grey, 3780, 3780, 8),
  };
  for (const bitmap_ptr& image : images) {
    ASSERT_TRUE(image);
    const std::string expected = freeimage_tiff(image.get());
    for (unsigned threads : {1u, 2u, 3u, 8u, 64u}) {
      for (std::size_t window : {std::size_t{1}, std::size_t{20000}, tiff_window_bytes}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, window of " + std::to_string(window) +
                     " bytes");
        int error = -1;
        const std::string actual = writer_tiff(image.get(), threads, window, error);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(difference(expected, actual), "");
      }
    }
  }
}

// A process that may start no thread (its user at its process limit) still
// writes the whole file, on the calling thread. Switching to a user of its
// own needs root; elsewhere the test is skipped.
TEST_F(tiff_writer_test, no_thread_to_be_had_still_gives_the_same_bytes) {
  bitmap_ptr image = fixture(1500, 300, 24, pattern::blocks, colours::palette, 3780, 3780, 9);
  const std::string expected = freeimage_tiff(image.get());
  fs::path path;
  const int fd = new_file(path);
  ASSERT_GE(fd, 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!forbid_new_threads()) _exit(77);
    _exit(write_tiff_using(image.get(), fd, 8, 20000));
  }
  close(fd);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot keep a process from starting threads here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(difference(expected, read_file(path)), "");
}

// ---------------------------------------------------------------------------
// What the writer leaves to FreeImage.

struct refused_case {
  const char* name;
  bitmap_ptr (*make)();
};
void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

bitmap_ptr rgb() { return make_bitmap(8, 8, 24, pattern::noise, 1); }
bitmap_ptr grey() { return fixture(8, 8, 8, pattern::noise, colours::grey, 3780, 3780, 1); }

constexpr refused_case refused_cases[] = {
    {"null", [] { return bitmap_ptr(); }},
    {"bpp_1", [] { return bitmap_ptr(FreeImage_Allocate(8, 8, 1)); }},
    {"bpp_4", [] { return bitmap_ptr(FreeImage_Allocate(8, 8, 4)); }},
    {"bpp_16_rgb565",
     [] {
       return bitmap_ptr(FreeImage_Allocate(8, 8, 16, FI16_565_RED_MASK, FI16_565_GREEN_MASK,
                                            FI16_565_BLUE_MASK));
     }},
    {"bpp_32", [] { return bitmap_ptr(FreeImage_Allocate(8, 8, 32)); }},
    {"uint16", [] { return bitmap_ptr(FreeImage_AllocateT(FIT_UINT16, 8, 8, 16)); }},
    {"rgb16", [] { return bitmap_ptr(FreeImage_AllocateT(FIT_RGB16, 8, 8, 48)); }},
    {"float", [] { return bitmap_ptr(FreeImage_AllocateT(FIT_FLOAT, 8, 8, 32)); }},
    // No pixels to write.
    {"header_only",
     [] {
       FIMEMORY* memory = FreeImage_OpenMemory();
       FreeImage_SaveToMemory(FIF_PNG, rgb().get(), memory, 0);
       FreeImage_SeekMemory(memory, 0, SEEK_SET);
       bitmap_ptr image(FreeImage_LoadFromMemory(FIF_PNG, memory, FIF_LOAD_NOPIXELS));
       FreeImage_CloseMemory(memory);
       return image;
     }},
    // Saved with an alpha sample.
    {"transparent_palette",
     [] {
       bitmap_ptr image = grey();
       FreeImage_SetTransparentIndex(image.get(), 3);
       return image;
     }},
    // Saved with an ICCProfile tag.
    {"icc_profile",
     [] {
       bitmap_ptr image = rgb();
       char profile[64] = {};
       FreeImage_CreateICCProfile(image.get(), profile, sizeof profile);
       return image;
     }},
    // Saved with an XMLPacket tag.
    {"xmp_metadata",
     [] {
       bitmap_ptr image = rgb();
       FreeImage_SetMetadataKeyValue(FIMD_XMP, image.get(), "XMLPacket", "<x:xmpmeta/>");
       return image;
     }},
    {"exif_metadata",
     [] {
       bitmap_ptr image = grey();
       FreeImage_SetMetadataKeyValue(FIMD_EXIF_MAIN, image.get(), "Artist", "someone");
       return image;
     }},
    {"comment",
     [] {
       bitmap_ptr image = rgb();
       FreeImage_SetMetadataKeyValue(FIMD_COMMENTS, image.get(), "Comment", "a note");
       return image;
     }},
    {"background_colour",
     [] {
       bitmap_ptr image = rgb();
       RGBQUAD colour{1, 2, 3, 0};
       FreeImage_SetBackgroundColor(image.get(), &colour);
       return image;
     }},
    // Saved with a second directory.
    {"thumbnail",
     [] {
       bitmap_ptr image = rgb();
       bitmap_ptr small = make_bitmap(2, 2, 24, pattern::noise, 2);
       FreeImage_SetThumbnail(image.get(), small.get());
       return image;
     }},
};

class refused : public tiff_writer_test, public ::testing::WithParamInterface<refused_case> {};

TEST_P(refused, and_write_tiff_writes_nothing) {
  bitmap_ptr image = GetParam().make();
  EXPECT_FALSE(tiff_writer_takes(image.get()));
  fs::path path;
  const int fd = new_file(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write_tiff(image.get(), fd), EINVAL);
  close(fd);
  EXPECT_EQ(fs::file_size(path), 0u);
}

INSTANTIATE_TEST_SUITE_P(tiff_writer, refused, ::testing::ValuesIn(refused_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The plain kinds, for contrast with the table above.
TEST(tiff_writer_takes, plain_8_and_24_bit_images) {
  EXPECT_TRUE(tiff_writer_takes(rgb().get()));
  EXPECT_TRUE(tiff_writer_takes(grey().get()));
  EXPECT_TRUE(tiff_writer_takes(make_bitmap(8, 8, 8, pattern::noise, 1).get()));
}

// ---------------------------------------------------------------------------
// Failed writes come back as the errno of the write, and say nothing else.

// A file-size limit cuts the file at `limit` bytes; with SIGXFSZ ignored the
// write that meets it fails with EFBIG. Run in a child, which exits with
// write_tiff_using()'s result.
int write_under_size_limit(FIBITMAP* image, const fs::path& path, rlim_t limit) {
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit rl{limit, limit};
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(255);
    _exit(write_tiff_using(image, fd, 4, 4096));
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(tiff_writer_test, a_file_size_limit_anywhere_gives_efbig) {
  bitmap_ptr image = fixture(300, 200, 24, pattern::noise, colours::palette, 3780, 3780, 5);
  const std::string expected = freeimage_tiff(image.get());
  const rlim_t size = expected.size();
  // In the header, the first strip, the middle, the directory at the end.
  for (rlim_t limit : {rlim_t{0}, rlim_t{4}, rlim_t{9}, size / 2, size - 100, size - 1}) {
    SCOPED_TRACE("limit " + std::to_string(limit) + " of " + std::to_string(size));
    EXPECT_EQ(write_under_size_limit(image.get(), dir_ / "cut.tif", limit), EFBIG);
  }
  // Room for exactly the file.
  EXPECT_EQ(write_under_size_limit(image.get(), dir_ / "whole.tif", size), 0);
  EXPECT_EQ(difference(expected, read_file(dir_ / "whole.tif")), "");
}

TEST_F(tiff_writer_test, a_full_device_gives_enospc) {
  const int fd = open("/dev/full", O_RDWR | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full here";
  bitmap_ptr image = fixture(300, 200, 24, pattern::noise, colours::palette, 3780, 3780, 6);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(write_tiff_using(image.get(), fd, 4, 4096), ENOSPC);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  close(fd);
}

// A real file system that fills up mid-file; mounting needs root.
TEST_F(tiff_writer_test, a_full_file_system_gives_enospc) {
  const fs::path mnt = dir_ / "mnt";
  fs::create_directory(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  bitmap_ptr image = fixture(300, 200, 24, pattern::noise, colours::palette, 3780, 3780, 6);
  const int fd = open((mnt / "out.tif").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(write_tiff_using(image.get(), fd, 4, 4096), ENOSPC);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  close(fd);
  umount2(mnt.c_str(), MNT_DETACH);
}

TEST_F(tiff_writer_test, a_pipe_gives_espipe) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  EXPECT_EQ(write_tiff(rgb().get(), ends[1]), ESPIPE);
  close(ends[0]);
  close(ends[1]);
}

// Without memory for the encoders' tables (about 2 MB a thread) the write
// fails with ENOMEM, and says nothing. Run in a child under an address-space
// limit just above what it has mapped.
TEST_F(tiff_writer_test, no_memory_for_the_encoders_gives_enomem) {
#ifdef EDGEHOLD_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  bitmap_ptr image = fixture(300, 200, 24, pattern::noise, colours::palette, 3780, 3780, 4);
  fs::path path;
  const int fd = new_file(path);
  ASSERT_GE(fd, 0);
  ::testing::internal::CaptureStdout();
  const pid_t pid = fork();
  if (pid == 0) {
    unsigned long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) _exit(77);
    std::fclose(statm);
    const rlim_t room = pages * static_cast<rlim_t>(page_size()) + (1 << 20);
    const rlimit limit{room, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(77);
    _exit(write_tiff_using(image.get(), fd, 4, tiff_window_bytes));
  }
  close(fd);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot set an address-space limit here";
  EXPECT_EQ(WEXITSTATUS(status), ENOMEM);
}

TEST_F(tiff_writer_test, a_bad_descriptor_gives_its_error) {
  EXPECT_EQ(write_tiff(rgb().get(), -1), EINVAL);
  // Open for reading only.
  fs::path path;
  close(new_file(path));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write_tiff(rgb().get(), fd), EBADF);
  close(fd);
}

// ---------------------------------------------------------------------------
// A save into a directory held open (save_image_at()), and the directories
// opened for it (open_result_directory()).

TEST_F(tiff_writer_test, a_save_into_a_held_directory_stays_there_when_its_path_is_swapped) {
  fs::create_directories(dir_ / "d");
  fs::create_directories(dir_ / "victim");
  const fd_owner top(open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  fd_owner held;
  ASSERT_TRUE(open_result_directory(top.get(), "d", false, held).ok());
  // The path now leads elsewhere, through a link that the rule would follow.
  fs::rename(dir_ / "d", dir_ / "moved");
  fs::create_directory_symlink("victim", dir_ / "d");
  const bitmap_ptr image = fixture(64, 48, 24, pattern::noise, colours::palette, 3780, 3780, 7);
  EXPECT_TRUE(check_output_at(held.get(), "r.tif").ok());
  const outcome saved = save_image_at(image.get(), FIF_TIFF, held.get(), "r.tif", "made so");
  ASSERT_TRUE(saved.ok()) << std::strerror(saved.error);
  EXPECT_EQ(difference(freeimage_tiff(image.get()), read_file(dir_ / "moved/r.tif")), "");
  EXPECT_TRUE(fs::is_empty(dir_ / "victim"));
}

struct directory_case {
  const char* label;
  const char* name;
  const char* there;  // "file", "dangling" (the run's own link to nothing) or "" for nothing
  bool make;
  int error;  // write_failed's errno, 0 for a directory opened
};
void PrintTo(const directory_case& c, std::ostream* os) { *os << c.label; }
constexpr directory_case directory_cases[] = {
    // Made where nothing is, and only when asked.
    {"made", "new", "", true, 0},
    {"missing", "new", "", false, ENOENT},
    // A file where the directory must go.
    {"a_file", "f", "file", true, ENOTDIR},
    // A link of the run's own that leads nowhere: nothing is made at its end.
    {"dangling_own_link", "l", "dangling", true, ENOENT},
    // Names that are not one step down.
    {"parent", "..", "", true, EINVAL},
    {"two_names", "a/b", "", true, EINVAL},
    {"empty", "", "", true, EINVAL},
};

class result_directory : public tiff_writer_test,
                         public ::testing::WithParamInterface<directory_case> {};

TEST_P(result_directory, is_opened_or_fails_with_its_errno) {
  const directory_case& c = GetParam();
  if (std::strcmp(c.there, "file") == 0) std::ofstream(dir_ / c.name) << "x";
  if (std::strcmp(c.there, "dangling") == 0) fs::create_directory_symlink("nowhere", dir_ / c.name);
  const fd_owner top(open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  fd_owner opened;
  const outcome result = open_result_directory(top.get(), c.name, c.make, opened);
  if (c.error == 0) {
    ASSERT_TRUE(result.ok()) << std::strerror(result.error);
    struct stat st {};
    ASSERT_EQ(fstat(opened.get(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(fs::is_directory(dir_ / c.name));
  } else {
    EXPECT_EQ(result.kind, failure::write_failed);
    EXPECT_EQ(result.error, c.error) << std::strerror(result.error);
    EXPECT_FALSE(opened);
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  }
}

INSTANTIATE_TEST_SUITE_P(tiff_writer, result_directory, ::testing::ValuesIn(directory_cases),
                         [](const auto& param_info) {
                           return std::string(param_info.param.label);
                         });

}  // namespace
