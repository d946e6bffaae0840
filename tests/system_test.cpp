#include "common/system.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/limits.h"
#include "common/parallel.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t none = UINT64_MAX;
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// A fake tree in a temporary directory, removed afterwards.
class fake_tree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "edgehold-memory-XXXXXX").string();
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    root_ = name;
  }
  void TearDown() override { fs::remove_all(root_); }
  // Writes each {name below the tree, contents} of `files` up to the first
  // null name.
  template <std::size_t n>
  void write(const char* const (&files)[n][2]) {
    for (const auto& file : files) {
      if (file[0] == nullptr) break;
      fs::create_directories((root_ / file[0]).parent_path());
      std::ofstream(root_ / file[0]) << file[1] << "\n";
    }
  }
  fs::path root_;
};

// ---------------------------------------------------------------------------
// cgroup_memory_room and cgroup_v1_memory_room over a fake hierarchy

struct room_case {
  const char* name;
  int version;              // 1 or 2
  const char* files[8][2];  // below the hierarchy's mount
  const char* path;
  std::uint64_t expected;
  bool skip_top = false;  // the mount's own directory left out, as for a hierarchy's root
};
void PrintTo(const room_case& row, std::ostream* os) { *os << row.name; }

constexpr room_case room_cases[] = {
    // "max" everywhere: no limit, however much is used.
    {"v2_max_everywhere",
     2,
     {{"memory.max", "max"}, {"a/memory.max", "max"}, {"a/memory.current", "5000"}},
     "/a",
     none},
    // The limit less the usage.
    {"v2_limit_less_usage", 2, {{"a/memory.max", "1000"}, {"a/memory.current", "300"}}, "/a", 700},
    // Plus the inactive file cache, and not the active one.
    {"v2_plus_inactive_file",
     2,
     {{"a/memory.max", "1000"},
      {"a/memory.current", "900"},
      {"a/memory.stat", "anon 100\nactive_file 300\ninactive_file 400"}},
     "/a",
     500},
    // Used past the limit: no room, not a wrapped-around figure.
    {"v2_used_past_limit", 2, {{"a/memory.max", "1000"}, {"a/memory.current", "1500"}}, "/a", 0},
    // More cache than usage (figures read at different moments): the limit.
    {"v2_more_cache_than_usage",
     2,
     {{"a/memory.max", "1000"},
      {"a/memory.current", "100"},
      {"a/memory.stat", "inactive_file 400"}},
     "/a",
     1000},
    // memory.high below memory.max is the limit.
    {"v2_high_below_max",
     2,
     {{"a/memory.max", "1000"}, {"a/memory.high", "600"}, {"a/memory.current", "100"}},
     "/a",
     500},
    // The tightest on the way up: /a is nearly full with its other children.
    {"v2_tightest_on_the_way_up",
     2,
     {{"a/memory.max", "2000"},
      {"a/memory.current", "1900"},
      {"a/b/c/memory.max", "1000"},
      {"a/b/c/memory.current", "0"}},
     "/a/b/c",
     100},
    // A descendant's limit does not hold for a cgroup.
    {"v2_not_from_descendants",
     2,
     {{"a/b/memory.max", "1000"}, {"a/b/memory.current", "0"}},
     "/a",
     none},
    // Unreadable limits set none; a limit whose usage is unreadable counts in full.
    {"v2_unreadable",
     2,
     {{"a/memory.max", "junk"}, {"a/memory.high", ""}, {"a/b/memory.max", "1000"}},
     "/a/b",
     1000},
    // The kernel's v1 "no limit": LONG_MAX in 4 KiB pages, also at the root.
    {"v1_no_limit_4k_pages",
     1,
     {{"memory.limit_in_bytes", "9223372036854771712"},
      {"a/memory.limit_in_bytes", "9223372036854771712"},
      {"a/memory.usage_in_bytes", "5000"}},
     "/a",
     none},
    // ... and in 64 KiB pages.
    {"v1_no_limit_64k_pages", 1, {{"a/memory.limit_in_bytes", "9223372036854710272"}}, "/a", none},
    // The limit less the usage plus the cache of the cgroup and its
    // descendants (total_inactive_file), not of the cgroup alone.
    {"v1_total_inactive_file",
     1,
     {{"a/memory.limit_in_bytes", "268435456"},
      {"a/memory.usage_in_bytes", "200000000"},
      {"a/memory.stat", "inactive_file 1000\ntotal_inactive_file 50000000"}},
     "/a",
     118435456},
    // The tightest on the way up.
    {"v1_tightest_on_the_way_up",
     1,
     {{"a/memory.limit_in_bytes", "4000"},
      {"a/memory.usage_in_bytes", "3000"},
      {"a/b/memory.limit_in_bytes", "2000"},
      {"a/b/memory.usage_in_bytes", "0"}},
     "/a/b/",
     1000},
    // Used past the limit.
    {"v1_used_past_limit",
     1,
     {{"a/memory.limit_in_bytes", "4000"}, {"a/memory.usage_in_bytes", "8000"}},
     "/a",
     0},
    // Unreadable: a negative figure, a word, an empty file.
    {"v1_unreadable",
     1,
     {{"memory.limit_in_bytes", "-1"},
      {"a/memory.limit_in_bytes", "lots"},
      {"a/b/memory.limit_in_bytes", ""}},
     "/a/b",
     none},
    // The mount's own directory left out: only /a's limit counts.
    {"v2_top_left_out",
     2,
     {{"memory.max", "1000"}, {"a/memory.max", "5000"}, {"a/memory.current", "0"}},
     "/a",
     5000,
     true},
    // ... and a process in the top directory itself is limited by nothing.
    {"v2_top_alone_left_out", 2, {{"memory.max", "1000"}}, "", none, true},
    // The same in v1.
    {"v1_top_left_out",
     1,
     {{"memory.limit_in_bytes", "1000"}, {"a/memory.limit_in_bytes", "4000"}},
     "/a",
     4000,
     true},
};

class memory_room : public fake_tree, public ::testing::WithParamInterface<room_case> {};

TEST_P(memory_room, is_the_tightest_limit_less_usage_plus_inactive_cache) {
  const room_case& row = GetParam();
  write(row.files);
  const std::uint64_t room = row.version == 1
                                 ? cgroup_v1_memory_room(root_.c_str(), row.path, !row.skip_top)
                                 : cgroup_memory_room(root_.c_str(), row.path, !row.skip_top);
  EXPECT_EQ(room, row.expected);
}

INSTANTIATE_TEST_SUITE_P(cgroup_tree, memory_room, ::testing::ValuesIn(room_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A cgroup path with ".." is not followed out of the mount.
TEST_F(fake_tree, memory_room_of_a_path_out_of_the_mount_is_not_read) {
  const char* const files[][2] = {
      {"memory.max", "1000"}, {"memory.limit_in_bytes", "1000"}, {"a/b/memory.max", "max"}};
  write(files);
  const std::string mount = (root_ / "a").string();
  EXPECT_EQ(cgroup_memory_room(mount.c_str(), "/.."), none);
  EXPECT_EQ(cgroup_v1_memory_room(mount.c_str(), "/b/../.."), none);
}

// ---------------------------------------------------------------------------
// Where the hierarchy's root is: a mount of it shows no cgroup.type (v2) or
// shows release_agent (v1); a container's mount of its own cgroup does not.

TEST_F(fake_tree, the_root_of_a_hierarchy_is_told_from_a_cgroup_below_it) {
  const std::string mountinfo = (root_ / "mountinfo").string();
  const std::string cgroup = (root_ / "cgroup").string();
  std::ofstream(mountinfo) << "30 24 0:26 / " << root_.string()
                           << "/memory rw shared:14 - cgroup cgroup rw,memory\n"
                           << "28 24 0:25 / " << root_.string()
                           << "/unified rw shared:12 - cgroup2 cgroup2 rw\n";
  std::ofstream(cgroup) << "4:memory:/q\n0::/q\n";
  const char* const roots[][2] = {{"memory/release_agent", ""}, {"unified/cgroup.procs", ""}};
  write(roots);
  EXPECT_TRUE(locate_cgroup(mountinfo.c_str(), cgroup.c_str(), nullptr).top_is_root);
  EXPECT_TRUE(locate_cgroup(mountinfo.c_str(), cgroup.c_str(), "memory").top_is_root);

  fs::remove(root_ / "memory/release_agent");
  const char* const below[][2] = {{"unified/cgroup.type", "domain"}};
  write(below);
  const cgroup_place v2 = locate_cgroup(mountinfo.c_str(), cgroup.c_str(), nullptr);
  const cgroup_place v1 = locate_cgroup(mountinfo.c_str(), cgroup.c_str(), "memory");
  ASSERT_TRUE(v2.found);
  ASSERT_TRUE(v1.found);
  EXPECT_FALSE(v2.top_is_root);
  EXPECT_FALSE(v1.top_is_root);
  EXPECT_EQ(std::string(v2.path), "/q");

  // From copies of the two files, read once for every hierarchy: the same.
  const text_copy mountinfo_copy(mountinfo.c_str()), cgroup_copy(cgroup.c_str());
  for (const char* controller : {static_cast<const char*>(nullptr), "memory"}) {
    const cgroup_place copied = locate_cgroup(mountinfo_copy, cgroup_copy, controller);
    const cgroup_place& read = controller == nullptr ? v2 : v1;
    EXPECT_TRUE(copied.found);
    EXPECT_EQ(copied.top_is_root, read.top_is_root);
    EXPECT_EQ(std::string(copied.mount), read.mount);
    EXPECT_EQ(std::string(copied.path), read.path);
  }
  EXPECT_FALSE(locate_cgroup(mountinfo_copy, cgroup_copy, "cpu").found);
}

// ---------------------------------------------------------------------------
// The memory rule: working memory, pixel limit, stream limit

struct rule_case {
  const char* name;
  unsigned cpus, pool_started;
  std::uint64_t usable, held;
  std::uint64_t working, pixels, stream;
};
void PrintTo(const rule_case& row, std::ostream* os) { *os << row.name; }

constexpr rule_case rule_cases[] = {
    // One CPU: 64 MiB and one encoder's tables; no pool thread to start.
    {"one_cpu", 1, 0, 1068 * mib, 0, 68 * mib, 500 * mib, 1000 * mib / 3},
    // Four CPUs: four encoders' tables and three stacks still to start.
    {"four_cpus", 4, 0, 1104 * mib, 0, 104 * mib, 500 * mib, 1000 * mib / 3},
    // The pool has started its threads: their stacks are mapped already.
    {"pool_started", 4, 3, 1080 * mib, 0, 80 * mib, 500 * mib, 1000 * mib / 3},
    // A stream's bytes held in memory are taken before the pixels' share.
    {"bytes_held", 1, 0, 1068 * mib, 200 * mib, 68 * mib, 400 * mib, 1000 * mib / 3},
    // Less than the working memory: nothing for pixels or streams.
    {"nothing_left", 4, 0, 60 * mib, 0, 104 * mib, 0, 0},
    // More held than anything: no wrap-around.
    {"held_past_everything", 1, 0, none, none, 68 * mib, 0, (none - 68 * mib) / 3},
    // No CPU counted still takes one.
    {"no_cpus", 0, 0, 1068 * mib, 0, 68 * mib, 500 * mib, 1000 * mib / 3},
};

class memory_rule : public ::testing::TestWithParam<rule_case> {};

TEST_P(memory_rule, shares_what_is_left_among_two_copies_of_the_pixels) {
  const rule_case& row = GetParam();
  limits_in_force limits;
  limits.cpus = row.cpus;
  limits.pool_started = row.pool_started;
  limits.usable = row.usable;
  limits.thread_stack = 8 * mib;
  EXPECT_EQ(working_memory(limits), row.working);
  EXPECT_EQ(pixel_limit(limits, row.held), row.pixels);
  EXPECT_EQ(stream_limit(limits), row.stream);
}

INSTANTIATE_TEST_SUITE_P(limits, memory_rule, ::testing::ValuesIn(rule_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// The bytes of an input that buy its decoder CPU time

struct grant_case {
  const char* name;
  std::uint64_t apparent, allocated, stream_limit;
  std::uint64_t bytes;
  unsigned seconds;  // the first grant: 2 s + 1 s a started MB
};
void PrintTo(const grant_case& row, std::ostream* os) { *os << row.name; }

constexpr std::uint64_t gb = 1'000'000'000;

constexpr grant_case grant_cases[] = {
    // A whole file: its size (its blocks round up to 4 KiB).
    {"whole_file", 3'000'000, 3'002'368, gb, 3'000'000, 5},
    // `truncate -s 50G` of a 2 KB file: the bytes it holds, not hours of CPU.
    {"sparse_file", 50 * gb, 4096, gb, 4096, 3},
    // Blocks kept past its end (fallocate --keep-size): its size.
    {"blocks_past_its_end", 2000, gb, gb, 2000, 3},
    // More than a stream may bring: the stream limit.
    {"past_the_stream_limit", 5 * gb, 5 * gb, gb, gb, 1002},
    // An empty file: the base time.
    {"empty", 0, 0, gb, 0, 2},
};

class decoder_grant : public ::testing::TestWithParam<grant_case> {};

TEST_P(decoder_grant, is_bought_by_the_bytes_a_file_holds) {
  const grant_case& row = GetParam();
  const std::uint64_t bytes = input_bytes_for(row.apparent, row.allocated, row.stream_limit);
  EXPECT_EQ(bytes, row.bytes);
  const decoder_budget budget = budget_for(gb, bytes, 0, 0);
  EXPECT_EQ(budget.cpu_seconds / budget.cpu_scale, row.seconds);
}

INSTANTIATE_TEST_SUITE_P(limits, decoder_grant, ::testing::ValuesIn(grant_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// plan_flight

struct flight_case {
  const char* name;
  unsigned cpus;
  std::uint64_t usable, image_bytes;
  unsigned cap;
  flight_plan expected;
};
void PrintTo(const flight_case& row, std::ostream* os) { *os << row.name; }

// The filter's smooth_worker_bytes, and a common default stack.
constexpr std::uint64_t worker_bytes = 256 << 10;
constexpr std::uint64_t stack = 8 * mib;
// The run's working memory with every pool thread to start: 64 MiB, 4 MiB of
// encoder tables a CPU, a stack for each CPU but the caller's.
constexpr std::uint64_t working_4 = 104 * mib, working_8 = 152 * mib;
// Each image's thread: its stack and 80 MiB of heap and save windows.
constexpr std::uint64_t thread_cost = 88 * mib;

constexpr flight_case flight_cases[] = {
    // No image sized yet: one in flight.
    {"none_sized", 4, none, 0, 0, {1}},
    // Small images (one filter worker each): two a CPU.
    {"small_two_a_cpu", 4, none, 100 << 10, 0, {8}},
    // Just under two workers' worth is still small.
    {"just_small", 4, none, 2 * worker_bytes - 1, 0, {8}},
    // Two workers' worth: one a CPU.
    {"large_one_a_cpu", 4, none, 2 * worker_bytes, 0, {4}},
    // -j caps them.
    {"the_cap", 4, none, 100 << 10, 3, {3}},
    // A cap above what the CPUs allow changes nothing.
    {"a_cap_above", 4, none, 4 * mib, 16, {4}},
    // Memory for one and most of a second: one.
    {"fits_one", 4, working_4 + 2 * (200 * mib + thread_cost) - 1, 100 * mib, 0, {1}},
    // Memory for three: three, of the eight CPUs allow.
    {"fits_three", 8, working_8 + 3 * (20 * mib + thread_cost) + 50 * mib, 10 * mib, 0, {3}},
    // Pixels counted twice: room for two, where once would give three.
    {"pixels_twice", 4, working_4 + 2 * (200 * mib + thread_cost), 100 * mib, 0, {2}},
    // Less than the working memory: still one.
    {"below_the_working_memory", 4, 50 * mib, mib, 0, {1}},
    // Pixels whose double overflows: one, not a wrapped-around figure.
    {"overflow_of_twice", 4, none, none / 2 + 1, 0, {1}},
    {"overflow_of_the_largest", 4, none, none, 0, {1}},
    // No CPUs counted: one, and two small images.
    {"no_cpus", 0, none, 100 << 10, 0, {2}},
};

class flight : public ::testing::TestWithParam<flight_case> {};

TEST_P(flight, follows_the_cpus_the_cap_and_the_memory_rule) {
  const flight_case& row = GetParam();
  const flight_plan plan =
      plan_flight(row.cpus, row.usable, row.image_bytes, row.cap, worker_bytes, stack);
  EXPECT_EQ(plan.images, row.expected.images);
}

INSTANTIATE_TEST_SUITE_P(limits, flight, ::testing::ValuesIn(flight_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// usable_memory over fake files

struct usable_case {
  const char* name;
  const char* meminfo;      // null: no file
  const char* statm;        // null: no file
  const char* mountinfo;    // "@" stands for the fake tree's directory; null: no file
  const char* cgroup;       // null: no file
  const char* files[6][2];  // cgroup files below the fake tree
  std::uint64_t physical, page, address_space_limit, data_limit;
  std::uint64_t expected;
};
void PrintTo(const usable_case& row, std::ostream* os) { *os << row.name; }

constexpr const char* meminfo_2000000_kib =
    "MemTotal:        8000000 kB\nMemFree:             100 kB\nMemAvailable:    2000000 kB\n";
// 100 MiB of address space, 50 MiB of data in 4 KiB pages.
constexpr const char* statm_100_50_mib = "25600 1000 500 100 0 12800 0";
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

#define HYBRID_MEMORY_MOUNTS                                              \
  "30 24 0:26 / @/memory rw,nosuid shared:14 - cgroup cgroup rw,memory\n" \
  "28 24 0:25 / @/unified rw,nosuid shared:12 - cgroup2 cgroup2 rw,nsdelegate\n"

constexpr usable_case usable_cases[] = {
    // Nothing known: no limit.
    {"nothing_known", nullptr, nullptr, nullptr, nullptr, {}, none, 4096, none, none, none},
    // The physical memory alone.
    {"physical", nullptr, nullptr, nullptr, nullptr, {}, 8 * gib, 4096, none, none, 8 * gib},
    // MemAvailable, in KiB.
    {"mem_available",
     meminfo_2000000_kib,
     nullptr,
     nullptr,
     nullptr,
     {},
     8 * gib,
     4096,
     none,
     none,
     2048000000},
    // A kernel older than MemAvailable.
    {"no_mem_available",
     "MemTotal: 8000000 kB\nMemFree: 100 kB\n",
     nullptr,
     nullptr,
     nullptr,
     {},
     8 * gib,
     4096,
     none,
     none,
     8 * gib},
    // RLIMIT_AS less the address space mapped.
    {"address_space",
     nullptr,
     statm_100_50_mib,
     nullptr,
     nullptr,
     {},
     8 * gib,
     4096,
     gib,
     none,
     gib - 100 * mib},
    // RLIMIT_DATA less the data mapped, statm's sixth figure.
    {"data",
     nullptr,
     statm_100_50_mib,
     nullptr,
     nullptr,
     {},
     8 * gib,
     4096,
     none,
     200 * mib,
     150 * mib},
    // statm counts pages of the page size: 64 KiB here.
    {"statm_page_size",
     nullptr,
     "1600 10 10 10 0 800 0",
     nullptr,
     nullptr,
     {},
     8 * gib,
     65536,
     gib,
     none,
     gib - 100 * mib},
    // An address space limit already reached: nothing left.
    {"address_space_reached",
     nullptr,
     statm_100_50_mib,
     nullptr,
     nullptr,
     {},
     8 * gib,
     4096,
     64 * mib,
     none,
     0},
    // statm unreadable: the limits count in full.
    {"statm_missing",
     nullptr,
     nullptr,
     nullptr,
     nullptr,
     {},
     8 * gib,
     4096,
     gib,
     512 * mib,
     512 * mib},
    // statm damaged: the same.
    {"statm_damaged", nullptr, "lots", nullptr, nullptr, {}, 8 * gib, 4096, gib, none, gib},
    // The v1 memory cgroup of a hybrid machine.
    {"v1_hybrid",
     nullptr,
     nullptr,
     HYBRID_MEMORY_MOUNTS,
     "4:memory:/process_api/x\n0::/\n",
     {{"memory/process_api/x/memory.limit_in_bytes", "268435456"},
      {"memory/process_api/x/memory.usage_in_bytes", "68435456"}},
     8 * gib,
     4096,
     none,
     none,
     200000000},
    // A container's v1 mount, whose root is the container's cgroup.
    {"v1_container",
     nullptr,
     nullptr,
     "30 24 0:26 /docker/abc @/memory ro - cgroup cgroup rw,memory\n",
     "4:memory:/docker/abc\n",
     {{"memory/memory.limit_in_bytes", "268435456"}},
     8 * gib,
     4096,
     none,
     none,
     268435456},
    // A pure v2 machine's memory.high.
    {"v2_high",
     nullptr,
     nullptr,
     "30 24 0:26 / @/v2 rw - cgroup2 cgroup2 rw,nsdelegate,memory_recursiveprot\n",
     "0::/user.slice/q\n",
     {{"v2/user.slice/memory.max", "max"},
      {"v2/user.slice/memory.high", "1000000"},
      {"v2/user.slice/memory.current", "400000"}},
     8 * gib,
     4096,
     none,
     none,
     600000},
    // v1 and v2 both: the tighter.
    {"v1_and_v2",
     nullptr,
     nullptr,
     HYBRID_MEMORY_MOUNTS,
     "4:memory:/q\n0::/q\n",
     {{"memory/q/memory.limit_in_bytes", "3000000"}, {"unified/q/memory.max", "2000000"}},
     8 * gib,
     4096,
     none,
     none,
     2000000},
    // The tightest of all: the data limit's room here.
    {"tightest_of_all",
     meminfo_2000000_kib,
     statm_100_50_mib,
     HYBRID_MEMORY_MOUNTS,
     "4:memory:/q\n0::/q\n",
     {{"memory/q/memory.limit_in_bytes", "1000000000"}},
     8 * gib,
     4096,
     gib,
     100 * mib,
     50 * mib},
};

#undef HYBRID_MEMORY_MOUNTS

class usable_memory_of : public fake_tree, public ::testing::WithParamInterface<usable_case> {
 protected:
  // Writes `text` to `name` in the tree, "@" replaced with the tree's directory.
  // Result: the file's name, or null for null text.
  const char* put(const char* name, const char* text, std::string* kept) {
    if (text == nullptr) return nullptr;
    std::string contents = text;
    for (std::size_t at = contents.find('@'); at != std::string::npos;
         at = contents.find('@', at + 1)) {
      contents.replace(at, 1, root_.string());
    }
    *kept = (root_ / name).string();
    std::ofstream(*kept) << contents;
    return kept->c_str();
  }
};

TEST_P(usable_memory_of, is_the_tightest_of_all_limits) {
  const usable_case& row = GetParam();
  write(row.files);
  std::string meminfo, statm, mountinfo, cgroup;
  memory_sources sources;
  sources.meminfo = put("meminfo", row.meminfo, &meminfo);
  sources.statm = put("statm", row.statm, &statm);
  sources.mountinfo = put("mountinfo", row.mountinfo, &mountinfo);
  sources.cgroup = put("cgroup", row.cgroup, &cgroup);
  sources.physical = row.physical;
  sources.page = row.page;
  sources.address_space_limit = row.address_space_limit;
  sources.data_limit = row.data_limit;
  EXPECT_EQ(usable_memory(sources), row.expected);
}

INSTANTIATE_TEST_SUITE_P(fake_files, usable_memory_of, ::testing::ValuesIn(usable_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// This machine

// A figure that a forked child works out, handed to the parent through a pipe.
// Exit codes other than 0 name a step of the child's that failed.
template <class Work>
bool in_child(Work work, std::uint64_t* figure, int* code) {
  int ends[2];
  if (pipe(ends) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    std::uint64_t value = 0;
    const int step = work(&value);
    if (step == 0 && ::write(ends[1], &value, sizeof value) != sizeof value) _exit(99);
    _exit(step);
  }
  close(ends[1]);
  const bool read_back =
      pid > 0 && read(ends[0], figure, sizeof *figure) == static_cast<ssize_t>(sizeof *figure);
  close(ends[0]);
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
  *code = WEXITSTATUS(status);
  return *code != 0 || read_back;
}

// At most what the kernel says is available, give or take what other
// processes free between the two reads.
TEST(usable_memory, of_this_process_is_at_most_the_available_memory) {
  const std::uint64_t usable = usable_memory();
  std::ifstream meminfo("/proc/meminfo");
  std::uint64_t available_kib = 0;
  for (std::string key; meminfo >> key;) {
    if (key == "MemAvailable:" && meminfo >> available_kib) break;
  }
  if (available_kib == 0) GTEST_SKIP() << "/proc/meminfo tells no MemAvailable";
  EXPECT_GT(usable, 16 * mib);
  EXPECT_LE(usable, physical_memory());
  EXPECT_LE(usable, available_kib * 1024 / 20 * 21 + 64 * mib);
}

// The soft limits as getrlimit gives them, and the process's own statm: 64 MiB
// more than is mapped now leaves at most 64 MiB.
TEST(usable_memory, follows_the_address_space_and_data_limits) {
  for (const auto resource : {RLIMIT_AS, RLIMIT_DATA}) {
    SCOPED_TRACE(resource == RLIMIT_AS ? "RLIMIT_AS" : "RLIMIT_DATA");
    std::uint64_t usable = 0;
    int code = 0;
    ASSERT_TRUE(in_child(
        [resource](std::uint64_t* value) {
          std::ifstream statm("/proc/self/statm");
          std::uint64_t size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
          if (!(statm >> size >> resident >> shared >> text >> lib >> data)) return 1;
          const std::uint64_t mapped = (resource == RLIMIT_AS ? size : data) * page_size();
          const rlimit limit{mapped + 64 * mib, RLIM_INFINITY};
          if (setrlimit(resource, &limit) != 0) return 2;
          *value = usable_memory();
          // The limits in force count the same.
          const std::uint64_t in_force = limits_now().usable;
          if (in_force > 64 * mib || in_force < 32 * mib) return 3;
          return 0;
        },
        &usable, &code));
    ASSERT_EQ(code, 0);
    EXPECT_LE(usable, 64 * mib);
    EXPECT_GT(usable, 32 * mib);
  }
}

// The limits in force agree with the functions that read each figure alone.
TEST(limits_now, agrees_with_the_figures_read_alone) {
  const limits_in_force now = limits_now();
  EXPECT_EQ(now.cpus, usable_cpus());
  EXPECT_EQ(now.physical, physical_memory());
  EXPECT_EQ(now.pool_started, pool_threads_started());
  EXPECT_LE(now.usable, physical_memory());
  EXPECT_GT(now.usable, 16 * mib);
  // What is mapped moves a little between the two reads.
  const std::uint64_t mapped = mapped_bytes();
  EXPECT_GT(now.mapped, 0u);
  EXPECT_LT(now.mapped, mapped + 64 * mib);
  EXPECT_GT(now.mapped + 64 * mib, mapped);
  pthread_attr_t defaults;
  ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
  std::size_t stack_size = 0;
  ASSERT_EQ(pthread_attr_getstacksize(&defaults, &stack_size), 0);
  pthread_attr_destroy(&defaults);
  EXPECT_EQ(now.thread_stack, stack_size);
  EXPECT_EQ(this_process().page, page_size());
}

// A child forked after its parent read the limits, and moved to one CPU,
// reads its own.
TEST(limits_now, of_a_forked_child_are_its_own) {
  const unsigned parent_cpus = limits_now().cpus;
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  if (CPU_COUNT(&set) < 2) GTEST_SKIP() << "one CPU: a narrower set would not show";
  std::size_t first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  std::uint64_t cpus = 0;
  int code = 0;
  ASSERT_TRUE(in_child(
      [first](std::uint64_t* value) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) return 1;
        const limits_in_force now = limits_now();
        if (usable_cpus() != now.cpus) return 2;
        *value = now.cpus;
        return 0;
      },
      &cpus, &code));
  ASSERT_EQ(code, 0);
  EXPECT_EQ(cpus, 1u);
  EXPECT_EQ(limits_now().cpus, parent_cpus);
}

// ---------------------------------------------------------------------------
// The kernel's own cgroups, as root: a child moved into a cgroup with a limit
// finds it, also through a container-style mount whose root is a cgroup below
// the hierarchy's root; a limit set once the child has read the limits in
// force shows in the next limits it reads.

struct real_case {
  const char* name;
  const char* controller;      // "cpu" or "memory"
  int version;                 // 1 or 2
  bool container;              // the test cgroup bound over the hierarchy's mount point
  const char* limits[2][2];    // files written in the child's cgroup, in order
  bool while_running = false;  // written by the child, between two limits_now()
};
void PrintTo(const real_case& row, std::ostream* os) { *os << row.name; }

constexpr real_case real_cases[] = {
    // One CPU by cfs_quota_us and cfs_period_us.
    {"cpu_v1", "cpu", 1, false, {{"cpu.cfs_period_us", "100000"}, {"cpu.cfs_quota_us", "100000"}}},
    // The same through a container's mount.
    {"cpu_v1_container",
     "cpu",
     1,
     true,
     {{"cpu.cfs_period_us", "100000"}, {"cpu.cfs_quota_us", "100000"}}},
    // One CPU by cpu.max.
    {"cpu_v2", "cpu", 2, false, {{"cpu.max", "100000 100000"}}},
    // The same through a container's mount.
    {"cpu_v2_container", "cpu", 2, true, {{"cpu.max", "100000 100000"}}},
    // 256 MiB by memory.limit_in_bytes.
    {"memory_v1", "memory", 1, false, {{"memory.limit_in_bytes", "268435456"}}},
    // The same through a container's mount.
    {"memory_v1_container", "memory", 1, true, {{"memory.limit_in_bytes", "268435456"}}},
    // 256 MiB by memory.max.
    {"memory_v2", "memory", 2, false, {{"memory.max", "268435456"}}},
    // The same through a container's mount.
    {"memory_v2_container", "memory", 2, true, {{"memory.max", "268435456"}}},
    // Each limit set while the child runs, after it has read the limits once.
    {"cpu_v1_while_running",
     "cpu",
     1,
     false,
     {{"cpu.cfs_period_us", "100000"}, {"cpu.cfs_quota_us", "100000"}},
     true},
    {"cpu_v2_while_running", "cpu", 2, false, {{"cpu.max", "100000 100000"}}, true},
    {"memory_v1_while_running", "memory", 1, false, {{"memory.limit_in_bytes", "268435456"}}, true},
    {"memory_v2_while_running", "memory", 2, false, {{"memory.max", "268435456"}}, true},
};

bool write_file(const std::string& name, const char* text) {
  const int fd = open(name.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t length = std::strlen(text);
  const bool written = ::write(fd, text, length) == static_cast<ssize_t>(length);
  return close(fd) == 0 && written;
}

bool is_filesystem(const char* dir, long magic) {
  struct statfs about {};
  return statfs(dir, &about) == 0 && static_cast<long>(about.f_type) == magic;
}

bool list_holds(const std::string& list, const std::string& name, char separator) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = list.find(separator, start);
    if (list.compare(start, end == std::string::npos ? end : end - start, name) == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// This process's cgroup in the v1 hierarchy of `controller`, from
// /proc/self/cgroup; "" where it has none.
std::string own_v1_cgroup(const std::string& controller) {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    if (list_holds(line.substr(first + 1, second - first - 1), controller, ',')) {
      return line.substr(second + 1);
    }
  }
  return "";
}

// A cgroup <base>/edgehold-test-XXXXXX/inner for the test, removed afterwards.
class test_cgroup {
 public:
  ~test_cgroup() {
    if (!inner_.empty()) rmdir(inner_.c_str());
    if (!outer_.empty()) rmdir(outer_.c_str());
  }
  // Creates it; on v2 with `v2_controller` enabled for the inner cgroup.
  // Result: an empty string, or why it could not be made.
  std::string create(const std::string& base, const char* v2_controller) {
    std::string name = base + "/edgehold-test-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) return "cannot create a cgroup in " + base;
    outer_ = name;
    if (v2_controller != nullptr && !write_file(outer_ + "/cgroup.subtree_control",
                                                (std::string("+") + v2_controller).c_str())) {
      return "cannot enable " + std::string(v2_controller) + " below " + outer_;
    }
    if (mkdir((outer_ + "/inner").c_str(), 0755) != 0) return "cannot create a cgroup in " + outer_;
    inner_ = outer_ + "/inner";
    return "";
  }
  const std::string& outer() const { return outer_; }
  const std::string& inner() const { return inner_; }

 private:
  std::string outer_, inner_;
};

class real_cgroup : public ::testing::TestWithParam<real_case> {};

TEST_P(real_cgroup, limits_a_child_moved_into_it) {
  const real_case& row = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "creating cgroups needs root";
  const bool cpu = std::strcmp(row.controller, "cpu") == 0;
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  if (cpu && CPU_COUNT(&set) < 2) GTEST_SKIP() << "one CPU: a quota of one CPU would not show";

  std::string mount_point, base;
  if (row.version == 1) {
    mount_point = std::string("/sys/fs/cgroup/") + row.controller;
    if (!is_filesystem(mount_point.c_str(), CGROUP_SUPER_MAGIC)) {
      GTEST_SKIP() << "no cgroup v1 " << row.controller << " hierarchy at " << mount_point;
    }
    // Below the process's own cgroup, so that the child stays within its
    // ancestors' limits and accounting.
    const std::string own = own_v1_cgroup(row.controller);
    base = own == "/" ? mount_point : mount_point + own;
  } else {
    for (const char* candidate : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
      if (is_filesystem(candidate, CGROUP2_SUPER_MAGIC)) mount_point = candidate;
      if (!mount_point.empty()) break;
    }
    if (mount_point.empty()) GTEST_SKIP() << "no cgroup v2 hierarchy is mounted";
    std::string available, enabled;
    std::getline(std::ifstream(mount_point + "/cgroup.controllers"), available);
    std::getline(std::ifstream(mount_point + "/cgroup.subtree_control"), enabled);
    if (!list_holds(available, row.controller, ' ')) {
      const bool v1 = is_filesystem(("/sys/fs/cgroup/" + std::string(row.controller)).c_str(),
                                    CGROUP_SUPER_MAGIC);
      GTEST_SKIP() << "the cgroup v2 hierarchy at " << mount_point << " has no " << row.controller
                   << " controller" << (v1 ? ": a v1 hierarchy holds it" : "");
    }
    if (!list_holds(enabled, row.controller, ' ')) {
      GTEST_SKIP() << "the cgroup v2 hierarchy at " << mount_point << " does not give its cgroups "
                   << "the " << row.controller << " controller";
    }
    // At the root: v2 enables controllers only for cgroups whose parent holds
    // no process, which the process's own cgroup does.
    base = mount_point;
  }
  test_cgroup cgroup;
  const std::string why = cgroup.create(base, row.version == 2 ? row.controller : nullptr);
  if (!why.empty()) GTEST_SKIP() << why;
  const auto write_limits = [&]() {
    for (const auto& limit : row.limits) {
      if (limit[0] != nullptr && !write_file(cgroup.inner() + "/" + limit[0], limit[1])) {
        return false;
      }
    }
    return true;
  };
  if (!row.while_running && !write_limits()) GTEST_SKIP() << "cannot write the limits";
  // The parent's facts are read and kept: the child must read its own.
  (void)limits_now();

  std::uint64_t figure = 0;
  int code = 0;
  ASSERT_TRUE(in_child(
      [&](std::uint64_t* value) {
        if (!write_file(cgroup.inner() + "/cgroup.procs", std::to_string(getpid()).c_str())) {
          return 2;
        }
        // What a container without a cgroup namespace sees: the hierarchy
        // mounted from its own cgroup, and its cgroup named in full in
        // /proc/self/cgroup. The limit is on a cgroup below the mount_point's root,
        // so that it is found only by reading the path below that root.
        if (row.container &&
            (unshare(CLONE_NEWNS) != 0 ||
             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount(cgroup.outer().c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0)) {
          return 3;
        }
        if (row.while_running) {
          (void)limits_now();
          if (!write_limits()) return 4;
          const limits_in_force now = limits_now();
          if (cpu && usable_cpus() != now.cpus) return 5;
          *value = cpu ? now.cpus : now.usable;
          return 0;
        }
        *value = cpu ? usable_cpus() : usable_memory();
        return 0;
      },
      &figure, &code));
  if (code == 2) GTEST_SKIP() << "cannot move a process into " << cgroup.inner();
  if (code == 4) GTEST_SKIP() << "cannot write the limits in " << cgroup.inner();
  if (code == 3) GTEST_SKIP() << "cannot bind-mount " << cgroup.outer() << " over " << mount_point;
  ASSERT_EQ(code, 0);
  if (cpu) {
    EXPECT_EQ(figure, 1u);
  } else {
    EXPECT_LE(figure, 256 * mib);
    EXPECT_GT(figure, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(system, real_cgroup, ::testing::ValuesIn(real_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
