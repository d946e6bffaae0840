#include "parallel.h"

#include <sched.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The quota of cgroup v2 directory `dir` in CPUs, rounded up; 0 for none.
unsigned cgroup_quota(const std::string& dir) {
  std::FILE* file = std::fopen((dir + "/cpu.max").c_str(), "re");
  if (file == nullptr) return 0;
  char quota[32] = {};
  unsigned long period = 0;
  const int fields = std::fscanf(file, "%31s %lu", quota, &period);
  std::fclose(file);
  if (fields != 2 || period == 0 || std::strcmp(quota, "max") == 0) return 0;
  const unsigned long microseconds = std::strtoul(quota, nullptr, 10);
  if (microseconds == 0) return 0;
  return static_cast<unsigned>((microseconds + period - 1) / period);
}

// The smallest quota on the way from this process's cgroup to the root.
unsigned cgroup_cpus() {
  std::FILE* file = std::fopen("/proc/self/cgroup", "re");
  if (file == nullptr) return 0;
  char line[4096];
  std::string path;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    // The unified hierarchy's line reads "0::/path".
    if (std::strncmp(line, "0::", 3) == 0) {
      path = line + 3;
      while (!path.empty() && (path.back() == '\n' || path.back() == '/')) path.pop_back();
    }
  }
  std::fclose(file);
  unsigned smallest = 0;
  for (;;) {
    const unsigned quota = cgroup_quota("/sys/fs/cgroup" + path);
    if (quota != 0 && (smallest == 0 || quota < smallest)) smallest = quota;
    if (path.empty()) break;
    path.erase(path.rfind('/'));
  }
  return smallest;
}

}  // namespace

unsigned usable_cpus() noexcept {
  try {
    unsigned cpus = 1;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      cpus = static_cast<unsigned>(CPU_COUNT(&set));
    } else {
      cpus = std::thread::hardware_concurrency();
    }
    const unsigned quota = cgroup_cpus();
    if (quota != 0 && quota < cpus) cpus = quota;
    return cpus > 0 ? cpus : 1;
  } catch (...) {
    return 1;
  }
}

void run_tasks(std::size_t tasks, unsigned threads,
               void (*work)(void* context, std::size_t task, unsigned worker) noexcept,
               void* context) noexcept {
  if (tasks == 0) return;
  if (threads > tasks) threads = static_cast<unsigned>(tasks);
  std::atomic<std::size_t> next{0};
  auto drain = [&](unsigned worker) noexcept {
    for (std::size_t task = next++; task < tasks; task = next++) work(context, task, worker);
  };
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(threads > 0 ? threads - 1 : 0);
    for (unsigned worker = 1; worker < threads; ++worker) helpers.emplace_back(drain, worker);
  } catch (...) {
    // Fewer threads than asked for: the ones there are share all the work.
  }
  drain(0);
  for (std::thread& helper : helpers) helper.join();
}
