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
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/report.h"
#include "common/bitmap.h"
#include "common/limits.h"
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

// The run's own CPU limit (RLIMIT_CPU's soft limit, SIGXCPU) ends it with its
// line and status, and leaves nothing behind: the line is made before the
// handler is installed, and the handler only writes it, removes a named
// temporary file of a save in progress and exits.
std::string cpu_limit_line;
int cpu_limit_status = 1;
pid_t main_thread = 0;

void end_on_cpu_limit(int sig) noexcept {
  // Another thread hands it on: the save holds it back on this one while the
  // temporary name changes.
  if (static_cast<pid_t>(syscall(SYS_gettid)) != main_thread) {
    syscall(SYS_tgkill, getpid(), main_thread, sig);
    return;
  }
  remove_unfinished_output();
  const char* text = cpu_limit_line.data();
  std::size_t left = cpu_limit_line.size();
  while (left > 0) {
    const ssize_t written = write(STDOUT_FILENO, text, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    text += written;
    left -= static_cast<std::size_t>(written);
  }
  _exit(cpu_limit_status);
}

void end_on_cpu_limit_from_now(const char* input_path) {
  cpu_limit_line = failure_text({failure::out_of_cpu_time}, input_path, output_name);
  cpu_limit_status = failure_status(failure::out_of_cpu_time);
  main_thread = static_cast<pid_t>(syscall(SYS_gettid));
  struct sigaction action {};
  action.sa_handler = end_on_cpu_limit;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGXCPU, &action, nullptr);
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
  prepare_to_decode(argc, argv, true);
  // A reader of standard output that has gone away, or a standard output past
  // the file size limit, costs its messages, not the output file.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // Each line out as it is complete, so that none is lost when the CPU limit
  // ends the run.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  install_message_handlers();
  if (argc != 3) return report_failure({failure::usage}, nullptr, output_name);
  const char* input_path = argv[1];
  end_on_cpu_limit_from_now(input_path);

  // Declared first so that it is released last, after the result.
  bitmap_ptr input;
  // An output that cannot be written is found before the work, by the checks
  // that the save makes again.
  outcome run = check_output(output_name);
  if (run.ok()) run = load_image(input_path, 0, limits_now(), input);
  const double radius = std::atof(argv[2]);
  bitmap_ptr result;
  if (run.ok()) run = check_kind(input.get());
  if (run.ok()) run = smooth(input.get(), radius, result);
  if (run.ok()) run = save_result(result.get());
  return report_failure(run, input_path, output_name);
}
