// make_seeds <directory>: writes the fuzzer's seed corpus, one small image in
// each format that FreeImage can write, at the depths the tool filters.
#include <FreeImage.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("Usage : make_seeds <directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  int written = 0;
  for (int bpp : {8, 24}) {
    FIBITMAP* image = FreeImage_Allocate(13, 9, bpp);
    for (unsigned y = 0; y < 9; ++y) {
      BYTE* row = FreeImage_GetScanLine(image, static_cast<int>(y));
      for (unsigned i = 0; i < 13u * static_cast<unsigned>(bpp) / 8; ++i) {
        row[i] = static_cast<BYTE>((i * 37 + y * 91) ^ (i > 6 ? 0xF0 : 0));
      }
    }
    for (int f = 0; f < FreeImage_GetFIFCount(); ++f) {
      const auto fif = static_cast<FREE_IMAGE_FORMAT>(f);
      if (!FreeImage_FIFSupportsWriting(fif) || !FreeImage_FIFSupportsExportBPP(fif, bpp)) continue;
      const std::string name =
          dir + "/seed" + std::to_string(bpp) + "." + FreeImage_GetFormatFromFIF(fif);
      if (FreeImage_Save(fif, image, name.c_str(), 0)) ++written;
    }
    FreeImage_Unload(image);
  }
  std::printf("%d seeds\n", written);
  return written > 0 ? 0 : 1;
}
