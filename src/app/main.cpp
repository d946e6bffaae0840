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
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/cpu_limit.h"
#include "app/pipeline.h"
#include "app/report.h"
#include "app/standard_streams.h"
#include "common/messages.h"
#include "common/outcome.h"
#include "common/threads.h"
#include "decode/load.h"
#include "output/save.h"

namespace {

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
  if (this_thread_id() != main_thread) {
    send_to_thread(main_thread, sig);
    return;
  }
  remove_unfinished_output();
  write_whole(STDOUT_FILENO, cpu_limit_line.data(), cpu_limit_line.size());
  _exit(cpu_limit_status);
}

void end_on_cpu_limit_from_now(const char* input_path) {
  cpu_limit_line = failure_text({failure::out_of_cpu_time}, input_path, output_name);
  cpu_limit_status = failure_status(failure::out_of_cpu_time);
  main_thread = this_thread_id();
  handle_cpu_limit(end_on_cpu_limit);
}

// filtered.tif, with its links followed, checked before the decode.
class filtered_tif final : public result_target {
 public:
  outcome check() override { return check_output(output_name); }
  outcome save(FIBITMAP* result) override { return save_result(result, output_name); }
};

// edgehold's fixed lines on standard output, and the exit status they give.
class fixed_lines final : public failure_report {
 public:
  explicit fixed_lines(const char* input_path) noexcept : input_path_(input_path) {}
  void failed(const outcome& result) override {
    status_ = report_failure(result, input_path_, output_name);
  }
  int status() const noexcept { return status_; }

 private:
  const char* input_path_;
  int status_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file: a descriptor that the caller closed would
  // otherwise be the next one opened.
  keep_standard_streams_open();
  make_starter(argc, argv, starter_kind::forked_one_load);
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

  filtered_tif target;
  fixed_lines report(input_path);
  run_pipeline(input_path, std::atof(argv[2]), target, report);
  return report.status();
}
