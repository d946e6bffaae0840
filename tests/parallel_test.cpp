#include "common/parallel.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "images.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// parallel_for

TEST(parallel_for, runs_every_task_exactly_once) {
  for (std::size_t tasks : {0u, 1u, 2u, 7u, 1000u}) {
    for (unsigned threads : {0u, 1u, 2u, 5u, 64u}) {
      SCOPED_TRACE(std::to_string(tasks) + " tasks on " + std::to_string(threads) + " threads");
      std::vector<std::atomic<int>> runs(tasks);
      parallel_for(tasks, threads, [&](std::size_t task) noexcept { runs[task].fetch_add(1); });
      for (std::size_t task = 0; task < tasks; ++task) EXPECT_EQ(runs[task].load(), 1) << task;
    }
  }
}

TEST(parallel_for, shares_the_tasks_with_the_calling_thread) {
  std::mutex lock;
  std::set<std::thread::id> seen;
  parallel_for(64, 4, [&](std::size_t) noexcept {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::lock_guard<std::mutex> guard(lock);
    seen.insert(std::this_thread::get_id());
  });
  EXPECT_GT(seen.size(), 1u);
  EXPECT_LE(seen.size(), 4u);
  EXPECT_EQ(seen.count(std::this_thread::get_id()), 1u);
}

TEST(parallel_for, names_each_thread_by_one_worker_index_of_its_own) {
  constexpr std::size_t tasks = 4000;
  constexpr unsigned threads = 6;
  std::vector<std::thread::id> owner(threads);
  std::vector<unsigned> worker_of(tasks, threads);
  std::mutex lock;
  bool clash = false;
  parallel_for(tasks, threads, [&](std::size_t task, unsigned worker) noexcept {
    worker_of[task] = worker;
    if (worker >= threads) return;
    const std::lock_guard<std::mutex> hold(lock);
    if (owner[worker] == std::thread::id{}) owner[worker] = std::this_thread::get_id();
    if (owner[worker] != std::this_thread::get_id()) clash = true;
  });
  for (unsigned w : worker_of) ASSERT_LT(w, threads);
  EXPECT_FALSE(clash) << "two threads ran under one worker index";
  // The helpers may take every task before the calling thread gets one.
  if (owner[0] != std::thread::id{}) {
    EXPECT_EQ(owner[0], std::this_thread::get_id()) << "worker 0 is the calling thread";
  }
}

TEST(parallel_for, one_thread_runs_the_tasks_in_order_on_the_caller) {
  std::vector<std::size_t> order;
  const std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = false;
  parallel_for(5, 1, [&](std::size_t task) noexcept {
    order.push_back(task);
    elsewhere = elsewhere || std::this_thread::get_id() != caller;
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(elsewhere);
}

TEST(parallel_for, takes_a_const_callable) {
  std::atomic<int> sum{0};
  const auto add = [&sum](std::size_t task) noexcept { sum += static_cast<int>(task); };
  parallel_for(10, 3, add);
  EXPECT_EQ(sum.load(), 45);
}

// The pool runs one call at a time: a call made from inside a task, or from
// another thread while a call runs, runs its tasks on its own caller, and
// every task of both still runs once.
TEST(parallel_for, a_call_inside_a_task_runs_on_its_caller) {
  std::vector<std::atomic<int>> runs(8 * 16);
  std::atomic<bool> elsewhere{false};
  parallel_for(8, 4, [&](std::size_t outer) noexcept {
    const std::thread::id caller = std::this_thread::get_id();
    parallel_for(16, 4, [&](std::size_t inner) noexcept {
      runs[outer * 16 + inner].fetch_add(1);
      if (std::this_thread::get_id() != caller) elsewhere = true;
    });
  });
  for (const auto& n : runs) EXPECT_EQ(n.load(), 1);
  EXPECT_FALSE(elsewhere.load());
}

TEST(parallel_for, calls_from_two_threads_at_once_each_run_every_task) {
  std::vector<std::atomic<int>> first(5000), second(5000);
  std::thread other([&] {
    for (std::size_t round = 0; round < 50; ++round) {
      parallel_for(100, 6, [&](std::size_t t) noexcept { second[round * 100 + t].fetch_add(1); });
    }
  });
  for (std::size_t round = 0; round < 50; ++round) {
    parallel_for(100, 6, [&](std::size_t t) noexcept { first[round * 100 + t].fetch_add(1); });
  }
  other.join();
  for (std::size_t i = 0; i < first.size(); ++i) {
    ASSERT_EQ(first[i].load(), 1) << i;
    ASSERT_EQ(second[i].load(), 1) << i;
  }
}

// Threads of this process now, as the kernel lists them.
std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The pool grows to what a call uses, never to the machine's CPUs: a call on
// two threads adds at most one to the process, and one on a single thread
// none, whatever calls before it have started.
TEST(parallel_for, starts_only_the_threads_a_call_uses) {
  auto slow = [](std::size_t) noexcept {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  const std::size_t before = threads_of_this_process();
  parallel_for(32, 2, slow);
  const std::size_t after_two = threads_of_this_process();
  EXPECT_LE(after_two, before + 1);
  parallel_for(32, 1, slow);
  parallel_for(1, 64, slow);
  EXPECT_EQ(threads_of_this_process(), after_two);
}

// A call made with fewer threads than the one before runs on no more of
// them, and one made with more wakes the threads that slept through it.
TEST(parallel_for, calls_of_changing_widths_use_at_most_their_threads) {
  for (unsigned threads : {6u, 2u, 5u, 1u, 3u}) {
    std::mutex lock;
    std::set<std::thread::id> seen;
    std::vector<std::atomic<int>> runs(200);
    parallel_for(runs.size(), threads, [&](std::size_t task) noexcept {
      runs[task].fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      const std::lock_guard<std::mutex> guard(lock);
      seen.insert(std::this_thread::get_id());
    });
    EXPECT_LE(seen.size(), threads) << threads << " threads";
    for (const auto& n : runs) ASSERT_EQ(n.load(), 1) << threads << " threads";
  }
}

// ---------------------------------------------------------------------------
// workers_for

struct workers_case {
  std::uint64_t bytes;
  unsigned cpus;
  unsigned expected;
  std::uint64_t worker_bytes = bytes_per_worker;
};

constexpr workers_case workers_cases[] = {
    {0, 15, 1},                            // nothing to do: the caller
    {256 * 256 * 3, 15, 1},                // a thumbnail: the caller alone
    {2 * bytes_per_worker - 1, 15, 1},     // not yet two workers' worth
    {2 * bytes_per_worker, 15, 2},         // two whole shares
    {1024 * 768 * 3, 15, 2},               // a 1024x768 RGB image
    {6000ull * 4000 * 3, 15, 15},          // a photograph: every CPU
    {6000ull * 4000 * 3, 1, 1},            // ... on one CPU
    {6000ull * 4000 * 3, 0, 1},            // 0 CPUs counts as 1
    {UINT64_MAX, 4096, 4096},              // no overflow at the top
    {100 * bytes_per_worker + 5, 64, 64},  // capped at the CPUs
    {7 * bytes_per_worker + 5, 64, 7},     // whole shares only
    {600 << 10, 15, 2, 256 << 10},         // a job whose workers cost less
    {600 << 10, 15, 15, 0},                // a share of 0 counts as 1 byte
};

class workers : public ::testing::TestWithParam<workers_case> {};

TEST_P(workers, one_for_each_whole_share_within_the_cpus) {
  const workers_case& row = GetParam();
  EXPECT_EQ(workers_for(row.bytes, row.cpus, row.worker_bytes), row.expected)
      << row.bytes << " bytes, " << row.worker_bytes << " a worker";
}

INSTANTIATE_TEST_SUITE_P(parallel, workers, ::testing::ValuesIn(workers_cases));

// With no thread to be had (a user at its process limit), all tasks run on
// the calling thread. Switching to a user of its own needs root; elsewhere
// the test is skipped.
TEST(parallel_for, runs_everything_on_the_caller_when_no_thread_starts) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!forbid_new_threads()) _exit(77);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int> runs(100, 0);
    bool elsewhere = false;
    parallel_for(runs.size(), 8, [&](std::size_t task) noexcept {
      ++runs[task];
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
    });
    bool once = true;
    for (int n : runs) once = once && n == 1;
    _exit(once && !elsewhere ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot keep a process from starting threads here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------------
// usable_cpus and cgroup_cpu_limit

TEST(usable_cpus, counts_the_affinity_mask) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const unsigned affinity = static_cast<unsigned>(CPU_COUNT(&set));
  const unsigned cpus = usable_cpus();
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, affinity);
}

// What taskset does: a mask of one CPU leaves one to use. In a child, so that
// the test's own mask stays as it was.
TEST(usable_cpus, follows_a_narrowed_affinity_mask) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::size_t first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  const pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(255);
    _exit(static_cast<int>(usable_cpus()));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

class cgroup_tree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "edgehold-cgroup-XXXXXX").string();
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    root_ = name;
    fs::create_directories(root_ / "a" / "b" / "c");
  }
  void TearDown() override { fs::remove_all(root_); }
  void limit(const std::string& cgroup, const std::string& cpu_max) {
    std::ofstream(root_ / cgroup / "cpu.max") << cpu_max << "\n";
  }
  unsigned cpus(const char* path, unsigned affinity) {
    return cgroup_cpu_limit(root_.c_str(), path, affinity);
  }
  fs::path root_;
};

TEST_F(cgroup_tree, no_quota_leaves_the_affinity_count) {
  limit("a", "max 100000");
  EXPECT_EQ(cpus("/a/b/c", 12), 12u);
  EXPECT_EQ(cpus("/", 12), 12u);
}

TEST_F(cgroup_tree, a_quota_is_rounded_up_to_whole_cpus) {
  limit("a/b/c", "250000 100000");
  EXPECT_EQ(cpus("/a/b/c", 12), 3u);
  limit("a/b/c", "50000 100000");
  EXPECT_EQ(cpus("/a/b/c", 12), 1u);
  limit("a/b/c", "400000 100000");
  EXPECT_EQ(cpus("/a/b/c", 12), 4u);
}

TEST_F(cgroup_tree, the_tightest_quota_on_the_way_up_counts) {
  limit("a", "150000 100000");
  limit("a/b", "max 100000");
  limit("a/b/c", "800000 100000");
  EXPECT_EQ(cpus("/a/b/c", 12), 2u);
  EXPECT_EQ(cpus("/a/b/c/", 12), 2u);
  EXPECT_EQ(cpus("/a/b", 12), 2u);
  // The cgroup's own and its ancestors' only, not its descendants'.
  EXPECT_EQ(cpus("/", 12), 12u);
  limit("", "300000 100000");
  EXPECT_EQ(cpus("/", 12), 3u);
}

TEST_F(cgroup_tree, never_raises_the_affinity_count) {
  limit("a/b", "3200000 100000");
  EXPECT_EQ(cpus("/a/b", 4), 4u);
}

TEST_F(cgroup_tree, unreadable_files_set_no_limit) {
  limit("a", "");
  limit("a/b", "lots 100000");
  limit("a/b/c", "100000 0");
  EXPECT_EQ(cpus("/a/b/c", 6), 6u);
  EXPECT_EQ(cpus("/not/there", 6), 6u);
}

// A v1 cpu hierarchy in a temporary directory: cpu.cfs_quota_us and
// cpu.cfs_period_us of its root, /a, /a/b and /a/b/c, as the rows give them.
struct v1_quota_case {
  const char* name;
  const char* quota[4];   // null: no file
  const char* period[4];  // null: no file
  const char* path;
  unsigned affinity;
  unsigned expected;
};
void PrintTo(const v1_quota_case& row, std::ostream* os) { *os << row.name; }

constexpr v1_quota_case v1_quota_cases[] = {
    // -1 everywhere, as the kernel shows cgroups without a quota.
    {"no_quota",
     {"-1", "-1", "-1", "-1"},
     {"100000", "100000", "100000", "100000"},
     "/a/b/c",
     12,
     12},
    // 2.5 CPUs are rounded up to 3.
    {"rounded_up",
     {"-1", "-1", "-1", "250000"},
     {"100000", "100000", "100000", "100000"},
     "/a/b/c",
     12,
     3},
    // Half a CPU still leaves one.
    {"half_a_cpu",
     {nullptr, nullptr, nullptr, "50000"},
     {nullptr, nullptr, nullptr, "100000"},
     "/a/b/c",
     12,
     1},
    // A period other than 100 ms: 150 ms in each 50 ms is 3 CPUs.
    {"other_period",
     {nullptr, nullptr, nullptr, "150000"},
     {nullptr, nullptr, nullptr, "50000"},
     "/a/b/c",
     12,
     3},
    // The tightest on the way up: 1.5 CPUs on /a over 8 on /a/b/c.
    {"tightest_on_the_way_up",
     {"-1", "150000", "-1", "800000"},
     {"100000", "100000", "100000", "100000"},
     "/a/b/c",
     12,
     2},
    // The same cgroup named with a trailing slash.
    {"trailing_slash",
     {"-1", "150000", "-1", "800000"},
     {"100000", "100000", "100000", "100000"},
     "/a/b/c/",
     12,
     2},
    // Its descendants' quotas do not hold for a cgroup.
    {"not_from_descendants",
     {"-1", "-1", "-1", "100000"},
     {"100000", "100000", "100000", "100000"},
     "/a",
     12,
     12},
    // The mount's root itself, named "" as a container's mount shows it.
    {"mount_root_itself",
     {"300000", "-1", "-1", "-1"},
     {"100000", "100000", "100000", "100000"},
     "",
     12,
     3},
    // A quota never raises the affinity count.
    {"never_raises",
     {"-1", "-1", "3200000", "-1"},
     {"100000", "100000", "100000", "100000"},
     "/a/b",
     4,
     4},
    // Unreadable: a quota without a period, a word, an empty file, a period of 0.
    {"unreadable",
     {"100000", "junk", "", "100000"},
     {nullptr, "100000", "100000", "0"},
     "/a/b/c",
     6,
     6},
    // A cgroup the mount does not show: its ancestors' quotas that it shows hold.
    {"missing_cgroup",
     {"-1", "200000", "-1", "-1"},
     {"100000", "100000", "100000", "100000"},
     "/a/x/y",
     6,
     2},
};

class v1_quota : public cgroup_tree, public ::testing::WithParamInterface<v1_quota_case> {};

TEST_P(v1_quota, lowers_the_affinity_count_to_the_tightest_rounded_up) {
  const v1_quota_case& row = GetParam();
  const char* const levels[] = {"", "a", "a/b", "a/b/c"};
  for (int i = 0; i < 4; ++i) {
    if (row.quota[i] != nullptr) {
      std::ofstream(root_ / levels[i] / "cpu.cfs_quota_us") << row.quota[i] << "\n";
    }
    if (row.period[i] != nullptr) {
      std::ofstream(root_ / levels[i] / "cpu.cfs_period_us") << row.period[i] << "\n";
    }
  }
  EXPECT_EQ(cgroup_v1_cpu_limit(root_.c_str(), row.path, row.affinity), row.expected);
}

INSTANTIATE_TEST_SUITE_P(cgroup_tree, v1_quota, ::testing::ValuesIn(v1_quota_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A cgroup path with ".." (one outside the process's cgroup namespace) is not
// followed out of the mount to files that belong to no cgroup of it.
TEST_F(cgroup_tree, a_path_out_of_the_mount_is_not_followed) {
  limit("", "100000 100000");
  std::ofstream(root_ / "cpu.cfs_quota_us") << "100000\n";
  std::ofstream(root_ / "cpu.cfs_period_us") << "100000\n";
  const std::string mount = (root_ / "a").string();
  EXPECT_EQ(cgroup_cpu_limit(mount.c_str(), "/..", 6), 6u);
  EXPECT_EQ(cgroup_v1_cpu_limit(mount.c_str(), "/b/../..", 6), 6u);
}

// A fake /proc/self/mountinfo and /proc/self/cgroup over a fake tree: which
// mount and which line of a hierarchy count, and where its root lies.
struct process_quota_case {
  const char* name;
  const char* mountinfo;    // "@" stands for the fake tree's directory; null: no file
  const char* cgroup;       // as /proc/self/cgroup
  const char* files[8][2];  // a file below the fake tree and its contents
  unsigned expected;        // of 12 CPUs
};
void PrintTo(const process_quota_case& row, std::ostream* os) { *os << row.name; }

// The mounts of a hybrid machine. Those of cpuacct and cpuset, whose names
// start with "cpu", come after cpu's, where a later mount would count.
#define HYBRID_MOUNTS                                                       \
  "27 24 0:24 / @/cpu rw,nosuid shared:11 - cgroup cgroup rw,cpu\n"         \
  "26 24 0:23 / @/cpuacct rw,nosuid shared:10 - cgroup cgroup rw,cpuacct\n" \
  "25 24 0:22 / @/cpuset rw,nosuid shared:9 - cgroup cgroup rw,cpuset\n"    \
  "28 24 0:25 / @/unified rw,nosuid shared:12 - cgroup2 cgroup2 rw,nsdelegate\n"
#define V1_QUOTA(dir, quota) \
  {dir "/cpu.cfs_quota_us", quota}, { dir "/cpu.cfs_period_us", "100000" }

constexpr process_quota_case process_quota_cases[] = {
    // The cpu hierarchy's quota, not one of cpuacct's or cpuset's mounts or
    // of the cgroups their lines name.
    {"cpu_not_cpuacct_or_cpuset",
     HYBRID_MOUNTS,
     "3:cpuset:/s\n2:cpuacct:/s\n1:cpu:/q\n0::/\n",
     {V1_QUOTA("cpu/q", "200000"), V1_QUOTA("cpu/s", "100000"), V1_QUOTA("cpuacct/q", "100000"),
      V1_QUOTA("cpuset/q", "100000")},
     2},
    // The cpu,cpuacct hierarchy that systemd and Docker mount.
    {"cpu_cpuacct",
     "30 24 0:26 / @/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n",
     "4:cpu,cpuacct:/q\n",
     {V1_QUOTA("cpu,cpuacct/q", "300000")},
     3},
    // A container's mount, whose root is the container's cgroup, which
    // /proc/self/cgroup names from the hierarchy's root.
    {"container_mount",
     "30 24 0:26 /docker/abc @/cpu ro - cgroup cgroup rw,cpu,cpuacct\n",
     "4:cpu,cpuacct:/docker/abc/inner\n",
     {V1_QUOTA("cpu/inner", "200000"), V1_QUOTA("cpu/docker/abc/inner", "100000")},
     2},
    // The container's processes in the mount's root itself.
    {"container_mount_root",
     "30 24 0:26 /docker/abc @/cpu ro - cgroup cgroup rw,cpu,cpuacct\n",
     "4:cpu,cpuacct:/docker/abc\n",
     {V1_QUOTA("cpu", "300000")},
     3},
    // A root that is only a prefix of the name: the mount does not show the cgroup.
    {"root_only_a_name_prefix",
     "30 24 0:26 /docker/ab @/cpu ro - cgroup cgroup rw,cpu,cpuacct\n",
     "4:cpu,cpuacct:/docker/abc\n",
     {V1_QUOTA("cpu/docker/abc", "100000"), V1_QUOTA("cpuc", "100000")},
     12},
    // A mount over an earlier one on the same mount point hides it.
    {"later_mount_hides_earlier",
     "27 24 0:24 / @/cpu rw - cgroup cgroup rw,cpu\n"
     "40 27 0:24 /q @/cpu rw - cgroup cgroup rw,cpu\n",
     "1:cpu:/q/inner\n",
     {V1_QUOTA("cpu/inner", "200000"), V1_QUOTA("cpu/q/inner", "100000")},
     2},
    // A mount point with a space, which mountinfo writes as \040.
    {"escaped_mount_point",
     "27 24 0:24 / @/cpu\\040x rw - cgroup cgroup rw,cpu\n",
     "1:cpu:/q\n",
     {V1_QUOTA("cpu x/q", "200000")},
     2},
    // Both v1 and v2 set a quota: the tighter counts, v2's here.
    {"v2_tighter",
     HYBRID_MOUNTS,
     "1:cpu:/q\n0::/q\n",
     {V1_QUOTA("cpu/q", "300000"), {"unified/q/cpu.max", "200000 100000"}},
     2},
    // ... and v1's here.
    {"v1_tighter",
     HYBRID_MOUNTS,
     "1:cpu:/q\n0::/q\n",
     {V1_QUOTA("cpu/q", "200000"), {"unified/q/cpu.max", "300000 100000"}},
     2},
    // A pure v2 machine.
    {"pure_v2",
     "30 24 0:26 / @/v2 rw - cgroup2 cgroup2 rw,nsdelegate,memory_recursiveprot\n",
     "0::/user.slice/q\n",
     {{"v2/user.slice/cpu.max", "200000 100000"}},
     2},
    // No cpu line in /proc/self/cgroup: the hierarchy holds no cgroup of the process.
    {"no_cpu_line",
     HYBRID_MOUNTS,
     "2:cpuacct:/q\n0::/\n",
     {V1_QUOTA("cpu/q", "100000"), V1_QUOTA("cpu", "100000")},
     12},
    // A v2 cgroup outside the process's cgroup namespace is not looked for
    // outside the mount.
    {"outside_the_namespace",
     HYBRID_MOUNTS,
     "0::/../x\n",
     {{"unified/cgroup.procs", ""}, {"x/cpu.max", "100000 100000"}},
     12},
    // No mountinfo.
    {"no_mountinfo", nullptr, "1:cpu:/q\n0::/q\n", {V1_QUOTA("cpu/q", "100000")}, 12},
};

#undef V1_QUOTA
#undef HYBRID_MOUNTS

class process_quota : public cgroup_tree,
                      public ::testing::WithParamInterface<process_quota_case> {};

TEST_P(process_quota, is_read_where_the_process_cgroups_are_mounted) {
  const process_quota_case& row = GetParam();
  for (const auto& file : row.files) {
    if (file[0] == nullptr) break;
    fs::create_directories((root_ / file[0]).parent_path());
    std::ofstream(root_ / file[0]) << file[1] << "\n";
  }
  if (row.mountinfo != nullptr) {
    std::string mountinfo = row.mountinfo;
    for (std::size_t at = mountinfo.find('@'); at != std::string::npos;
         at = mountinfo.find('@', at + 1)) {
      mountinfo.replace(at, 1, root_.string());
    }
    std::ofstream(root_ / "mountinfo") << mountinfo;
  }
  std::ofstream(root_ / "cgroup") << row.cgroup;
  EXPECT_EQ(process_cpu_limit((root_ / "mountinfo").c_str(), (root_ / "cgroup").c_str(), 12),
            row.expected);
}

INSTANTIATE_TEST_SUITE_P(cgroup_tree, process_quota, ::testing::ValuesIn(process_quota_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The kernel's own cgroups are tried in system_test.cpp.

}  // namespace
