// edgehold <input_file> <radius>: smooths an image while keeping its edges and
// writes the result as filtered.tif in the current directory.
//
// Exit status: 0 when filtered.tif was written, 2 after the usage line, 1
// after any other failure. All output goes to standard output.
//
// The shared FreeImage library registers its formats from a constructor when it
// is loaded, so no FreeImage_Initialise call is needed; a static build of the
// library would need one.

#include <FreeImage.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bitmap.h"
#include "driver.h"
#include "smooth.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr const char* output_name = "filtered.tif";

}  // namespace

int main(int argc, char** argv) {
  install_message_handlers();
  if (argc != 3) {
    std::printf("Usage : edgehold <input_file> <radius (double)>\n");
    return exit_usage;
  }

  // Declared first so that it is released last, after the result.
  bitmap_ptr input(load_image(argv[1], 0));
  const double radius = std::atof(argv[2]);
  if (!input) return exit_failure;

  if (FreeImage_GetImageType(input.get()) != FIT_BITMAP ||
      (FreeImage_GetBPP(input.get()) != 8 && FreeImage_GetBPP(input.get()) != 24)) {
    std::printf("%s\n", "Unsupported color mode.");
    return exit_failure;
  }

  bitmap_ptr result(smooth_image(input.get(), radius));
  if (!result) {
    std::printf("%s%s%s\n", "Not enough memory to filter \"", argv[1], "\".");
    return exit_failure;
  }

  const FREE_IMAGE_FORMAT output_format = FreeImage_GetFIFFromFilename(output_name);
  if (output_format == FIF_UNKNOWN) {
    std::printf("%s%s%s\n", "No image format is known for \"", output_name, "\".");
    return exit_failure;
  }
  if (const char* reason = save_image(result.get(), output_format, output_name)) {
    std::printf("Could not write \"%s\": %s.\n", output_name, reason);
    return exit_failure;
  }
  return exit_ok;
}
