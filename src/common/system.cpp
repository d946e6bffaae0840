// What the machine gives this process: the page size, the physical memory,
// and the memory left before a limit.

#include "common/system.h"

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "common/cgroup.h"
#include "common/limits.h"

namespace {

constexpr std::uint64_t no_limit = UINT64_MAX;

// The kernel shows an unlimited v1 cgroup as LONG_MAX rounded down to whole
// pages; no machine has memory anywhere near this.
constexpr std::uint64_t v1_no_limit_from = std::uint64_t{1} << 62;

std::uint64_t lower(std::uint64_t a, std::uint64_t b) noexcept { return a < b ? a : b; }

// What is left of `limit` once `used` is taken, never below 0.
std::uint64_t room(std::uint64_t limit, std::uint64_t used) noexcept {
  return limit > used ? limit - used : 0;
}

// `count` units of `unit` bytes, UINT64_MAX where that does not fit.
std::uint64_t bytes_of(std::uint64_t count, std::uint64_t unit) noexcept {
  if (unit != 0 && count > UINT64_MAX / unit) return UINT64_MAX;
  return count * unit;
}

// The number after `key` on the first line of `file` that starts with `key`
// and a space: "MemAvailable:   1024 kB", "inactive_file 4096".
bool keyed_value(const char* file, const char* key, std::uint64_t* value) noexcept {
  text_file in(file);
  const std::size_t key_length = std::strlen(key);
  char line[256];
  while (in.next_line(line, sizeof line)) {
    if (std::strncmp(line, key, key_length) != 0 || line[key_length] != ' ') continue;
    const char* at = line + key_length;
    while (*at == ' ') ++at;
    return parse_decimal(at, value) != nullptr;
  }
  return false;
}

// The number in file `name` of cgroup directory `dir`.
bool read_cgroup_value(const char* dir, const char* name, std::uint64_t* value) noexcept {
  char file[PATH_MAX + 32];
  return cgroup_file(file, sizeof file, dir, name) && read_decimal_file(file, value);
}

// The room that `limit` leaves in cgroup directory `dir`: the limit less the
// usage in file `usage_name`, plus the `cache_key` figure of its memory.stat.
std::uint64_t cgroup_room(const char* dir, std::uint64_t limit, const char* usage_name,
                          const char* cache_key) noexcept {
  std::uint64_t usage = 0;
  if (!read_cgroup_value(dir, usage_name, &usage)) usage = 0;
  std::uint64_t cache = 0;
  char stat[PATH_MAX + 32];
  if (!cgroup_file(stat, sizeof stat, dir, "memory.stat") ||
      !keyed_value(stat, cache_key, &cache)) {
    cache = 0;
  }
  // The inactive file cache is counted in the usage but goes before the
  // cgroup's limit would stop an allocation.
  return room(limit, usage > cache ? usage - cache : 0);
}

// statm's first (address space) and sixth (data and stack) figures, in pages.
bool read_statm(const char* file, std::uint64_t* size, std::uint64_t* data) noexcept {
  text_file in(file);
  char line[256];
  if (!in.next_line(line, sizeof line)) return false;
  std::uint64_t figures[6] = {};
  const char* at = line;
  for (std::uint64_t& figure : figures) {
    at = parse_decimal(at, &figure);
    if (at == nullptr) return false;
    while (*at == ' ') ++at;
  }
  *size = figures[0];
  *data = figures[5];
  return true;
}

// The soft limit of `resource`, or no_limit where none is set or the call
// fails.
std::uint64_t soft_limit(decltype(RLIMIT_AS) resource) noexcept {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return no_limit;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

std::uint64_t page_size() noexcept { return this_process().page; }

std::uint64_t physical_memory() noexcept { return this_process().physical; }

std::uint64_t cgroup_memory_room(const char* mount, const char* path, bool top) noexcept {
  std::uint64_t tightest = no_limit;
  for_each_cgroup_up(
      mount, path,
      [&tightest](const char* dir) noexcept {
        std::uint64_t max = no_limit, high = no_limit;
        if (!read_cgroup_value(dir, "memory.max", &max)) max = no_limit;
        if (!read_cgroup_value(dir, "memory.high", &high)) high = no_limit;
        const std::uint64_t limit = lower(max, high);
        if (limit == no_limit) return;
        tightest = lower(tightest, cgroup_room(dir, limit, "memory.current", "inactive_file"));
      },
      top);
  return tightest;
}

std::uint64_t cgroup_v1_memory_room(const char* mount, const char* path, bool top) noexcept {
  std::uint64_t tightest = no_limit;
  for_each_cgroup_up(
      mount, path,
      [&tightest](const char* dir) noexcept {
        std::uint64_t limit = no_limit;
        if (!read_cgroup_value(dir, "memory.limit_in_bytes", &limit) || limit >= v1_no_limit_from) {
          return;
        }
        tightest = lower(tightest,
                         cgroup_room(dir, limit, "memory.usage_in_bytes", "total_inactive_file"));
      },
      top);
  return tightest;
}

std::uint64_t usable_memory(const memory_sources& sources, std::uint64_t* mapped) noexcept {
  std::uint64_t usable = sources.physical;
  std::uint64_t available_kib = 0;
  if (keyed_value(sources.meminfo, "MemAvailable:", &available_kib)) {
    usable = lower(usable, bytes_of(available_kib, 1024));
  }
  std::uint64_t size_pages = 0, data_pages = 0;
  if (!read_statm(sources.statm, &size_pages, &data_pages)) size_pages = data_pages = 0;
  if (mapped != nullptr) *mapped = bytes_of(size_pages, sources.page);
  if (sources.address_space_limit != no_limit) {
    usable = lower(usable, room(sources.address_space_limit, bytes_of(size_pages, sources.page)));
  }
  if (sources.data_limit != no_limit) {
    usable = lower(usable, room(sources.data_limit, bytes_of(data_pages, sources.page)));
  }
  const cgroup_place v2 = sources.memory_v2 != nullptr
                              ? cgroup_place{}
                              : locate_cgroup(sources.mountinfo, sources.cgroup, nullptr);
  const cgroup_place& memory_v2 = sources.memory_v2 != nullptr ? *sources.memory_v2 : v2;
  if (memory_v2.found) {
    usable =
        lower(usable, cgroup_memory_room(memory_v2.mount, memory_v2.path, !memory_v2.top_is_root));
  }
  const cgroup_place v1 = sources.memory_v1 != nullptr
                              ? cgroup_place{}
                              : locate_cgroup(sources.mountinfo, sources.cgroup, "memory");
  const cgroup_place& memory_v1 = sources.memory_v1 != nullptr ? *sources.memory_v1 : v1;
  if (memory_v1.found) {
    usable = lower(usable,
                   cgroup_v1_memory_room(memory_v1.mount, memory_v1.path, !memory_v1.top_is_root));
  }
  return usable;
}

std::uint64_t mapped_bytes() noexcept {
  std::uint64_t size = 0, data = 0;
  return read_statm("/proc/self/statm", &size, &data) && size <= UINT64_MAX / page_size()
             ? size * page_size()
             : 0;
}

memory_sources this_process_memory_sources() noexcept {
  const process_facts& facts = this_process();
  memory_sources sources;
  sources.meminfo = "/proc/meminfo";
  sources.statm = "/proc/self/statm";
  sources.memory_v2 = &facts.cgroup_v2;
  sources.memory_v1 = &facts.memory_v1;
  sources.physical = facts.physical;
  sources.page = facts.page;
  sources.address_space_limit = soft_limit(RLIMIT_AS);
  sources.data_limit = soft_limit(RLIMIT_DATA);
  return sources;
}

std::uint64_t usable_memory() noexcept { return usable_memory(this_process_memory_sources()); }
