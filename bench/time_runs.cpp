// time_runs <runs> <command A...> -- <command B...>: runs A and B one after
// the other, `runs` times each, alternating so that both meet the same load,
// and prints the median wall time, the median CPU time (user + system) and the
// largest peak resident memory of each, with the ratios of A to B. Both
// commands run in the current directory and must exit 0.
//
// A run counts every process it starts: time_runs is their subreaper, so a
// process its command leaves behind (edgehold's ended decoder, a shell's
// background job) comes back to it, and the run ends, for the wall time and
// the CPU time alike, only once the last of them is gone.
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
#include <vector>

namespace {

struct sample {
  double wall, cpu;
  long peak_kb;
};

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

sample run(const std::vector<char*>& argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  // Then every descendant that outlived it, reparented here.
  while (wait(nullptr) > 0 || errno == EINTR) {
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(1);
  }
  // The totals of all waited-for descendants: the command's own, its
  // children's and those of everything reparented here.
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  static double cpu_before = 0;
  const double cpu_total = seconds(children.ru_utime) + seconds(children.ru_stime);
  const double cpu = cpu_total - cpu_before;
  cpu_before = cpu_total;
  return {wall, cpu, std::max(usage.ru_maxrss, 0L)};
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

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 0;
  std::vector<char*> a, b;
  bool second = false;
  for (int i = 2; i < argc; ++i) {
    if (!second && std::strcmp(argv[i], "--") == 0) {
      second = true;
      continue;
    }
    (second ? b : a).push_back(argv[i]);
  }
  if (runs < 1 || a.empty() || b.empty()) {
    std::fprintf(stderr, "Usage : time_runs <runs> <command A...> -- <command B...>\n");
    return 2;
  }
  a.push_back(nullptr);
  b.push_back(nullptr);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("time_runs: cannot become a subreaper");
    return 1;
  }
  std::vector<sample> as, bs;
  for (int i = 0; i < runs; ++i) {
    bs.push_back(run(b));
    as.push_back(run(a));
  }
  const summary sa = summarise(as), sb = summarise(bs);
  std::printf("A: wall %.3f s, cpu %.3f s, peak %ld KB\n", sa.wall, sa.cpu, sa.peak_kb);
  std::printf("B: wall %.3f s, cpu %.3f s, peak %ld KB\n", sb.wall, sb.cpu, sb.peak_kb);
  std::printf("A/B: wall %.3f, cpu %.3f, peak %+ld KB\n", sa.wall / sb.wall, sa.cpu / sb.cpu,
              sa.peak_kb - sb.peak_kb);
  return 0;
}
