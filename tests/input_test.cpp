// What the tool makes of inputs that hold more than one picture, carry an
// orientation tag, or are damaged in a way the decoder works around: only the
// first page is filtered, the orientation is not applied, and a damaged input
// still gives a result after the library's diagnostics.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "images.h"
#include "run_tool.h"

namespace {

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// ---------------------------------------------------------------------------
// Multi-page files: the first page only.

struct multi_page_format {
  const char* name;
  FREE_IMAGE_FORMAT format;
  unsigned bpp;
};
void PrintTo(const multi_page_format& f, std::ostream* os) { *os << f.name; }

class first_page : public tool_test, public ::testing::WithParamInterface<multi_page_format> {};

TEST_P(first_page, is_the_only_one_filtered_and_written) {
  const multi_page_format& f = GetParam();
  // Pages of different sizes and content, so that any other page shows.
  std::vector<bitmap_ptr> pages;
  pages.push_back(make_bitmap(37, 23, f.bpp, pattern::blocks, 1));
  pages.push_back(make_bitmap(50, 41, f.bpp, pattern::noise, 2));
  pages.push_back(make_bitmap(29, 60, f.bpp, pattern::gentle, 3));
  const fs::path input = path(std::string("pages.") + f.name);
  FIMULTIBITMAP* multi = FreeImage_OpenMultiBitmap(f.format, input.c_str(), TRUE, FALSE, TRUE, 0);
  ASSERT_NE(multi, nullptr);
  for (const bitmap_ptr& page : pages) FreeImage_AppendPage(multi, page.get());
  ASSERT_TRUE(FreeImage_CloseMultiBitmap(multi, 0));
  multi = FreeImage_OpenMultiBitmap(f.format, input.c_str(), FALSE, TRUE, TRUE, 0);
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(FreeImage_GetPageCount(multi), 3);
  FreeImage_CloseMultiBitmap(multi, 0);

  const run_result r = run_edgehold(dir_, {input.filename(), "3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  bitmap_ptr first = load(input);
  ASSERT_TRUE(first);
  EXPECT_EQ(unpadded_pixels(first.get()), unpadded_pixels(pages[0].get()));
  expect_output_matches(input, 3.0);
  multi = FreeImage_OpenMultiBitmap(FIF_TIFF, output().c_str(), FALSE, TRUE, TRUE, 0);
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(FreeImage_GetPageCount(multi), 1);
  FreeImage_CloseMultiBitmap(multi, 0);
}

constexpr multi_page_format multi_page_formats[] = {
    {"tif", FIF_TIFF, 24},
    {"gif", FIF_GIF, 8},
};
INSTANTIATE_TEST_SUITE_P(input, first_page, ::testing::ValuesIn(multi_page_formats),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// EXIF orientation: not applied.

using exif_orientation = tool_test;

TEST_F(exif_orientation, is_not_applied_and_not_kept) {
  bitmap_ptr src = make_bitmap(40, 24, 24, pattern::blocks, 9);
  ASSERT_TRUE(save(src.get(), FIF_JPEG, path("stored.jpg"), JPEG_QUALITYSUPERB));
  // An APP1 segment after the start-of-image marker: a big-endian EXIF block
  // with one tag, Orientation (0x0112) = 6, "rotate 90 degrees clockwise".
  const std::string exif(
      "\xFF\xE1\x00\x22"
      "Exif\0\0"
      "MM\x00\x2A\x00\x00\x00\x08"
      "\x00\x01"
      "\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00"
      "\x00\x00\x00\x00",
      36);
  const std::string stored = read_file(path("stored.jpg"));
  ASSERT_EQ(stored.substr(0, 2), "\xFF\xD8");
  write_bytes(path("sideways.jpg"), stored.substr(0, 2) + exif + stored.substr(2));
  // The tag is there and means something: the library turns the picture
  // upright when asked to.
  bitmap_ptr upright(FreeImage_Load(FIF_JPEG, path("sideways.jpg").c_str(), JPEG_EXIFROTATE));
  ASSERT_TRUE(upright);
  EXPECT_EQ(FreeImage_GetWidth(upright.get()), 24u);
  EXPECT_EQ(FreeImage_GetHeight(upright.get()), 40u);

  const run_result r = run_edgehold(dir_, {"sideways.jpg", "4"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  expect_output_matches(path("sideways.jpg"), 4.0);
  bitmap_ptr written = load(output());
  ASSERT_TRUE(written);
  EXPECT_EQ(FreeImage_GetWidth(written.get()), 40u);
  EXPECT_EQ(FreeImage_GetHeight(written.get()), 24u);
  FITAG* tag = nullptr;
  EXPECT_FALSE(FreeImage_GetMetadata(FIMD_EXIF_MAIN, written.get(), "Orientation", &tag));
}

// ---------------------------------------------------------------------------
// Damaged inputs that still give a result.

// An LZW TIFF whose strips are cut short: the byte count of every strip
// halved, in its first IFD.
std::string with_short_strips(std::string tiff) {
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(tiff[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(tiff[at + 1])) << 8;
  };
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
  };
  auto halve = [&](std::size_t at, std::size_t size) {
    const std::uint32_t value = (size == 2 ? u16(at) : u32(at)) / 2;
    for (std::size_t i = 0; i < size; ++i) tiff[at + i] = static_cast<char>(value >> (8 * i));
  };
  if (tiff.substr(0, 4) != std::string("II*\0", 4)) return {};
  const std::size_t ifd = u32(4);
  for (std::size_t i = 0, n = u16(ifd); i < n; ++i) {
    const std::size_t entry = ifd + 2 + 12 * i;
    if (u16(entry) != 279) continue;  // StripByteCounts
    const std::size_t size = u16(entry + 2) == 3 ? 2 : 4;
    const std::size_t count = u32(entry + 4);
    const std::size_t values = count * size <= 4 ? entry + 8 : u32(entry + 8);
    for (std::size_t k = 0; k < count; ++k) halve(values + k * size, size);
    return tiff;
  }
  return {};
}

// The library's framed blocks, "\n*** <format> Format\n<text> ***\n", that
// make up `out`, as (format, text) pairs; empty if `out` holds anything else.
std::vector<std::pair<std::string, std::string>> framed_blocks(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> blocks;
  const std::string head = "\n*** ", format_end = " Format\n", tail = " ***\n";
  std::size_t at = 0;
  while (at < out.size()) {
    if (out.compare(at, head.size(), head) != 0) return {};
    const std::size_t name_end = out.find(format_end, at + head.size());
    const std::size_t text_end = out.find(tail, name_end);
    if (name_end == std::string::npos || text_end == std::string::npos) return {};
    blocks.emplace_back(
        out.substr(at + head.size(), name_end - at - head.size()),
        out.substr(name_end + format_end.size(), text_end - name_end - format_end.size()));
    at = text_end + tail.size();
  }
  return blocks;
}

bool starts_with(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

struct written_damage {
  const char* name;
  FREE_IMAGE_FORMAT format;
  std::string (*damage)(std::string);
  const char* input;
  // The output: framed blocks of `library`; the last one's text starts with
  // `last_start` and ends with `last_end`; any before it start with
  // `earlier_start`, and there are none if that is null.
  const char* library;
  const char* last_start;
  const char* last_end;
  const char* earlier_start;
};
void PrintTo(const written_damage& d, std::ostream* os) { *os << d.name; }

const written_damage written_damages[] = {
    {"truncated_jpeg", FIF_JPEG, [](std::string b) { return b.substr(0, b.size() * 2 / 3); },
     "cut.jpg", "JPEG", "Premature end of JPEG file", "", nullptr},
    // How many of the bytes the decoder reads ahead, and so leaves out of the
    // count, depends on the picture.
    {"junk_before_the_end_marker", FIF_JPEG,
     [](std::string b) { return b.insert(b.size() - 2, std::string(64, '\x01')); }, "junk.jpg",
     "JPEG", "Corrupt JPEG data: ", " extraneous bytes before marker 0xd9", nullptr},
    // One block per strip from the decoder, then FreeImage's summary.
    {"tiff_strips_cut_short", FIF_TIFF, with_short_strips, "short.tif", "TIFF",
     "Warning: parsing error. Image may be incomplete or contain invalid data !", "",
     "LZWDecode: "},
};

class damaged_but_written : public tool_test,
                            public ::testing::WithParamInterface<written_damage> {};

TEST_P(damaged_but_written, prints_the_diagnostics_and_exits_0) {
  const written_damage& d = GetParam();
  bitmap_ptr src = make_bitmap(64, 48, 24, pattern::noise, 11);
  ASSERT_TRUE(save(src.get(), d.format, root_ / "good"));
  const std::string damaged = d.damage(read_file(root_ / "good"));
  ASSERT_FALSE(damaged.empty());
  write_bytes(path(d.input), damaged);

  const run_result r = run_edgehold(dir_, {d.input, "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const auto blocks = framed_blocks(r.out);
  ASSERT_FALSE(blocks.empty()) << "not a list of framed blocks: " << r.out;
  if (d.earlier_start == nullptr) {
    EXPECT_EQ(blocks.size(), 1u) << r.out;
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].first, d.library) << r.out;
    if (i + 1 < blocks.size()) {
      EXPECT_TRUE(d.earlier_start != nullptr && starts_with(blocks[i].second, d.earlier_start))
          << blocks[i].second;
    } else {
      EXPECT_TRUE(starts_with(blocks[i].second, d.last_start)) << blocks[i].second;
      EXPECT_TRUE(ends_with(blocks[i].second, d.last_end)) << blocks[i].second;
    }
  }
  bitmap_ptr written = load(output());
  ASSERT_TRUE(written) << "status 0 without a readable filtered.tif";
  EXPECT_EQ(FreeImage_GetWidth(written.get()), 64u);
  EXPECT_EQ(FreeImage_GetHeight(written.get()), 48u);
}

INSTANTIATE_TEST_SUITE_P(input, damaged_but_written, ::testing::ValuesIn(written_damages),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
