// libFuzzer target: the LZW encoder against libtiff's own, on the same rows.
// Any strip whose bytes differ is a finding (the process aborts).
//
// The input's first three bytes shape the image, the rest are its rows:
//   byte 0, bit 0: 3 samples a pixel, else 1
//   byte 0, bit 1: horizontal differencing
//   byte 0, bits 2-4: rows a strip, less one
//   byte 0, bits 5-7: the row bytes are repeated 2^n times (up to 256 KB in
//     all), so that short inputs reach long streams: strings of thousands of
//     bytes, ratio checks every 10000 bytes
//   bytes 1-2: pixels a row, less one, little-endian, modulo 8192
// The rows are cut to whole rows; an input without one is skipped. One
// encoder codes every strip of every input, as a thread of the TIFF writer
// does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lzw_reference.h"
#include "output/lzw.h"

namespace {

constexpr std::size_t max_bytes = std::size_t{256} << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static lzw_encoder encoder;
  if (size < 4) return 0;
  const unsigned samples = (data[0] & 1) != 0 ? 3 : 1;
  const bool predictor = (data[0] & 2) != 0;
  const std::uint32_t rows_per_strip = 1 + ((data[0] >> 2) & 7u);
  const std::size_t repeat = std::size_t{1} << (data[0] >> 5);
  const std::size_t width = 1 + (static_cast<std::size_t>(data[1] | data[2] << 8) % 8192);
  const std::size_t row_bytes = width * samples;
  std::vector<std::uint8_t> rows;
  for (std::size_t r = 0; r < repeat && rows.size() < max_bytes; ++r) {
    rows.insert(rows.end(), data + 3, data + size);
  }
  const std::size_t row_count = std::min(rows.size(), max_bytes) / row_bytes;
  if (row_count == 0) return 0;

  const lzw_strip image{rows.data(), row_bytes, row_count, samples, predictor};
  const std::vector<std::vector<std::uint8_t>> expected = libtiff_lzw_strips(image, rows_per_strip);
  if (expected.empty()) {
    std::fprintf(stderr, "libtiff could not code the rows\n");
    std::abort();
  }
  std::vector<std::uint8_t> out(lzw_max_bytes(row_bytes * rows_per_strip));
  for (std::size_t s = 0; s < expected.size(); ++s) {
    const std::size_t first = s * rows_per_strip;
    const lzw_strip strip{rows.data() + first * row_bytes, row_bytes,
                          std::min<std::size_t>(rows_per_strip, row_count - first), samples,
                          predictor};
    std::size_t coded = 0;
    const int error = encoder.encode(strip, out.data(), out.size(), coded);
    if (error != 0 || coded != expected[s].size() ||
        !std::equal(expected[s].begin(), expected[s].end(), out.begin())) {
      std::fprintf(stderr, "strip %zu of %zu: error %d, %zu bytes against libtiff's %zu\n", s,
                   expected.size(), error, coded, expected[s].size());
      std::abort();
    }
  }
  return 0;
}
