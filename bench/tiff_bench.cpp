// FreeImage's TIFF save against write_tiff(), on the same images, side by
// side:
//
//   build/bench/tiff_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// Both encode a 6000x4000 RGB image into a new file in the page cache (no
// fsync): kind 0 is noise (the worst case for LZW), kind 1 the bundled photo
// upscaled (smooth, like most real results). write_tiff runs on one thread and
// on usable_cpus() threads; the ratio of the times is the speed-up.
//
// The fsync rows time what a save waits for after the encode: the fsync of
// the new file. write_tiff starts the write-back of each window as it goes
// (sync_file_range), so the disk has taken part of the file by the time the
// fsync comes; the same bytes written in one go and then synced show the
// wait without that. Their ratio is what the write-back saves; 1 would mean
// that it never started. They need a disk behind TMPDIR (not a tmpfs).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/parallel.h"
#include "images.h"
#include "output/tiff_writer.h"

namespace {

constexpr int width = 6000;
constexpr int height = 4000;

FIBITMAP* bench_image(int kind) {
  static bitmap_ptr images[2];
  if (!images[kind]) {
    if (kind == 0) {
      images[0] = make_bitmap(width, height, 24, pattern::noise, 1);
    } else {
      const std::string path = std::string(EDGEHOLD_SOURCE_DIR) + "/data/chelsea.png";
      bitmap_ptr photo(FreeImage_Load(FIF_PNG, path.c_str(), 0));
      bitmap_ptr rgb(photo ? FreeImage_ConvertTo24Bits(photo.get()) : nullptr);
      if (rgb) images[1].reset(FreeImage_Rescale(rgb.get(), width, height, FILTER_CATMULLROM));
      // The photo's XMP packet came along; a filtered image carries none.
      if (images[1]) FreeImage_SetMetadata(FIMD_XMP, images[1].get(), nullptr, nullptr);
    }
  }
  return images[kind].get();
}

// A new, empty file for one encode, in the page cache.
std::string bench_file() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/edgehold-tiff-bench-" +
         std::to_string(getpid()) + ".tif";
}

unsigned write_to_file(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  return static_cast<unsigned>(std::fwrite(buffer, size, count, static_cast<std::FILE*>(handle)));
}
unsigned read_from_file(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  return static_cast<unsigned>(std::fread(buffer, size, count, static_cast<std::FILE*>(handle)));
}
int seek_file(fi_handle handle, long offset, int origin) {
  return std::fseek(static_cast<std::FILE*>(handle), offset, origin);
}
long tell_file(fi_handle handle) { return std::ftell(static_cast<std::FILE*>(handle)); }

// Times `encode(fd)` alone: creating and removing the file are left out.
template <class Encode>
void run(benchmark::State& state, FIBITMAP* image, Encode encode) {
  if (image == nullptr) {
    state.SkipWithError("no image");
    return;
  }
  const std::string path = bench_file();
  for (auto _ : state) {
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = fd >= 0 && encode(fd);
    const auto stop = std::chrono::steady_clock::now();
    if (fd >= 0) close(fd);
    if (!ok) {
      state.SkipWithError("encode failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  unlink(path.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * width * height * 3);
}

void freeimage_save(benchmark::State& state) {
  run(state, bench_image(static_cast<int>(state.range(0))), [&](int fd) {
    std::FILE* file = fdopen(dup(fd), "w+b");
    if (file == nullptr) return false;
    FreeImageIO io{read_from_file, write_to_file, seek_file, tell_file};
    const bool saved =
        FreeImage_SaveToHandle(FIF_TIFF, bench_image(static_cast<int>(state.range(0))), &io, file,
                               0) != FALSE;
    return std::fclose(file) == 0 && saved;
  });
}

void tiff_writer(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(1));
  run(state, bench_image(static_cast<int>(state.range(0))), [&](int fd) {
    return write_tiff_using(bench_image(static_cast<int>(state.range(0))), fd, threads,
                            tiff_window_bytes) == 0;
  });
}

// The wait for fsync(fd) after `write(fd)`; the write's own time in the
// counter write_ms.
template <class Write>
void fsync_wait(benchmark::State& state, Write write) {
  const std::string path = bench_file();
  double write_seconds = 0;
  for (auto _ : state) {
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = fd >= 0 && write(fd);
    const auto written = std::chrono::steady_clock::now();
    const bool synced = ok && fsync(fd) == 0;
    const auto stop = std::chrono::steady_clock::now();
    if (fd >= 0) close(fd);
    if (!synced) {
      state.SkipWithError("write or fsync failed");
      break;
    }
    write_seconds += std::chrono::duration<double>(written - start).count();
    state.SetIterationTime(std::chrono::duration<double>(stop - written).count());
  }
  unlink(path.c_str());
  state.counters["write_ms"] = 1000 * write_seconds / static_cast<double>(state.iterations());
}

void fsync_after_tiff_writer(benchmark::State& state) {
  FIBITMAP* image = bench_image(static_cast<int>(state.range(0)));
  fsync_wait(state, [&](int fd) {
    return image != nullptr && write_tiff_using(image, fd, usable_cpus(), tiff_window_bytes) == 0;
  });
}

void fsync_after_one_write(benchmark::State& state) {
  // The writer's bytes, made once and then written in one go.
  static std::string bytes[2];
  const auto kind = static_cast<int>(state.range(0));
  if (bytes[kind].empty() && bench_image(kind) != nullptr) {
    const std::string path = bench_file();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0 && write_tiff(bench_image(kind), fd) == 0) {
      bytes[kind].resize(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
      if (pread(fd, bytes[kind].data(), bytes[kind].size(), 0) !=
          static_cast<ssize_t>(bytes[kind].size()))
        bytes[kind].clear();
    }
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
  fsync_wait(state, [&](int fd) {
    const std::string& all = bytes[kind];
    return !all.empty() && write(fd, all.data(), all.size()) == static_cast<ssize_t>(all.size());
  });
}

void kinds(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind"})->UseManualTime()->Unit(benchmark::kMillisecond);
  for (int kind : {0, 1}) b->Args({kind});
}

void kinds_and_threads(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "threads"})->UseManualTime()->Unit(benchmark::kMillisecond);
  for (int kind : {0, 1}) {
    b->Args({kind, 1});
    if (usable_cpus() > 1) b->Args({kind, static_cast<int>(usable_cpus())});
  }
}

}  // namespace

BENCHMARK(freeimage_save)->Apply(kinds);
BENCHMARK(tiff_writer)->Apply(kinds_and_threads);
BENCHMARK(fsync_after_tiff_writer)->Apply(kinds)->Iterations(8);
BENCHMARK(fsync_after_one_write)->Apply(kinds)->Iterations(8);

BENCHMARK_MAIN();
