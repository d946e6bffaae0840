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
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "app/report.h"
#include "common/bitmap.h"
#include "common/messages.h"
#include "common/outcome.h"
#include "decode/load.h"
#include "filter/smooth.h"
#include "output/save.h"

namespace {

constexpr const char* output_name = "filtered.tif";

// Opens /dev/null for each of standard input, output and error that is
// closed; there is nothing to do where that fails too.
void keep_standard_streams_open() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) close(null);
  }
}

outcome check_kind(FIBITMAP* image) {
  if (!filter_takes(image)) return {failure::unsupported_color_mode};
  return {};
}

// The input passed check_kind(), so a null result can only mean that memory
// ran out.
outcome smooth(FIBITMAP* input, double radius, bitmap_ptr& result) {
  result = smooth_image(input, radius);
  if (!result) return {failure::out_of_memory};
  return {};
}

outcome save_result(FIBITMAP* result) {
  const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(output_name);
  if (format == FIF_UNKNOWN) return {failure::no_output_format};
  return save_image(result, format, output_name);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file: a descriptor that the caller closed would
  // otherwise be the next one opened.
  keep_standard_streams_open();
  prepare_to_decode(argc, argv);
  // A reader of standard output that has gone away costs its messages, not the
  // output file.
  signal(SIGPIPE, SIG_IGN);
  install_message_handlers();
  if (argc != 3) return report_failure({failure::usage}, nullptr, output_name);
  const char* input_path = argv[1];

  // Declared first so that it is released last, after the result.
  bitmap_ptr input;
  outcome run = load_image(input_path, 0, input);
  const double radius = std::atof(argv[2]);
  bitmap_ptr result;
  if (run.ok()) run = check_kind(input.get());
  if (run.ok()) run = smooth(input.get(), radius, result);
  if (run.ok()) run = save_result(result.get());
  return report_failure(run, input_path, output_name);
}
