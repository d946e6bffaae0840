// Independent tasks run on several threads, and the number of CPUs there are
// to run them on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

// The number of CPUs that this process may use: those of its CPU affinity
// mask (set with taskset(1)), lowered to the CPU quota of cgroup v2 or v1
// where the process's cgroup or one of its ancestors sets one, the tighter
// where both do. At least 1, also when nothing can be read. The mask is read
// at every call; the quotas are those that the latest limits_now()
// (limits.h) of this process read, and are read here only in a process that
// has taken none yet (a forked child reads its own). Defined with the limits
// in limits.cpp.
unsigned usable_cpus() noexcept;

// How many threads the pool of this process has started so far (it starts
// them as jobs first need them, and keeps them); 0 in a forked child.
unsigned pool_threads_started() noexcept;

// The encoders' tables that the TIFF writer keeps mapped from one image to
// the next (mapped_bytes() counts them), so that the memory rule counts a
// table for each CPU only where none is kept yet. `change`: +1 as one is
// kept, -1 as one is handed out or freed.
void count_kept_encoder_tables(int change) noexcept;
unsigned kept_encoder_tables() noexcept;

// The CPU limit that cgroup v2 puts on cgroup `path` ("", "/" or "/a/b", below
// the root of the hierarchy mounted at directory `mount`): each of
// `mount`/`path`/cpu.max and those of its ancestors up to `mount` itself that
// holds "<quota> <period>" allows quota / period CPUs, rounded up; "max" and
// files that are missing or unreadable allow any number, as does a `path`
// with a ".." component. With `top` false, `mount` itself is not read (the
// hierarchy's root: cgroup_place::top_is_root).
// Result: the smallest of these limits and `cpus`.
unsigned cgroup_cpu_limit(const char* mount, const char* path, unsigned cpus,
                          bool top = true) noexcept;

// The CPU limit that cgroup v1 puts on cgroup `path` (as for
// cgroup_cpu_limit) of the hierarchy carrying the cpu controller mounted at
// `mount`: each of `mount`/`path` and its ancestors up to `mount` itself whose
// cpu.cfs_quota_us holds a quota of microseconds in each period of
// cpu.cfs_period_us microseconds allows quota / period CPUs, rounded up; a
// quota of -1, a period of 0 and files that are missing or unreadable allow
// any number. `top` as for cgroup_cpu_limit.
// Result: the smallest of these limits and `cpus`.
unsigned cgroup_v1_cpu_limit(const char* mount, const char* path, unsigned cpus,
                             bool top = true) noexcept;

// `cpus` lowered to the CPU quotas of the process's cgroups, with `mountinfo`
// and `cgroup` read as /proc/self/mountinfo and /proc/self/cgroup: those of
// the cgroup v2 hierarchy (cgroup_cpu_limit) and those of the v1 hierarchy
// whose mount carries the cpu controller (cgroup_v1_cpu_limit), each read
// from the cgroup up to the root that its mount shows (see find_cgroup in
// cgroup.h). A hierarchy that the files do not show sets no limit.
// Result: the smallest of the limits and `cpus`.
unsigned process_cpu_limit(const char* mountinfo, const char* cgroup, unsigned cpus) noexcept;

// The bytes that a job must give each worker for the worker to pay for
// itself, where the job says no other: a worker's start or wake-up and the
// first touch of scratch memory of its own cost about as much as processing a
// few hundred KB, so a worker is worth it from about a megabyte.
constexpr std::uint64_t bytes_per_worker = std::uint64_t{1} << 20;

// The cost model of a job that processes `bytes` bytes of data (an image's
// pixels, the strips of a file), each worker of which must be given at least
// `worker_bytes` (0 counts as 1) to pay for itself: how many threads to share
// it out among, the calling thread included. One for each whole
// `worker_bytes`, at least 1 and at most `cpus` (0 counts as 1): a small image
// gets the calling thread alone.
unsigned workers_for(std::uint64_t bytes, unsigned cpus,
                     std::uint64_t worker_bytes = bytes_per_worker) noexcept;

namespace parallel_detail {
using task_function = void (*)(void* context, std::size_t task, unsigned worker) noexcept;
void run(std::size_t tasks, unsigned threads, task_function call, void* context) noexcept;
}  // namespace parallel_detail

// Runs fn(task) once for each task in 0 .. tasks - 1 on up to `threads`
// threads (0 counts as 1), the calling thread among them, and returns when all
// have returned. An `fn` that also takes an unsigned is called as
// fn(task, worker), where worker (0 for the calling thread, below `threads`)
// names the thread, so that a task may use scratch memory of its thread's own. Each thread takes
// the next task from one shared counter until none is left, so any task may run on any thread, and
// tasks run concurrently with each other. Threads that cannot be created are done without: the
// tasks then run on the threads there are, at worst all on the calling thread. `fn` must not throw:
// an exception that leaves it ends the program (std::terminate). The threads are the process's one
// pool: a call starts only those it uses that are not running yet (never more than the most
// that any call has used), wakes only those, and the rest stay asleep; threads are kept, each
// asleep between calls, and none waits in a spin. A call returns once every task has returned,
// so everything a task wrote is visible to the caller afterwards. A caller chooses `threads`
// with workers_for(). Calls run one at a time: one made while another runs (from a task, or from
// another thread) runs all its tasks on its caller. In a child forked after the pool started, every
// call runs on the calling thread.
template <class Fn>
void parallel_for(std::size_t tasks, unsigned threads, Fn&& fn) noexcept {
  using callable = std::remove_reference_t<Fn>;
  const parallel_detail::task_function call = [](void* context, std::size_t task,
                                                 [[maybe_unused]] unsigned worker) noexcept {
    if constexpr (std::is_invocable_v<callable&, std::size_t, unsigned>) {
      (*static_cast<callable*>(context))(task, worker);
    } else {
      (*static_cast<callable*>(context))(task);
    }
  };
  parallel_detail::run(tasks, threads, call,
                       const_cast<void*>(static_cast<const void*>(std::addressof(fn))));
}
