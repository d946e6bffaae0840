// io_floor <input_file> [--load-only]: what any run of edgehold must cost at
// least. Loads the image with FreeImage and saves it unchanged as filtered.tif
// with default options; with --load-only, loads it alone (the part of a run
// that no number of CPUs can share out: the decoders run on one thread).
#include <FreeImage.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const bool load_only = argc == 3 && std::strcmp(argv[2], "--load-only") == 0;
  if (argc != 2 && !load_only) {
    std::printf("Usage : io_floor <input_file> [--load-only]\n");
    return 2;
  }
  FREE_IMAGE_FORMAT fif = FreeImage_GetFileType(argv[1], 0);
  if (fif == FIF_UNKNOWN) fif = FreeImage_GetFIFFromFilename(argv[1]);
  FIBITMAP* image = FreeImage_Load(fif, argv[1], 0);
  if (image == nullptr) return 1;
  const bool saved = load_only || FreeImage_Save(FIF_TIFF, image, "filtered.tif", 0) != FALSE;
  FreeImage_Unload(image);
  return saved ? 0 : 1;
}
