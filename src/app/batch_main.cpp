// edgehold-batch [options] RADIUS INPUT...: edgehold over many files in one
// process. Each input's result is the file `edgehold INPUT RADIUS` writes,
// saved as <input>.filtered.tif or below an output directory.
//
// Exit status: 0 when every input was written or left as it was, 1 when some
// failed, 2 for a usage error or no input. Failures and the summary go to
// standard error; the image library's diagnostics to standard output.

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/batch_inputs.h"
#include "app/batch_run.h"
#include "app/standard_streams.h"
#include "common/escape.h"
#include "common/messages.h"
#include "decode/load.h"

namespace {

constexpr const char* usage_text =
    "Usage: edgehold-batch [-o DIR] [-j N] [--share I/N] [--force] [--quiet] RADIUS INPUT...\n"
    "       edgehold-batch [options] --files0-from=FILE RADIUS\n"
    "Try 'man edgehold-batch' for more.\n";

int usage_error(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "edgehold-batch: %s\n", why.c_str());
  std::fputs(usage_text, stderr);
  return 2;
}

struct command_line {
  batch_settings settings;
  std::string output_dir, files0_from;
  bool share_given = false, quiet = false, help = false;
  unsigned share_index = 0, share_count = 1;
  std::vector<std::string> operands;
};

// Reads the options and operands into `line`; an empty `why` when they are
// well formed.
std::string parse(int argc, char** argv, command_line& line) {
  enum { share_option = 256, files0_option, force_option, help_option };
  static const option options[] = {
      {"output", required_argument, nullptr, 'o'},
      {"jobs", required_argument, nullptr, 'j'},
      {"share", required_argument, nullptr, share_option},
      {"files0-from", required_argument, nullptr, files0_option},
      {"force", no_argument, nullptr, force_option},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, help_option},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "+o:j:q", options, nullptr)) != -1;) {
    switch (c) {
      case 'o':
        if (optarg[0] == '\0') return "the output directory is empty";
        line.output_dir = optarg;
        break;
      case 'j': {
        char* end = nullptr;
        errno = 0;
        const unsigned long n = std::strtoul(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || n == 0 || n > 1024 || optarg[0] == '-')
          return "-j takes a number of images from 1 to 1024";
        line.settings.cap = static_cast<unsigned>(n);
        break;
      }
      case share_option:
        if (!parse_share(optarg, line.share_index, line.share_count))
          return "--share takes I/N, share I (from 0) of N";
        line.share_given = true;
        break;
      case files0_option:
        line.files0_from = optarg;
        break;
      case force_option:
        line.settings.force = true;
        break;
      case 'q':
        line.quiet = true;
        break;
      case help_option:
        line.help = true;
        return "";
      default:
        return optopt != 0 && optopt < 256 ? std::string("unknown option -") + char(optopt)
                                           : std::string("unknown option ") + argv[optind - 1];
    }
  }
  // Options stop at the first operand, so that a walk's names and the
  // inputs after the radius are never read as options.
  for (int i = optind; i < argc; ++i) line.operands.emplace_back(argv[i]);
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  serve_as_starter_if_asked(argc, argv);
  keep_standard_streams_open();
  prepare_to_decode(argc, argv, starter_kind::executed);
  // A reader of standard output that has gone away costs its messages, not
  // the results.
  signal(SIGPIPE, SIG_IGN);
  install_message_handlers();

  command_line line;
  if (const std::string why = parse(argc, argv, line); !why.empty()) return usage_error(why);
  if (line.help) {
    std::fputs(usage_text, stdout);
    return 0;
  }
  if (line.operands.empty()) return usage_error("no radius");
  const std::string radius = line.operands.front();
  line.operands.erase(line.operands.begin());
  char* radius_end = nullptr;
  (void)std::strtod(radius.c_str(), &radius_end);
  if (radius_end == radius.c_str()) return usage_error("the radius is not a number: " + radius);
  // Read as edgehold reads it, so that the results are the same bytes.
  line.settings.radius = std::atof(radius.c_str());

  if (!line.files0_from.empty()) {
    if (!line.operands.empty()) return usage_error("inputs as well as --files0-from");
    std::string why;
    if (!read_names0(line.files0_from.c_str(), line.operands, why)) return usage_error(why);
  }
  if (line.operands.empty()) return usage_error("no input");

  std::vector<batch_input> inputs;
  std::string walk_errors;
  std::size_t special_files = 0;
  for (const std::string& operand : line.operands) {
    add_inputs(operand, line.output_dir, inputs, special_files, walk_errors);
  }
  std::fputs(walk_errors.c_str(), stderr);
  if (inputs.empty()) {
    std::fputs("edgehold-batch: no input\n", stderr);
    return 2;
  }
  std::size_t other = 0;
  if (const std::size_t shared = find_shared_result(inputs, other); shared != inputs.size()) {
    std::fputs("edgehold-batch: \"", stderr);
    print_escaped(stderr, inputs[other].path.c_str());
    std::fputs("\" and \"", stderr);
    print_escaped(stderr, inputs[shared].path.c_str());
    std::fputs("\" would both be written to \"", stderr);
    print_escaped(stderr, inputs[shared].result.c_str());
    std::fputs("\"\n", stderr);
    return 2;
  }

  if (!line.share_given) {
    const int slurm = slurm_share(line.share_index, line.share_count);
    if (slurm < 0)
      return usage_error("SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT make no share");
  }
  line.settings.progress = !line.quiet && isatty(STDERR_FILENO) == 1;
  line.settings.special_files = special_files;
  const batch_counts counts =
      run_batch(inputs, share_of(inputs.size(), line.share_index, line.share_count), line.settings);
  const std::size_t failed = counts.failed + (walk_errors.empty() ? 0 : 1);
  char summary[summary_room];
  std::fwrite(summary, 1, summary_text(counts, summary), stderr);
  return failed == 0 ? 0 : 1;
}
