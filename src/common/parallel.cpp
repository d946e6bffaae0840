// The process's pool of threads behind parallel_for(), the cost model of how
// many of them a job is worth, the cgroup CPU quotas, and the count of the
// encoders' tables kept.

#include "common/parallel.h"

#include <sched.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "common/cgroup.h"

namespace {

// Quota microseconds per period of microseconds as whole CPUs, rounded up and
// at least 1.
unsigned long long quota_cpus(std::uint64_t quota, std::uint64_t period) noexcept {
  const std::uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return cpus == 0 ? 1 : cpus;
}

// The CPUs that one cgroup v2 cpu.max file ("<quota> <period>" or
// "max <period>") allows, or 0 where it sets no limit.
unsigned long long cpu_max_limit(const char* file) noexcept {
  text_file in(file);
  char line[128];
  if (!in.next_line(line, sizeof line)) return 0;
  std::uint64_t quota = 0, period = 0;
  const char* end = parse_decimal(line, &quota);
  if (end == nullptr || *end != ' ' || parse_decimal(end + 1, &period) == nullptr || period == 0) {
    return 0;
  }
  return quota_cpus(quota, period);
}

// The CPUs that one cgroup v1 cgroup directory's cpu.cfs_quota_us and
// cpu.cfs_period_us allow, or 0 where they set no limit (a quota of -1).
unsigned long long cfs_quota_limit(const char* dir) noexcept {
  char quota_file[PATH_MAX + 32], period_file[PATH_MAX + 32];
  std::uint64_t quota = 0, period = 0;
  if (!cgroup_file(quota_file, sizeof quota_file, dir, "cpu.cfs_quota_us") ||
      !cgroup_file(period_file, sizeof period_file, dir, "cpu.cfs_period_us") ||
      !read_decimal_file(quota_file, &quota) || !read_decimal_file(period_file, &period) ||
      period == 0) {
    return 0;
  }
  return quota_cpus(quota, period);
}

}  // namespace

unsigned cgroup_cpu_limit(const char* mount, const char* path, unsigned cpus, bool top) noexcept {
  for_each_cgroup_up(
      mount, path,
      [&cpus](const char* dir) noexcept {
        char file[PATH_MAX + 32];
        if (!cgroup_file(file, sizeof file, dir, "cpu.max")) return;
        const unsigned long long limit = cpu_max_limit(file);
        if (limit != 0 && limit < cpus) cpus = static_cast<unsigned>(limit);
      },
      top);
  return cpus;
}

unsigned cgroup_v1_cpu_limit(const char* mount, const char* path, unsigned cpus,
                             bool top) noexcept {
  for_each_cgroup_up(
      mount, path,
      [&cpus](const char* dir) noexcept {
        const unsigned long long limit = cfs_quota_limit(dir);
        if (limit != 0 && limit < cpus) cpus = static_cast<unsigned>(limit);
      },
      top);
  return cpus;
}

unsigned process_cpu_limit(const char* mountinfo, const char* cgroup, unsigned cpus) noexcept {
  char mount[PATH_MAX], path[PATH_MAX];
  if (find_cgroup(mountinfo, cgroup, nullptr, mount, sizeof mount, path, sizeof path)) {
    cpus = cgroup_cpu_limit(mount, path, cpus);
  }
  if (find_cgroup(mountinfo, cgroup, "cpu", mount, sizeof mount, path, sizeof path)) {
    cpus = cgroup_v1_cpu_limit(mount, path, cpus);
  }
  return cpus;
}

unsigned workers_for(std::uint64_t bytes, unsigned cpus, std::uint64_t worker_bytes) noexcept {
  const std::uint64_t worth = bytes / (worker_bytes == 0 ? 1 : worker_bytes);
  if (worth <= 1 || cpus <= 1) return 1;
  return worth < cpus ? static_cast<unsigned>(worth) : cpus;
}

namespace {

// The threads of the run, started as jobs first ask for them and then kept,
// each waiting on a condition variable of its own between jobs, so that a job
// wakes only the threads it uses. Pool thread i is always worker i + 1. Jobs
// run one at a time; a job asked for while another runs (from a task, or from
// another thread) runs on its caller alone.
class worker_pool {
 public:
  // Runs tasks [0, tasks) on the calling thread and up to `helpers` threads
  // of the pool.
  void run(std::size_t tasks, unsigned helpers, parallel_detail::task_function call,
           void* context) noexcept {
    std::unique_lock<std::mutex> hold(mutex_);
    if (busy_) {
      hold.unlock();
      for (std::size_t task = 0; task < tasks; ++task) call(context, task, 0);
      return;
    }
    grow(helpers);
    started_.store(static_cast<unsigned>(threads_.size()), std::memory_order_relaxed);
    busy_ = true;
    call_ = call;
    context_ = context;
    tasks_ = tasks;
    next_.store(0, std::memory_order_relaxed);
    wanted_ = std::min<unsigned>(helpers, static_cast<unsigned>(threads_.size()));
    running_ = wanted_;
    ++generation_;
    hold.unlock();
    for (unsigned i = 0; i < wanted_; ++i) threads_[i]->wake.notify_one();
    work(0);
    hold.lock();
    done_.wait(hold, [this] { return running_ == 0; });
    busy_ = false;
  }

  // The threads started so far.
  unsigned started() const noexcept { return started_.load(std::memory_order_relaxed); }

 private:
  struct pool_thread {
    std::condition_variable wake;
    std::thread thread;
  };

  void work(unsigned worker) noexcept {
    for (std::size_t task = next_.fetch_add(1, std::memory_order_relaxed); task < tasks_;
         task = next_.fetch_add(1, std::memory_order_relaxed)) {
      call_(context_, task, worker);
    }
  }

  // Starts threads until there are `count`, or none more can be had: those
  // there are share the work. Call with the mutex held.
  void grow(unsigned count) noexcept {
    while (threads_.size() < count) {
      try {
        threads_.push_back(std::make_unique<pool_thread>());
      } catch (...) {
        return;
      }
      pool_thread& added = *threads_.back();
      try {
        added.thread =
            std::thread(&worker_pool::serve, this, static_cast<unsigned>(threads_.size() - 1));
      } catch (...) {
        threads_.pop_back();
        return;
      }
    }
  }

  // A thread that is not wanted for a job sleeps through it: it looks again
  // at the next job it is woken for.
  void serve(unsigned index) noexcept {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(mutex_);
    std::condition_variable& wake = threads_[index]->wake;
    for (;;) {
      wake.wait(hold, [&] { return generation_ != seen && index < wanted_; });
      seen = generation_;
      hold.unlock();
      work(index + 1);
      hold.lock();
      if (--running_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::unique_ptr<pool_thread>> threads_;
  std::uint64_t generation_ = 0;
  unsigned wanted_ = 0, running_ = 0;
  bool busy_ = false;
  parallel_detail::task_function call_ = nullptr;
  void* context_ = nullptr;
  std::size_t tasks_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<unsigned> started_{0};
};

// The pool of the process that made it; a forked child, which has none of
// its threads, runs every job on its one thread. Never destroyed: its
// threads wait until the process ends.
worker_pool* pool_of_this_process() noexcept {
  static const pid_t owner = getpid();
  static worker_pool* const pool = new (std::nothrow) worker_pool;
  return getpid() == owner ? pool : nullptr;
}

}  // namespace

unsigned pool_threads_started() noexcept {
  const worker_pool* pool = pool_of_this_process();
  return pool != nullptr ? pool->started() : 0;
}

namespace {
std::atomic<unsigned> kept_tables{0};
}  // namespace

void count_kept_encoder_tables(int change) noexcept {
  if (change >= 0) {
    kept_tables.fetch_add(static_cast<unsigned>(change), std::memory_order_relaxed);
  } else {
    kept_tables.fetch_sub(static_cast<unsigned>(-change), std::memory_order_relaxed);
  }
}

unsigned kept_encoder_tables() noexcept { return kept_tables.load(std::memory_order_relaxed); }

void parallel_detail::run(std::size_t tasks, unsigned threads, task_function call,
                          void* context) noexcept {
  // A counter that could wrap past SIZE_MAX would hand out tasks twice.
  worker_pool* pool =
      threads <= 1 || tasks <= 1 || tasks > SIZE_MAX - threads ? nullptr : pool_of_this_process();
  if (pool == nullptr) {
    for (std::size_t task = 0; task < tasks; ++task) call(context, task, 0);
    return;
  }
  const std::size_t helpers = (threads < tasks ? threads : tasks) - 1;
  pool->run(tasks, static_cast<unsigned>(helpers), call, context);
}
