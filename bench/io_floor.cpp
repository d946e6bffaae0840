// io_floor <input_file>: what any run of edgehold must cost at least. Loads the
// image with FreeImage and saves it unchanged as filtered.tif with default
// options.
#include <FreeImage.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("Usage : io_floor <input_file>\n");
    return 2;
  }
  FREE_IMAGE_FORMAT fif = FreeImage_GetFileType(argv[1], 0);
  if (fif == FIF_UNKNOWN) fif = FreeImage_GetFIFFromFilename(argv[1]);
  FIBITMAP* image = FreeImage_Load(fif, argv[1], 0);
  if (image == nullptr) return 1;
  const bool saved = FreeImage_Save(FIF_TIFF, image, "filtered.tif", 0) != FALSE;
  FreeImage_Unload(image);
  return saved ? 0 : 1;
}
