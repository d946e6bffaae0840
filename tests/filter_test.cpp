#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "filter/kernel.h"
#include "filter/smooth.h"
#include "images.h"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// An 8-bit image held as a plain buffer with FreeImage's row padding.
struct gray_buffer {
  std::size_t width, height, pitch;
  std::vector<std::uint8_t> bytes;
  gray_buffer(std::size_t w, std::size_t h)
      : width(w), height(h), pitch((w + 3) / 4 * 4), bytes(pitch * h, 0) {}
  std::uint8_t& at(std::size_t x, std::size_t y) { return bytes[y * pitch + x]; }
};

gray_buffer smoothed(gray_buffer& src, double radius) {
  gray_buffer dst(src.width, src.height);
  EXPECT_TRUE(smooth_pixels(src.bytes.data(), dst.bytes.data(), src.width, src.height, src.pitch, 1,
                            radius));
  return dst;
}

// ---------------------------------------------------------------------------
// Worked examples: small images whose every output byte is known by hand.

using pixel_fn = int (*)(std::size_t x, std::size_t y);

struct example {
  const char* name;
  std::size_t width, height;
  double radius;
  pixel_fn input;
  pixel_fn expected;
};

void PrintTo(const example& e, std::ostream* os) { *os << e.name; }

std::size_t distance(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

int spot(std::size_t x, std::size_t y) { return x == 4 && y == 4 ? 255 : 0; }

// A 255 at (4, 4) on 0: the pixel, its edge and its diagonal neighbours.
template <int Centre, int Edge, int Diagonal>
int spot_result(std::size_t x, std::size_t y) {
  const std::size_t dx = distance(x, 4), dy = distance(y, 4);
  if (dx > 1 || dy > 1) return 0;
  return dx + dy == 0 ? Centre : dx + dy == 1 ? Edge : Diagonal;
}

int step(std::size_t x, std::size_t) { return x >= 4 ? 255 : 0; }

template <int Left, int Right>
int step_result(std::size_t x, std::size_t y) {
  return x == 3 ? Left : x == 4 ? Right : step(x, y);
}

int near_corner(std::size_t x, std::size_t y) { return x == 1 && y == 1 ? 255 : 0; }

int near_corner_result(std::size_t x, std::size_t y) {
  constexpr int rows[3][3] = {{255, 255, 128}, {255, 204, 85}, {128, 85, 36}};
  return x < 3 && y < 3 ? rows[y][x] : 0;
}

int corner(std::size_t x, std::size_t y) { return x == 0 && y == 0 ? 255 : 0; }
int zero(std::size_t, std::size_t) { return 0; }

int tiny(std::size_t x, std::size_t y) { return static_cast<int>(10 + 20 * x + 70 * y); }
int tiny_centre(std::size_t, std::size_t) { return tiny(1, 1); }

int level(std::size_t, std::size_t) { return 77; }

constexpr example examples[] = {
    {"spot_radius_1", 9, 9, 1.0, spot, spot_result<51, 43, 36>},
    {"spot_radius_100", 9, 9, 100.0, spot, spot_result<38, 35, 32>},
    {"spot_radius_inf", 9, 9, inf, spot, spot_result<28, 28, 28>},
    // An edge of 255 is far beyond radius 10: nothing crosses it.
    {"step_radius_10", 8, 5, 10.0, step, step},
    {"step_radius_100", 8, 5, 100.0, step, step_result<60, 195>},
    {"step_radius_inf", 8, 5, inf, step, step_result<85, 170>},
    // Border pixels take their samples from the second row and column.
    {"near_corner_radius_1", 7, 7, 1.0, near_corner, near_corner_result},
    // A corner pixel is nobody's sample and nobody's stencil neighbour.
    {"corner_leaves_no_trace", 7, 7, 1.0, corner, zero},
    // All nine samples of every pixel of a 3x3 image are its centre.
    {"three_by_three", 3, 3, 5.0, tiny, tiny_centre},
    // With radius 0 every weight sum is NaN or 0: each pixel keeps its value.
    {"three_by_three_radius_0", 3, 3, 0.0, tiny, tiny},
    {"uniform_radius_1", 6, 4, 1.0, level, level},
    {"uniform_radius_inf", 6, 4, inf, level, level},
    {"uniform_radius_tiny", 6, 4, 1e-3, level, level},
};

class worked_example : public ::testing::TestWithParam<example> {};

TEST_P(worked_example, gives_the_known_bytes) {
  const example& e = GetParam();
  gray_buffer src(e.width, e.height);
  for (std::size_t y = 0; y < e.height; ++y)
    for (std::size_t x = 0; x < e.width; ++x)
      src.at(x, y) = static_cast<std::uint8_t>(e.input(x, y));
  gray_buffer dst = smoothed(src, e.radius);
  for (std::size_t y = 0; y < e.height; ++y)
    for (std::size_t x = 0; x < e.width; ++x)
      EXPECT_EQ(int{dst.at(x, y)}, e.expected(x, y)) << "at (" << x << ", " << y << ")";
}

INSTANTIATE_TEST_SUITE_P(filter, worked_example, ::testing::ValuesIn(examples),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The closed form for a step between levels L and R, any radius.
TEST(filter, step_edge_follows_its_closed_form) {
  for (double radius : {20.0, 40.0, 63.0, 150.0, 1000.0}) {
    const int L = 30, R = 200;
    gray_buffer src(8, 5);
    for (std::size_t y = 0; y < 5; ++y)
      for (std::size_t x = 0; x < 8; ++x) src.at(x, y) = x >= 4 ? R : L;
    gray_buffer dst = smoothed(src, radius);
    const double a = std::exp(-double((R - L) * (R - L)) / (8 * radius * radius));
    const int left = int((L * (1 + a) + a * R) / (1 + 2 * a) + 0.5);
    const int right = int((a * L + (1 + a) * R) / (1 + 2 * a) + 0.5);
    for (std::size_t y = 0; y < 5; ++y) {
      EXPECT_EQ(dst.at(3, y), left) << "radius " << radius;
      EXPECT_EQ(dst.at(4, y), right) << "radius " << radius;
    }
  }
}

// ---------------------------------------------------------------------------
// The real filter against the literal one, byte for byte.

// Radii that reach every numeric regime of the weight.
constexpr double radii[] = {
    0.0,   // s = -0: 0/s is NaN, g/s is -inf
    -3.0,  // only the square counts
    0.5,    1.0,  4.0, 30.0, 255.0,
    0.01,    // e^(-1/(8r^2)) underflows: only flat samples count
    0.2,     // weights partly subnormal
    1e-160,  // s subnormal but not zero
    1e-162,  // r*r underflows to 0 though 8*r*r would not: square first
    1e-163,  // s underflows to -0
    5e153,   // s overflows to -inf: every weight is 1
    1e300,   // r*r itself overflows
    inf,    -inf, nan,
};

struct oracle_case {
  unsigned width, height, bpp;
  pattern kind;
};

void PrintTo(const oracle_case& c, std::ostream* os) {
  *os << c.width << "x" << c.height << ", " << c.bpp << " bits, pattern "
      << static_cast<int>(c.kind);
}

constexpr oracle_case oracle_cases[] = {
    {3, 3, 8, pattern::noise},  // smallest image that is filtered
    {3, 3, 24, pattern::gentle},
    {4, 3, 8, pattern::gentle},  // every column is a border column
    {3, 4, 24, pattern::blocks},
    {4, 4, 24, pattern::noise},
    {5, 5, 8, pattern::blocks},  // a single interior sample position
    {5, 7, 24, pattern::gentle},
    {17, 9, 8, pattern::gentle},  // odd widths: rows carry padding
    {33, 31, 24, pattern::blocks},
    {64, 3, 24, pattern::noise},  // one sample row for the whole image
    {3, 64, 8, pattern::gentle},  // one sample column
    {101, 77, 24, pattern::gentle},
    {127, 129, 8, pattern::blocks},
    {301, 203, 24, pattern::blocks},
    {257, 255, 8, pattern::noise},
    {18, 6, 8, pattern::noise},  // interiors of 14..17 bytes: vector loop tails
    {19, 6, 8, pattern::gentle},
    {20, 6, 8, pattern::blocks},
    {21, 6, 8, pattern::noise},
    {9, 6, 24, pattern::gentle},    // 15 interior bytes, one short of a vector step
    {2100, 5, 8, pattern::blocks},  // wider than one column block of 2048 bytes
    {700, 6, 24, pattern::gentle},  // a block boundary inside a pixel's row
    {1400, 4, 24, pattern::noise},
    // Blocks by bands of rows, shared among threads; more pixel bytes than
    // a sparse weight table is filled for, so all of it is filled.
    {2100, 260, 8, pattern::noise},
};
static_assert(2100 * 260 > most_bytes_for_used_weights, "a row fills the whole weight table");
static_assert(301 * 203 * 3 <= most_bytes_for_used_weights, "rows fill only the weights they read");

const char* path_name(kernel_path path) {
  switch (path) {
    case kernel_path::best:
      return "best";
    case kernel_path::vector256:
      return "vector256";
    case kernel_path::portable:
      break;
  }
  return "portable";
}

class matches_reference : public ::testing::TestWithParam<oracle_case> {};

TEST_P(matches_reference, for_every_radius_path_and_thread_count) {
  const oracle_case& c = GetParam();
  bitmap_ptr src = make_bitmap(c.width, c.height, c.bpp, c.kind, c.width * 131 + c.height);
  ASSERT_TRUE(src);
  const std::size_t pitch = FreeImage_GetPitch(src.get());
  const std::size_t size = pitch * c.height;
  const std::uint8_t* bits = FreeImage_GetBits(src.get());
  for (double radius : radii) {
    std::vector<std::uint8_t> expected(size, 0xA5);
    reference_smooth(bits, expected.data(), c.width, c.height, pitch, c.bpp / 8, radius);
    for (kernel_path path : {kernel_path::best, kernel_path::vector256, kernel_path::portable}) {
      for (unsigned threads : {1u, 7u}) {
        std::vector<std::uint8_t> actual(size, 0xA5);
        ASSERT_TRUE(smooth_pixels_using(path, threads, bits, actual.data(), c.width, c.height,
                                        pitch, c.bpp / 8, radius));
        // Comparing whole buffers also proves that the row padding was left alone.
        ASSERT_EQ(actual, expected)
            << "radius " << radius << ", path " << path_name(path) << ", " << threads << " threads";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(filter, matches_reference, ::testing::ValuesIn(oracle_cases),
                         [](const auto& param_info) {
                           const oracle_case& c = param_info.param;
                           return std::to_string(c.width) + "x" + std::to_string(c.height) + "_" +
                                  std::to_string(c.bpp) + "bit_" +
                                  std::to_string(static_cast<int>(c.kind));
                         });

// The threads share the work but never change a byte: any number of them
// gives the bytes of one, on an image cut into many blocks and bands (the
// whole weight table filled by the threads) and on a small one (only the
// weights it reads, on one thread).
TEST(filter, any_number_of_threads_gives_the_bytes_of_one) {
  struct image_case {
    unsigned width, height, bpp;
    pattern kind;
  };
  for (const image_case& c :
       {image_case{1500, 700, 24, pattern::noise}, image_case{2300, 400, 8, pattern::blocks},
        image_case{200, 150, 24, pattern::gentle}}) {
    bitmap_ptr src = make_bitmap(c.width, c.height, c.bpp, c.kind, c.width + c.height);
    const std::size_t pitch = FreeImage_GetPitch(src.get());
    const std::uint8_t* bits = FreeImage_GetBits(src.get());
    for (double radius : {4.0, 30.0}) {
      std::vector<std::uint8_t> one(pitch * c.height, 0xA5);
      ASSERT_TRUE(smooth_pixels_using(kernel_path::best, 1, bits, one.data(), c.width, c.height,
                                      pitch, c.bpp / 8, radius));
      for (unsigned threads : {2u, 3u, 5u, 8u, 16u, 33u}) {
        std::vector<std::uint8_t> many(pitch * c.height, 0xA5);
        ASSERT_TRUE(smooth_pixels_using(kernel_path::best, threads, bits, many.data(), c.width,
                                        c.height, pitch, c.bpp / 8, radius));
        ASSERT_EQ(many, one) << c.width << "x" << c.height << ", radius " << radius << ", "
                             << threads << " threads";
      }
    }
  }
}

// Properties that follow from the algorithm, checked on a photograph-like image.
TEST(filter, degenerate_radii_keep_the_image) {
  bitmap_ptr src = make_bitmap(40, 30, 24, pattern::blocks, 7);
  for (double radius : {0.0, -0.0, nan, 1e-163}) {
    bitmap_ptr out(smooth_image(src.get(), radius));
    ASSERT_TRUE(out);
    EXPECT_EQ(unpadded_pixels(out.get()), unpadded_pixels(src.get())) << "radius " << radius;
  }
}

TEST(filter, sign_of_radius_does_not_matter) {
  bitmap_ptr src = make_bitmap(40, 30, 8, pattern::gentle, 8);
  for (double radius : {0.7, 3.0, 90.0}) {
    bitmap_ptr plus(smooth_image(src.get(), radius));
    bitmap_ptr minus(smooth_image(src.get(), -radius));
    EXPECT_EQ(unpadded_pixels(plus.get()), unpadded_pixels(minus.get())) << "radius " << radius;
  }
}

TEST(filter, huge_radius_is_the_plain_mean) {
  bitmap_ptr src = make_bitmap(20, 20, 8, pattern::noise, 9);
  bitmap_ptr big(smooth_image(src.get(), 5e153));
  bitmap_ptr infinite(smooth_image(src.get(), inf));
  EXPECT_EQ(unpadded_pixels(big.get()), unpadded_pixels(infinite.get()));
  // An interior pixel: the mean of its 3x3 neighbourhood, rounded half up.
  const std::uint8_t* bits = FreeImage_GetBits(src.get());
  const std::size_t pitch = FreeImage_GetPitch(src.get());
  int sum = 0;
  for (std::size_t y = 9; y <= 11; ++y)
    for (std::size_t x = 9; x <= 11; ++x) sum += bits[y * pitch + x];
  EXPECT_EQ(FreeImage_GetBits(big.get())[10 * pitch + 10], (sum * 2 + 9) / 18);
}

// ---------------------------------------------------------------------------
// The FreeImage wrapper.

TEST(smooth_image, carries_palette_and_resolution_over) {
  for (unsigned bpp : {8u, 24u}) {
    bitmap_ptr src = make_bitmap(23, 11, bpp, pattern::gentle, 21);
    bitmap_ptr out(smooth_image(src.get(), 2.0));
    bitmap_ptr expected = reference_image(src.get(), 2.0);
    ASSERT_TRUE(out);
    EXPECT_EQ(FreeImage_GetBPP(out.get()), bpp);
    EXPECT_EQ(FreeImage_GetWidth(out.get()), 23u);
    EXPECT_EQ(FreeImage_GetHeight(out.get()), 11u);
    EXPECT_EQ(unpadded_pixels(out.get()), unpadded_pixels(expected.get()));
    EXPECT_EQ(palette_bytes(out.get()), palette_bytes(src.get()));
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(out.get()), FreeImage_GetDotsPerMeterX(src.get()));
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(out.get()), FreeImage_GetDotsPerMeterY(src.get()));
  }
  // The source is only read.
  bitmap_ptr src = make_bitmap(23, 11, 24, pattern::noise, 22);
  const std::vector<std::uint8_t> before = unpadded_pixels(src.get());
  bitmap_ptr out(smooth_image(src.get(), 9.0));
  EXPECT_EQ(unpadded_pixels(src.get()), before);
}

TEST(smooth_image, channels_are_smoothed_independently) {
  // Channel 0 carries a hard edge, channel 1 gentle noise, channel 2 a level.
  bitmap_ptr rgb = make_bitmap(30, 20, 24, pattern::uniform, 1);
  bitmap_ptr noise = make_bitmap(30, 20, 8, pattern::gentle, 2);
  const std::size_t pitch = FreeImage_GetPitch(rgb.get());
  const std::size_t gray_pitch = FreeImage_GetPitch(noise.get());
  for (std::size_t y = 0; y < 20; ++y) {
    for (std::size_t x = 0; x < 30; ++x) {
      std::uint8_t* p = FreeImage_GetBits(rgb.get()) + y * pitch + x * 3;
      p[0] = x < 15 ? 0 : 255;
      p[1] = FreeImage_GetBits(noise.get())[y * gray_pitch + x];
      p[2] = 9;
    }
  }
  bitmap_ptr out(smooth_image(rgb.get(), 3.0));
  bitmap_ptr alone(smooth_image(noise.get(), 3.0));
  for (std::size_t y = 0; y < 20; ++y) {
    for (std::size_t x = 0; x < 30; ++x) {
      const std::uint8_t* p = FreeImage_GetBits(out.get()) + y * pitch + x * 3;
      ASSERT_EQ(p[0], x < 15 ? 0 : 255);
      ASSERT_EQ(p[1], FreeImage_GetBits(alone.get())[y * gray_pitch + x]) << x << "," << y;
      ASSERT_EQ(p[2], 9);
    }
  }
}

TEST(smooth_image, images_below_three_pixels_come_back_unchanged) {
  constexpr unsigned sizes[][2] = {{1, 1}, {2, 2}, {1, 9}, {2, 9}, {9, 1}, {9, 2}};
  for (const auto& size : sizes) {
    for (unsigned bpp : {8u, 24u}) {
      bitmap_ptr src = make_bitmap(size[0], size[1], bpp, pattern::noise, size[0] + size[1]);
      bitmap_ptr out(smooth_image(src.get(), 1.0));
      ASSERT_TRUE(out);
      EXPECT_EQ(unpadded_pixels(out.get()), unpadded_pixels(src.get()));
      EXPECT_EQ(palette_bytes(out.get()), palette_bytes(src.get()));
      EXPECT_EQ(FreeImage_GetDotsPerMeterX(out.get()), FreeImage_GetDotsPerMeterX(src.get()));
    }
  }
}

TEST(smooth_image, refuses_what_it_cannot_filter) {
  EXPECT_EQ(smooth_image(nullptr, 1.0), nullptr);
  for (unsigned bpp : {1u, 4u, 16u, 32u}) {
    bitmap_ptr src(FreeImage_Allocate(8, 8, static_cast<int>(bpp)));
    EXPECT_EQ(smooth_image(src.get(), 1.0), nullptr) << bpp << " bits per pixel";
  }
  bitmap_ptr gray16(FreeImage_AllocateT(FIT_UINT16, 8, 8, 16));
  EXPECT_EQ(smooth_image(gray16.get(), 1.0), nullptr);
  // An image loaded without its pixels.
  bitmap_ptr rgb(FreeImage_Allocate(8, 8, 24));
  FIMEMORY* memory = FreeImage_OpenMemory();
  ASSERT_TRUE(FreeImage_SaveToMemory(FIF_PNG, rgb.get(), memory));
  FreeImage_SeekMemory(memory, 0, SEEK_SET);
  bitmap_ptr header_only(FreeImage_LoadFromMemory(FIF_PNG, memory, FIF_LOAD_NOPIXELS));
  FreeImage_CloseMemory(memory);
  ASSERT_TRUE(header_only);
  ASSERT_FALSE(FreeImage_HasPixels(header_only.get()));
  EXPECT_EQ(smooth_image(header_only.get(), 1.0), nullptr);
}

TEST(smooth_pixels, rejects_impossible_layouts_without_writing) {
  std::vector<std::uint8_t> src(64, 1), dst(64, 0xEE);
  const auto untouched = dst;
  EXPECT_FALSE(smooth_pixels(nullptr, dst.data(), 4, 4, 4, 1, 1.0));
  EXPECT_FALSE(smooth_pixels(src.data(), nullptr, 4, 4, 4, 1, 1.0));
  EXPECT_FALSE(smooth_pixels(src.data(), dst.data(), 0, 4, 4, 1, 1.0));
  EXPECT_FALSE(smooth_pixels(src.data(), dst.data(), 4, 0, 4, 1, 1.0));
  EXPECT_FALSE(smooth_pixels(src.data(), dst.data(), 4, 4, 4, 0, 1.0));
  EXPECT_FALSE(smooth_pixels(src.data(), dst.data(), 5, 4, 4, 1, 1.0));  // pitch < row
  EXPECT_FALSE(smooth_pixels(src.data(), dst.data(), 4, 4, 11, 3, 1.0));
  EXPECT_FALSE(smooth_pixels(src.data(), dst.data(), SIZE_MAX / 2, 2, SIZE_MAX / 2, 3, 1.0));
  EXPECT_FALSE(smooth_pixels(src.data(), dst.data(), 4, SIZE_MAX / 4, 8, 1, 1.0));
  EXPECT_EQ(dst, untouched);
}

}  // namespace
