// The filter alone, against the literal algorithm, on the same images.
//
//   build/bench/filter_bench --benchmark_filter=... --benchmark_repetitions=3
//
// Each pair (literal, fast) runs on one image of the given kind and depth; the
// ratio of their times is the speed-up.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "images.h"
#include "smooth.h"

namespace {

constexpr unsigned width = 3000;
constexpr unsigned height = 2000;

// 0: noise (every gradient different: the worst case for the weight table),
// 1: blocks with mild noise (photograph-like).
bitmap_ptr bench_image(int kind, unsigned bpp) {
  return make_bitmap(width, height, bpp, kind == 0 ? pattern::noise : pattern::blocks, 42);
}

template <bool Literal>
void filter(benchmark::State& state) {
  const auto bpp = static_cast<unsigned>(state.range(1));
  bitmap_ptr src = bench_image(static_cast<int>(state.range(0)), bpp);
  const std::size_t pitch = FreeImage_GetPitch(src.get());
  std::vector<std::uint8_t> dst(pitch * height);
  for (auto _ : state) {
    if (Literal) {
      reference_smooth(FreeImage_GetBits(src.get()), dst.data(), width, height, pitch, bpp / 8,
                       4.0);
    } else {
      smooth_pixels(FreeImage_GetBits(src.get()), dst.data(), width, height, pitch, bpp / 8, 4.0);
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * width * height * bpp / 8);
}

void literal(benchmark::State& state) { filter<true>(state); }
void fast(benchmark::State& state) { filter<false>(state); }

void arguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "bpp"})->Unit(benchmark::kMillisecond);
  for (int kind : {0, 1})
    for (int bpp : {8, 24}) b->Args({kind, bpp});
}

}  // namespace

BENCHMARK(literal)->Apply(arguments);
BENCHMARK(fast)->Apply(arguments);

BENCHMARK_MAIN();
