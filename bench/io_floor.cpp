// io_floor <input_file> [<output_file> | --load-only]: what any run of
// edgehold must cost at least. Loads the image with FreeImage and saves it
// unchanged as TIFF with default options, as <output_file> (filtered.tif in
// the current directory when none is named, as edgehold writes it); with
// --load-only, loads it alone (the part of a run that no number of CPUs can
// share out: the decoders run on one thread). With an output named, a batch
// of floors runs under one `xargs -n 2` with no shell for each file.
#include <FreeImage.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::printf("Usage : io_floor <input_file> [<output_file> | --load-only]\n");
    return 2;
  }
  const bool load_only = argc == 3 && std::strcmp(argv[2], "--load-only") == 0;
  const char* output = argc == 3 ? argv[2] : "filtered.tif";
  FREE_IMAGE_FORMAT fif = FreeImage_GetFileType(argv[1], 0);
  if (fif == FIF_UNKNOWN) fif = FreeImage_GetFIFFromFilename(argv[1]);
  FIBITMAP* image = FreeImage_Load(fif, argv[1], 0);
  if (image == nullptr) return 1;
  const bool saved = load_only || FreeImage_Save(FIF_TIFF, image, output, 0) != FALSE;
  FreeImage_Unload(image);
  return saved ? 0 : 1;
}
