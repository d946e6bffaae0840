// Sharing a computation among the CPUs that this process may use.
#pragma once

#include <cstddef>

// The CPUs this process may run on: its affinity mask (so `taskset` is the
// knob), lowered to a cgroup CPU quota where one is set. At least 1.
unsigned usable_cpus() noexcept;

// Runs `work(context, task, worker)` for every task in [0, tasks), on up to
// `threads` threads: the caller's and threads started for the call, which are
// joined before it returns. `worker` (0 .. threads-1) tells which thread runs
// the task, so that a task may use scratch memory of that thread's own.
// Tasks are handed out in increasing order. If threads cannot be started the
// calling thread runs what is left; every task runs exactly once.
// `work` must not throw.
void run_tasks(std::size_t tasks, unsigned threads,
               void (*work)(void* context, std::size_t task, unsigned worker) noexcept,
               void* context) noexcept;

// run_tasks() for a callable `work(task, worker)` that does not throw.
template <typename Work>
void parallel_for(std::size_t tasks, unsigned threads, Work& work) noexcept {
  run_tasks(
      tasks, threads,
      [](void* context, std::size_t task, unsigned worker) noexcept {
        (*static_cast<Work*>(context))(task, worker);
      },
      &work);
}
