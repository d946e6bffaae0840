// The LZW encoder against libtiff's and against a bound, side by side on one
// thread:
//
//   build/bench/lzw_bench --benchmark_repetitions=3
//
// All three code every strip of a 6000x4000 RGB image as the TIFF writer cuts
// it (one 18000-byte row a strip, with horizontal differencing across the 3
// samples of a pixel, as the writer asks for every 24-bit image): kind 0 is
// noise, which fills and clears the code table every few thousand bytes,
// kind 1 the bundled photograph upscaled as bench/make_inputs does, which
// codes in long strings.
//
// The bound is the one part of LZW that cannot be done away with: a lookup
// per input byte in a code table of the encoder's shape, each depending on
// the one before. It walks the table as the encoder does (a new entry for
// every string not yet in it, the table emptied when full) over the rows
// already differenced, and writes nothing: no codes, no ratio checks, no
// resets but the full table's. Each iteration runs the three in turns; the
// reported time is ours, and the counters give the means and the ratios of
// the times: ours/libtiff and ours/bound (1 would be an encoder that costs
// nothing beyond its lookups).

#include <benchmark/benchmark.h>

#include <FreeImage.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/bitmap.h"
#include "common/memory.h"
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

// The rows after horizontal differencing, each on its own, as the encoders
// code them.
std::vector<std::uint8_t> differenced(const std::vector<std::uint8_t>& rows) {
  std::vector<std::uint8_t> d(rows.size());
  for (std::size_t at = 0; at < rows.size(); at += row_bytes) {
    for (std::size_t j = 0; j < row_bytes; ++j) {
      d[at + j] = static_cast<std::uint8_t>(rows[at + j] - (j < 3 ? 0 : rows[at + j - 3]));
    }
  }
  return d;
}

// The bound's table: the encoder's shape (256 rows of 4096 codes and a cache
// line, 16-bit entries, in memory of map_memory()) and its list of the
// entries in use, one for each code made.
class table_walk {
 public:
  static constexpr std::size_t row_stride = lzw_table_row_stride;
  static constexpr std::size_t entries = 256 * row_stride;

  table_walk()
      : child_(static_cast<std::uint16_t*>(map_memory(entries * sizeof(std::uint16_t)))),
        used_(lzw_table_codes) {}
  ~table_walk() { unmap_memory(child_, entries * sizeof(std::uint16_t)); }
  table_walk(const table_walk&) = delete;
  table_walk& operator=(const table_walk&) = delete;

  bool ok() const noexcept { return child_ != nullptr; }

  // Walks one strip of n >= 1 bytes from an empty table; returns the last
  // string's code, so that the walk cannot be dropped.
  unsigned walk(const std::uint8_t* in, std::size_t n) noexcept {
    std::uint16_t* const child = child_;
    std::uint16_t** const used = used_.data();
    unsigned ent = in[0];
    unsigned free_ent = 258;
    for (std::size_t i = 1; i < n; ++i) {
      const unsigned byte = in[i];
      // The lookup as the encoder makes it: the row apart, so that only the
      // index waits for the last code.
      std::uint16_t* row = child + std::size_t{byte} * row_stride;
      asm("" : "+r"(row));
      std::uint16_t* const entry = row + ent;
      const unsigned next = *entry;
      if (next != 0) {
        ent = next;
        continue;
      }
      *entry = static_cast<std::uint16_t>(free_ent);
      used[free_ent - 258] = entry;
      ent = byte;
      // Codes past 12 bits cannot be looked up.
      if (++free_ent == 4094) {
        empty(free_ent);
        free_ent = 258;
      }
    }
    empty(free_ent);
    return ent;
  }

 private:
  void empty(unsigned free_ent) noexcept {
    for (unsigned i = 0; i < free_ent - 258; ++i) *used_[i] = 0;
  }

  std::uint16_t* child_;
  std::vector<std::uint16_t*> used_;
};

using seconds = std::chrono::duration<double>;

void side_by_side(benchmark::State& state) {
  const std::vector<std::uint8_t>& rows = bench_rows(static_cast<int>(state.range(0)));
  if (rows.empty()) {
    state.SkipWithError("no photograph");
    return;
  }
  const std::vector<std::uint8_t> diff = differenced(rows);
  const lzw_strip shape{rows.data(), row_bytes, height, 3, true};
  libtiff_lzw theirs(shape, height, rows_per_strip);
  lzw_encoder ours;
  table_walk bound;
  std::vector<std::uint8_t> out(lzw_max_bytes(row_bytes * rows_per_strip));
  std::size_t ours_bytes = 0, their_bytes = 0;
  unsigned walked = 0;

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
  const auto run_bound = [&] {
    for (std::uint32_t s = 0; s < height / rows_per_strip; ++s) {
      walked +=
          bound.walk(diff.data() + s * row_bytes * rows_per_strip, row_bytes * rows_per_strip);
    }
    benchmark::DoNotOptimize(walked);
  };
  // A first pass of each, untimed: the same number of bytes, or no figures.
  run_theirs();
  run_ours();
  if (!theirs.ok() || !bound.ok() || ours_bytes != their_bytes) {
    state.SkipWithError("the encoders disagree");
    return;
  }

  // Turn about, so that none always runs on a warmer cache or clock.
  const auto run = [&](unsigned which) {
    const auto start = std::chrono::steady_clock::now();
    which == 0 ? run_ours() : which == 1 ? run_theirs() : run_bound();
    return seconds(std::chrono::steady_clock::now() - start).count();
  };
  double time[3] = {0, 0, 0};
  unsigned first = 0;
  for (auto _ : state) {
    double ours_now = 0;
    for (unsigned k = 0; k < 3; ++k) {
      const unsigned which = (first + k) % 3;
      const double t = run(which);
      time[which] += t;
      if (which == 0) ours_now = t;
    }
    first = (first + 1) % 3;
    state.SetIterationTime(ours_now);
  }
  const auto n = static_cast<double>(state.iterations());
  const double bytes = static_cast<double>(height * row_bytes);
  state.counters["ours_ms"] = 1000 * time[0] / n;
  state.counters["libtiff_ms"] = 1000 * time[1] / n;
  state.counters["bound_ms"] = 1000 * time[2] / n;
  state.counters["ours_MB/s"] = bytes * n / time[0] / 1e6;
  state.counters["bound_MB/s"] = bytes * n / time[2] / 1e6;
  state.counters["ours/libtiff"] = time[0] / time[1];
  state.counters["ours/bound"] = time[0] / time[2];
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
