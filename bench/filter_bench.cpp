// The filter alone, against the literal algorithm, on the same images.
//
//   build/bench/filter_bench --benchmark_filter=... --benchmark_repetitions=3
//
// Each pair (literal, fast) runs on one image of the given kind and depth; the
// ratio of their times is the speed-up. `threads` runs the fast kernel on a
// 6000x4000 24-bit image with 1 thread and with every usable CPU: the ratio of
// those two is the kernel's scaling.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/parallel.h"
#include "filter/kernel.h"
#include "filter/smooth.h"
#include "images.h"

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

void threads(benchmark::State& state) {
  constexpr unsigned big_width = 6000, big_height = 4000;
  const auto count = state.range(1) == 0 ? usable_cpus() : static_cast<unsigned>(state.range(1));
  bitmap_ptr src = make_bitmap(big_width, big_height, 24,
                               state.range(0) == 0 ? pattern::noise : pattern::blocks, 42);
  const std::size_t pitch = FreeImage_GetPitch(src.get());
  std::vector<std::uint8_t> dst(pitch * big_height);
  for (auto _ : state) {
    smooth_pixels_using(kernel_path::best, count, FreeImage_GetBits(src.get()), dst.data(),
                        big_width, big_height, pitch, 3, 4.0);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.counters["threads"] = count;
}

}  // namespace

BENCHMARK(literal)->Apply(arguments);
BENCHMARK(fast)->Apply(arguments);
// threads 0: every usable CPU.
BENCHMARK(threads)
    ->ArgNames({"kind", "threads"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
