// time_runs [options] <runs> <command A...> -- <command B...>: runs A and B
// `runs` times each, alternating (B then A, then A then B, and so on) so that
// both meet the same load and neither always goes first, and prints for each
// the median wall time, the median CPU time (user + system) and the largest
// peak resident memory, then the ratios of A to B. Both commands must exit 0.
//
// Options, each for one side (-a for A, -b for B):
//   --setup-a CMD, --setup-b CMD: a shell command (sh -c) run before each run
//     of that side, untimed, that must succeed: it removes the last run's
//     results, so that every timed run starts from none.
//   --check-a CMD, --check-b CMD: a shell command run after each run of that
//     side, untimed, that says whether the run did its whole work (counts its
//     results, say): it prints a line why and exits non-zero when it did not,
//     and then no ratio is printed.
//   --dir-a DIR, --dir-b DIR: where that side's command, setup and check run
//     (the current directory by default).
//
// A run counts every process it starts: time_runs is their subreaper, so a
// process its command leaves behind (edgehold's ended decoder, a shell's
// background job) comes back to it, and the run ends, for the wall time and
// the CPU time alike, only once the last of them is gone.
//
// The load: /proc/loadavg before and after the series, and the CPUs of this
// process's affinity mask that other work kept busy over the series (their
// busy time in /proc/stat, less the CPU time of every run, setup and check
// here, over the time the series took). A ratio measured while other work
// kept more than one CPU busy is marked "(load > 1)", and one measured where
// /proc/stat cannot be read "(load unknown)". /proc/loadavg counts
// the runs themselves (a batch puts a process on every CPU), so it is shown
// but does not decide the mark.
//
// Exit status: 0 with the ratios; 1 when a command or a check failed, after a
// line that says so; 2 for a usage error.
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct sample {
  double wall, cpu;
  long peak_kb;
};

// One side of the comparison: its command and what runs around it.
struct side {
  char name = 'A';
  std::vector<char*> argv;
  const char* setup = nullptr;
  const char* check = nullptr;
  const char* dir = nullptr;
  std::vector<sample> samples;
};

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double children_cpu() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double own_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Forks a child that changes to `dir` (when given) and execs `argv`; waits
// for it and then for every descendant that outlived it, reparented here.
// Result: the child's wait status, with its resource usage in `usage`.
int run_to_end(const std::vector<char*>& argv, const char* dir, rusage& usage) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (dir != nullptr && chdir(dir) != 0) _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  while (wait(nullptr) > 0 || errno == EINTR) {
  }
  return status;
}

// Runs `command` with sh -c in `dir`; whether it exited 0.
bool shell(const char* command, const char* dir) {
  std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                             const_cast<char*>(command), nullptr};
  rusage usage{};
  const int status = run_to_end(argv, dir, usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

// One run of `s`, number `round` (from 1): its setup, the timed command, its
// check. Prints why and exits 1 when one of them fails.
void run(side& s, int round) {
  if (s.setup != nullptr && !shell(s.setup, s.dir)) {
    std::printf("no ratio: %c's setup failed before its run %d\n", s.name, round);
    std::exit(1);
  }
  const double cpu_before = children_cpu();
  const double start = now();
  rusage usage{};
  const int status = run_to_end(s.argv, s.dir, usage);
  const double wall = now() - start;
  // The totals of all waited-for descendants: the command's own, its
  // children's and those of everything reparented here.
  const double cpu = children_cpu() - cpu_before;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("no ratio: %c (%s) %s in its run %d\n", s.name, s.argv[0], describe(status).c_str(),
                round);
    std::exit(1);
  }
  if (s.check != nullptr && !shell(s.check, s.dir)) {
    std::printf("no ratio: %c's check failed after its run %d (the line above says why)\n", s.name,
                round);
    std::exit(1);
  }
  s.samples.push_back({wall, cpu, std::max(usage.ru_maxrss, 0L)});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct summary {
  double wall, cpu;
  long peak_kb;
};

summary summarise(const std::vector<sample>& samples) {
  std::vector<double> wall, cpu;
  long peak = 0;
  for (const sample& s : samples) {
    wall.push_back(s.wall);
    cpu.push_back(s.cpu);
    peak = std::max(peak, s.peak_kb);
  }
  return {median(wall), median(cpu), peak};
}

std::string loadavg() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return file ? one + " " + five + " " + fifteen : "unknown";
}

// The busy time, in seconds, of the CPUs in this process's affinity mask
// (user, nice, system, irq, softirq and steal in /proc/stat); negative when
// it cannot be read.
double busy_seconds(const cpu_set_t& mask) {
  std::ifstream file("/proc/stat");
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double busy = 0;
  bool found = false;
  for (std::string line; std::getline(file, line);) {
    unsigned cpu = 0;
    if (std::sscanf(line.c_str(), "cpu%u ", &cpu) != 1 || cpu >= CPU_SETSIZE ||
        !CPU_ISSET(cpu, &mask)) {
      continue;
    }
    std::istringstream fields(line.substr(line.find(' ')));
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                       steal = 0;
    fields >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    busy += static_cast<double>(user + nice + system + irq + softirq + steal) / tick;
    found = true;
  }
  return found ? busy : -1;
}

// Parses the options into `a` and `b`; the index of the first argument after
// them, or 0 for an unknown option or one without its value.
int parse_options(int argc, char** argv, side& a, side& b) {
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0 && argv[i][2] != '\0'; i += 2) {
    const std::string option = argv[i];
    if (i + 1 >= argc || option.size() < 3) return 0;
    side* s = option.back() == 'a' ? &a : option.back() == 'b' ? &b : nullptr;
    const std::string what = option.substr(0, option.size() - 2);
    if (s == nullptr || option[option.size() - 2] != '-') return 0;
    if (what == "--setup") {
      s->setup = argv[i + 1];
    } else if (what == "--check") {
      s->check = argv[i + 1];
    } else if (what == "--dir") {
      s->dir = argv[i + 1];
    } else {
      return 0;
    }
  }
  return i;
}

}  // namespace

int main(int argc, char** argv) {
  side a, b;
  b.name = 'B';
  const int first = parse_options(argc, argv, a, b);
  const int runs = first > 0 && first < argc ? std::atoi(argv[first]) : 0;
  bool second = false;
  for (int i = first + 1; first > 0 && i < argc; ++i) {
    if (!second && std::strcmp(argv[i], "--") == 0) {
      second = true;
      continue;
    }
    (second ? b : a).argv.push_back(argv[i]);
  }
  if (runs < 1 || a.argv.empty() || b.argv.empty()) {
    std::fprintf(
        stderr,
        "Usage : time_runs [--setup-a|--setup-b CMD] [--check-a|--check-b CMD]\n"
        "                  [--dir-a|--dir-b DIR] <runs> <command A...> -- <command B...>\n");
    return 2;
  }
  a.argv.push_back(nullptr);
  b.argv.push_back(nullptr);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("time_runs: cannot become a subreaper");
    return 1;
  }
  // Whatever this process prints comes before the lines of the commands it
  // then runs.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) CPU_ZERO(&mask);
  const std::string load_before = loadavg();
  const double busy_before = busy_seconds(mask), ours_before = children_cpu() + own_cpu();
  const double start = now();
  for (int i = 0; i < runs; ++i) {
    side& one = i % 2 == 0 ? b : a;
    side& other = i % 2 == 0 ? a : b;
    run(one, i + 1);
    run(other, i + 1);
  }
  const double elapsed = now() - start;
  const double busy_after = busy_seconds(mask), ours = children_cpu() + own_cpu() - ours_before;
  const double others = busy_before < 0 || busy_after < 0 || elapsed <= 0
                            ? -1
                            : std::max(0.0, (busy_after - busy_before - ours) / elapsed);

  const summary sa = summarise(a.samples), sb = summarise(b.samples);
  std::printf("A: wall %.3f s, cpu %.3f s, peak %ld KB (medians of %d)\n", sa.wall, sa.cpu,
              sa.peak_kb, runs);
  std::printf("B: wall %.3f s, cpu %.3f s, peak %ld KB\n", sb.wall, sb.cpu, sb.peak_kb);
  const char* mark = others < 0 ? " (load unknown)" : others > 1 ? " (load > 1)" : "";
  std::printf("A/B: wall %.3f, cpu %.3f, peak %+ld KB%s\n", sa.wall / sb.wall, sa.cpu / sb.cpu,
              sa.peak_kb - sb.peak_kb, mark);
  if (others < 0) {
    std::printf("load: other work unknown (no /proc/stat); /proc/loadavg %s before, %s after\n",
                load_before.c_str(), loadavg().c_str());
  } else {
    std::printf("load: other work kept %.1f of %d CPUs busy; /proc/loadavg %s before, %s after\n",
                others, CPU_COUNT(&mask), load_before.c_str(), loadavg().c_str());
  }
  return 0;
}
