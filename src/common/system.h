// What the machine gives this process: the page size, the physical memory, and
// the memory that a run may still take before a limit stops it.
#pragma once

#include <cstdint>

#include "common/cgroup.h"

// The page size assumed where the system does not say.
constexpr std::uint64_t fallback_page_bytes = 4096;

// The size of a memory page in bytes: sysconf(_SC_PAGESIZE), or
// fallback_page_bytes where the system does not say; read once in each process (this_process() in
// limits.h).
std::uint64_t page_size() noexcept;

// The machine's physical memory in bytes: sysconf(_SC_PHYS_PAGES) pages of
// page_size(). UINT64_MAX ("no limit") where the system does not say or the
// product does not fit. Read once in each process, as page_size() is.
std::uint64_t physical_memory() noexcept;

// The address space this process has mapped now, in bytes: the first figure
// of /proc/self/statm. 0 where /proc cannot say.
std::uint64_t mapped_bytes() noexcept;

// The room that cgroup v2 leaves in cgroup `path` ("", "/" or "/a/b", below
// the root of the hierarchy mounted at directory `mount`) and in its
// ancestors up to `mount` itself. In each of those directories whose
// memory.max or memory.high holds a number of bytes, the room is the lower of
// the two, less what memory.current says the cgroup uses now, plus the
// memory.stat "inactive_file" cache that the kernel reclaims first; never
// below 0. memory.high counts because past it the kernel reclaims from the
// cgroup and stalls the tasks that allocate, so a run that needs more would
// crawl rather than fail. "max" and missing or unreadable limit files set no
// limit; a missing usage or cache figure counts as 0.
// Result: the smallest room in bytes; UINT64_MAX where no directory sets a
// limit or `path` has a ".." component. With `top` false, `mount` itself is
// not read (the hierarchy's root: cgroup_place::top_is_root).
std::uint64_t cgroup_memory_room(const char* mount, const char* path, bool top = true) noexcept;

// The same for cgroup v1's hierarchy carrying the memory controller:
// memory.limit_in_bytes (values of 2^62 and more, such as the kernel's
// 2^63 - page size, set no limit) less memory.usage_in_bytes plus memory.stat
// "total_inactive_file", the cache of the cgroup and its descendants that the
// usage also counts. `top` as for cgroup_memory_room.
// Result: as for cgroup_memory_room.
std::uint64_t cgroup_v1_memory_room(const char* mount, const char* path, bool top = true) noexcept;

// Where usable_memory() reads. Each file name may be null: it is then not
// read and sets no limit, as does a file that is missing or unreadable.
struct memory_sources {
  // As /proc/meminfo: its MemAvailable limits.
  const char* meminfo = nullptr;
  // As /proc/self/statm: the address space and the data mapped now.
  const char* statm = nullptr;
  // As /proc/self/mountinfo and /proc/self/cgroup, which tell where the
  // process's memory cgroups of v2 and v1 are.
  const char* mountinfo = nullptr;
  const char* cgroup = nullptr;
  // Where the memory cgroups of v2 and of v1 are, where that is known
  // already: a non-null place is used as it is, and the two files above are
  // then not read for its hierarchy.
  const cgroup_place* memory_v2 = nullptr;
  const cgroup_place* memory_v1 = nullptr;
  // Bytes of physical memory; UINT64_MAX where unknown.
  std::uint64_t physical = UINT64_MAX;
  // Bytes of a page, the unit of statm's figures.
  std::uint64_t page = fallback_page_bytes;
  // The soft limits of RLIMIT_AS and RLIMIT_DATA in bytes; UINT64_MAX for none.
  std::uint64_t address_space_limit = UINT64_MAX;
  std::uint64_t data_limit = UINT64_MAX;
};

// The memory in bytes that the process may still take, as `sources` show it:
// the tightest of the physical memory; MemAvailable; the room of the memory
// cgroups of v2 (cgroup_memory_room) and v1 (cgroup_v1_memory_room) from the
// process's cgroup up to the root that each mount shows; the address space
// limit less the address space mapped now (statm's first figure, in pages);
// and the data limit less the data mapped now (statm's sixth figure). A limit
// whose usage cannot be read counts in full.
// `mapped` (or null) learns the address space mapped, in bytes (statm's first
// figure; 0 where it cannot be read).
// Result: UINT64_MAX where nothing limits; 0 where a limit has been reached.
std::uint64_t usable_memory(const memory_sources& sources,
                            std::uint64_t* mapped = nullptr) noexcept;

// The memory sources of this process on this machine: /proc/meminfo,
// /proc/self/statm, the places of its memory cgroups as this_process()
// (limits.h) found them once, physical_memory(), page_size() and the soft
// limits of getrlimit(RLIMIT_AS) and getrlimit(RLIMIT_DATA), RLIM_INFINITY
// meaning none. The places it points to live as long as the process.
memory_sources this_process_memory_sources() noexcept;

// usable_memory() of this_process_memory_sources(): three files and the
// memory cgroups' own (limits_now() in limits.h reads the same, with the
// CPUs).
// Result: as for usable_memory(const memory_sources&).
std::uint64_t usable_memory() noexcept;
