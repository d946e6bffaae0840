// edgehold-batch [options] RADIUS INPUT...: edgehold over many files in one
// process. Each input's result is the file `edgehold INPUT RADIUS` writes,
// saved as <input>.filtered.tif or below an output directory. Options may
// come anywhere; `--` ends them.
//
// Exit status: 0 when every input was written or left as it was (and after
// --help or --version), 1 when some failed, 2 when nothing was written: a
// usage error (its line and the usage text), or with one line an output
// directory or a report file that cannot be used, a name whose result would
// not be below the output directory, a list that cannot be read, two inputs
// with one result, or no input. Failures, the summary and the inputs it
// names go to standard error; the image library's diagnostics to standard
// output. Files found by a walk that are not images, and written results
// with diagnostics, are counted without changing the status; a report that
// could not be written whole makes it 1. A SIGHUP, SIGINT or SIGTERM ends
// the run with the summary so far, killed by that signal.

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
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
#include "common/fd.h"
#include "common/messages.h"
#include "decode/load.h"

// The most images in flight that -j takes (the man page says it too), as a
// number and, for the usage text and the refusal, as text.
#define EDGEHOLD_MOST_JOBS 1024
#define EDGEHOLD_STRING_OF(x) #x
#define EDGEHOLD_STRING(x) EDGEHOLD_STRING_OF(x)

namespace {

constexpr const char* usage_text =
    "Usage: edgehold-batch [OPTION]... RADIUS INPUT...\n"
    "       edgehold-batch [OPTION]... --files0-from=FILE RADIUS\n"
    "Filter each INPUT (a file, or a directory walked) as edgehold does.\n"
    "\n"
    "  -o, --output=DIR        write the results below DIR\n"
    "  -j, --jobs=N            at most N images in flight (1 to " EDGEHOLD_STRING(
        EDGEHOLD_MOST_JOBS) ")\n"
    "      --share=I/N         take share I (from 0) of N of the list\n"
    "      --share=slurm/N     the same, with I from SLURM_ARRAY_TASK_ID\n"
    "      --files0-from=FILE  read the inputs from FILE, NUL-separated (- for stdin)\n"
    "      --force             filter inputs whose result is current too\n"
    "      --report=FILE       write one tab-separated record per input to FILE\n"
    "  -q, --quiet             no progress line\n"
    "  -h, --help              print this and exit\n"
    "      --version           print the version and exit\n"
    "\n"
    "Options may come anywhere; -- ends them, before a negative radius or an\n"
    "input whose name starts with '-'. Try 'man edgehold-batch' for more.\n";

// A refusal (see "Errors" in HACKING.md) as its line on standard error, and
// status 2: nothing is written.
int refuse(const std::string& why) {
  std::fputs("edgehold-batch: ", stderr);
  print_escaped(stderr, why.c_str());
  std::fputc('\n', stderr);
  return 2;
}

// A malformed command line: its line, then the usage text.
int usage_error(const std::string& why) {
  refuse(why);
  std::fputs(usage_text, stderr);
  return 2;
}

// Whether `text` is a radius: the whole text one number as strtod reads it
// (decimal or hexadecimal, inf and infinity too), nothing before or after it,
// and not NaN.
bool is_radius(const char* text) {
  if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text)) != 0) return false;
  char* end = nullptr;
  // A value out of range reads as atof reads it (infinity or 0): ERANGE is no
  // refusal.
  const double value = std::strtod(text, &end);
  return *end == '\0' && !std::isnan(value);
}

struct command_line {
  batch_settings settings;
  std::string output_dir, files0_from, report;
  bool quiet = false, help = false, version = false;
  // Whether --files0-from was given: an empty name is a list that cannot be
  // opened, not no list.
  bool from_list = false;
  std::vector<std::string> operands;
};

// The line for the option that getopt_long has just refused, of `options`.
std::string unknown_option(int argc, char** argv, const option* options) {
  const std::string word = argv[optind - 1];
  if (word.compare(0, 2, "--") == 0) {
    const std::string name = word.substr(0, word.find('='));
    // getopt_long names a known option that was given an argument in optopt.
    if (optopt != 0) return name + " takes no argument";
    unsigned matches = 0;
    for (const option* o = options; o->name != nullptr; ++o)
      if (std::strncmp(o->name, name.c_str() + 2, name.size() - 2) == 0) ++matches;
    return (matches > 1 ? "ambiguous option " : "unknown option ") + name;
  }
  const std::string why = std::string("unknown option -") + char(optopt);
  // A word that reads as a number is a negative radius given before `--`.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (argv[i][0] == '-' && argv[i][1] == optopt && is_radius(argv[i]))
      return why + " (a negative radius goes after --)";
  }
  return why;
}

// The options that edgehold-batch takes.
enum { share_option = 256, files0_option, force_option, version_option, report_option };
const option options[] = {
    {"output", required_argument, nullptr, 'o'},
    {"jobs", required_argument, nullptr, 'j'},
    {"share", required_argument, nullptr, share_option},
    {"files0-from", required_argument, nullptr, files0_option},
    {"force", no_argument, nullptr, force_option},
    {"report", required_argument, nullptr, report_option},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
};

// -o DIR into `line`. Result: an empty text. Failure: the refusal.
std::string take_output_dir(const char* dir, command_line& line) {
  if (dir[0] == '\0') return "the output directory is empty";
  // -o=DIR is -o with "=DIR"; a directory so named is far less likely than
  // that slip.
  if (dir[0] == '=')
    return "the output directory starts with '=': write -o DIR or --output=DIR "
           "(./=DIR for such a name)";
  line.output_dir = dir;
  return "";
}

// -j N into `line`. Result: an empty text. Failure: the refusal.
std::string take_jobs(const char* text, command_line& line) {
  char* end = nullptr;
  errno = 0;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n == 0 || n > EDGEHOLD_MOST_JOBS ||
      text[0] == '-')
    return "-j takes a number of images from 1 to " EDGEHOLD_STRING(EDGEHOLD_MOST_JOBS);
  line.settings.cap = static_cast<unsigned>(n);
  return "";
}

// What getopt_long returned as `c` (with optarg), taken into `line`.
// Result: an empty text. Failure: the refusal, for the usage text to follow.
std::string take_option(int c, int argc, char** argv, command_line& line) {
  switch (c) {
    case 1:
      line.operands.emplace_back(optarg);
      return "";
    case 'o':
      return take_output_dir(optarg, line);
    case 'j':
      return take_jobs(optarg, line);
    case share_option:
      return parse_share(optarg, line.settings.share_index, line.settings.share_count);
    case files0_option:
      line.files0_from = optarg;
      line.from_list = true;
      return "";
    case force_option:
      line.settings.force = true;
      return "";
    case report_option:
      if (optarg[0] == '\0') return "the report file's name is empty";
      line.report = optarg;
      return "";
    case 'q':
      line.quiet = true;
      return "";
    case 'h':
      line.help = true;
      return "";
    case version_option:
      line.version = true;
      return "";
    case ':':
      return (std::strncmp(argv[optind - 1], "--", 2) == 0 ? std::string(argv[optind - 1])
                                                           : std::string("-") + char(optopt)) +
             " needs an argument";
    default:
      return unknown_option(argc, argv, options);
  }
}

// Reads the options and operands into `line`, up to --help or --version.
// Result: an empty text where they are well formed. Failure: the refusal,
// for the usage text to follow.
std::string parse(int argc, char** argv, command_line& line) {
  opterr = 0;
  // "-": every operand comes back in order as option 1, so that options are
  // taken anywhere whatever POSIXLY_CORRECT says; ":" tells a missing
  // argument from an unknown option.
  for (int c; (c = getopt_long(argc, argv, "-:o:j:qh", options, nullptr)) != -1;) {
    if (std::string why = take_option(c, argc, argv, line); !why.empty()) return why;
    if (line.help || line.version) return "";
  }
  // Everything after "--".
  for (int i = optind; i < argc; ++i) line.operands.emplace_back(argv[i]);
  return "";
}

// Whether results can go below `dir`: it is a directory that this process
// may write and search, or it can be made, its nearest existing ancestor
// being such a directory. Result: an empty text where they can. Failure:
// the refusal.
std::string check_output_dir(const std::string& dir) {
  const std::string shown = "the output directory \"" + dir + "\"";
  for (std::string at = dir;;) {
    struct stat st {};
    if (stat(at.c_str(), &st) != 0) {
      const int error = errno;
      // A dangling symlink stops mkdir as well: EEXIST.
      if (error == ENOENT && lstat(at.c_str(), &st) == 0)
        return shown + " cannot be made: \"" + at + "\" is a symlink to nothing";
      if (error != ENOENT || at == "." || at == "/")
        return shown + " cannot be made: " + std::strerror(error);
      // Up one level: the last name and the slashes around it go.
      std::size_t cut = at.find_last_not_of('/');
      cut = cut == std::string::npos ? std::string::npos : at.find_last_of('/', cut);
      if (cut == std::string::npos) {
        at = ".";
      } else {
        const std::size_t keep = at.find_last_not_of('/', cut);
        at = keep == std::string::npos ? "/" : at.substr(0, keep + 1);
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      return at == dir ? shown + " is not a directory"
                       : shown + " cannot be made: \"" + at + "\" is not a directory";
    }
    if (faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      const int error = errno;
      return at == dir ? shown + " cannot be written: " + std::strerror(error)
                       : shown + " cannot be made in \"" + at + "\": " + std::strerror(error);
    }
    return "";
  }
}

// Opens (creates or empties) the report file `path` for writing into
// `file`, a FIFO only with a reader already there, so that the run never
// waits for one. Result: an empty text. Failure: the refusal, with `file`
// owning nothing.
std::string open_report(const std::string& path, fd_owner& file) {
  file = fd_owner(
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  const int status = file ? fcntl(file.get(), F_GETFL) : -1;
  if (status < 0 || fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    const int error = errno;
    file.close();
    return "cannot write the report \"" + path + "\": " + std::strerror(error);
  }
  return {};
}

// Leaves the report file out of `inputs`: a walk of the directory that it
// is in finds it, and it is no image.
void leave_out_report(std::vector<batch_input>& inputs, int report) {
  struct stat written {};
  if (fstat(report, &written) != 0 || !S_ISREG(written.st_mode)) return;
  inputs.erase(std::remove_if(inputs.begin(), inputs.end(),
                              [&](const batch_input& input) {
                                struct stat st {};
                                return input.walked && stat(input.path.c_str(), &st) == 0 &&
                                       st.st_dev == written.st_dev && st.st_ino == written.st_ino;
                              }),
               inputs.end());
}

// The exit status for a run that ends before any input is filtered: the
// command line read into `line` and checked, the radius taken, the list
// read, -o and the report checked (the report opened into `report`). Result:
// -1 where the run goes on.
int read_command_line(int argc, char** argv, command_line& line, fd_owner& report) {
  if (const std::string why = parse(argc, argv, line); !why.empty()) return usage_error(why);
  if (line.help) {
    std::fputs(usage_text, stdout);
    return 0;
  }
  if (line.version) {
    std::fputs("edgehold-batch " EDGEHOLD_VERSION "\n", stdout);
    return 0;
  }
  if (line.operands.empty()) return usage_error("no radius");
  const std::string radius = line.operands.front();
  line.operands.erase(line.operands.begin());
  if (!is_radius(radius.c_str())) return usage_error("the radius is not a number: " + radius);
  // Read as edgehold reads it, so that the results are the same bytes.
  line.settings.radius = std::atof(radius.c_str());

  if (line.from_list) {
    if (!line.operands.empty()) return usage_error("inputs as well as --files0-from");
    if (const std::string why = read_names0(line.files0_from.c_str(), line.operands); !why.empty())
      return refuse(why);
  }
  if (line.operands.empty()) return usage_error("no input");
  if (!line.output_dir.empty()) {
    if (const std::string why = check_output_dir(line.output_dir); !why.empty()) return refuse(why);
    for (const std::string& operand : line.operands) {
      if (const std::string why = leaves_output_dir(operand); !why.empty()) return refuse(why);
    }
  }
  if (!line.report.empty()) {
    if (const std::string why = open_report(line.report, report); !why.empty()) return refuse(why);
  }
  return -1;
}

// The inputs that the operands of `line` name, into `inputs`, with what the
// walks left out in `line.settings`, and their lines printed. Result: -1
// where there is work to do; otherwise the exit status, after the summary
// where the only inputs were directories that could not be read.
int gather_inputs(command_line& line, int report, std::vector<batch_input>& inputs) {
  walk_counts walked;
  for (const std::string& operand : line.operands) {
    add_inputs(operand, line.output_dir, inputs, walked);
  }
  if (report >= 0) leave_out_report(inputs, report);
  std::fputs(walked.named_left_out.c_str(), stderr);
  std::fputs(walked.unreadable.c_str(), stderr);
  line.settings.unreadable_directories = walked.unreadable_directories;
  line.settings.special_files = walked.special;
  line.settings.hidden_files = walked.hidden_files;
  line.settings.hidden_directories = walked.hidden_directories;
  if (inputs.empty() && line.settings.unreadable_directories != 0) {
    batch_counts none;
    none.failed = line.settings.unreadable_directories;
    none.special = walked.special;
    none.hidden_files = walked.hidden_files;
    none.hidden_directories = walked.hidden_directories;
    char summary[summary_room];
    std::fwrite(summary, 1, summary_text(none, line.settings, summary), stderr);
    return 1;
  }
  if (inputs.empty()) return refuse("no input");
  std::size_t other = 0;
  if (const std::size_t shared = find_shared_result(inputs, other); shared != inputs.size()) {
    return refuse("\"" + inputs[other].path + "\" and \"" + inputs[shared].path +
                  "\" would both be written to \"" + inputs[shared].result + "\"");
  }
  return -1;
}

// The share of `inputs` that the run takes, as `settings` ask.
share_range share_taken(const std::vector<batch_input>& inputs, const batch_settings& settings) {
  const char* task = std::getenv("SLURM_ARRAY_TASK_ID");
  if (settings.share_count == 0 && task != nullptr) {
    // The array's variables alone never split the list: a task of its own
    // folder must not take a part of it.
    std::fputs("edgehold-batch: inside job array task ", stderr);
    print_escaped(stderr, task);
    std::fputs(" and no --share: taking the whole list\n", stderr);
  }
  return settings.share_count == 0
             ? share_range{0, inputs.size()}
             : share_of(inputs.size(), settings.share_index, settings.share_count);
}

}  // namespace

int main(int argc, char** argv) {
  serve_as_starter_if_asked(argc, argv);
  keep_standard_streams_open();
  make_starter(argc, argv, starter_kind::executed);
  // A reader of standard output that has gone away costs its messages, not
  // the results.
  signal(SIGPIPE, SIG_IGN);
  install_message_handlers();

  command_line line;
  fd_owner report;
  if (const int status = read_command_line(argc, argv, line, report); status >= 0) return status;
  std::vector<batch_input> inputs;
  if (const int status = gather_inputs(line, report ? report.get() : -1, inputs); status >= 0)
    return status;

  line.settings.progress = !line.quiet && isatty(STDERR_FILENO) == 1;
  line.settings.report_fd = report.get();
  const batch_counts counts = run_batch(inputs, share_taken(inputs, line.settings), line.settings);
  bool report_kept = !counts.report_failed;
  struct stat st {};
  if (report_kept && report && fstat(report.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      fsync(report.get()) != 0) {
    std::fprintf(stderr, "edgehold-batch: cannot write the report: %s\n", std::strerror(errno));
    report_kept = false;
  }
  char summary[summary_room];
  std::fwrite(summary, 1, summary_text(counts, line.settings, summary), stderr);
  write_summary_names(STDERR_FILENO, counts);
  return counts.failed == 0 && report_kept ? 0 : 1;
}
