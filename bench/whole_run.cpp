// whole_run <edgehold> <io_floor> <input> [runs]: times whole runs of
// `edgehold <input> 4` against the floor program on the same input, one after
// the other in the current directory, and reports the median wall time and
// peak resident memory of each and their ratios.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct sample {
  double seconds;
  long peak_kb;
};

sample run(const std::vector<const char*>& argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(1);
  }
  return {seconds, usage.ru_maxrss};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "Usage : whole_run <edgehold> <io_floor> <input> [runs]\n");
    return 2;
  }
  const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
  std::vector<double> tool_s, floor_s;
  long tool_kb = 0, floor_kb = 0;
  for (int i = 0; i < runs; ++i) {
    const sample f = run({argv[2], argv[3], nullptr});
    const sample t = run({argv[1], argv[3], "4", nullptr});
    floor_s.push_back(f.seconds);
    tool_s.push_back(t.seconds);
    floor_kb = std::max(floor_kb, f.peak_kb);
    tool_kb = std::max(tool_kb, t.peak_kb);
  }
  const double tm = median(tool_s), fm = median(floor_s);
  std::printf("%s: edgehold %.3f s, floor %.3f s, ratio %.3f; peak %ld KB vs %ld KB (+%ld KB)\n",
              argv[3], tm, fm, tm / fm, tool_kb, floor_kb, tool_kb - floor_kb);
  return 0;
}
