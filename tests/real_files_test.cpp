// Files as cameras, scanners and editors write them, with the metadata they
// carry (thumbnails, EXIF, ICC, XMP, text, time stamps): the confined load
// gives exactly what the library gives in process, and the tool writes what a
// run without confinement would.

#include <FreeImage.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "decode/load.h"
#include "filter/smooth.h"
#include "images.h"
#include "run_tool.h"

namespace {

const fs::path fixtures = fs::path(EDGEHOLD_SOURCE_DIR) / "tests" / "fixtures";

struct real_file {
  const char* name;
  // The library reads memory it has freed while loading it: AddressSanitizer
  // stops the load, in the tests' process and in the decoder alike.
  bool read_after_free;
};
void PrintTo(const real_file& f, std::ostream* os) { *os << f.name; }

constexpr real_file real_files[] = {
    // EXIF IFD0, Exif IFD, a maker note, GPS and an IFD1 JPEG thumbnail; ICC; XMP.
    {"camera.jpg", false},
    // Progressive, with an EXIF block.
    {"progressive.jpg", false},
    // A JFXX thumbnail beside the JFIF header.
    {"jfif_thumbnail.jpg", false},
    // DateTime, Software, ICC, an Exif and a GPS IFD, a thumbnail IFD chained after the image;
    // the library copies the ICC profile after freeing it (harmless outside a sanitizer).
    {"scanner.tif", true},
    // Three pages of different sizes.
    {"multipage.tif", false},
    // TGA 2.0: extension area with a time stamp, a postage stamp, the footer.
    {"targa2.tga", false},
    // Photoshop's thumbnail resource and an ICC resource.
    {"thumbnail.psd", false},
    // iCCP, tEXt, iTXt (XMP), tIME and eXIf.
    {"editor.png", false},
    // Extended WebP with ICCP, EXIF and XMP.
    {"metadata.webp", false},
    // Comment, loop, XMP and ICC extensions.
    {"extensions.gif", false},
};

std::string test_name(const fs::path& name) {
  std::string n = name.filename().string();
  std::replace_if(
      n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return n;
}

bitmap_ptr load_in_process(const fs::path& path) {
  FREE_IMAGE_FORMAT fif = FreeImage_GetFileType(path.c_str(), 0);
  if (fif == FIF_UNKNOWN) fif = FreeImage_GetFIFFromFilename(path.c_str());
  return bitmap_ptr(FreeImage_Load(fif, path.c_str(), 0));
}

// The confined load of `path` must give what FreeImage_Load gives in process.
void expect_same_load(const fs::path& path) {
  bitmap_ptr plain = load_in_process(path);
  bitmap_ptr confined;
  const outcome result = load_image(path.c_str(), 0, confined);
  ASSERT_EQ(result.ok(), static_cast<bool>(plain))
      << "confined result " << static_cast<int>(result.kind);
  if (!plain) return;
  ASSERT_TRUE(confined);
  const FREE_IMAGE_TYPE type = FreeImage_GetImageType(plain.get());
  const unsigned bpp = FreeImage_GetBPP(plain.get());
  EXPECT_EQ(FreeImage_GetImageType(confined.get()), type);
  EXPECT_EQ(FreeImage_GetBPP(confined.get()), bpp);
  EXPECT_EQ(FreeImage_GetWidth(confined.get()), FreeImage_GetWidth(plain.get()));
  EXPECT_EQ(FreeImage_GetHeight(confined.get()), FreeImage_GetHeight(plain.get()));
  EXPECT_EQ(FreeImage_GetPitch(confined.get()), FreeImage_GetPitch(plain.get()));
  EXPECT_EQ(FreeImage_GetDotsPerMeterX(confined.get()), FreeImage_GetDotsPerMeterX(plain.get()));
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(confined.get()), FreeImage_GetDotsPerMeterY(plain.get()));
  if (!filter_takes(type, bpp)) {
    // Only the kind comes back, for the filter to refuse.
    EXPECT_FALSE(FreeImage_HasPixels(confined.get()));
    return;
  }
  EXPECT_EQ(palette_bytes(confined.get()), palette_bytes(plain.get()));
  EXPECT_EQ(unpadded_pixels(confined.get()), unpadded_pixels(plain.get()));
}

class real_input : public tool_test, public ::testing::WithParamInterface<real_file> {
 protected:
  void SetUp() override {
    tool_test::SetUp();
#ifdef EDGEHOLD_SANITIZED
    if (GetParam().read_after_free) GTEST_SKIP() << "the library's use after free ends this load";
#endif
  }
};

TEST_P(real_input, loads_confined_as_in_process) { expect_same_load(fixtures / GetParam().name); }

TEST_P(real_input, is_filtered_as_an_unconfined_run_would_filter_it) {
  const fs::path input = fixtures / GetParam().name;
  bitmap_ptr plain = load_in_process(input);
  ASSERT_TRUE(plain);
  bitmap_ptr smoothed = smooth_image(plain.get(), 4.0);
  ASSERT_TRUE(smoothed);
  ASSERT_TRUE(save(smoothed.get(), FIF_TIFF, root_ / "expected.tif"));

  const run_result r = run_edgehold(dir_, {input.string(), "4"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(output()), read_file(root_ / "expected.tif"))
      << "filtered.tif differs from the in-process result";
}

INSTANTIATE_TEST_SUITE_P(real_files, real_input, ::testing::ValuesIn(real_files),
                         [](const auto& param_info) { return test_name(param_info.param.name); });

// Every valid image the fuzzer starts from: one small file in each format the
// library writes, at both depths the tool filters.
std::vector<std::string> seed_images() {
  std::vector<std::string> names;
  for (const auto& entry :
       fs::directory_iterator(fs::path(EDGEHOLD_SOURCE_DIR) / "fuzz" / "seeds")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("seed", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class seed_input : public ::testing::TestWithParam<std::string> {};

TEST_P(seed_input, loads_confined_as_in_process) {
  expect_same_load(fs::path(EDGEHOLD_SOURCE_DIR) / "fuzz" / "seeds" / GetParam());
}

INSTANTIATE_TEST_SUITE_P(real_files, seed_input, ::testing::ValuesIn(seed_images()),
                         [](const auto& param_info) { return test_name(param_info.param); });

}  // namespace
