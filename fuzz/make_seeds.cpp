// make_seeds <directory>: writes the fuzzer's seed corpus, one small image in
// each format that FreeImage can write, at the depths the tool filters, and a
// hand-back of each depth as the parent sees a confined decoder's.
#include <FreeImage.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decode/confine/channel.h"
#include "decode/confine/handback.h"

namespace {

// The hand-back of `image` as the parent reads it from the channel: the
// header record, then the pixels.
bool write_handback(FIBITMAP* image, const std::string& name) {
  handback header{};
  header.width = FreeImage_GetWidth(image);
  header.height = FreeImage_GetHeight(image);
  header.type = FIT_BITMAP;
  header.bpp = FreeImage_GetBPP(image);
  header.pitch = FreeImage_GetPitch(image);
  header.dots_per_meter_x = header.dots_per_meter_y = 2835;
  header.has_pixels = 1;
  header.pixel_size = bitmap_bytes(header.pitch, header.height);
  if (header.bpp == 8) std::memcpy(header.palette, FreeImage_GetPalette(image), 1024);
  const record_head head{static_cast<std::uint32_t>(record_kind::header), sizeof header};
  std::vector<unsigned char> bytes(sizeof head + sizeof header + header.pixel_size);
  std::memcpy(bytes.data(), &head, sizeof head);
  std::memcpy(bytes.data() + sizeof head, &header, sizeof header);
  std::memcpy(bytes.data() + sizeof head + sizeof header, FreeImage_GetBits(image),
              header.pixel_size);
  std::FILE* file = std::fopen(name.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace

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
    if (write_handback(image, dir + "/handback" + std::to_string(bpp) + ".bin")) ++written;
    FreeImage_Unload(image);
  }
  std::printf("%d seeds\n", written);
  return written > 0 ? 0 : 1;
}
