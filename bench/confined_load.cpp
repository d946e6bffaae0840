// confined_load <input> [runs]: what confining the decoder costs. Times, side
// by side and alternating, the tool's confined load_image() and the same
// decoding steps in this process (decode_steps() on the open file), each
// followed by one read of every pixel (as the filter's first pass makes it)
// and the release, and reports the medians, the median of the pairwise
// differences and the ratio of the medians. The filter itself runs the same
// code on the same bytes either way, and its time varies far more than this
// difference on a shared machine.
#include <FreeImage.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/fd.h"
#include "decode/load.h"
#include "decode/steps.h"

namespace {

bitmap_ptr plain_load(const char* path) {
  const fd_owner file(open(path, O_RDONLY | O_CLOEXEC));
  if (!file) return nullptr;
  decode_request what;
  what.fd = file.get();
  what.named_format = FreeImage_GetFIFFromFilename(path);
  what.pixel_limit = UINT64_MAX;
  bitmap_ptr image;
  decode_steps(what, nullptr, image);
  return image;
}

bitmap_ptr confined_load(const char* path) {
  bitmap_ptr image;
  load_image(path, 0, image);
  return image;
}

// Milliseconds for one load, read and release.
double time_run(bitmap_ptr (*load)(const char*), const char* path) {
  const auto start = std::chrono::steady_clock::now();
  bitmap_ptr image = load(path);
  if (!image || !FreeImage_HasPixels(image.get())) {
    std::fprintf(stderr, "could not load %s\n", path);
    std::exit(1);
  }
  const BYTE* bits = FreeImage_GetBits(image.get());
  const std::size_t size =
      std::size_t{FreeImage_GetPitch(image.get())} * FreeImage_GetHeight(image.get());
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < size; i += 64) sum += bits[i];
  volatile std::uint64_t keep = sum;
  (void)keep;
  image.reset();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  make_starter(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "Usage : confined_load <input> [runs (15)]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  std::vector<double> plain, confined;
  for (int i = 0; i < runs; ++i) {
    plain.push_back(time_run(plain_load, argv[1]));
    confined.push_back(time_run(confined_load, argv[1]));
  }
  std::vector<double> differences;
  for (std::size_t i = 0; i < plain.size(); ++i) differences.push_back(confined[i] - plain[i]);
  const double p = median(plain), c = median(confined);
  std::printf(
      "%s: load, read and release, medians of %d: in process %.1f ms, confined %.1f ms "
      "(ratio %.3f); confinement adds %.1f ms (median of the differences)\n",
      argv[1], runs, p, c, c / p, median(differences));
  return 0;
}
