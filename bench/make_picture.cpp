// make_picture <before> <after> <output.png> <left> <top> <width> <height>:
// the README's picture. Crops the same region from both images, sets the
// crops side by side with a white gap, doubles them with square pixels and
// saves a PNG.
#include <FreeImage.h>

#include <cstdio>
#include <cstdlib>

#include "decode/load.h"

int main(int argc, char** argv) {
  make_starter(argc, argv);
  if (argc != 8) {
    std::printf(
        "Usage : make_picture <before> <after> <output.png> <left> <top> <width> <height>\n");
    return 2;
  }
  const int left = std::atoi(argv[4]), top = std::atoi(argv[5]);
  const int width = std::atoi(argv[6]), height = std::atoi(argv[7]);
  constexpr int gap = 4, scale = 2;
  FIBITMAP* sheet = FreeImage_Allocate(2 * width + gap, height, 24);
  RGBQUAD white{255, 255, 255, 0};
  FreeImage_FillBackground(sheet, &white);
  for (int i = 0; i < 2; ++i) {
    const char* name = argv[1 + i];
    bitmap_ptr image;
    FIBITMAP* rgb =
        load_image(name, 0, image).ok() ? FreeImage_ConvertTo24Bits(image.get()) : nullptr;
    FIBITMAP* crop =
        rgb != nullptr ? FreeImage_Copy(rgb, left, top, left + width, top + height) : nullptr;
    if (crop == nullptr || !FreeImage_Paste(sheet, crop, i * (width + gap), 0, 256)) return 1;
    FreeImage_Unload(crop);
    FreeImage_Unload(rgb);
  }
  FIBITMAP* big = FreeImage_Rescale(sheet, (2 * width + gap) * scale, height * scale, FILTER_BOX);
  const bool saved =
      big != nullptr && FreeImage_Save(FIF_PNG, big, argv[3], PNG_Z_BEST_COMPRESSION);
  FreeImage_Unload(big);
  FreeImage_Unload(sheet);
  return saved ? 0 : 1;
}
