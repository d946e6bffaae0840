// The layout facts the program keeps in one place, held against what the
// image library itself makes.

#include <FreeImage.h>

#include <gtest/gtest.h>

#include <ostream>

#include "common/bitmap.h"

namespace {

struct kind {
  const char* name;
  FREE_IMAGE_TYPE type;
  unsigned bpp;
  bool made;   // the library makes bitmaps of this type and depth
  bool taken;  // the filter takes them
};
void PrintTo(const kind& k, std::ostream* os) { *os << k.name; }

constexpr kind kinds[] = {
    {"bitmap_1", FIT_BITMAP, 1, true, false},
    {"bitmap_4", FIT_BITMAP, 4, true, false},
    // Grey or palette numbers, one byte a pixel.
    {"bitmap_8", FIT_BITMAP, 8, true, true},
    {"bitmap_16", FIT_BITMAP, 16, true, false},
    // Three bytes a pixel.
    {"bitmap_24", FIT_BITMAP, 24, true, true},
    {"bitmap_32", FIT_BITMAP, 32, true, false},
    // A depth no bitmap has.
    {"bitmap_12", FIT_BITMAP, 12, false, false},
    {"uint16", FIT_UINT16, 16, true, false},
    {"int16", FIT_INT16, 16, true, false},
    {"uint32", FIT_UINT32, 32, true, false},
    {"int32", FIT_INT32, 32, true, false},
    {"float", FIT_FLOAT, 32, true, false},
    {"double", FIT_DOUBLE, 64, true, false},
    {"complex", FIT_COMPLEX, 128, true, false},
    {"rgb16", FIT_RGB16, 48, true, false},
    {"rgba16", FIT_RGBA16, 64, true, false},
    {"rgbf", FIT_RGBF, 96, true, false},
    {"rgbaf", FIT_RGBAF, 128, true, false},
    // Another type's depth: the library gives these types one depth each.
    {"float_at_64", FIT_FLOAT, 64, false, false},
    {"rgb16_at_24", FIT_RGB16, 24, false, false},
    // A type the library does not know.
    {"unknown_type", FIT_UNKNOWN, 8, false, false},
};

class bitmap_kind : public ::testing::TestWithParam<kind> {};

TEST_P(bitmap_kind, is_judged_as_the_library_makes_it) {
  const kind& k = GetParam();
  EXPECT_EQ(library_makes(k.type, k.bpp), k.made);
  EXPECT_EQ(filter_takes(k.type, k.bpp), k.taken);
  // The library's own answer: a header of that type and depth, without pixels.
  for (const unsigned width : {1u, 3u, 10u, 33u}) {
    bitmap_ptr header(FreeImage_AllocateHeaderT(TRUE, k.type, static_cast<int>(width), 5,
                                                static_cast<int>(k.bpp), 0, 0, 0));
    const bool made = header && FreeImage_GetImageType(header.get()) == k.type &&
                      FreeImage_GetBPP(header.get()) == k.bpp;
    EXPECT_EQ(made, k.made) << "width " << width;
    if (!made) continue;
    EXPECT_EQ(FreeImage_GetPitch(header.get()), bitmap_pitch(width, k.bpp)) << "width " << width;
    EXPECT_EQ(filter_takes(header.get()), k.taken) << "width " << width;
  }
}

INSTANTIATE_TEST_SUITE_P(bitmap, bitmap_kind, ::testing::ValuesIn(kinds),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(new_bitmap, is_zeroed_memory_of_ours_at_the_librarys_pitch) {
  for (const unsigned bpp : {8u, 24u}) {
    bitmap_ptr image = new_bitmap(1001, 7, bpp);
    ASSERT_TRUE(image);
    EXPECT_NE(image.get_deleter().pixels, nullptr);
    EXPECT_EQ(FreeImage_GetBits(image.get()), image.get_deleter().pixels);
    EXPECT_EQ(FreeImage_GetPitch(image.get()), bitmap_pitch(1001, bpp));
    const BYTE* bits = FreeImage_GetBits(image.get());
    std::size_t nonzero = 0;
    for (std::size_t i = 0; i < std::size_t{FreeImage_GetPitch(image.get())} * 7; ++i) {
      nonzero += bits[i] != 0;
    }
    EXPECT_EQ(nonzero, 0u);
  }
  EXPECT_FALSE(new_bitmap(0, 7, 8));
  EXPECT_FALSE(new_bitmap(7, 7, 32));
  EXPECT_FALSE(new_bitmap(0x80000000u, 1, 8));
}

}  // namespace
