// Every limit of a run: the facts of the process, the limits in force for
// each image, the memory rule and what follows from it (the pixel and stream
// limits, the decoder's budget, a batch's flight plan), and usable_cpus().

#include "common/limits.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "common/parallel.h"
#include "common/system.h"

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define EDGEHOLD_KNOWS_VALGRIND 1
#endif
#endif

namespace {

std::uint64_t lower(std::uint64_t a, std::uint64_t b) noexcept { return a < b ? a : b; }

std::uint64_t sum(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t product(std::uint64_t a, std::uint64_t b) noexcept {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// ---------------------------------------------------------------------------
// The facts, read once in each process

process_facts read_facts() noexcept {
  process_facts facts;
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) facts.page = static_cast<std::uint64_t>(page);
  const long pages = sysconf(_SC_PHYS_PAGES);
  if (pages > 0) facts.physical = product(static_cast<std::uint64_t>(pages), facts.page);
  pthread_attr_t defaults;
  if (pthread_getattr_default_np(&defaults) == 0) {
    std::size_t size = 0;
    if (pthread_attr_getstacksize(&defaults, &size) == 0 && size != 0) facts.thread_stack = size;
    pthread_attr_destroy(&defaults);
  }
  const text_copy mountinfo("/proc/self/mountinfo"), cgroup("/proc/self/cgroup");
  facts.cgroup_v2 = locate_cgroup(mountinfo, cgroup, nullptr);
  facts.memory_v1 = locate_cgroup(mountinfo, cgroup, "memory");
  facts.cpu_v1 = locate_cgroup(mountinfo, cgroup, "cpu");
  return facts;
}

process_facts facts_slot;

// The process that filled facts_slot, shifted left by one, with the low bit
// set once the slot is filled. A child forked while a thread of its parent
// was filling the slot sees its parent's id, claims the slot and fills it
// itself: no lock is held across a fork.
std::atomic<std::uint64_t> facts_state{0};

// ---------------------------------------------------------------------------
// The CPUs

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

// The CPUs that the quotas of the process's cgroups allow now.
unsigned quota_cpus_now() noexcept {
  const process_facts& facts = this_process();
  unsigned cpus = UINT32_MAX;
  if (facts.cgroup_v2.found) {
    cpus = cgroup_cpu_limit(facts.cgroup_v2.mount, facts.cgroup_v2.path, cpus,
                            !facts.cgroup_v2.top_is_root);
  }
  if (facts.cpu_v1.found) {
    cpus =
        cgroup_v1_cpu_limit(facts.cpu_v1.mount, facts.cpu_v1.path, cpus, !facts.cpu_v1.top_is_root);
  }
  return cpus;
}

// The quota that the latest limits_now() of this process read, as the
// process id and the limit in one word: a run asks for the CPUs at every job
// of an image, and the quota files cost more than filtering a small image.
std::atomic<std::uint64_t> latest_quota{0};

unsigned record_quota(unsigned quota) noexcept {
  const auto pid = static_cast<std::uint32_t>(getpid());
  latest_quota.store(std::uint64_t{pid} << 32 | quota, std::memory_order_relaxed);
  return quota;
}

// ---------------------------------------------------------------------------
// The decoder's budget

constexpr std::uint64_t base_cpu_seconds = 2;
constexpr std::uint64_t input_bytes_per_cpu_second = 1'000'000;
constexpr std::uint64_t pixel_bytes_per_cpu_second = 10'000'000;
// A bound far beyond any rule's figure, so that sums cannot overflow.
constexpr std::uint64_t most_cpu_seconds = 1'000'000;

std::uint64_t seconds_for(std::uint64_t bytes, std::uint64_t bytes_per_second) noexcept {
  const std::uint64_t seconds = bytes / bytes_per_second + (bytes % bytes_per_second != 0);
  return seconds < most_cpu_seconds ? seconds : most_cpu_seconds;
}

}  // namespace

const process_facts& this_process() noexcept {
  const std::uint64_t mine = static_cast<std::uint64_t>(getpid()) << 1;
  for (;;) {
    std::uint64_t state = facts_state.load(std::memory_order_acquire);
    if (state == (mine | 1)) return facts_slot;
    if ((state & ~std::uint64_t{1}) != mine &&
        facts_state.compare_exchange_strong(state, mine, std::memory_order_acquire)) {
      facts_slot = read_facts();
      facts_state.store(mine | 1, std::memory_order_release);
      return facts_slot;
    }
    // Another thread of this process is reading them.
    sched_yield();
  }
}

unsigned usable_cpus() noexcept {
  const auto pid = static_cast<std::uint32_t>(getpid());
  const std::uint64_t cached = latest_quota.load(std::memory_order_relaxed);
  const unsigned quota = cached >> 32 == pid ? static_cast<unsigned>(cached & UINT32_MAX)
                                             : record_quota(quota_cpus_now());
  const unsigned mask = affinity_cpus();
  return mask < quota ? mask : quota;
}

limits_in_force limits_now() noexcept {
  const process_facts& facts = this_process();
  limits_in_force limits;
  const unsigned quota = record_quota(quota_cpus_now());
  const unsigned mask = affinity_cpus();
  limits.cpus = mask < quota ? mask : quota;
  limits.usable = usable_memory(this_process_memory_sources(), &limits.mapped);
  limits.pool_started = pool_threads_started();
  limits.kept_tables = kept_encoder_tables();
  limits.physical = facts.physical;
  limits.thread_stack = facts.thread_stack;
  return limits;
}

std::uint64_t working_memory(unsigned cpus, unsigned pool_started, std::uint64_t thread_stack,
                             unsigned kept_tables) noexcept {
  if (cpus == 0) cpus = 1;
  const unsigned to_start = cpus - 1 > pool_started ? cpus - 1 - pool_started : 0;
  const unsigned to_map = cpus > kept_tables ? cpus - kept_tables : 0;
  return sum(sum(shared_working_memory, product(to_map, encoder_table_memory)),
             product(to_start, thread_stack));
}

std::uint64_t working_memory(const limits_in_force& limits) noexcept {
  return working_memory(limits.cpus, limits.pool_started, limits.thread_stack, limits.kept_tables);
}

std::uint64_t pixel_limit(const limits_in_force& limits, std::uint64_t held) noexcept {
  const std::uint64_t taken = sum(held, working_memory(limits));
  return limits.usable > taken ? (limits.usable - taken) / pixel_copies : 0;
}

std::uint64_t stream_limit(const limits_in_force& limits) noexcept {
  const std::uint64_t working = working_memory(limits);
  return limits.usable > working ? (limits.usable - working) / (pixel_copies + 1) : 0;
}

bool running_under_valgrind() noexcept {
#ifdef EDGEHOLD_KNOWS_VALGRIND
  return RUNNING_ON_VALGRIND != 0;
#else
  // The header comes with valgrind itself: a machine that builds without it
  // has no valgrind to run under.
  return false;
#endif
}

std::uint64_t input_bytes_for(std::uint64_t apparent, std::uint64_t allocated,
                              std::uint64_t stream_limit) noexcept {
  return lower(lower(apparent, allocated), stream_limit);
}

decoder_budget budget_for(std::uint64_t pixel_limit, std::uint64_t input_bytes,
                          std::uint64_t mapped, std::uint64_t physical_memory) noexcept {
  decoder_budget budget;
  budget.address_space = sum(sum(mapped, pixel_limit), physical_memory / 4);
#ifdef EDGEHOLD_SANITIZED
  budget.address_space = 0;
#endif
  if (running_under_valgrind()) {
    budget.address_space = 0;
    budget.cpu_scale = 20;
  }
  const std::uint64_t start =
      base_cpu_seconds + seconds_for(input_bytes, input_bytes_per_cpu_second);
  const std::uint64_t most = start + seconds_for(pixel_limit, pixel_bytes_per_cpu_second);
  budget.cpu_seconds = static_cast<unsigned>(budget.cpu_scale * start);
  budget.max_cpu_seconds = static_cast<unsigned>(budget.cpu_scale * most);
  return budget;
}

unsigned cpu_seconds_for(const decoder_budget& budget, std::uint64_t pixel_bytes) noexcept {
  const std::uint64_t wanted =
      budget.cpu_seconds +
      std::uint64_t{budget.cpu_scale} * seconds_for(pixel_bytes, pixel_bytes_per_cpu_second);
  return wanted > budget.max_cpu_seconds ? budget.max_cpu_seconds : static_cast<unsigned>(wanted);
}

unsigned cpu_hard_limit(const decoder_budget& budget) noexcept {
  rlimit limit{};
  const rlim_t in_force = getrlimit(RLIMIT_CPU, &limit) == 0 ? limit.rlim_max : RLIM_INFINITY;
  const rlim_t wanted = rlim_t{budget.max_cpu_seconds} + 1;
  return static_cast<unsigned>(in_force != RLIM_INFINITY && in_force < wanted ? in_force : wanted);
}

flight_plan plan_flight(unsigned cpus, std::uint64_t usable, std::uint64_t image_bytes,
                        unsigned cap, std::uint64_t worker_bytes,
                        std::uint64_t thread_stack) noexcept {
  flight_plan plan;
  if (image_bytes == 0) return plan;
  // The filter and the encoder share each image's work over every usable CPU.
  const unsigned cpus_each = cpus > 1 ? cpus : 1;
  // An image that its filter and encoder take on one thread alone spends its
  // time in its decoder or on its thread, never in both at once: two such a
  // CPU keep the CPUs busy.
  const bool small = workers_for(image_bytes, cpus_each, worker_bytes) == 1;
  std::uint64_t most = small ? 2 * std::uint64_t{cpus_each} : cpus_each;
  if (cap != 0) most = lower(most, cap);
  most = lower(most, UINT32_MAX);
  // The pool's threads, which the first image starts, counted as yet to
  // start: the plan is made before they are.
  const std::uint64_t taken = working_memory(cpus_each, 0, thread_stack);
  const std::uint64_t room = usable > taken ? usable - taken : 0;
  const std::uint64_t each =
      sum(product(image_bytes, pixel_copies), sum(thread_stack, batch_thread_heap_and_save));
  const std::uint64_t fit = room / each;
  plan.images = static_cast<unsigned>(fit < 1 ? 1 : lower(fit, most));
  return plan;
}
