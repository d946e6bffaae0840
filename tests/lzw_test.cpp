// The LZW encoder against libtiff's own, strip bytes for strip bytes: every
// strip it codes must be exactly what libtiff writes for the same rows.

#include "output/lzw.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/bitmap.h"
#include "common/system.h"
#include "lzw_reference.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Where two strips first differ, for a failure message that does not print
// megabytes.
std::string difference(const bytes& expected, const bytes& actual) {
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  if (at == expected.size() && at == actual.size()) return "";
  return "strips of " + std::to_string(expected.size()) + " and " + std::to_string(actual.size()) +
         " bytes differ from offset " + std::to_string(at);
}

// What the encoder writes for `strip`, into room of exactly lzw_max_bytes()
// followed by a guard that must stay untouched; `error` gets its result.
bytes ours(lzw_encoder& encoder, const lzw_strip& strip, int& error) {
  const std::size_t room = lzw_max_bytes(strip.row_bytes * strip.row_count);
  constexpr std::size_t guard = 64;
  bytes out(room + guard, 0xa5);
  std::size_t size = 0;
  error = encoder.encode(strip, out.data(), room, size);
  for (std::size_t i = room; i < out.size(); ++i) {
    if (out[i] != 0xa5) {
      ADD_FAILURE() << "written past the room given, at byte " << i - room << " beyond it";
      break;
    }
  }
  out.resize(size);
  return out;
}

// libtiff's bytes for `strip` as a single strip.
bytes theirs(const lzw_strip& strip) {
  std::vector<bytes> strips =
      libtiff_lzw_strips(strip, static_cast<std::uint32_t>(strip.row_count));
  EXPECT_EQ(strips.size(), 1u) << "libtiff failed";
  return strips.empty() ? bytes() : strips[0];
}

enum class content {
  zeros,       // the longest strings LZW can make
  noise,       // every byte random: the table fills every few thousand bytes
  two_values,  // random 0s and 1s: strings of about a dozen bytes
  gradient,    // smooth like a photograph: small differences along a row
  runs,        // runs of one value of up to 400 bytes
  ratio_drop,  // 12000 zeros, then two values: the ratio falls at a checkpoint
  mixed,       // 10500 zeros, 10500 of two values, then noise
  steps,       // pieces of 500 to 30000 bytes, each of 1 to 256 random values
};

bytes make_bytes(content kind, std::size_t n, std::size_t row_bytes, std::uint32_t seed) {
  bytes data(n);
  std::mt19937 rng(seed);
  const auto random_byte = [&rng] { return static_cast<std::uint8_t>(rng() >> 24); };
  const auto random_bit = [&rng] { return static_cast<std::uint8_t>(rng() >> 31); };
  switch (kind) {
    case content::zeros:
      break;
    case content::noise:
      for (auto& b : data) b = random_byte();
      break;
    case content::two_values:
      for (auto& b : data) b = random_bit();
      break;
    case content::gradient:
      for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i % row_bytes), y = static_cast<double>(i / row_bytes);
        const double level = 128 + 60 * std::sin(x / 300) + 40 * std::cos(y / 150);
        data[i] = static_cast<std::uint8_t>(level + static_cast<double>(rng() % 3));
      }
      break;
    case content::runs:
      for (std::size_t i = 0; i < n;) {
        const std::uint8_t value = random_byte();
        for (std::size_t end = std::min(n, i + 1 + rng() % 400); i < end; ++i) data[i] = value;
      }
      break;
    case content::ratio_drop:
      for (std::size_t i = 12000; i < n; ++i) data[i] = random_bit();
      break;
    case content::mixed:
      for (std::size_t i = 10500; i < n; ++i) data[i] = i < 21000 ? random_bit() : random_byte();
      break;
    case content::steps: {
      constexpr unsigned alphabets[] = {1, 2, 3, 4, 6, 8, 16, 64, 256};
      for (std::size_t i = 0; i < n;) {
        const unsigned values = alphabets[rng() % 9];
        for (std::size_t end = std::min(n, i + 500 + rng() % 29500); i < end; ++i) {
          data[i] = static_cast<std::uint8_t>(rng() % values);
        }
      }
      break;
    }
  }
  return data;
}

// ---------------------------------------------------------------------------
// One strip of synthetic rows, coded by both.

struct strip_case {
  const char* name;
  content kind;
  std::size_t row_bytes, rows;
  unsigned samples;
  bool predictor;
};
void PrintTo(const strip_case& c, std::ostream* os) { *os << c.name; }

constexpr strip_case strip_cases[] = {
    // The shortest strips: one byte is a CLEAR, its code and EOI.
    {"one_zero_byte", content::zeros, 1, 1, 1, false},
    {"one_random_byte", content::noise, 1, 1, 1, false},
    {"one_grey_pixel_differenced", content::noise, 1, 1, 1, true},
    {"one_rgb_pixel_differenced", content::noise, 3, 1, 3, true},
    // Rows of one pixel: the predictor keeps every byte.
    {"grey_1x50", content::noise, 1, 50, 1, true},
    {"rgb_1x50", content::noise, 3, 50, 3, true},
    {"grey_3x3", content::noise, 3, 3, 1, true},
    {"rgb_3x3", content::noise, 9, 3, 3, true},
    // A palette's rows are not differenced; 7 bytes a row.
    {"palette_7x1200", content::runs, 7, 1200, 1, false},
    // An RGB row of 641 pixels, without and with the predictor.
    {"rgb_641x40_gradient", content::gradient, 1923, 40, 3, true},
    {"rgb_641x40_gradient_not_differenced", content::gradient, 1923, 40, 3, false},
    // Across the code-width changes at 512, 1024 and 2048 codes, the full
    // table at 4094 and the first ratio check at 10000 bytes.
    {"noise_grey_8191x1", content::noise, 8191, 1, 1, true},
    {"noise_rgb_20000x3", content::noise, 60000, 3, 3, true},
    {"two_values_grey_30011x7", content::two_values, 30011, 7, 1, false},
    // The ratio falls at the second checkpoint: the table is cleared before
    // it is full.
    {"ratio_drop_grey", content::ratio_drop, 40000, 1, 1, false},
    {"runs_grey_5003x200", content::runs, 5003, 200, 1, true},
    {"gradient_rgb_6000x300", content::gradient, 18000, 300, 3, true},
    // About 9 MB: noise clears the table some 2000 times; zeros make strings
    // of thousands of bytes, and 7.4 MB go by before the table is full.
    {"noise_rgb_3000000x3", content::noise, 9000000, 1, 3, true},
    {"zeros_grey_9000x1000", content::zeros, 9000, 1000, 1, true},
    {"gradient_rgb_1500000x2", content::gradient, 4500000, 2, 3, true},
    // Pieces of every kind of entropy: ratios that rise and fall.
    {"steps_grey_4000000x1", content::steps, 4000000, 1, 1, false},
};

class same_strip : public ::testing::TestWithParam<strip_case> {};

TEST_P(same_strip, as_libtiff) {
  const strip_case& c = GetParam();
  const bytes data = make_bytes(c.kind, c.row_bytes * c.rows, c.row_bytes,
                                static_cast<std::uint32_t>(c.row_bytes * 7 + c.rows));
  const lzw_strip strip{data.data(), c.row_bytes, c.rows, c.samples, c.predictor};
  lzw_encoder encoder;
  int error = -1;
  const bytes actual = ours(encoder, strip, error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(difference(theirs(strip), actual), "");
}

INSTANTIATE_TEST_SUITE_P(lzw, same_strip, ::testing::ValuesIn(strip_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Strips built piece by piece so that a ratio check falls on a given code.
// Zeros code 10012 bytes in 141 codes, which puts libtiff's first ratio check
// at byte 10012 and the second one due at byte 20012; random 0s and 1s then
// lower the ratio. In a ramp every byte is a code of its own (no two bytes
// follow each other twice), so a check due there happens on the byte it is
// due.

// Pieces written as a kind and a length: "z10500 t9400" is 10500 zeros,
// then 9400 random 0s and 1s. 'r' is a ramp, 'n' noise.
struct staged_case {
  const char* name;
  const char* pieces;
};
void PrintTo(const staged_case& c, std::ostream* os) { *os << c.name; }

constexpr staged_case staged_cases[] = {
    // The second check, on the byte it is due, clears the table.
    {"table_cleared_on_the_byte_a_check_is_due", "z10500 t9400 r400 n3000"},
    // The second check falls due on the code that widens codes to 12 bits;
    // libtiff checks only at the code after it.
    {"check_put_off_past_a_widening_code", "z10500 t9062 r800 n3000"},
    // After the table is cleared at byte 20012 bytes are counted afresh,
    // while the next check stays due at 30012 of them: it falls at byte
    // 50024, and the one after it clears the table at byte 60024.
    {"bytes_counted_afresh_after_clearing", "z10500 t9400 r400 z29612 r400 t9600 r400 n1000"},
    // The fourth check finds a ratio of 2778/256 against 2776/256 at the
    // third: better only as long as the CLEAR code that began the table
    // counts among its bits.
    {"ratio_just_better_counting_the_clear_code",
     "z10500 t9500 r40 t6 z29954 r40 t40 z9920 r40 n1000"},
};

bytes staged_bytes(const staged_case& c) {
  bytes data;
  std::mt19937 rng(1);
  unsigned step = 1, value = 2;
  for (const char* p = c.pieces; *p != '\0';) {
    const char kind = *p++;
    char* end = nullptr;
    const std::size_t length = std::strtoul(p, &end, 10);
    p = *end == ' ' ? end + 1 : end;
    for (std::size_t i = 0; i < length; ++i) {
      switch (kind) {
        case 'z':
          data.push_back(0);
          break;
        case 't':
          data.push_back(static_cast<std::uint8_t>(rng() >> 31));
          break;
        case 'n':
          data.push_back(static_cast<std::uint8_t>(rng() >> 24));
          break;
        default:
          // Values 2 to 255 in steps of 1, then of 2, ...: a pair of bytes
          // never comes twice.
          data.push_back(static_cast<std::uint8_t>(value));
          value += step;
          if (value > 255) {
            ++step;
            value = 2;
          }
          break;
      }
    }
  }
  return data;
}

class staged_strip : public ::testing::TestWithParam<staged_case> {};

TEST_P(staged_strip, as_libtiff) {
  const bytes data = staged_bytes(GetParam());
  const lzw_strip strip{data.data(), data.size(), 1, 1, false};
  lzw_encoder encoder;
  int error = -1;
  const bytes actual = ours(encoder, strip, error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(difference(theirs(strip), actual), "");
}

INSTANTIATE_TEST_SUITE_P(lzw, staged_strip, ::testing::ValuesIn(staged_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Strips whose first ratio check falls due on a chosen code: the last code of
// each width (511, 1023, 2047, and 4093, the last before the table is full),
// where libtiff still looks at the ratio, and the code after it (512, 1024,
// 2048), where it widens the codes instead and looks at the next one.

// The free code after each new one, in libtiff's bookkeeping alone: its
// table (as a map), widths, ratio checks and clearings, as its LZWEncode()
// keeps them. Returns the free code at the first new code at which a ratio
// check is due (10000 bytes in): 4094 if the table fills first, 0 if the
// data ends first.
unsigned free_code_where_the_first_check_is_due(const bytes& data) {
  std::map<std::uint32_t, unsigned> table;
  unsigned free_code = 258, nbits = 9, maxcode = 511, ent = data[0];
  std::uint64_t incount = 1;
  for (std::size_t i = 1; i < data.size(); ++i, ++incount) {
    const std::uint32_t key = std::uint32_t{data[i]} << 12 | ent;
    if (const auto found = table.find(key); found != table.end()) {
      ent = found->second;
      continue;
    }
    table[key] = free_code++;
    ent = data[i];
    if (free_code == 4094) return free_code;
    if (incount + 1 >= 10000) return free_code;
    if (free_code > maxcode) maxcode = (1u << ++nbits) - 1;
  }
  return 0;
}

// `zeros` zeros, then a walk of bytes in which no pair of bytes comes twice
// (steps of 1, 3, 5, ... round the byte values from 1, each step once
// round), so that each byte of it makes a code, then noise.
bytes zeros_then_walk(std::size_t zeros, std::size_t length) {
  bytes data(zeros, 0);
  for (unsigned step = 1; data.size() < length - 3000; step += 2) {
    for (unsigned k = 0; k < 256; ++k) data.push_back(static_cast<std::uint8_t>(1 + k * step));
  }
  data.resize(length - 3000);
  std::mt19937 rng(7);
  while (data.size() < length) data.push_back(static_cast<std::uint8_t>(rng() >> 24));
  return data;
}

// The strip whose first check is due on `code`: more zeros, fewer codes
// before byte 10000, one fewer at most for each zero more.
bytes check_due_on(unsigned code) {
  std::size_t low = 0, high = 9999;
  while (low < high) {
    const std::size_t mid = (low + high) / 2;
    if (free_code_where_the_first_check_is_due(zeros_then_walk(mid, 14000)) > code) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return zeros_then_walk(low, 14000);
}

class check_at_a_width_change : public ::testing::TestWithParam<unsigned> {};

TEST_P(check_at_a_width_change, as_libtiff) {
  const unsigned code = GetParam();
  const bytes data = check_due_on(code);
  ASSERT_EQ(free_code_where_the_first_check_is_due(data), code) << "no strip found";
  const lzw_strip strip{data.data(), data.size(), 1, 1, false};
  lzw_encoder encoder;
  int error = -1;
  const bytes actual = ours(encoder, strip, error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(difference(theirs(strip), actual), "");
}

INSTANTIATE_TEST_SUITE_P(lzw, check_at_a_width_change,
                         ::testing::Values(511u, 512u, 1023u, 1024u, 2047u, 2048u, 4093u),
                         [](const auto& param_info) {
                           return "free_code_" + std::to_string(param_info.param);
                         });

// Every length of one buffer ends the stream in another state: mid-string,
// right after a code-width change, a ratio check, the table cleared for a
// falling ratio (at about 20000 bytes) or for being full (at about 27000).
// One encoder codes them all, so that what one strip leaves in the table
// would show in the next.
TEST(lzw, every_prefix_of_a_mixed_buffer) {
  constexpr std::size_t longest = 28000;
  const bytes data = make_bytes(content::mixed, longest, longest, 3);
  lzw_encoder encoder;
  std::size_t failures = 0;
  for (std::size_t n = 1; n <= longest && failures < 5; ++n) {
    const lzw_strip strip{data.data(), n, 1, 1, false};
    int error = -1;
    const bytes actual = ours(encoder, strip, error);
    const std::string diff = difference(theirs(strip), actual);
    if (error != 0 || !diff.empty()) {
      ++failures;
      ADD_FAILURE() << "prefix of " << n << " bytes: error " << error << ", " << diff;
    }
  }
}

// ---------------------------------------------------------------------------
// The photograph, strip by strip as the TIFF writer codes it.

struct photo_case {
  const char* name;
  bool grey;
  unsigned scale_x, scale_y;  // the photograph upscaled this many times
  bool one_strip;             // all rows in one strip, instead of 8 KB strips
};
void PrintTo(const photo_case& c, std::ostream* os) { *os << c.name; }

constexpr photo_case photo_cases[] = {
    // FreeImage's strips: 8192 bytes of rows, 6 and 18 rows a strip.
    {"rgb", false, 1, 1, false},
    {"grey", true, 1, 1, false},
    // 4059-byte rows: 2 rows a strip.
    {"rgb_upscaled_3", false, 3, 3, false},
    // Rows of 18942 bytes, longer than a default strip: one row a strip, past
    // the first ratio check.
    {"rgb_stretched_14_wide", false, 14, 1, false},
    // A 3.6 MB strip of photograph: many ratio checks on real data.
    {"rgb_upscaled_3_in_one_strip", false, 3, 3, true},
};

class photo_strips : public ::testing::TestWithParam<photo_case> {};

TEST_P(photo_strips, as_libtiff) {
  const photo_case& c = GetParam();
  bitmap_ptr photo(FreeImage_Load(FIF_PNG, EDGEHOLD_SOURCE_DIR "/data/chelsea.png", 0));
  ASSERT_TRUE(photo);
  bitmap_ptr image(c.grey ? FreeImage_ConvertToGreyscale(photo.get())
                          : FreeImage_ConvertTo24Bits(photo.get()));
  ASSERT_TRUE(image);
  if (c.scale_x != 1 || c.scale_y != 1) {
    image.reset(FreeImage_Rescale(
        image.get(), static_cast<int>(FreeImage_GetWidth(image.get()) * c.scale_x),
        static_cast<int>(FreeImage_GetHeight(image.get()) * c.scale_y), FILTER_CATMULLROM));
    ASSERT_TRUE(image);
  }
  // The rows as a TIFF holds them: top-down, samples in RGB order.
  const unsigned width = FreeImage_GetWidth(image.get()), height = FreeImage_GetHeight(image.get());
  const unsigned samples = c.grey ? 1 : 3;
  const std::size_t row_bytes = std::size_t{width} * samples;
  bytes rows(row_bytes * height);
  for (unsigned y = 0; y < height; ++y) {
    const BYTE* in = FreeImage_GetScanLine(image.get(), static_cast<int>(height - 1 - y));
    std::uint8_t* out = rows.data() + y * row_bytes;
    for (std::size_t x = 0; x < width; ++x) {
      if (c.grey) {
        out[x] = in[x];
      } else {
        out[3 * x] = in[3 * x + FI_RGBA_RED];
        out[3 * x + 1] = in[3 * x + FI_RGBA_GREEN];
        out[3 * x + 2] = in[3 * x + FI_RGBA_BLUE];
      }
    }
  }
  const auto rows_per_strip =
      static_cast<std::uint32_t>(c.one_strip ? height : std::max<std::size_t>(1, 8192 / row_bytes));
  const lzw_strip image_rows{rows.data(), row_bytes, height, samples, true};
  const std::vector<bytes> expected = libtiff_lzw_strips(image_rows, rows_per_strip);
  ASSERT_EQ(expected.size(), (height + rows_per_strip - 1) / rows_per_strip);

  lzw_encoder encoder;
  for (std::size_t s = 0; s < expected.size(); ++s) {
    const std::size_t first = s * rows_per_strip;
    const lzw_strip strip{rows.data() + first * row_bytes, row_bytes,
                          std::min<std::size_t>(rows_per_strip, height - first), samples, true};
    int error = -1;
    const bytes actual = ours(encoder, strip, error);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(difference(expected[s], actual), "") << "strip " << s;
  }
}

INSTANTIATE_TEST_SUITE_P(lzw, photo_strips, ::testing::ValuesIn(photo_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// What the encoder refuses, writing nothing.

constexpr std::uint8_t some_rows[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

struct refused_case {
  const char* name;
  lzw_strip strip;
  std::size_t room_short_by;  // the room given below lzw_max_bytes()
};
void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

constexpr refused_case refused_cases[] = {
    {"no_rows_pointer", {nullptr, 4, 3, 1, false}, 0},
    {"rows_of_no_bytes", {some_rows, 0, 3, 1, false}, 0},
    {"no_rows", {some_rows, 4, 0, 1, false}, 0},
    {"two_samples", {some_rows, 4, 3, 2, true}, 0},
    {"four_samples", {some_rows, 4, 3, 4, false}, 0},
    // The predictor needs whole pixels.
    {"rgb_row_of_4_bytes", {some_rows, 4, 3, 3, true}, 0},
    // One byte too little room.
    {"room_one_short", {some_rows, 4, 3, 1, false}, 1},
    // row_bytes times rows past SIZE_MAX.
    {"size_overflows", {some_rows, SIZE_MAX / 2, 3, 1, false}, 0},
};

class refused : public ::testing::TestWithParam<refused_case> {};

TEST_P(refused, with_einval) {
  const refused_case& c = GetParam();
  bytes out(256, 0xa5);
  const std::size_t bound = lzw_max_bytes(12);
  std::size_t size = 99;
  lzw_encoder encoder;
  EXPECT_EQ(encoder.encode(c.strip, out.data(), bound - c.room_short_by, size), EINVAL);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(out, bytes(256, 0xa5));
}

INSTANTIATE_TEST_SUITE_P(lzw, refused, ::testing::ValuesIn(refused_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Without memory for the table the encoder says so, and codes once memory
// can be had again. Run in a child under an address-space limit.
TEST(lzw, no_memory_for_the_table_gives_enomem_then_recovers) {
#ifdef EDGEHOLD_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  const bytes data = make_bytes(content::noise, 5000, 5000, 9);
  const lzw_strip strip{data.data(), data.size(), 1, 1, false};
  const bytes expected = theirs(strip);
  bytes out(lzw_max_bytes(data.size()));
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit limit{};
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1 ||
        getrlimit(RLIMIT_AS, &limit) != 0) {
      _exit(77);
    }
    std::fclose(statm);
    const rlim_t hard = limit.rlim_max;
    // Room for a megabyte more than is mapped now: not for the table.
    limit.rlim_cur = pages * static_cast<rlim_t>(page_size()) + (1 << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(77);
    lzw_encoder encoder;
    std::size_t size = 99;
    if (encoder.encode(strip, out.data(), out.size(), size) != ENOMEM || size != 0) _exit(1);
    limit.rlim_cur = hard;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(77);
    if (encoder.encode(strip, out.data(), out.size(), size) != 0) _exit(2);
    out.resize(size);
    _exit(out == expected ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot set an address-space limit here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not ENOMEM, 2: no recovery, 3: other bytes";
}

}  // namespace
