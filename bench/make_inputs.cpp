// make_inputs <photo> <directory>: writes the whole-run benchmark inputs,
// 6000x4000 RGB JPEGs: noise.jpg (every pixel random, the worst case for the
// weight table) and photo.jpg (<photo> upscaled); and the small ones, <photo>
// scaled to a 256x256 RGB PNG (small.png, a thumbnail) and to a 1024x768 RGB
// JPEG (medium.jpg, a web image).
#include <FreeImage.h>

#include <cstdio>
#include <random>
#include <string>
#include <tuple>

#include "decode/load.h"

int main(int argc, char** argv) {
  make_starter(argc, argv);
  if (argc != 3) {
    std::printf("Usage : make_inputs <photo> <directory>\n");
    return 2;
  }
  const std::string dir = argv[2];
  constexpr int width = 6000, height = 4000;

  FIBITMAP* noise = FreeImage_Allocate(width, height, 24);
  std::mt19937 rng(1);
  for (int y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(noise, y);
    for (int i = 0; i < width * 3; ++i) row[i] = static_cast<BYTE>(rng() >> 24);
  }
  const bool noise_ok = FreeImage_Save(FIF_JPEG, noise, (dir + "/noise.jpg").c_str(), 0) != FALSE;
  FreeImage_Unload(noise);

  bitmap_ptr photo;
  const bool loaded = load_image(argv[1], 0, photo).ok();
  FIBITMAP* big =
      loaded ? FreeImage_Rescale(photo.get(), width, height, FILTER_CATMULLROM) : nullptr;
  const bool photo_ok =
      big != nullptr && FreeImage_Save(FIF_JPEG, big, (dir + "/photo.jpg").c_str(), 0) != FALSE;
  FreeImage_Unload(big);

  bool small_ok = true;
  for (const auto& [w, h, fif, name] : {std::tuple{256, 256, FIF_PNG, "small.png"},
                                        std::tuple{1024, 768, FIF_JPEG, "medium.jpg"}}) {
    FIBITMAP* scaled = loaded ? FreeImage_Rescale(photo.get(), w, h, FILTER_CATMULLROM) : nullptr;
    small_ok = small_ok && scaled != nullptr &&
               FreeImage_Save(fif, scaled, (dir + "/" + name).c_str(), 0) != FALSE;
    FreeImage_Unload(scaled);
  }
  return noise_ok && photo_ok && small_ok ? 0 : 1;
}
