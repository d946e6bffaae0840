#include "parallel.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

namespace {

// CPUs in the calling thread's affinity mask; the mask may be larger than a
// cpu_set_t on machines with more than 1024 CPUs.
unsigned affinity_cpus() noexcept {
  for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 22); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const bool got = sched_getaffinity(0, size, set) == 0;
    const int error = errno;
    const int count = got ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got) return count > 0 ? static_cast<unsigned>(count) : 1;
    if (error != EINVAL) return 1;
  }
  return 1;
}

// The CPUs that one cpu.max file allows, or 0 where it sets no limit.
unsigned long long cpu_max_limit(const char* file) noexcept {
  std::FILE* in = std::fopen(file, "re");
  if (in == nullptr) return 0;
  char quota[32];
  unsigned long long period = 0;
  const int fields = std::fscanf(in, "%31s %llu", quota, &period);
  std::fclose(in);
  if (fields != 2 || period == 0 || std::strcmp(quota, "max") == 0) return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long long microseconds = std::strtoull(quota, &end, 10);
  if (end == quota || *end != '\0' || errno != 0 || quota[0] == '-') return 0;
  const unsigned long long cpus = microseconds / period + (microseconds % period != 0 ? 1 : 0);
  return cpus == 0 ? 1 : cpus;
}

// Where the cgroup v2 hierarchy is mounted (/sys/fs/cgroup on a pure v2
// system, /sys/fs/cgroup/unified on a hybrid one), and the root of that
// hierarchy that the mount shows.
bool find_cgroup2_mount(char* mount, std::size_t mount_size, char* root,
                        std::size_t root_size) noexcept {
  std::FILE* in = std::fopen("/proc/self/mountinfo", "re");
  if (in == nullptr) return false;
  char line[4096];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, in) != nullptr) {
    // "<id> <parent> <dev> <root> <mount point> <options> ... - <type> ..."
    const char* separator = std::strstr(line, " - cgroup2 ");
    char root_field[2048], mount_field[2048];
    if (separator == nullptr ||
        std::sscanf(line, "%*s %*s %*s %2047s %2047s", root_field, mount_field) != 2) {
      continue;
    }
    const int m = std::snprintf(mount, mount_size, "%s", mount_field);
    const int r = std::snprintf(root, root_size, "%s", root_field);
    found = m > 0 && static_cast<std::size_t>(m) < mount_size && r > 0 &&
            static_cast<std::size_t>(r) < root_size;
  }
  std::fclose(in);
  return found;
}

// The process's cgroup v2 path, from the "0::<path>" line of /proc/self/cgroup.
bool find_cgroup2_path(char* path, std::size_t size) noexcept {
  std::FILE* in = std::fopen("/proc/self/cgroup", "re");
  if (in == nullptr) return false;
  char line[4096];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, in) != nullptr) {
    if (std::strncmp(line, "0::", 3) != 0) continue;
    line[std::strcspn(line, "\n")] = '\0';
    const int n = std::snprintf(path, size, "%s", line + 3);
    found = n > 0 && static_cast<std::size_t>(n) < size;
  }
  std::fclose(in);
  return found;
}

}  // namespace

unsigned cgroup_cpu_limit(const char* mount, const char* path, unsigned cpus) noexcept {
  char dir[PATH_MAX];
  const int n = std::snprintf(dir, sizeof dir, "%s%s", mount, path);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof dir) return cpus;
  const std::size_t mount_length = std::strlen(mount);
  std::size_t length = static_cast<std::size_t>(n);
  while (length > mount_length && dir[length - 1] == '/') dir[--length] = '\0';
  for (;;) {
    char file[PATH_MAX + 16];
    const int f = std::snprintf(file, sizeof file, "%s/cpu.max", dir);
    if (f > 0 && static_cast<std::size_t>(f) < sizeof file) {
      const unsigned long long limit = cpu_max_limit(file);
      if (limit != 0 && limit < cpus) cpus = static_cast<unsigned>(limit);
    }
    // Up one level; the mount itself is the last one read.
    char* slash = std::strrchr(dir + mount_length, '/');
    if (slash == nullptr) break;
    *slash = '\0';
  }
  return cpus;
}

unsigned usable_cpus() noexcept {
  const unsigned cpus = affinity_cpus();
  char mount[2048], root[2048], path[2048];
  if (!find_cgroup2_mount(mount, sizeof mount, root, sizeof root) ||
      !find_cgroup2_path(path, sizeof path)) {
    return cpus;
  }
  // A mount of part of the hierarchy shows the cgroups below its root only.
  const std::size_t root_length = std::strlen(root);
  const char* below = path;
  if (std::strcmp(root, "/") != 0 && std::strncmp(path, root, root_length) == 0 &&
      (path[root_length] == '/' || path[root_length] == '\0')) {
    below = path + root_length;
  }
  return cgroup_cpu_limit(mount, below, cpus);
}

void parallel_detail::run(std::size_t tasks, unsigned threads, task_function call,
                          void* context) noexcept {
  // A counter that could wrap past SIZE_MAX would hand out tasks twice.
  if (threads <= 1 || tasks <= 1 || tasks > SIZE_MAX - threads) {
    for (std::size_t task = 0; task < tasks; ++task) call(context, task, 0);
    return;
  }
  std::atomic<std::size_t> next{0};
  const auto work = [&next, tasks, call, context](unsigned worker) noexcept {
    for (std::size_t task = next.fetch_add(1, std::memory_order_relaxed); task < tasks;
         task = next.fetch_add(1, std::memory_order_relaxed)) {
      call(context, task, worker);
    }
  };
  const std::size_t helpers = (threads < tasks ? threads : tasks) - 1;
  std::unique_ptr<std::thread[]> pool(new (std::nothrow) std::thread[helpers]);
  std::size_t started = 0;
  if (pool) {
    for (; started < helpers; ++started) {
      try {
        pool[started] = std::thread(work, static_cast<unsigned>(started + 1));
      } catch (const std::exception&) {
        break;  // no more threads to be had: those started share the work
      }
    }
  }
  work(0);
  for (std::size_t i = 0; i < started; ++i) pool[i].join();
}
