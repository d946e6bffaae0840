// The LZW encoder against libtiff's, side by side on one thread:
//
//   build/bench/lzw_bench --benchmark_repetitions=3
//
// Both code every strip of a 6000x4000 RGB image as the TIFF writer cuts it
// (one 18000-byte row a strip, differenced): kind 0 is noise, which fills
// and clears the code table every few thousand bytes, kind 1 the bundled
// photograph upscaled, which codes in long strings. Each iteration runs both
// encoders over the whole image, in turns; the reported time is ours, and the
// counters give both means and the ratio of the times, ours/libtiff.

#include <benchmark/benchmark.h>

#include <FreeImage.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/bitmap.h"
#include "lzw_reference.h"
#include "output/lzw.h"

namespace {

constexpr unsigned width = 6000;
constexpr unsigned height = 4000;
constexpr std::size_t row_bytes = std::size_t{width} * 3;
// As TIFFDefaultStripSize() gives for rows of more than 8 KB.
constexpr std::uint32_t rows_per_strip = 1;

// The rows of the image as a TIFF holds them: top-down, RGB; empty if the
// photograph cannot be had.
const std::vector<std::uint8_t>& bench_rows(int kind) {
  static std::vector<std::uint8_t> rows[2];
  std::vector<std::uint8_t>& r = rows[kind];
  if (!r.empty()) return r;
  if (kind == 0) {
    r.resize(row_bytes * height);
    std::mt19937 rng(1);
    for (auto& b : r) b = static_cast<std::uint8_t>(rng() >> 24);
    return r;
  }
  const std::string path = std::string(EDGEHOLD_SOURCE_DIR) + "/data/chelsea.png";
  bitmap_ptr photo(FreeImage_Load(FIF_PNG, path.c_str(), 0));
  bitmap_ptr rgb(photo ? FreeImage_ConvertTo24Bits(photo.get()) : nullptr);
  bitmap_ptr big(rgb ? FreeImage_Rescale(rgb.get(), width, height, FILTER_CATMULLROM) : nullptr);
  if (!big) return r;
  r.resize(row_bytes * height);
  for (unsigned y = 0; y < height; ++y) {
    const BYTE* in = FreeImage_GetScanLine(big.get(), static_cast<int>(height - 1 - y));
    std::uint8_t* out = r.data() + y * row_bytes;
    for (std::size_t x = 0; x < width; ++x) {
      out[3 * x] = in[3 * x + FI_RGBA_RED];
      out[3 * x + 1] = in[3 * x + FI_RGBA_GREEN];
      out[3 * x + 2] = in[3 * x + FI_RGBA_BLUE];
    }
  }
  return r;
}

using seconds = std::chrono::duration<double>;

void side_by_side(benchmark::State& state) {
  const std::vector<std::uint8_t>& rows = bench_rows(static_cast<int>(state.range(0)));
  if (rows.empty()) {
    state.SkipWithError("no photograph");
    return;
  }
  const lzw_strip shape{rows.data(), row_bytes, height, 3, true};
  libtiff_lzw theirs(shape, height, rows_per_strip);
  lzw_encoder ours;
  std::vector<std::uint8_t> out(lzw_max_bytes(row_bytes * rows_per_strip));
  std::size_t ours_bytes = 0, their_bytes = 0;

  const auto run_theirs = [&] {
    for (std::uint32_t s = 0; s < height / rows_per_strip; ++s) {
      const std::vector<std::uint8_t>* strip = theirs.code(s, rows.data() + s * row_bytes);
      their_bytes += strip != nullptr ? strip->size() : 0;
    }
  };
  const auto run_ours = [&] {
    for (std::uint32_t s = 0; s < height / rows_per_strip; ++s) {
      const lzw_strip strip{rows.data() + s * row_bytes, row_bytes, rows_per_strip, 3, true};
      std::size_t size = 0;
      (void)ours.encode(strip, out.data(), out.size(), size);
      ours_bytes += size;
    }
  };
  // A first pass of each, untimed: the same number of bytes, or no figures.
  run_theirs();
  run_ours();
  if (!theirs.ok() || ours_bytes != their_bytes) {
    state.SkipWithError("the encoders disagree");
    return;
  }

  double ours_time = 0, their_time = 0;
  bool theirs_first = true;
  for (auto _ : state) {
    // Turn about, so that neither always runs on a warmer cache or clock.
    const auto start = std::chrono::steady_clock::now();
    theirs_first ? run_theirs() : run_ours();
    const auto middle = std::chrono::steady_clock::now();
    theirs_first ? run_ours() : run_theirs();
    const auto stop = std::chrono::steady_clock::now();
    const double first = seconds(middle - start).count(), second = seconds(stop - middle).count();
    const double ours_now = theirs_first ? second : first;
    ours_time += ours_now;
    their_time += theirs_first ? first : second;
    theirs_first = !theirs_first;
    state.SetIterationTime(ours_now);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = 1000 * ours_time / n;
  state.counters["libtiff_ms"] = 1000 * their_time / n;
  state.counters["ours/libtiff"] = ours_time / their_time;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(height * row_bytes));
}

}  // namespace

BENCHMARK(side_by_side)
    ->ArgNames({"kind"})
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

BENCHMARK_MAIN();
