#include "parallel.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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

}  // namespace
