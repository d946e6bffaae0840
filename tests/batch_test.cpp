// End-to-end tests of edgehold-batch: the built binary over trees of inputs
// in a fresh directory, every result held to the bytes that an edgehold run
// writes for the same input, every failure's line to the one edgehold prints.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/progress.h"
#include "images.h"
#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

// The name of a table's case in the test's own name: its `label`, or its
// `name`.
constexpr auto case_label = [](const auto& info) { return std::string(info.param.label); };
constexpr auto case_name = [](const auto& info) { return std::string(info.param.name); };

constexpr const char* batch_binary = EDGEHOLD_BATCH_BINARY;

class batch : public tool_test {
 protected:
  run_result run_batch(const std::vector<std::string>& args,
                       const std::function<void()>& in_child = {}) {
    return run_program(batch_binary, dir_, args, in_child);
  }

  // Writes a small image as `name` below dir_ (directories made), each one
  // different.
  void make_input(const fs::path& name, FREE_IMAGE_FORMAT fif = FIF_PNG, unsigned bpp = 24) {
    fs::create_directories((dir_ / name).parent_path());
    bitmap_ptr image = make_bitmap(23 + seed_ % 7, 17 + seed_ % 5, bpp, pattern::blocks, seed_);
    ++seed_;
    ASSERT_TRUE(save(image.get(), fif, dir_ / name)) << name;
  }

  // What edgehold writes for `input` (absolute, or relative to dir_) and
  // `radius`: the bytes of filtered.tif, or its last line of output when it
  // writes none.
  struct edgehold_run {
    std::string bytes, last_line;
  };
  edgehold_run edgehold_on(const fs::path& input, const std::string& radius = "4") {
    // From dir_, so that the line names the input as the batch does.
    const run_result r = run_edgehold(dir_, {input.string(), radius});
    edgehold_run result;
    result.bytes = read_file((dir_ / "filtered.tif").string());
    fs::remove(dir_ / "filtered.tif");
    std::string out = r.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    const std::size_t start = out.find_last_of('\n');
    result.last_line = out.substr(start == std::string::npos ? 0 : start + 1) + "\n";
    return result;
  }

  // Every result named in `results` (input -> result, relative to dir_)
  // holds exactly edgehold's bytes for its input.
  void expect_results_as_edgehold(const std::map<std::string, std::string>& results,
                                  const std::string& radius = "4") {
    for (const auto& [input, result] : results) {
      const std::string written = read_file((dir_ / result).string());
      ASSERT_FALSE(written.empty()) << result << " was not written";
      EXPECT_TRUE(written == edgehold_on(input, radius).bytes) << result << " differs";
    }
  }

  // The names of every file below dir_, relative to it, sorted.
  std::vector<std::string> tree() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), dir_).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Every result below dir_ (a name ending in result_suffix) with its inode
  // and its record, as they are now: for telling, after a resumed run, which
  // results that were on disk it made again, and from what record.
  struct kept_result {
    ino_t inode = 0;
    std::string record;  // "<none>" where it has none
  };
  std::map<std::string, kept_result> results_on_disk() const {
    std::map<std::string, kept_result> kept;
    const std::string suffix = ".filtered.tif";
    for (const std::string& name : tree()) {
      if (name.size() <= suffix.size() ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      const std::string path = (dir_ / name).string();
      struct stat st {};
      char held[1024];
      const ssize_t size = getxattr(path.c_str(), "user.edgehold.result", held, sizeof held);
      kept[name] = {stat(path.c_str(), &st) == 0 ? st.st_ino : 0,
                    size >= 0 ? std::string(held, static_cast<std::size_t>(size)) : "<none>"};
    }
    return kept;
  }

  // For a failed expectation: each result of `before` (results_on_disk())
  // that is now another file, with the record it held and its input as it is
  // now, in the record's form ("input <dev> <ino> <size> <mtime> <ctime>").
  std::string made_again(const std::map<std::string, kept_result>& before) const {
    const std::string suffix = ".filtered.tif";
    const std::map<std::string, kept_result> after = results_on_disk();
    std::string why;
    for (const auto& [name, was] : before) {
      const auto now = after.find(name);
      if (now != after.end() && now->second.inode == was.inode) continue;
      const std::string input = (dir_ / name.substr(0, name.size() - suffix.size())).string();
      struct stat st {};
      char line[160] = "input: cannot stat";
      if (stat(input.c_str(), &st) == 0) {
        std::snprintf(
            line, sizeof line, "input %ju %ju %jd %jd.%09ld %jd.%09ld",
            static_cast<std::uintmax_t>(st.st_dev), static_cast<std::uintmax_t>(st.st_ino),
            static_cast<std::intmax_t>(st.st_size), static_cast<std::intmax_t>(st.st_mtim.tv_sec),
            st.st_mtim.tv_nsec, static_cast<std::intmax_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
      }
      why +=
          "made again: " + name + "\nits record:\n" + was.record + "its input now:\n" + line + "\n";
    }
    return why;
  }

  // Whether the file system of dir_ keeps user attributes, where a result
  // keeps its record.
  bool keeps_records() const {
    const std::string probe = (dir_ / "probe").string();
    std::ofstream(probe) << "x";
    const bool kept = setxattr(probe.c_str(), "user.edgehold.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return kept;
  }

  // What a run on a terminal showed: its standard input, output and error
  // are one new pseudo-terminal `columns` wide, and `shown` is all that the
  // terminal was given, as it gives it (a line feed as "\r\n"). `watch`
  // gets the pid and what has been shown so far every 50 ms or so until the
  // run ends; a run still going after 120 s is killed.
  struct terminal_run {
    int status = -1;  // exit status, or 128 + signal number
    std::string shown;
  };
  terminal_run run_on_terminal(const std::vector<std::string>& args, unsigned short columns,
                               const std::function<void(pid_t, const std::string&)>& watch = {}) {
    std::vector<std::string> words = {batch_binary};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string dir = dir_.string();
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    int master = -1;
    terminal_run run;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
      if (chdir(dir.c_str()) == 0) execv(batch_binary, argv.data());
      _exit(127);
    }
    if (pid < 0) {
      ADD_FAILURE() << "forkpty: " << std::strerror(errno);
      return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool ended = false;
    for (bool open = true; open;) {
      pollfd readable{master, POLLIN, 0};
      if (poll(&readable, 1, 50) > 0) {
        char buffer[4096];
        const ssize_t got = read(master, buffer, sizeof buffer);
        // EIO once no process holds the terminal any more.
        if (got <= 0) open = false;
        if (got > 0) run.shown.append(buffer, static_cast<std::size_t>(got));
      } else if (ended) {
        open = false;
      }
      if (watch && !ended) watch(pid, run.shown);
      int status = 0;
      if (!ended && waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        run.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
      }
      if (!ended && std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the run on a terminal did not end";
        kill(pid, SIGKILL);
      }
    }
    if (!ended) {
      int status = 0;
      waitpid(pid, &status, 0);
      run.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }
    close(master);
    return run;
  }

  std::uint32_t seed_ = 1;
  unsigned runs_ = 0;
};

// The pieces of a terminal's text that stand on one row each: split at every
// carriage return and line feed, with the escape that clears to the end of
// the row taken out.
std::vector<std::string> rows_of(const std::string& shown) {
  std::vector<std::string> rows(1);
  for (std::size_t at = 0; at < shown.size(); ++at) {
    if (shown.compare(at, 3, "\033[K") == 0) {
      at += 2;
    } else if (shown[at] == '\r' || shown[at] == '\n') {
      rows.emplace_back();
    } else {
      rows.back() += shown[at];
    }
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Awkward names, walked and named on the command line.

struct awkward_name {
  const char* label;
  const char* name;
  const char* shown;  // as a failure line shows it, escaped
};
void PrintTo(const awkward_name& n, std::ostream* os) { *os << n.label; }
constexpr awkward_name awkward_names[] = {
    {"spaces", "two  spaces .png", "two  spaces .png"},        // kept as they are
    {"quotes", "it's \"quoted\".png", "it's \"quoted\".png"},  // both kinds of quote
    {"newline", "line\nfeed.png", "line\\nfeed.png"},          // escaped in lines
    {"leading_dash", "-rf.png", "-rf.png"},                    // after --, never an option
    {"percent", "100%d%s%n.png", "100%d%s%n.png"},             // never a format
    {"non_ascii", "caf\xc3\xa9 \xe5\x86\x99\xe7\x9c\x9f.png",
     "caf\xc3\xa9 \xe5\x86\x99\xe7\x9c\x9f.png"},  // UTF-8
    {"latin1", "caf\xe9.png", "caf\xe9.png"},      // not UTF-8 at all
};

class batch_names : public batch, public ::testing::WithParamInterface<awkward_name> {};

TEST_P(batch_names, are_walked_and_given_alike) {
  const std::string name = GetParam().name;
  make_input(fs::path("in") / name);
  make_input(name);
  const run_result walked = run_batch({"4", "in"});
  EXPECT_EQ(walked.status, 0) << walked.err;
  EXPECT_EQ(walked.err, "1 written, 0 skipped, 0 failed\n");
  EXPECT_EQ(walked.out, "");
  const run_result given = run_batch({"4", "--", name});
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(given.err, "1 written, 0 skipped, 0 failed\n");
  expect_results_as_edgehold(
      {{"in/" + name, "in/" + name + ".filtered.tif"}, {name, name + ".filtered.tif"}});

  // A damaged input under the same name: its line and the summary's list
  // show the name escaped.
  std::ofstream(path(name), std::ios::binary | std::ios::trunc) << "\x89PNG\r\n\x1a\n damaged";
  const run_result damaged = run_batch({"--force", "4", "--", name});
  EXPECT_EQ(damaged.status, 1);
  const std::string shown = GetParam().shown;
  const std::string line = shown + ": File \"" + shown +
                           "\" is damaged: the image library could not decode it: PNG: Read "
                           "error: invalid or corrupted PNG file.\n";
  EXPECT_EQ(damaged.err, line + "0 written, 0 skipped, 1 failed\nfailed: " + shown + "\n");
}

INSTANTIATE_TEST_SUITE_P(batch, batch_names, ::testing::ValuesIn(awkward_names), case_label);

TEST_F(batch, long_names_are_written_up_to_the_limit_and_fail_past_it) {
  // 240 bytes leave room for the suffix; 244 do not (NAME_MAX is 255).
  const std::string fits = std::string(236, 'a') + ".png";
  const std::string too_long = std::string(240, 'b') + ".png";
  make_input(fs::path("in") / fits);
  make_input(fs::path("in") / too_long);
  const run_result r = run_batch({"4", "in"});
  EXPECT_EQ(r.status, 1);
  const std::string result = "in/" + too_long + ".filtered.tif";
  EXPECT_EQ(r.err, "in/" + too_long + ": Could not write \"" + result +
                       "\": File name too long.\n1 written, 0 skipped, 1 failed\nfailed: in/" +
                       too_long + "\n");
  expect_results_as_edgehold({{"in/" + fits, "in/" + fits + ".filtered.tif"}});
}

// ---------------------------------------------------------------------------
// Failures among good inputs: each failed input's line in the order of the
// list whatever the threads did (edgehold's, or the batch's own wording where
// it names the cause more closely), and after the summary the first ten of
// them named.

TEST_F(batch, failures_are_reported_in_order_and_named_after_the_summary) {
  std::vector<std::string> inputs, good, damaged_pngs;
  for (int i = 0; i < 24; ++i) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "in/%02d", i);
    const std::string png = std::string(stem) + ".png";
    switch (i % 4) {
      case 0: {  // a PNG cut short: the library reports, then the batch's line
        make_input(png);
        const std::string bytes = read_file((dir_ / png).string());
        std::ofstream(dir_ / png, std::ios::binary | std::ios::trunc)
            << bytes.substr(0, bytes.size() / 2);
        damaged_pngs.push_back(png);
        inputs.push_back(png);
        break;
      }
      case 1:  // not an image: found by the walk, counted apart
        std::ofstream(dir_ / (std::string(stem) + ".txt")) << "text";
        inputs.push_back(std::string(stem) + ".txt");
        break;
      case 2:  // a depth the filter does not take
        make_input(png, FIF_PNG, 32);
        inputs.push_back(png);
        break;
      default:
        make_input(png);
        good.push_back(png);
        inputs.push_back(png);
    }
  }
  const run_result r = run_batch({"-j", "8", "4", "in"});
  EXPECT_EQ(r.status, 1);
  std::string expected_err, named;
  std::size_t failed = 0;
  std::map<std::string, std::string> results;
  for (const std::string& input : inputs) {
    const edgehold_run e = edgehold_on(input);
    if (!e.bytes.empty()) continue;
    if (input.compare(input.size() - 4, 4, ".txt") == 0) {
      EXPECT_EQ(e.last_line, "File \"" + input + "\" is not in a known image format.\n");
      continue;
    }
    if (std::find(damaged_pngs.begin(), damaged_pngs.end(), input) != damaged_pngs.end()) {
      // edgehold's line is fixed; the batch's says what is wrong.
      EXPECT_EQ(e.last_line, "File \"" + input + "\" not found.\n");
      expected_err += input + ": File \"" + input +
                      "\" is damaged: the image library could not decode it: PNG: Read error: "
                      "invalid or corrupted PNG file.\n";
    } else {
      expected_err += input + ": " + e.last_line;
    }
    if (++failed <= 10) named += "failed: " + input + "\n";
  }
  ASSERT_EQ(failed, 12u);
  expected_err += "6 written, 0 skipped, 12 failed, 6 not images\n" + named + "and 2 more failed\n";
  EXPECT_EQ(r.err, expected_err);
  // The library's diagnostics of each damaged PNG, under its name, in order.
  std::size_t last = 0;
  for (const std::string& png : damaged_pngs) {
    const std::size_t at = r.out.find(png + ":\n*** PNG Format\n");
    ASSERT_NE(at, std::string::npos) << png << " in\n" << r.out;
    EXPECT_GE(at, last) << png;
    last = at;
  }
  for (const std::string& input : good) results[input] = input + ".filtered.tif";
  expect_results_as_edgehold(results);
  for (const std::string& input : inputs) {
    if (results.count(input) == 0) {
      EXPECT_FALSE(fs::exists(dir_ / (input + ".filtered.tif"))) << input;
    }
  }
}

// ---------------------------------------------------------------------------
// Resuming.

TEST_F(batch, a_second_run_leaves_current_results_and_redoes_newer_inputs) {
  for (const char* name : {"in/a.png", "in/b.bmp", "in/sub/c.png"}) make_input(name);
  ASSERT_EQ(run_batch({"4", "in"}).status, 0);
  const auto written_at = [&](const char* result) {
    struct stat st {};
    stat((dir_ / result).c_str(), &st);
    return std::pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  const auto b_before = written_at("in/b.bmp.filtered.tif");

  const run_result again = run_batch({"4", "in"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "0 written, 3 skipped, 0 failed\n");
  EXPECT_EQ(written_at("in/b.bmp.filtered.tif"), b_before);

  // An input changed after its result was written is done again.
  make_input("in/a.png");
  const run_result changed = run_batch({"4", "in"});
  EXPECT_EQ(changed.err, "1 written, 2 skipped, 0 failed\n");
  expect_results_as_edgehold({{"in/a.png", "in/a.png.filtered.tif"}});

  const run_result forced = run_batch({"--force", "4", "in"});
  EXPECT_EQ(forced.err, "3 written, 0 skipped, 0 failed\n");
  EXPECT_NE(written_at("in/b.bmp.filtered.tif"), b_before);
}

// A result is left as it is only while its record says that it was made as
// the run would make it now: with this radius, from this input as it is.
struct record_case {
  const char* name;
  const char* radius;  // of the second run; the first uses 4
  int change;          // what is done to the input or the result in between
  bool made_again;
};
enum { no_change, older_copy, same_times_other_bytes, chmod_input, record_removed };
void PrintTo(const record_case& c, std::ostream* os) { *os << c.name; }
constexpr record_case record_cases[] = {
    {"untouched", "4", no_change, false},
    {"another_radius", "30", no_change, true},
    {"same_radius_another_spelling", "4.0", no_change, false},
    // cp -p, rsync -t, an unpacked archive: an older time stamp.
    {"older_copy_over_the_input", "4", older_copy, true},
    // New bytes with the old times put back: the change time tells.
    {"other_bytes_with_the_old_times", "4", same_times_other_bytes, true},
    {"chmod_of_the_input", "4", chmod_input, true},
    // A result made before records were kept.
    {"result_without_a_record", "4", record_removed, true},
};

class batch_record : public batch, public ::testing::WithParamInterface<record_case> {};

TEST_P(batch_record, a_result_is_current_only_as_it_was_made) {
  const record_case& c = GetParam();
  fs::create_directories(dir_ / "in");
  if (!keeps_records()) GTEST_SKIP() << "this file system keeps no user attributes";
  make_input("in/a.png");
  ASSERT_EQ(run_batch({"4", "in"}).err, "1 written, 0 skipped, 0 failed\n");
  const fs::path input = dir_ / "in/a.png", result = dir_ / "in/a.png.filtered.tif";
  struct stat before {};
  ASSERT_EQ(stat(input.c_str(), &before), 0);
  switch (c.change) {
    case older_copy: {
      make_input("in/new.png");
      const timespec old_times[2] = {{978307200, 0}, {978307200, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "in/new.png").c_str(), old_times, 0), 0);
      fs::rename(dir_ / "in/new.png", input);
      break;
    }
    case same_times_other_bytes: {
      make_input("in/a.png");
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, input.c_str(), times, 0), 0);
      break;
    }
    case chmod_input:
      ASSERT_EQ(chmod(input.c_str(), 0600), 0);
      break;
    case record_removed:
      ASSERT_EQ(removexattr(result.c_str(), "user.edgehold.result"), 0);
      break;
    default:
      break;
  }
  const run_result r = run_batch({c.radius, "in"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            c.made_again ? "1 written, 0 skipped, 0 failed\n" : "0 written, 1 skipped, 0 failed\n");
  expect_results_as_edgehold({{"in/a.png", "in/a.png.filtered.tif"}}, c.radius);
}

INSTANTIATE_TEST_SUITE_P(batch, batch_record, ::testing::ValuesIn(record_cases), case_name);

// Interrupted while results are being written side by side: the summary so
// far, the end by the signal, only inputs and complete results left; and
// resumed.
struct interruption {
  const char* name;
  int signal_number;
  const char* jobs;      // -j, or null for as many in flight as the plan gives
  bool named_temporary;  // on a file system without unnamed files
  bool ignored;          // ignored by the caller before the run starts
};
void PrintTo(const interruption& i, std::ostream* os) { *os << i.name; }
constexpr interruption interruptions[] = {
    {"term_two_in_flight", SIGTERM, "2", false, false},    // a few saves at a time
    {"int_all_in_flight", SIGINT, nullptr, false, false},  // every CPU's image saving
    {"hup_one_in_flight", SIGHUP, "1", false, false},      // on the main thread alone
    // The handler removes the temporary name of the save that holds one,
    // whichever thread it runs on.
    {"term_named_temporaries", SIGTERM, nullptr, true, false},
    {"int_named_temporary_one_in_flight", SIGINT, "1", true, false},
    // nohup: the run goes on to the end.
    {"hup_ignored", SIGHUP, nullptr, false, true},
};

class batch_interrupted : public batch, public ::testing::WithParamInterface<interruption> {};

TEST_P(batch_interrupted, resumes_where_it_stopped) {
  const interruption& c = GetParam();
  if (c.named_temporary && !can_refuse_unnamed_files())
    GTEST_SKIP() << "cannot hide O_TMPFILE from the tool here (seccomp, x86-64)";
  // Inputs large enough that the batch is still going when it is stopped.
  constexpr int count = 40;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "in/%02d.png", i);
    fs::create_directories(dir_ / "in");
    bitmap_ptr image = make_bitmap(900, 700, 24, pattern::noise, static_cast<std::uint32_t>(i));
    ASSERT_TRUE(save(image.get(), FIF_PNG, dir_ / name));
  }
  std::vector<std::string> args = {"4", "in"};
  if (c.jobs != nullptr) args.insert(args.begin(), {"-j", c.jobs});
  const pid_t pid = start_program(batch_binary, dir_, args, [&c] {
    if (c.ignored) signal(c.signal_number, SIG_IGN);
    if (c.named_temporary) refuse_unnamed_files();
  });
  ASSERT_GT(pid, 0);
  // Stop it once a few results are there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(dir_ / "in/03.png.filtered.tif") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, c.signal_number);
  const run_result stopped = finish_within(pid, dir_, c.ignored ? 120 : 20);
  if (c.ignored) {
    EXPECT_EQ(stopped.status, 0);
    EXPECT_EQ(stopped.err, std::to_string(count) + " written, 0 skipped, 0 failed\n");
    return;
  }
  ASSERT_EQ(stopped.status, 128 + c.signal_number) << "the batch ended before it was stopped";
  // The summary so far, and nothing else: the inputs reported are the first
  // ones of the list, each with its result.
  const std::size_t reported = std::strtoul(stopped.err.c_str(), nullptr, 10);
  EXPECT_EQ(stopped.err, std::to_string(reported) + " written, 0 skipped, 0 failed\n");
  for (std::size_t i = 0; i < reported; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "in/%02zu.png.filtered.tif", i);
    EXPECT_TRUE(fs::exists(dir_ / name)) << name << " reported, not kept";
  }

  // Only inputs and complete results are left.
  std::size_t done = 0;
  for (const std::string& name : tree()) {
    ASSERT_TRUE(name.size() == 9 || name.size() == 9 + 13) << "left behind: " << name;
    if (name.size() > 9) ++done;
  }
  ASSERT_LT(done, static_cast<std::size_t>(count));
  const auto on_disk = results_on_disk();
  const run_result resumed = run_batch({"4", "in"});
  EXPECT_EQ(resumed.status, 0);
  EXPECT_EQ(resumed.err, std::to_string(count - done) + " written, " + std::to_string(done) +
                             " skipped, 0 failed\n")
      << made_again(on_disk);
  std::map<std::string, std::string> results;
  for (int i = 0; i < count; i += 3) {
    char name[32];
    std::snprintf(name, sizeof name, "in/%02d.png", i);
    results[name] = std::string(name) + ".filtered.tif";
  }
  expect_results_as_edgehold(results);
}

INSTANTIATE_TEST_SUITE_P(batch, batch_interrupted, ::testing::ValuesIn(interruptions), case_name);

// Stopped by its own CPU time limit: the inputs done are reported, the
// summary and the line say so, and only inputs and complete results remain.
struct cpu_limit_case {
  const char* name;
  rlim_t soft, hard;
  bool named_temporary;
};
void PrintTo(const cpu_limit_case& c, std::ostream* os) { *os << c.name; }
constexpr cpu_limit_case cpu_limit_cases[] = {
    {"soft_limit", 1, RLIM_INFINITY, false},
    // ulimit -t: the kernel would kill at SIGXCPU's tick; the batch lowers
    // its soft limit first.
    {"soft_equal_to_hard", 3, 3, false},
    {"named_temporaries", 1, RLIM_INFINITY, true},
};

class batch_cpu_limited : public batch, public ::testing::WithParamInterface<cpu_limit_case> {};

TEST_P(batch_cpu_limited, ends_with_the_summary_and_its_line) {
  const cpu_limit_case& c = GetParam();
  if (c.named_temporary && !can_refuse_unnamed_files())
    GTEST_SKIP() << "cannot hide O_TMPFILE from the tool here (seccomp, x86-64)";
  // Several times the CPU time that the limit gives, whatever the build (the
  // decoders' time is their own): some 30 ms of the batch's own each.
  constexpr int count = 100;
  fs::create_directories(dir_ / "in");
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "in/%03d.bmp", i);
    bitmap_ptr image = make_bitmap(1200, 1000, 24, pattern::noise, static_cast<std::uint32_t>(i));
    ASSERT_TRUE(save(image.get(), FIF_BMP, dir_ / name));
  }
  const fs::path report = root_ / "report.tsv";
  const run_result r = run_batch({"--report", report.string(), "4", "in"}, [&c] {
    const rlimit limit{c.soft, c.hard};
    if (setrlimit(RLIMIT_CPU, &limit) != 0) _exit(126);
    if (c.named_temporary) refuse_unnamed_files();
  });
  ASSERT_EQ(r.status, 1) << r.err;
  const std::string line =
      "edgehold-batch: the batch did not finish within the CPU time allowed.\n";
  ASSERT_GE(r.err.size(), line.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
  const std::size_t summary_end = r.err.size() - line.size();
  const std::size_t summary_start = r.err.rfind('\n', summary_end - 2) + 1;
  const std::string summary = r.err.substr(summary_start, summary_end - summary_start);
  const std::size_t reported = std::strtoul(summary.c_str(), nullptr, 10);
  EXPECT_EQ(summary, std::to_string(reported) + " written, 0 skipped, 0 failed\n") << r.err;
  // The report holds a record for each input reported, and only those.
  std::string records;
  for (std::size_t i = 0; i < reported; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "in/%03zu.bmp", i);
    records += std::string(name) + "\t" + name + ".filtered.tif\twritten\t\n";
  }
  EXPECT_EQ(read_file(report.string()), records);

  std::size_t done = 0;
  for (const std::string& name : tree()) {
    ASSERT_TRUE(name.size() == 10 || name.size() == 10 + 13) << "left behind: " << name;
    if (name.size() > 10) ++done;
  }
  EXPECT_GE(done, reported);
  ASSERT_LT(done, static_cast<std::size_t>(count));
  const auto on_disk = results_on_disk();
  const run_result resumed = run_batch({"4", "in"});
  EXPECT_EQ(resumed.status, 0);
  EXPECT_EQ(resumed.err, std::to_string(count - done) + " written, " + std::to_string(done) +
                             " skipped, 0 failed\n")
      << made_again(on_disk);
  expect_results_as_edgehold(
      {{"in/000.bmp", "in/000.bmp.filtered.tif"}, {"in/099.bmp", "in/099.bmp.filtered.tif"}});
}

INSTANTIATE_TEST_SUITE_P(batch, batch_cpu_limited, ::testing::ValuesIn(cpu_limit_cases), case_name);

// ---------------------------------------------------------------------------
// Where the results go, and what a walk takes.

TEST_F(batch, output_directory_mirrors_the_tree_below_each_argument) {
  make_input("photos/a.png");
  make_input("photos/x/y/b.jpg", FIF_JPEG);
  make_input("photos/x/c.bmp");
  make_input("loose/d.png");
  // Not walked: earlier results, and a symlink to a directory; a symlink to
  // a file is followed, a dangling one is not.
  make_input("photos/old.png.filtered.tif", FIF_TIFF);
  fs::create_directory_symlink("x", dir_ / "photos/again");
  fs::create_symlink("a.png", dir_ / "photos/link.png");
  fs::create_symlink("nowhere.png", dir_ / "photos/dangling.png");

  const run_result r = run_batch({"-o", "out/deep", "4", "photos", "loose/d.png"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "5 written, 0 skipped, 0 failed\n");
  const std::vector<std::string> results = {
      "out/deep/a.png.filtered.tif", "out/deep/link.png.filtered.tif",
      "out/deep/loose/d.png.filtered.tif", "out/deep/x/c.bmp.filtered.tif",
      "out/deep/x/y/b.jpg.filtered.tif"};
  std::vector<std::string> written;
  for (const std::string& name : tree()) {
    if (name.rfind("out/", 0) == 0) written.push_back(name);
  }
  EXPECT_EQ(written, results);
  EXPECT_FALSE(fs::exists(dir_ / "photos/a.png.filtered.tif"));
  expect_results_as_edgehold({{"photos/a.png", results[0]},
                              {"photos/link.png", results[1]},
                              {"loose/d.png", results[2]},
                              {"photos/x/c.bmp", results[3]},
                              {"photos/x/y/b.jpg", results[4]}});
}

TEST_F(batch, a_result_never_replaces_an_input) {
  make_input("a.png");
  make_input("b.png");
  // b's result is a symlink to the input a.png: writing it would replace a.
  fs::create_symlink("a.png", dir_ / "b.png.filtered.tif");
  const std::string a_before = read_file(path("a.png").string());
  const run_result r = run_batch({"4", "a.png", "b.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "b.png: Could not write \"b.png.filtered.tif\": it is one of the inputs.\n"
            "1 written, 0 skipped, 1 failed\nfailed: b.png\n");
  EXPECT_EQ(read_file(path("a.png").string()), a_before);
}

TEST_F(batch, a_name_given_one_by_one_keeps_its_path_below_the_output_directory) {
  make_input("loose/d.png");
  make_input("loose/e.png");
  make_input("abs/f.png");
  const fs::path absolute = dir_ / "abs/f.png";
  // Relative as given, `.` and repeated slashes dropped; absolute below the
  // output directory as a whole.
  const run_result r =
      run_batch({"-o", "out", "4", "loose/d.png", ".//loose/./e.png", absolute.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "3 written, 0 skipped, 0 failed\n");
  const std::string below_root = absolute.relative_path().string();
  expect_results_as_edgehold({{"loose/d.png", "out/loose/d.png.filtered.tif"},
                              {"loose/e.png", "out/loose/e.png.filtered.tif"},
                              {"abs/f.png", "out/" + below_root + ".filtered.tif"}});
}

TEST_F(batch, a_file_where_a_result_directory_must_go_fails_that_input) {
  make_input("in/a.png");
  make_input("b.png");
  fs::create_directory(dir_ / "out");
  std::ofstream(dir_ / "out/in") << "a file";
  const run_result r = run_batch({"-o", "out", "4", "in/a.png", "b.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "in/a.png: Could not write \"out/in/a.png.filtered.tif\": Not a directory.\n"
            "1 written, 0 skipped, 1 failed\nfailed: in/a.png\n");
  EXPECT_EQ(read_file(path("out/in").string()), "a file");
  expect_results_as_edgehold({{"b.png", "out/b.png.filtered.tif"}});
}

// Two results are one file when their directories are, whatever the paths.
TEST_F(batch, results_in_one_directory_through_a_symlink_are_refused_with_status_2) {
  make_input("s2/sub/a.png");
  make_input("s2/other/a.png");
  fs::create_directories(dir_ / "o2/other");
  fs::create_directory_symlink("other", dir_ / "o2/sub");
  const std::vector<std::string> before = tree();
  const run_result r = run_batch({"-q", "-o", "o2", "4", "s2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "edgehold-batch: \"s2/other/a.png\" and \"s2/sub/a.png\" would both be written to "
            "\"o2/sub/a.png.filtered.tif\"\n");
  EXPECT_EQ(tree(), before);
}

TEST_F(batch, inputs_that_are_one_file_get_results_of_their_own) {
  make_input("in/a.png");
  fs::create_hard_link(dir_ / "in/a.png", dir_ / "in/b.png");
  const run_result beside = run_batch({"4", "in/a.png", "in/b.png"});
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_EQ(beside.err, "2 written, 0 skipped, 0 failed\n");
  const run_result below = run_batch({"-o", "out", "4", "in"});
  EXPECT_EQ(below.status, 0) << below.err;
  EXPECT_EQ(below.err, "2 written, 0 skipped, 0 failed\n");
  expect_results_as_edgehold(
      {{"in/a.png", "in/a.png.filtered.tif"}, {"in/b.png", "in/b.png.filtered.tif"}});
  expect_results_as_edgehold(
      {{"in/a.png", "out/a.png.filtered.tif"}, {"in/b.png", "out/b.png.filtered.tif"}});
}

// ---------------------------------------------------------------------------
// Symlinks in the output tree, which anyone who may write there can plant:
// one is followed only when the run's user or the owner of the directory
// holding it owns it.

struct planted_link {
  const char* label;
  const char* link;  // below out/, leading out of it to victim/
  const char* text;
  uid_t link_owner, holder_owner;
  const char* lands;  // the result that the link leads to, below dir_, or null where refused
};
void PrintTo(const planted_link& p, std::ostream* os) { *os << p.label; }
constexpr uid_t nobody = 65534;
constexpr planted_link planted_links[] = {
    // Another user's link to a directory, in the run's own directory.
    {"other_users_directory_link", "sub", "../victim", nobody, 0, nullptr},
    // The run's own link, to another disk say.
    {"own_directory_link", "sub", "../victim", 0, 0, "victim/a.png.filtered.tif"},
    // A link of the owner of the directory holding it.
    {"directory_owners_link", "sub", "../victim", nobody, nobody, "victim/a.png.filtered.tif"},
    // Another user's link at the result's own name.
    {"other_users_link_as_the_result", "sub/a.png.filtered.tif", "../../victim/r.tif", nobody, 0,
     nullptr},
    // The run's own link at the result's name: its target is written.
    {"own_link_as_the_result", "sub/a.png.filtered.tif", "../../victim/r.tif", 0, 0,
     "victim/r.tif"},
};

class batch_planted : public batch, public ::testing::WithParamInterface<planted_link> {};

TEST_P(batch_planted, is_followed_only_if_its_owner_may_be_trusted) {
  if (!running_as_root()) GTEST_SKIP() << "links of another user are made as root";
  const planted_link& p = GetParam();
  make_input("src/sub/a.png");
  fs::create_directories(dir_ / "victim");
  const fs::path link = dir_ / "out" / p.link;
  fs::create_directories(link.parent_path());
  fs::create_symlink(p.text, link);
  ASSERT_EQ(lchown(link.c_str(), p.link_owner, p.link_owner), 0);
  ASSERT_EQ(chown(link.parent_path().c_str(), p.holder_owner, p.holder_owner), 0);
  const run_result r = run_batch({"-q", "-o", "out", "4", "src"});
  if (p.lands == nullptr) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "src/sub/a.png: Could not write \"out/sub/a.png.filtered.tif\": it is reached "
              "through another user's symlink, which is not followed.\n"
              "0 written, 0 skipped, 1 failed\nfailed: src/sub/a.png\n");
    EXPECT_TRUE(fs::is_empty(dir_ / "victim"));
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
    expect_results_as_edgehold({{"src/sub/a.png", p.lands}});
  }
  EXPECT_TRUE(fs::is_symlink(link));
}

INSTANTIATE_TEST_SUITE_P(batch, batch_planted, ::testing::ValuesIn(planted_links), case_label);

// A current result behind another user's link is no result of this tree:
// it is neither taken as current nor replaced.
TEST_F(batch, a_current_result_behind_another_users_link_is_refused) {
  if (!running_as_root()) GTEST_SKIP() << "links of another user are made as root";
  make_input("src/sub/a.png");
  fs::create_directories(dir_ / "victim");
  fs::create_directories(dir_ / "out");
  fs::create_directory_symlink("../victim", dir_ / "out/sub");
  const run_result made = run_batch({"-q", "-o", "out", "4", "src"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string result = read_file(path("victim/a.png.filtered.tif").string());
  ASSERT_EQ(lchown((dir_ / "out/sub").c_str(), nobody, nobody), 0);
  const run_result again = run_batch({"-q", "-o", "out", "4", "src"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "src/sub/a.png: Could not write \"out/sub/a.png.filtered.tif\": it is reached "
            "through another user's symlink, which is not followed.\n"
            "0 written, 0 skipped, 1 failed\nfailed: src/sub/a.png\n");
  EXPECT_EQ(read_file(path("victim/a.png.filtered.tif").string()), result);
}

// A result directory swapped for a symlink while its result is written: the
// directory opened is the one written in, even for a link that would pass.
TEST_F(batch, a_result_directory_swapped_for_a_link_meanwhile_changes_nothing) {
  if (!can_watch_syncs()) GTEST_SKIP() << "cannot stop the tool's fsync calls here";
  make_input("src/sub/a.png");
  fs::create_directories(dir_ / "victim");
  fs::create_directories(dir_ / "out/sub");
  const fs::path sub = dir_ / "out/sub", moved = dir_ / "out/moved";
  bool swapped = false;
  sync_watch watch([&](const std::string& fd_path) {
    struct stat st {};
    if (!swapped && stat(fd_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      fs::rename(sub, moved);
      fs::create_directory_symlink("../victim", sub);
      swapped = true;
    }
    return 0;
  });
  const pid_t pid =
      start_program(batch_binary, dir_, {"-q", "-o", "out", "4", "src"}, watch.in_child());
  watch.start();
  const run_result r = finish_edgehold(pid, dir_);
  watch.finish();
  EXPECT_TRUE(swapped);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_empty(dir_ / "victim"));
  expect_results_as_edgehold({{"src/sub/a.png", "out/moved/a.png.filtered.tif"}});
}

// ---------------------------------------------------------------------------
// Temporary files of saves (<name>.<pid>-<n>.tmp, where a file system has no
// unnamed files) that a killed run left.

TEST_F(batch, a_walk_leaves_temporary_files_out) {
  make_input("in/a.png");
  // Whole images under the names, which a walk that took them would write.
  make_input("in/b.png.filtered.tif.4242-0.tmp");
  make_input("in/filtered.tif.7-12.tmp");
  const run_result r = run_batch({"-q", "4", "in"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "1 written, 0 skipped, 0 failed\n");
  EXPECT_EQ(tree(), (std::vector<std::string>{"in/a.png", "in/a.png.filtered.tif",
                                              "in/b.png.filtered.tif.4242-0.tmp",
                                              "in/filtered.tif.7-12.tmp"}));
}

struct leftover {
  const char* name;
  bool batch;  // edgehold-batch writes the result, else edgehold
  bool held;   // a writer (the test) holds the file's lock
};
void PrintTo(const leftover& l, std::ostream* os) { *os << l.name; }
constexpr leftover leftovers[] = {
    {"edgehold_stale", false, false},  // a dead writer's: removed
    {"edgehold_held", false, true},    // a live writer's: left
    {"batch_stale", true, false},      // the same beside a batch's result
    {"batch_held", true, true},
};

class batch_leftover : public batch, public ::testing::WithParamInterface<leftover> {};

TEST_P(batch_leftover, beside_a_result_is_removed_unless_a_writer_holds_it) {
  const leftover& l = GetParam();
  if (!can_refuse_unnamed_files())
    GTEST_SKIP() << "cannot hide O_TMPFILE from the tool here (seccomp, x86-64)";
  make_input("a.png");
  const std::string result = l.batch ? "a.png.filtered.tif" : "filtered.tif";
  const fs::path temporary = path(result + ".4242-0.tmp");
  std::ofstream(temporary, std::ios::binary) << std::string("II*\0", 4) << "cut short";
  const int held = l.held ? open(temporary.c_str(), O_RDWR | O_CLOEXEC) : -1;
  if (l.held) {
    ASSERT_GE(held, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(held, F_OFD_SETLK, &whole), 0);
  }
  const auto named = [] { refuse_unnamed_files(); };
  const run_result r =
      l.batch ? run_batch({"-q", "4", "a.png"}, named) : run_edgehold(dir_, {"a.png", "4"}, named);
  if (held >= 0) close(held);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(fs::exists(temporary), l.held);
  const std::string written = read_file(path(result).string());
  EXPECT_TRUE(written == edgehold_on("a.png").bytes) << result << " differs";
}

INSTANTIATE_TEST_SUITE_P(batch, batch_leftover, ::testing::ValuesIn(leftovers), case_name);

// ---------------------------------------------------------------------------
// FIFOs, sockets and devices: a walk never opens one, and a FIFO named on the
// command line is read as edgehold reads it, without waiting for a writer.

TEST_F(batch, special_files_are_left_out_of_a_walk_and_counted) {
  make_input("in/a.png");
  ASSERT_EQ(mkfifo(path("in/fifo.png").c_str(), 0600), 0);
  fs::create_symlink("fifo.png", dir_ / "in/link.png");
  fs::create_symlink("/dev/null", dir_ / "in/device.png");
  const run_result r = run_program(batch_binary, dir_, {"-q", "4", "in"}, {}, 60);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "1 written, 0 skipped, 0 failed, 3 special files left out\n");
  expect_results_as_edgehold({{"in/a.png", "in/a.png.filtered.tif"}});
}

// ---------------------------------------------------------------------------
// What a walk takes: every file that the decoder finds an image in; dot
// names are left out by their name and counted, and files of this program
// are left out wherever they come from.

struct taking_case {
  const char* name;
  const char* args[3];  // the inputs after the radius, up to the first null
  const char* err;      // all of standard error
  int status;
  const char* written[2];  // the results written (with the inputs, below dir_)
};
void PrintTo(const taking_case& c, std::ostream* os) { *os << c.name; }
constexpr taking_case taking_cases[] = {
    // Two images; the text file counted, not failed; ._a.png and .DS_Store
    // by their names, .cache with what is below it.
    {"walk",
     {"in"},
     "2 written, 0 skipped, 0 failed, 1 not an image, 2 hidden files left out, 1 hidden "
     "directory left out\n",
     0,
     {"in/a.png", "in/sub/c.png"}},
    // The same file named: a failure, as for edgehold.
    {"named_non_image",
     {"in/notes.txt"},
     "in/notes.txt: File \"in/notes.txt\" is not in a known image format.\n"
     "0 written, 0 skipped, 1 failed\nfailed: in/notes.txt\n",
     1,
     {}},
    // Named inputs are taken as they are, dot names too.
    {"named_dot_file", {"in/._a.png"}, "1 written, 0 skipped, 0 failed\n", 0, {"in/._a.png"}},
    {"named_dot_directory",
     {"in/.cache"},
     "1 written, 0 skipped, 0 failed\n",
     0,
     {"in/.cache/b.png"}},
    // A result or a temporary file is left out even when named, with a line.
    {"named_result_and_temporary",
     {"in/old.png.filtered.tif", "in/d.png.4242-0.tmp", "in/a.png"},
     "edgehold-batch: left out \"in/old.png.filtered.tif\": a result of edgehold-batch\n"
     "edgehold-batch: left out \"in/d.png.4242-0.tmp\": a temporary file of edgehold-batch\n"
     "1 written, 0 skipped, 0 failed\n",
     0,
     {"in/a.png"}},
};

class batch_taking : public batch, public ::testing::WithParamInterface<taking_case> {};

TEST_P(batch_taking, what_the_decoder_finds_an_image_in) {
  const taking_case& c = GetParam();
  // Images under every name but one, so that only the names can leave them
  // out.
  for (const char* name : {"in/a.png", "in/._a.png", "in/.cache/b.png", "in/sub/c.png",
                           "in/old.png.filtered.tif", "in/d.png.4242-0.tmp"})
    make_input(name);
  std::ofstream(dir_ / "in/notes.txt") << "text";
  std::ofstream(dir_ / "in/.DS_Store") << "Bud1";
  std::vector<std::string> args = {"-q", "4"}, expected_tree = tree();
  for (const char* arg : c.args)
    if (arg != nullptr) args.emplace_back(arg);
  const run_result r = run_batch(args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "");
  std::map<std::string, std::string> results;
  for (const char* input : c.written) {
    if (input == nullptr) continue;
    results[input] = std::string(input) + ".filtered.tif";
    expected_tree.push_back(results[input]);
  }
  std::sort(expected_tree.begin(), expected_tree.end());
  EXPECT_EQ(tree(), expected_tree);
  expect_results_as_edgehold(results);
}

INSTANTIATE_TEST_SUITE_P(batch, batch_taking, ::testing::ValuesIn(taking_cases), case_name);

// A report that cannot take a record: one line, the records end, status 1.
TEST_F(batch, a_report_that_cannot_be_written_makes_the_status_1) {
  make_input("a.png");
  make_input("b.png");
  const run_result r = run_batch({"-q", "--report=/dev/full", "4", "a.png", "b.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "edgehold-batch: cannot write the report: No space left on device\n"
            "2 written, 0 skipped, 0 failed\n");
  expect_results_as_edgehold({{"a.png", "a.png.filtered.tif"}, {"b.png", "b.png.filtered.tif"}});
}

// More than ten failures: the first ten named after the summary, and a count
// of the rest; a name that needs escaping escaped there as on its line.
TEST_F(batch, the_summary_names_ten_failures_and_counts_the_rest) {
  make_input("good.png");
  std::vector<std::string> args = {"-q", "4", "--", "good.png"};
  std::string lines, named;
  for (int i = 0; i < 13; ++i) {
    const std::string name = "missing " + std::to_string(i) + (i == 3 ? "\n.png" : ".png");
    const std::string shown = i == 3 ? "missing 3\\n.png" : name;
    args.push_back(name);
    lines += shown + ": File \"" + shown + "\" does not exist.\n";
    if (i < 10) named += "failed: " + shown + "\n";
  }
  const run_result r = run_batch(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, lines + "1 written, 0 skipped, 13 failed\n" + named + "and 3 more failed\n");
}

// One record a line: input, result, status and reason, tab-separated, each
// field escaped so that no tab or line break of a name can break it.
struct record_row {
  const char* name;   // below in/, in the walk's order
  int kind;           // what the file holds
  const char* first;  // its record in the first run
  const char* again;  // and in the second, where results are current
};
enum { good_png, damaged_png, cut_jpeg, text_file };
constexpr record_row record_rows[] = {
    {"a.png", good_png, "in/a.png\tin/a.png.filtered.tif\twritten\t\n",
     "in/a.png\tin/a.png.filtered.tif\tskipped\tits result is current\n"},
    // A backslash doubled, so that the escapes below read back.
    {"back\\slash.png", good_png,
     "in/back\\\\slash.png\tin/back\\\\slash.png.filtered.tif\twritten\t\n",
     "in/back\\\\slash.png\tin/back\\\\slash.png.filtered.tif\tskipped\tits result is current\n"},
    // Failed each time: no result, the batch's line.
    {"bad.png", damaged_png,
     "in/bad.png\t\tfailed\tFile \"in/bad.png\" is damaged: the image library could not decode "
     "it: PNG: Read error: invalid or corrupted PNG file.\n",
     "in/bad.png\t\tfailed\tFile \"in/bad.png\" is damaged: the image library could not decode "
     "it: PNG: Read error: invalid or corrupted PNG file.\n"},
    // Bytes that are not UTF-8 as they are.
    {"caf\xe9.png", good_png, "in/caf\xe9.png\tin/caf\xe9.png.filtered.tif\twritten\t\n",
     "in/caf\xe9.png\tin/caf\xe9.png.filtered.tif\tskipped\tits result is current\n"},
    // Written with the library's diagnostic as its reason.
    {"cut.jpg", cut_jpeg,
     "in/cut.jpg\tin/cut.jpg.filtered.tif\twritten\tthe image library reported: JPEG: Premature "
     "end of JPEG file\n",
     "in/cut.jpg\tin/cut.jpg.filtered.tif\tskipped\tits result is current\n"},
    {"notes.txt", text_file,
     "in/notes.txt\t\tnot-image\tFile \"in/notes.txt\" is not in a known image format.\n",
     "in/notes.txt\t\tnot-image\tFile \"in/notes.txt\" is not in a known image format.\n"},
    {"tab\there\nnewline.png", good_png,
     "in/tab\\there\\nnewline.png\tin/tab\\there\\nnewline.png.filtered.tif\twritten\t\n",
     "in/tab\\there\\nnewline.png\tin/tab\\there\\nnewline.png.filtered.tif\tskipped\tits "
     "result is current\n"},
};

TEST_F(batch, the_report_holds_a_record_for_each_input_in_list_order) {
  std::string first, again;
  for (const record_row& row : record_rows) {
    const std::string name = std::string("in/") + row.name;
    switch (row.kind) {
      case good_png:
        make_input(name);
        break;
      case damaged_png:
        fs::create_directories(dir_ / "in");
        std::ofstream(path(name), std::ios::binary) << "\x89PNG\r\n\x1a\n damaged";
        break;
      case cut_jpeg: {
        bitmap_ptr image = make_bitmap(64, 48, 24, pattern::noise, 11);
        ASSERT_TRUE(save(image.get(), FIF_JPEG, path(name)));
        const std::string bytes = read_file(path(name).string());
        std::ofstream(path(name), std::ios::binary | std::ios::trunc)
            << bytes.substr(0, bytes.size() * 2 / 3);
        break;
      }
      default:
        std::ofstream(path(name)) << "text";
    }
    first += row.first;
    again += row.again;
  }
  const std::string bad_line =
      "in/bad.png: File \"in/bad.png\" is damaged: the image library could not decode it: PNG: "
      "Read error: invalid or corrupted PNG file.\n";
  const run_result r = run_batch({"-q", "--report", "report.tsv", "4", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, bad_line +
                       "5 written, 0 skipped, 1 failed, 1 with diagnostics, 1 not an image\n"
                       "failed: in/bad.png\nwith diagnostics: in/cut.jpg\n");
  EXPECT_NE(r.out.find("in/cut.jpg:\n*** JPEG Format\nPremature end of JPEG file ***\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(path("report.tsv").string()), first);
  expect_results_as_edgehold({{"in/cut.jpg", "in/cut.jpg.filtered.tif"}});

  // The report inside the tree walked is no input of its own.
  const run_result second = run_batch({"-q", "--report=in/report.tsv", "4", "in"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err,
            bad_line + "0 written, 5 skipped, 1 failed, 1 not an image\nfailed: in/bad.png\n");
  EXPECT_EQ(read_file(path("in/report.tsv").string()), again);
}

TEST_F(batch, a_fifo_named_without_a_writer_fails_at_once) {
  make_input("a.png");
  ASSERT_EQ(mkfifo(path("f.png").c_str(), 0600), 0);
  const run_result r = run_program(batch_binary, dir_, {"-q", "1", "a.png", "f.png"}, {}, 60);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "f.png: File \"f.png\" is damaged: the image library could not decode it.\n"
            "1 written, 0 skipped, 1 failed\nfailed: f.png\n");
  // edgehold's line for it is fixed.
  EXPECT_EQ(edgehold_on("f.png", "1").last_line, "File \"f.png\" not found.\n");
  expect_results_as_edgehold({{"a.png", "a.png.filtered.tif"}}, "1");
}

// While a FIFO's writer takes its time, the inputs after it are decoded and
// written; the lines still come in the order of the list.
TEST_F(batch, a_slow_fifo_holds_up_its_own_line_alone) {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2)
    GTEST_SKIP() << "one CPU: one image in flight at a time";
  make_input("a.png");
  make_input("c.png");
  ASSERT_EQ(mkfifo(path("slow.fifo").c_str(), 0600), 0);
  // The writer, there before the run: opened for reading too, so that the
  // open does not wait for the run.
  const int writer = open(path("slow.fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const pid_t pid = start_program(
      batch_binary, dir_, {"-q", "4", "a.png", "slow.fifo", "missing.png", "c.png"}, {}, 120);
  bool written_meanwhile = false;
  for (int tries = 0; tries < 600 && !written_meanwhile; ++tries) {
    written_meanwhile = fs::exists(path("c.png.filtered.tif"));
    if (!written_meanwhile) usleep(100'000);
  }
  constexpr char text[] = "not an image";
  EXPECT_EQ(write(writer, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  close(writer);
  const run_result r = finish_edgehold(pid, dir_);
  EXPECT_TRUE(written_meanwhile);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "slow.fifo: File \"slow.fifo\" is not in a known image format.\n"
            "missing.png: File \"missing.png\" does not exist.\n"
            "2 written, 0 skipped, 2 failed\nfailed: slow.fifo\nfailed: missing.png\n");
  expect_results_as_edgehold({{"a.png", "a.png.filtered.tif"}, {"c.png", "c.png.filtered.tif"}});
}

TEST_F(batch, files0_from_a_file_and_from_standard_input) {
  make_input("in/one.png");
  make_input("in/two\nlines.png");
  make_input("tree/three.png");
  const std::string list = std::string("in/one.png\0in/two\nlines.png\0tree", 32);
  std::ofstream(root_ / "list", std::ios::binary) << list;
  const run_result from_file = run_batch({"--files0-from=" + (root_ / "list").string(), "4"});
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_EQ(from_file.err, "3 written, 0 skipped, 0 failed\n");
  expect_results_as_edgehold({{"in/one.png", "in/one.png.filtered.tif"},
                              {"in/two\nlines.png", "in/two\nlines.png.filtered.tif"},
                              {"tree/three.png", "tree/three.png.filtered.tif"}});

  const std::string list_path = (root_ / "list").string();
  const run_result from_stdin = run_batch({"--force", "--files0-from=-", "4"}, [&] {
    const int fd = open(list_path.c_str(), O_RDONLY);
    if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) _exit(126);
  });
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_EQ(from_stdin.err, "3 written, 0 skipped, 0 failed\n");
}

// ---------------------------------------------------------------------------
// Memory: images in flight never take more than the run has, so that under
// an address-space limit every image that edgehold takes alone is taken.

TEST_F(batch, takes_every_image_that_edgehold_takes_under_a_memory_limit) {
#ifdef EDGEHOLD_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  for (int i = 0; i < 4; ++i) {
    fs::create_directories(dir_ / "in");
    bitmap_ptr image = make_bitmap(2400, 1600, 24, pattern::gentle, static_cast<std::uint32_t>(i));
    ASSERT_TRUE(save(image.get(), FIF_BMP, dir_ / ("in/" + std::to_string(i) + ".bmp")));
  }
  const auto limited = [](std::uint64_t bytes) {
    return [bytes] {
      const rlimit limit{bytes, bytes};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    };
  };
  // The tightest limit, to 16 MB, under which edgehold writes the image.
  std::uint64_t fails = 0, works = std::uint64_t{4} << 30;
  ASSERT_EQ(run_edgehold(dir_, {"in/0.bmp", "4"}, limited(works)).status, 0);
  while (works - fails > (std::uint64_t{16} << 20)) {
    const std::uint64_t middle = fails + (works - fails) / 2;
    (run_edgehold(dir_, {"in/0.bmp", "4"}, limited(middle)).status == 0 ? works : fails) = middle;
  }
  fs::remove(dir_ / "filtered.tif");
  const run_result r = run_batch({"4", "in"}, limited(works + (std::uint64_t{16} << 20)));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "4 written, 0 skipped, 0 failed\n");
}

// ---------------------------------------------------------------------------
// Progress: a line that updates in place when standard error is a terminal,
// and nothing otherwise (every other test checks standard error whole).

TEST_F(batch, progress_shows_on_a_terminal_unless_quiet) {
  for (int i = 0; i < 5; ++i) make_input("in/" + std::to_string(i) + ".png");
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    std::vector<std::string> args = {"--force", "4", "in"};
    if (quiet) args.insert(args.begin(), "--quiet");
    const run_result r = run_batch(args, [&] {
      const int fd = open(terminal.c_str(), O_RDWR | O_NOCTTY);
      if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
    });
    EXPECT_EQ(r.status, 0);
    std::string shown;
    fcntl(master, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) {
      shown.append(buffer, static_cast<std::size_t>(got));
    }
    close(master);
    // The terminal turns each line feed into a carriage return and a feed.
    const std::string summary = "5 written, 0 skipped, 0 failed\r\n";
    if (quiet) {
      EXPECT_EQ(shown, summary);
    } else {
      EXPECT_NE(shown.find("\r5/5 done, "), std::string::npos) << shown;
      EXPECT_NE(shown.find(" images/s, "), std::string::npos) << shown;
      // The line is cleared before the summary.
      EXPECT_EQ(shown.substr(shown.size() - summary.size() - 4), "\r\033[K" + summary) << shown;
    }
  }
}

// On a terminal narrower than the line, with standard output on the same
// terminal: the line is cut, never wrapped, and cleared before each failure's
// line, before the library's diagnostics and before the summary, then drawn
// again.
TEST_F(batch, progress_fits_the_terminal_and_gives_way_to_other_lines) {
  for (int i = 0; i < 8; ++i) make_input("in/" + std::to_string(i) + ".png");
  std::ofstream(dir_ / "in/3.png", std::ios::trunc) << "not an image";
  // A PNG cut short: the library's diagnostics on standard output.
  const std::string bytes = read_file(path("in/5.png").string());
  std::ofstream(dir_ / "in/5.png", std::ios::binary | std::ios::trunc)
      << bytes.substr(0, bytes.size() / 2);
  constexpr unsigned short columns = 40;
  const terminal_run r = run_on_terminal({"-j", "2", "4", "in"}, columns);
  EXPECT_EQ(r.status, 1);
  bool cut = false;
  for (const std::string& row : rows_of(r.shown)) {
    // The progress line's rows; the library's diagnostics are its own.
    if (row.find("/8 done") == std::string::npos) continue;
    EXPECT_LT(row.size(), columns) << row;
    cut = cut || row.size() == columns - 1;
  }
  EXPECT_TRUE(cut) << "no line as long as the terminal's width allows:\n" << r.shown;
  // The failure's line of 5.png follows its diagnostics, which the line gave
  // way to already.
  for (const std::string& line :
       {std::string("in/3.png: File \"in/3.png\" is damaged: the image library could not "
                    "decode it.\n"),
        std::string("in/5.png:\n*** PNG Format\n"),
        std::string("6 written, 0 skipped, 2 failed\n")}) {
    std::string on_terminal = line;
    for (std::size_t at = 0; (at = on_terminal.find('\n', at)) != std::string::npos; at += 2)
      on_terminal.replace(at, 1, "\r\n");
    const std::size_t at = r.shown.find(on_terminal);
    ASSERT_NE(at, std::string::npos) << on_terminal << " in\n" << r.shown;
    EXPECT_EQ(r.shown.compare(at - 4, 4, "\r\033[K"), 0) << on_terminal << " in\n" << r.shown;
  }
  // Drawn again after the failures: the last drawing comes after them.
  EXPECT_GT(r.shown.rfind("\r8/8 done, "), r.shown.find("in/5.png: ")) << r.shown;
  EXPECT_NE(r.shown.find("in/5.png: File \"in/5.png\" is damaged"), std::string::npos) << r.shown;
}

// While the one image in flight is slow (a FIFO whose writer waits), the line
// still moves once a second; the rate and the time left come only from inputs
// filtered, so a result left as it is shows none.
TEST_F(batch, progress_ticks_while_an_image_is_slow_and_counts_only_filtered_inputs) {
  if (!keeps_records()) GTEST_SKIP() << "this file system keeps no user attributes";
  make_input("a.png");
  make_input("c.png");
  ASSERT_EQ(run_batch({"4", "a.png", "c.png"}).status, 0);
  ASSERT_EQ(mkfifo(path("slow.fifo").c_str(), 0600), 0);
  const int writer = open(path("slow.fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string waiting_row = "1/3 done, ", waiting = "\r" + waiting_row;
  std::string held_up;
  bool released = false;
  const auto started = std::chrono::steady_clock::now();
  const terminal_run r = run_on_terminal(
      {"-j", "1", "4", "a.png", "slow.fifo", "c.png"}, 80, [&](pid_t, const std::string& shown) {
        std::size_t drawings = 0;
        for (std::size_t at = 0; (at = shown.find(waiting, at)) != std::string::npos;
             at += waiting.size())
          ++drawings;
        if (released ||
            (drawings < 3 && std::chrono::steady_clock::now() - started < std::chrono::seconds(30)))
          return;
        held_up = shown;
        constexpr char text[] = "not an image";
        EXPECT_EQ(write(writer, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
        close(writer);
        released = true;
      });
  if (!released) close(writer);
  EXPECT_EQ(r.status, 1);
  // While the FIFO waits: one skipped, none filtered, and only the time
  // since the start, which moves.
  std::vector<std::string> drawn;
  for (const std::string& row : rows_of(held_up))
    if (row.compare(0, waiting_row.size(), waiting_row) == 0) drawn.push_back(row);
  ASSERT_GE(drawn.size(), 3u) << held_up;
  for (const std::string& row : drawn) {
    EXPECT_EQ(row.find(" left"), std::string::npos) << row;
    EXPECT_NE(row.find(" elapsed"), std::string::npos) << row;
  }
  EXPECT_NE(drawn.front(), drawn.back()) << held_up;
  EXPECT_NE(r.shown.find("\r\033[Kslow.fifo: "), std::string::npos) << r.shown;
  EXPECT_NE(r.shown.find("\r\033[K0 written, 2 skipped, 1 failed\r\n"), std::string::npos)
      << r.shown;
}

// Interrupted on a terminal while an image is held up: the line is cleared
// before the summary so far and never drawn after it, and the run ends by
// the signal, with what was done kept and nothing of the image in flight.
TEST_F(batch, progress_line_is_cleared_for_the_summary_at_an_interruption) {
  make_input("a.png");
  make_input("c.png");
  ASSERT_EQ(mkfifo(path("slow.fifo").c_str(), 0600), 0);
  const int writer = open(path("slow.fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string waiting = "\r1/3 done, ";
  bool sent = false;
  const auto started = std::chrono::steady_clock::now();
  const terminal_run r = run_on_terminal(
      {"-j", "1", "4", "a.png", "slow.fifo", "c.png"}, 80,
      [&](pid_t pid, const std::string& shown) {
        std::size_t drawings = 0;
        for (std::size_t at = 0; (at = shown.find(waiting, at)) != std::string::npos;
             at += waiting.size())
          ++drawings;
        if (sent ||
            (drawings < 2 && std::chrono::steady_clock::now() - started < std::chrono::seconds(30)))
          return;
        kill(pid, SIGINT);
        sent = true;
      });
  close(writer);
  ASSERT_TRUE(sent);
  EXPECT_EQ(r.status, 128 + SIGINT) << r.shown;
  const std::string summary = "\r\033[K1 written, 0 skipped, 0 failed\r\n";
  const std::size_t at = r.shown.rfind(summary);
  ASSERT_NE(at, std::string::npos) << r.shown;
  EXPECT_EQ(r.shown.size(), at + summary.size()) << "drawn after the summary:\n" << r.shown;
  EXPECT_EQ(tree(),
            (std::vector<std::string>{"a.png", "a.png.filtered.tif", "c.png", "slow.fifo"}));
}

// The times of the progress line.
struct duration_case {
  double seconds;
  const char* shown;
};
void PrintTo(const duration_case& c, std::ostream* os) { *os << c.seconds; }
constexpr duration_case duration_cases[] = {
    {0, "0s"},                                         // the start
    {0.49, "0s"},                                      // rounded to the second
    {59.49, "59s"},                                    // the last below a minute
    {59.5, "1m00s"},                                   // rounded up into the minutes
    {185, "3m05s"},                                    // the seconds in two digits
    {3599.4, "59m59s"},                                // the last below an hour
    {3600, "1h00m"},                                   // hours and minutes from there
    {3725, "1h02m"},                                   // the seconds dropped
    {7199.6, "2h00m"},                                 // rounded up into the next hour
    {1e12, "99999h59m"},                               // a time left from a rate near 0
    {-3, "0s"},                                        // never negative
    {std::numeric_limits<double>::quiet_NaN(), "0s"},  // nor NaN
};

class progress_time : public ::testing::TestWithParam<duration_case> {};

TEST_P(progress_time, is_shown_in_its_units) {
  char text[duration_room];
  const std::size_t length = duration_text(GetParam().seconds, text);
  EXPECT_EQ(std::string(text, length), GetParam().shown);
  EXPECT_EQ(text[length], '\0');
}

INSTANTIATE_TEST_SUITE_P(batch, progress_time, ::testing::ValuesIn(duration_cases));

// ---------------------------------------------------------------------------
// Shares of a job array, and options anywhere on the command line.

// For in_child: the job array's variables and POSIXLY_CORRECT exactly as
// `assignments` sets them ("NAME=VALUE" separated by spaces; null or empty
// for none), none inherited from where the test runs.
void set_environment(const char* assignments) {
  std::vector<std::string> inherited;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name.compare(0, 12, "SLURM_ARRAY_") == 0 || name == "POSIXLY_CORRECT")
      inherited.push_back(name);
  }
  for (const std::string& name : inherited) unsetenv(name.c_str());
  std::string rest = assignments == nullptr ? "" : assignments;
  while (!rest.empty()) {
    const std::string item = rest.substr(0, rest.find(' '));
    rest = item.size() < rest.size() ? rest.substr(item.size() + 1) : "";
    const std::size_t eq = item.find('=');
    setenv(item.substr(0, eq).c_str(), item.substr(eq + 1).c_str(), 1);
  }
}

TEST_F(batch, shares_cover_the_list_once_from_options_and_from_slurm) {
  for (int i = 0; i < 11; ++i) make_input("in/" + std::to_string(100 + i) + ".png");
  std::size_t total = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string share = std::to_string(i) + "/4";
    const run_result r = run_batch({"--share", share, "4", "in"}, [] { set_environment(nullptr); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.substr(r.err.find(", share ")), ", share " + share + "\n");
    total += static_cast<std::size_t>(std::atoi(r.err.c_str()));
  }
  EXPECT_EQ(total, 11U);
  EXPECT_EQ(run_batch({"4", "in"}, [] { set_environment(nullptr); }).err,
            "0 written, 11 skipped, 0 failed\n");

  // An array 0-3 of which tasks 1 and 3 were cancelled, then those two
  // resubmitted (--array=1,3: a count of 2 from 1): with slurm/4 each task
  // takes the share of its own id, and the two submissions cover the list once.
  constexpr const char* tasks[] = {
      "SLURM_ARRAY_TASK_ID=0 SLURM_ARRAY_TASK_COUNT=4 SLURM_ARRAY_TASK_MIN=0",
      "SLURM_ARRAY_TASK_ID=2 SLURM_ARRAY_TASK_COUNT=4 SLURM_ARRAY_TASK_MIN=0",
      "SLURM_ARRAY_TASK_ID=1 SLURM_ARRAY_TASK_COUNT=2 SLURM_ARRAY_TASK_MIN=1",
      "SLURM_ARRAY_TASK_ID=3 SLURM_ARRAY_TASK_COUNT=2 SLURM_ARRAY_TASK_MIN=1",
  };
  total = 0;
  for (const char* task : tasks) {
    const run_result r =
        run_batch({"--force", "--share", "slurm/4", "4", "in"}, [task] { set_environment(task); });
    EXPECT_EQ(r.status, 0) << task;
    const std::string id = std::string(task).substr(20, 1);
    const run_result same =
        run_batch({"--force", "--share", id + "/4", "4", "in"}, [] { set_environment(nullptr); });
    EXPECT_EQ(r.err, same.err) << task;
    total += static_cast<std::size_t>(std::atoi(r.err.c_str()));
  }
  EXPECT_EQ(total, 11U);

  // A task without --share takes the whole list and says so.
  EXPECT_EQ(run_batch({"4", "in"}, [&tasks] { set_environment(tasks[3]); }).err,
            "edgehold-batch: inside job array task 3 and no --share: taking the whole list\n"
            "0 written, 11 skipped, 0 failed\n");
}

// A command line and the job array around it, against the results it
// writes: in/0.png to in/7.png are the inputs, and the radius is "4" unless
// the row's label ends in "_radius", when it is the first operand.
struct share_case {
  const char* label;
  std::vector<std::string> args;
  const char* env;      // the array's variables (set_environment), or null
  const char* taken;    // the digits of the inputs whose results are written
  const char* results;  // where the results go: "in/" beside the inputs, or "out/"
  const char* err;      // all of standard error
};
void PrintTo(const share_case& c, std::ostream* os) { *os << c.label; }
constexpr const char* task_3_of_4 =
    "SLURM_ARRAY_JOB_ID=7 SLURM_ARRAY_TASK_ID=3 SLURM_ARRAY_TASK_COUNT=4 "
    "SLURM_ARRAY_TASK_MIN=0 SLURM_ARRAY_TASK_MAX=3";
const share_case share_cases[] = {
    // No array, no share: the whole list.
    {"whole_list", {"4", "in"}, nullptr, "01234567", "in/", "8 written, 0 skipped, 0 failed\n"},
    // The array's variables alone take no share.
    {"array_task_alone",
     {"4", "in"},
     task_3_of_4,
     "01234567",
     "in/",
     "edgehold-batch: inside job array task 3 and no --share: taking the whole list\n"
     "8 written, 0 skipped, 0 failed\n"},
    // An explicit share wins over the array, which then says nothing.
    {"share_in_array",
     {"--share", "1/4", "4", "in"},
     task_3_of_4,
     "23",
     "in/",
     "2 written, 0 skipped, 0 failed, share 1/4\n"},
    // slurm/N: the task's id is the index.
    {"slurm_share",
     {"--share=slurm/4", "4", "in"},
     task_3_of_4,
     "67",
     "in/",
     "2 written, 0 skipped, 0 failed, share 3/4\n"},
    // --array=1,3 resubmitted: its count and minimum change nothing.
    {"resubmitted_task_1",
     {"--share", "slurm/4", "4", "in"},
     "SLURM_ARRAY_TASK_ID=1 SLURM_ARRAY_TASK_COUNT=2 SLURM_ARRAY_TASK_MIN=1 SLURM_ARRAY_TASK_MAX=3",
     "23",
     "in/",
     "2 written, 0 skipped, 0 failed, share 1/4\n"},
    {"resubmitted_task_3",
     {"--share", "slurm/4", "4", "in"},
     "SLURM_ARRAY_TASK_ID=3 SLURM_ARRAY_TASK_COUNT=2 SLURM_ARRAY_TASK_MIN=1 SLURM_ARRAY_TASK_MAX=3",
     "67",
     "in/",
     "2 written, 0 skipped, 0 failed, share 3/4\n"},
    // --array=0-4:2 with slurm/6: task 4 takes share 4 of 6 (8 = 1+1+2+1+1+2).
    {"stepped_array",
     {"--share", "slurm/6", "4", "in"},
     "SLURM_ARRAY_TASK_ID=4 SLURM_ARRAY_TASK_COUNT=3 SLURM_ARRAY_TASK_MIN=0 "
     "SLURM_ARRAY_TASK_MAX=4 SLURM_ARRAY_TASK_STEP=2",
     "5",
     "in/",
     "1 written, 0 skipped, 0 failed, share 4/6\n"},
    // Options after the radius and after the inputs.
    {"options_after_operands",
     {"4", "in", "--share", "2/4", "-q", "-o", "out"},
     nullptr,
     "45",
     "out/",
     "2 written, 0 skipped, 0 failed, share 2/4\n"},
    // Options between the radius and the inputs, long forms with "=".
    {"options_between_operands",
     {"4", "--output=out", "-j", "2", "in", "--share=0/4"},
     nullptr,
     "01",
     "out/",
     "2 written, 0 skipped, 0 failed, share 0/4\n"},
    // A long option's argument as the next word.
    {"long_option_next_word",
     {"--output", "out", "4", "in"},
     nullptr,
     "01234567",
     "out/",
     "8 written, 0 skipped, 0 failed\n"},
    // -- ends the options: the operands after it are taken as they are.
    {"double_dash",
     {"--share", "0/2", "--", "4", "in"},
     nullptr,
     "0123",
     "in/",
     "4 written, 0 skipped, 0 failed, share 0/2\n"},
    // Options after the operands whatever POSIXLY_CORRECT says.
    {"posixly_correct",
     {"4", "in", "-o", "out"},
     "POSIXLY_CORRECT=1",
     "01234567",
     "out/",
     "8 written, 0 skipped, 0 failed\n"},
    // A negative radius after --, as edgehold takes it.
    {"negative_radius",
     {"--", "-4", "in"},
     nullptr,
     "01234567",
     "in/",
     "8 written, 0 skipped, 0 failed\n"},
    // Radii as strtod reads them, with edgehold's value for the same text.
    {"infinite_radius",
     {"inf", "in"},
     nullptr,
     "01234567",
     "in/",
     "8 written, 0 skipped, 0 failed\n"},
    {"hexadecimal_radius",
     {"0x1.8p3", "in"},
     nullptr,
     "01234567",
     "in/",
     "8 written, 0 skipped, 0 failed\n"},
    {"exponent_radius",
     {"2.5e-1", "in"},
     nullptr,
     "01234567",
     "in/",
     "8 written, 0 skipped, 0 failed\n"},
};

class batch_shares : public batch, public ::testing::WithParamInterface<share_case> {};

TEST_P(batch_shares, take_what_the_command_line_names) {
  for (int i = 0; i < 8; ++i) make_input("in/" + std::to_string(i) + ".png");
  const share_case& c = GetParam();
  const char* env = c.env;
  const run_result r = run_batch(c.args, [env] { set_environment(env); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, c.err);
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) expected.push_back("in/" + std::to_string(i) + ".png");
  for (const char* digit = c.taken; *digit != '\0'; ++digit) {
    expected.push_back(c.results + std::string(1, *digit) + ".png.filtered.tif");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree(), expected);
  // Each result is edgehold's for the same radius text.
  const std::string label = c.label;
  const bool own_radius = label.size() > 7 && label.compare(label.size() - 7, 7, "_radius") == 0;
  std::string radius = "4";
  if (own_radius) radius = c.args[c.args[0] == "--" ? 1 : 0];
  std::map<std::string, std::string> results;
  for (const char* digit = c.taken; *digit != '\0'; ++digit) {
    const std::string name = std::string(1, *digit) + ".png";
    results["in/" + name] = c.results + name + ".filtered.tif";
  }
  expect_results_as_edgehold(results, radius);
}

INSTANTIATE_TEST_SUITE_P(batch, batch_shares, ::testing::ValuesIn(share_cases), case_label);

// ---------------------------------------------------------------------------
// Help and version: standard output and status 0, nothing else done.

struct informative_line {
  const char* label;
  std::vector<std::string> args;
  bool version;  // the version line, or else the usage text
};
void PrintTo(const informative_line& l, std::ostream* os) { *os << l.label; }
const informative_line informative_lines[] = {
    {"short_help", {"-h"}, false},
    {"long_help", {"--help"}, false},
    {"abbreviated_help", {"--he"}, false},
    {"help_after_operands", {"4", "in", "--help"}, false},  // the inputs are left alone
    {"version", {"--version"}, true},
    {"version_after_operands", {"-o", "out", "4", "in", "--version"}, true},
};

class batch_informative : public batch, public ::testing::WithParamInterface<informative_line> {};

TEST_P(batch_informative, goes_to_standard_output_with_status_0) {
  make_input("in/a.png");
  const std::vector<std::string> before = tree();
  const run_result r = run_batch(GetParam().args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tree(), before);
  if (GetParam().version) {
    // The package's changelog names the project's version first.
    const std::string changelog =
        read_file((fs::path(EDGEHOLD_SOURCE_DIR) / "packaging/debian/changelog").string());
    const std::size_t open = changelog.find('('), close = changelog.find(')');
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(r.out, "edgehold-batch " + changelog.substr(open + 1, close - open - 1) + "\n");
  } else {
    // The same text that follows a usage error.
    const std::string refused = run_batch({"--no-such-option"}).err;
    EXPECT_EQ(r.out, refused.substr(refused.find('\n') + 1));
    EXPECT_EQ(r.out.compare(0, 22, "Usage: edgehold-batch "), 0) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(batch, batch_informative, ::testing::ValuesIn(informative_lines),
                         case_label);

// ---------------------------------------------------------------------------
// Command lines that are refused, with status 2 and nothing written.

struct refused_line {
  const char* label;
  std::vector<std::string> args;
  const char* message;  // the first line on standard error
  bool usage;           // whether the usage text follows it
  const char* task_id;  // SLURM_ARRAY_TASK_ID, or null for none
};
void PrintTo(const refused_line& r, std::ostream* os) { *os << r.label; }
const refused_line refused_lines[] = {
    {"nothing", {}, "edgehold-batch: no radius\n", true, nullptr},     // no radius
    {"no_input", {"4"}, "edgehold-batch: no input\n", true, nullptr},  // radius alone
    {"radius_not_a_number",
     {"in", "4"},
     "edgehold-batch: the radius is not a number: in\n",
     true,
     nullptr},
    {"radius_trailing_text",  // one number and nothing after it
     {"4x", "in"},
     "edgehold-batch: the radius is not a number: 4x\n",
     true,
     nullptr},
    {"radius_leading_space",  // nor before it
     {" 4", "in"},
     "edgehold-batch: the radius is not a number:  4\n",
     true,
     nullptr},
    {"radius_nan",
     {"nan", "in"},
     "edgehold-batch: the radius is not a number: nan\n",
     true,
     nullptr},
    {"radius_empty", {"", "in"}, "edgehold-batch: the radius is not a number: \n", true, nullptr},
    {"negative_radius_before_dashes",
     {"-4", "in"},
     "edgehold-batch: unknown option -4 (a negative radius goes after --)\n",
     true,
     nullptr},
    {"negative_radius_after_inputs",
     {"in", "-0.5"},
     "edgehold-batch: unknown option -0 (a negative radius goes after --)\n",
     true,
     nullptr},
    {"empty_directory",
     {"4", "empty"},
     "edgehold-batch: no input\n",
     false,
     nullptr},  // none found
    {"jobs_zero",
     {"-j", "0", "4", "in"},
     "edgehold-batch: -j takes a number of images from 1 to 1024\n",
     true,
     nullptr},
    {"jobs_after_operands",  // read where it is
     {"4", "in", "-j", "0"},
     "edgehold-batch: -j takes a number of images from 1 to 1024\n",
     true,
     nullptr},
    {"share_out_of_range",
     {"--share", "4/4", "4", "in"},
     "edgehold-batch: --share 4/4: share 4 of 4 does not exist (they are 0 to 3)\n",
     true,
     nullptr},
    {"share_of_none",
     {"--share", "0/0", "4", "in"},
     "edgehold-batch: --share 0/0: no share of 0\n",
     true,
     nullptr},
    {"share_malformed",
     {"--share", "1-4", "4", "in"},
     "edgehold-batch: --share 1-4: not I/N or slurm/N (share I, from 0, of N)\n",
     true,
     nullptr},
    {"slurm_share_outside_an_array",
     {"--share", "slurm/4", "4", "in"},
     "edgehold-batch: --share slurm/4: SLURM_ARRAY_TASK_ID is not set (not a task of a job "
     "array)\n",
     true,
     nullptr},
    {"slurm_share_of_a_word",
     {"--share", "slurm/4", "4", "in"},
     "edgehold-batch: --share slurm/4: SLURM_ARRAY_TASK_ID is not a number: x\n",
     true,
     "x"},
    {"slurm_share_out_of_range",  // a stepped array's id past the count
     {"--share", "slurm/4", "4", "in"},
     "edgehold-batch: --share slurm/4: share 4 of 4 does not exist (they are 0 to 3)\n",
     true,
     "4"},
    {"unknown_option",
     {"--colour", "4", "in"},
     "edgehold-batch: unknown option --colour\n",
     true,
     nullptr},
    {"ambiguous_option",
     {"--f", "4", "in"},
     "edgehold-batch: ambiguous option --f\n",
     true,
     nullptr},
    {"argument_for_a_flag",
     {"--force=yes", "4", "in"},
     "edgehold-batch: --force takes no argument\n",
     true,
     nullptr},
    {"missing_argument",
     {"4", "in", "-o"},
     "edgehold-batch: -o needs an argument\n",
     true,
     nullptr},
    {"short_option_with_equals",  // -o=out would make "=out"
     {"-o=out", "4", "in"},
     "edgehold-batch: the output directory starts with '=': write -o DIR or --output=DIR "
     "(./=DIR for such a name)\n",
     true,
     nullptr},
    {"output_is_a_file",  // once, before any input
     {"-o", "in/a.png", "4", "in"},
     "edgehold-batch: the output directory \"in/a.png\" is not a directory\n",
     false,
     nullptr},
    {"output_below_a_file",
     {"4", "in", "--output=in/a.png/sub"},
     "edgehold-batch: the output directory \"in/a.png/sub\" cannot be made: Not a directory\n",
     false,
     nullptr},
    {"list_and_operands",
     {"--files0-from=-", "4", "in"},
     "edgehold-batch: inputs as well as --files0-from\n",
     true,
     nullptr},
    {"list_unreadable",  // not a usage error: one line
     {"--files0-from=missing", "4"},
     "edgehold-batch: cannot open \"missing\": No such file or directory.\n",
     false,
     nullptr},
    {"list_name_with_a_control_character",  // the line shows it escaped
     {"--files0-from=miss\033ing", "4"},
     "edgehold-batch: cannot open \"miss\\033ing\": No such file or directory.\n",
     false,
     nullptr},
    // The report's file is opened before anything is done.
    {"report_in_a_missing_directory",
     {"--report=missing/report.tsv", "4", "in"},
     "edgehold-batch: cannot write the report \"missing/report.tsv\": No such file or directory\n",
     false,
     nullptr},
    {"report_a_directory",
     {"--report", "empty", "4", "in"},
     "edgehold-batch: cannot write the report \"empty\": Is a directory\n",
     false,
     nullptr},
    {"report_without_a_name",
     {"--report=", "4", "in"},
     "edgehold-batch: the report file's name is empty\n",
     true,
     nullptr},
    {"one_result_twice",  // one path below the output directory, written two ways
     {"-o", "out", "4", "in/sub/a.png", "./in//sub/a.png"},
     "edgehold-batch: \"in/sub/a.png\" and \"./in//sub/a.png\" would both be written to "
     "\"out/in/sub/a.png.filtered.tif\"\n",
     false,
     nullptr},
    {"one_result_for_names_with_a_control_character",  // each path escaped
     {"-o", "out", "4", "in/\033x.png", "./in/\033x.png"},
     "edgehold-batch: \"in/\\033x.png\" and \"./in/\\033x.png\" would both be written to "
     "\"out/in/\\033x.png.filtered.tif\"\n",
     false,
     nullptr},
    {"one_result_through_a_dot",  // one directory, beside the inputs
     {"4", "in/sub/a.png", "in/sub/./a.png"},
     "edgehold-batch: \"in/sub/a.png\" and \"in/sub/./a.png\" would both be written to "
     "\"in/sub/./a.png.filtered.tif\"\n",
     false,
     nullptr},
    {"name_climbing_out_of_the_output",  // its result would not be below out
     {"-o", "out", "4", "in/sub/../a.png"},
     "edgehold-batch: the result of \"in/sub/../a.png\" would not be below the output directory: "
     "its path has a \"..\" in it\n",
     false,
     nullptr},
};

class batch_refused : public batch, public ::testing::WithParamInterface<refused_line> {};

TEST_P(batch_refused, with_status_2) {
  make_input("in/a.png");
  make_input("in/sub/a.png");
  fs::create_directory(dir_ / "empty");
  const std::vector<std::string> before = tree();
  const char* task_id = GetParam().task_id;
  const run_result r = run_batch(GetParam().args, [task_id] {
    set_environment(nullptr);
    if (task_id != nullptr) setenv("SLURM_ARRAY_TASK_ID", task_id, 1);
  });
  EXPECT_EQ(r.status, 2);
  const std::size_t first_line = r.err.find('\n') + 1;
  EXPECT_EQ(r.err.substr(0, first_line), GetParam().message);
  if (GetParam().usage) {
    EXPECT_EQ(r.err.compare(first_line, 22, "Usage: edgehold-batch "), 0) << r.err;
  } else {
    EXPECT_EQ(r.err.size(), first_line) << r.err;
  }
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tree(), before);
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

INSTANTIATE_TEST_SUITE_P(batch, batch_refused, ::testing::ValuesIn(refused_lines), case_label);

// An output directory that the run may not write in, or make, is refused
// once at the start. As root, the run is an unprivileged user's.
TEST_F(batch, an_output_directory_out_of_reach_is_refused_once) {
  const bool switch_user = running_as_root();
  if (switch_user) {
    const std::string why = hand_over_dir(unprivileged_user);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  make_input("in/a.png");
  make_input("in/b.png");
  fs::create_directory(dir_ / "locked");
  fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                       fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  const auto as_runner = [switch_user] {
    if (switch_user) become(unprivileged_user);
  };
  const run_result written = run_batch({"-o", "locked", "4", "in"}, as_runner);
  EXPECT_EQ(written.status, 2);
  EXPECT_EQ(
      written.err,
      "edgehold-batch: the output directory \"locked\" cannot be written: Permission denied\n");
  const run_result made = run_batch({"-o", "locked/new/deeper", "4", "in"}, as_runner);
  EXPECT_EQ(made.status, 2);
  EXPECT_EQ(made.err,
            "edgehold-batch: the output directory \"locked/new/deeper\" cannot be made in "
            "\"locked\": Permission denied\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "locked"));
  EXPECT_EQ(names_in(dir_ / "in"), (std::vector<std::string>{"a.png", "b.png"}));
}

// A directory that cannot be read is one failure, with its line, and counts
// in the summary, also when it is the only input. As root, the run is an
// unprivileged user's.
TEST_F(batch, an_unreadable_directory_is_one_failure_in_the_summary) {
  const bool switch_user = running_as_root();
  make_input("in/a.png");
  make_input("in/locked/b.png");
  if (switch_user) {
    const std::string why = hand_over_dir(unprivileged_user);
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char* name : {"in", "in/a.png", "in/locked", "in/locked/b.png"}) {
      ASSERT_EQ(chown((dir_ / name).c_str(), unprivileged_user.uid, unprivileged_user.gid), 0);
    }
  }
  fs::permissions(dir_ / "in/locked", fs::perms::none);
  const auto as_runner = [switch_user] {
    if (switch_user) become(unprivileged_user);
  };
  const std::string line =
      "edgehold-batch: cannot read directory \"in/locked\": Permission denied.\n";
  const run_result among = run_batch({"4", "in"}, as_runner);
  EXPECT_EQ(among.status, 1);
  EXPECT_EQ(among.err, line + "1 written, 0 skipped, 1 failed\n");
  const run_result alone = run_batch({"4", "in/locked"}, as_runner);
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.err, line + "0 written, 0 skipped, 1 failed\n");
  fs::permissions(dir_ / "in/locked", fs::perms::owner_all);
}

// ---------------------------------------------------------------------------
// Real files: the fixtures with the metadata that cameras, scanners and
// editors write, each result as edgehold's, each failure with its line.

TEST_F(batch, real_files_come_out_as_edgehold_makes_them) {
  fs::create_directory(dir_ / "fixtures");
  std::vector<std::string> inputs;
  for (const auto& entry :
       fs::directory_iterator(fs::path(EDGEHOLD_SOURCE_DIR) / "tests/fixtures")) {
    const std::string name = entry.path().filename();
    if (name == "README.md" || name == "make_fixtures.sh") continue;
    fs::copy_file(entry.path(), dir_ / "fixtures" / name);
    inputs.push_back("fixtures/" + name);
  }
  std::sort(inputs.begin(), inputs.end());
  ASSERT_GE(inputs.size(), 8U);
  const run_result r = run_batch({"3", "fixtures"});
  std::string expected_err, named;
  std::map<std::string, std::string> results;
  std::size_t failed = 0;
  for (const std::string& input : inputs) {
    const edgehold_run e = edgehold_on(input, "3");
    if (e.bytes.empty()) {
      expected_err += input + ": " + e.last_line;
      if (++failed <= 10) named += "failed: " + input + "\n";
    } else {
      results[input] = input + ".filtered.tif";
    }
  }
  expected_err += std::to_string(results.size()) + " written, 0 skipped, " +
                  std::to_string(failed) + " failed\n" + named;
  if (failed > 10) expected_err += "and " + std::to_string(failed - 10) + " more failed\n";
  EXPECT_EQ(r.err, expected_err);
  EXPECT_EQ(r.status, failed == 0 ? 0 : 1);
  expect_results_as_edgehold(results, "3");
}

// ---------------------------------------------------------------------------
// The edges of the resume rule, the job array's variables, lists of inputs,
// closed standard streams and runs as an unprivileged user.

// The record holds the input's times to the nanosecond: an input whose
// modification time is one nanosecond later is another input; the same
// input is left as it is. Setting the time changes the change time too, to
// the clock's time: the first run starts early in a second, so that both
// change times fall in the same second and only the nanoseconds tell them
// apart (a run slower than that loses this edge, never the outcome).
TEST_F(batch, an_input_one_nanosecond_newer_is_made_again) {
  {
    const std::string probe = (dir_ / "probe").string();
    std::ofstream(probe) << "x";
    if (setxattr(probe.c_str(), "user.edgehold.probe", "1", 1, 0) != 0)
      GTEST_SKIP() << "this file system keeps no user attributes";
    fs::remove(probe);
  }
  make_input("in/a.png");
  const fs::path input = dir_ / "in/a.png";
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // 20 ms past the second: the file system's clock may lag a tick behind.
  std::this_thread::sleep_for(std::chrono::nanoseconds(1'020'000'000 - now.tv_nsec));
  const timespec first[2] = {{1700000000, 500}, {1700000000, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, input.c_str(), first, 0), 0);
  ASSERT_EQ(run_batch({"4", "in"}).err, "1 written, 0 skipped, 0 failed\n");
  const timespec one_ns_later[2] = {{1700000000, 501}, {1700000000, 501}};
  ASSERT_EQ(utimensat(AT_FDCWD, input.c_str(), one_ns_later, 0), 0);
  const run_result again = run_batch({"4", "in"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "1 written, 0 skipped, 0 failed\n");
  EXPECT_EQ(run_batch({"4", "in"}).err, "0 written, 1 skipped, 0 failed\n");
  expect_results_as_edgehold({{"in/a.png", "in/a.png.filtered.tif"}});
}

// Every job array variable set, and no --share: the whole list, and the
// line that says so; the task's id is shown as it is, escaped.
TEST_F(batch, job_array_variables_alone_take_the_whole_list) {
  for (int i = 0; i < 4; ++i) make_input("in/" + std::to_string(i) + ".png");
  const run_result r = run_batch({"4", "in"}, [] {
    set_environment(
        "SLURM_JOB_ID=9 SLURM_ARRAY_JOB_ID=9 SLURM_ARRAY_TASK_ID=1 SLURM_ARRAY_TASK_COUNT=4 "
        "SLURM_ARRAY_TASK_MIN=0 SLURM_ARRAY_TASK_MAX=3 SLURM_NTASKS=1 SLURM_PROCID=0");
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "edgehold-batch: inside job array task 1 and no --share: taking the whole list\n"
            "4 written, 0 skipped, 0 failed\n");
  const run_result odd = run_batch({"--force", "4", "in"}, [] {
    set_environment(nullptr);
    setenv("SLURM_ARRAY_TASK_ID", "x\ny", 1);
  });
  EXPECT_EQ(odd.status, 0);
  EXPECT_EQ(odd.err,
            "edgehold-batch: inside job array task x\\ny and no --share: taking the whole list\n"
            "4 written, 0 skipped, 0 failed\n");
}

// Command lines and environments that are refused with status 2, nothing
// written: a list of inputs that cannot be used, an empty output directory,
// a task id that is not a whole number.
struct refused_setting {
  const char* label;
  std::vector<std::string> args;
  const char* list;     // written as "list" in the scratch root, '|' for NUL; null for none
  const char* task_id;  // SLURM_ARRAY_TASK_ID, or null for none
  const char* message;  // the first line on standard error; "@" stands for the list's path
  bool usage;           // whether the usage text follows it
};
void PrintTo(const refused_setting& r, std::ostream* os) { *os << r.label; }
const refused_setting refused_settings[] = {
    // No such file.
    {"list_missing",
     {"--files0-from=@.none", "4"},
     nullptr,
     nullptr,
     "edgehold-batch: cannot open \"@.none\": No such file or directory.\n",
     false},
    // A directory opens, and cannot be read.
    {"list_is_a_directory",
     {"--files0-from=in", "4"},
     nullptr,
     nullptr,
     "edgehold-batch: cannot read \"in\": Is a directory.\n",
     false},
    // An empty name between two, and one at the start.
    {"list_empty_name",
     {"--files0-from=@", "4"},
     "in/a.png||in/b.png",
     nullptr,
     "edgehold-batch: \"@\" holds an empty file name (entry 2).\n",
     false},
    {"list_empty_first",
     {"--files0-from=@", "4"},
     "|in/a.png",
     nullptr,
     "edgehold-batch: \"@\" holds an empty file name (entry 1).\n",
     false},
    // An empty list names no input.
    {"list_empty", {"--files0-from=@", "4"}, "", nullptr, "edgehold-batch: no input\n", true},
    // An empty name for the list is a file that cannot be opened, not no list.
    {"list_named_empty",
     {"--files0-from=", "4"},
     nullptr,
     nullptr,
     "edgehold-batch: cannot open \"\": No such file or directory.\n",
     false},
    {"list_named_empty_with_inputs",
     {"--files0-from=", "4", "in"},
     nullptr,
     nullptr,
     "edgehold-batch: inputs as well as --files0-from\n",
     true},
    // -o '' would put the results beside the inputs, or in the current
    // directory: it is refused.
    {"output_empty",
     {"-o", "", "4", "in"},
     nullptr,
     nullptr,
     "edgehold-batch: the output directory is empty\n",
     true},
    {"output_empty_long",
     {"--output=", "4", "in"},
     nullptr,
     nullptr,
     "edgehold-batch: the output directory is empty\n",
     true},
    // SLURM_ARRAY_TASK_ID as a whole number only.
    {"task_id_empty",
     {"--share", "slurm/4", "4", "in"},
     nullptr,
     "",
     "edgehold-batch: --share slurm/4: SLURM_ARRAY_TASK_ID is not a number: \n",
     true},
    {"task_id_negative",
     {"--share", "slurm/4", "4", "in"},
     nullptr,
     "-1",
     "edgehold-batch: --share slurm/4: SLURM_ARRAY_TASK_ID is not a number: -1\n",
     true},
    {"task_id_plus",
     {"--share", "slurm/4", "4", "in"},
     nullptr,
     "+1",
     "edgehold-batch: --share slurm/4: SLURM_ARRAY_TASK_ID is not a number: +1\n",
     true},
    {"task_id_trailing_text",
     {"--share", "slurm/4", "4", "in"},
     nullptr,
     "2x",
     "edgehold-batch: --share slurm/4: SLURM_ARRAY_TASK_ID is not a number: 2x\n",
     true},
    {"task_id_leading_space",
     {"--share", "slurm/4", "4", "in"},
     nullptr,
     " 2",
     "edgehold-batch: --share slurm/4: SLURM_ARRAY_TASK_ID is not a number:  2\n",
     true},
    {"task_id_past_32_bits",
     {"--share", "slurm/4", "4", "in"},
     nullptr,
     "4294967298",
     "edgehold-batch: --share slurm/4: SLURM_ARRAY_TASK_ID is not a number: 4294967298\n",
     true},
    {"task_id_control_character",
     {"--share", "slurm/4", "4", "in"},
     nullptr,
     "1\n",
     "edgehold-batch: --share slurm/4: SLURM_ARRAY_TASK_ID is not a number: 1\\n\n",
     true},
};

class batch_refused_setting : public batch,
                              public ::testing::WithParamInterface<refused_setting> {};

TEST_P(batch_refused_setting, with_status_2_and_nothing_written) {
  const refused_setting& c = GetParam();
  make_input("in/a.png");
  make_input("in/b.png");
  const std::string list = (root_ / "list").string();
  if (c.list != nullptr) {
    std::string bytes = c.list;
    std::replace(bytes.begin(), bytes.end(), '|', '\0');
    std::ofstream(list, std::ios::binary) << bytes;
  }
  std::vector<std::string> args = c.args;
  for (std::string& arg : args) {
    if (const std::size_t at = arg.find('@'); at != std::string::npos) arg.replace(at, 1, list);
  }
  std::string message = c.message;
  if (const std::size_t at = message.find('@'); at != std::string::npos)
    message.replace(at, 1, list);
  const std::vector<std::string> before = tree();
  const char* task_id = c.task_id;
  const run_result r = run_batch(args, [task_id] {
    set_environment(nullptr);
    if (task_id != nullptr) setenv("SLURM_ARRAY_TASK_ID", task_id, 1);
  });
  EXPECT_EQ(r.status, 2);
  const std::size_t first_line = r.err.find('\n') + 1;
  EXPECT_EQ(r.err.substr(0, first_line), message);
  if (c.usage) {
    EXPECT_EQ(r.err.compare(first_line, 22, "Usage: edgehold-batch "), 0) << r.err;
  } else {
    EXPECT_EQ(r.err.size(), first_line) << r.err;
  }
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tree(), before);
}

INSTANTIATE_TEST_SUITE_P(batch, batch_refused_setting, ::testing::ValuesIn(refused_settings),
                         case_label);

// A list on standard input that holds an empty name is refused like a file;
// one that names a missing input fails that input alone.
TEST_F(batch, files0_from_standard_input_is_checked_as_a_file) {
  make_input("in/a.png");
  const std::string list = (root_ / "list").string();
  const auto from_list = [list] {
    const int fd = open(list.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) _exit(126);
  };
  std::ofstream(list, std::ios::binary) << std::string("in/a.png\0\0", 10);
  const run_result empty_name = run_batch({"--files0-from=-", "4"}, from_list);
  EXPECT_EQ(empty_name.status, 2);
  EXPECT_EQ(empty_name.err, "edgehold-batch: \"-\" holds an empty file name (entry 2).\n");
  EXPECT_FALSE(fs::exists(dir_ / "in/a.png.filtered.tif"));

  // The last name needs no NUL after it.
  std::ofstream(list, std::ios::binary | std::ios::trunc)
      << std::string("in/missing.png\0in/a.png", 23);
  const run_result missing = run_batch({"--files0-from", "-", "4"}, from_list);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "in/missing.png: File \"in/missing.png\" does not exist.\n1 written, 0 skipped, 1 "
            "failed\nfailed: in/missing.png\n");
  expect_results_as_edgehold({{"in/a.png", "in/a.png.filtered.tif"}});
}

// Standard error closed (2>&-): the run opens /dev/null in its place, so
// that no file it opens becomes descriptor 2 and takes the lines meant for
// standard error; results and standard output are as with it open.
TEST_F(batch, a_closed_standard_error_takes_no_result) {
  make_input("in/a.png");
  // Damaged, named as an image: a failure, with its line on standard error.
  std::ofstream(dir_ / "in/b.png") << "not an image";
  make_input("in/c.png");
  const run_result open_run = run_batch({"-j", "1", "4", "in"});
  ASSERT_EQ(open_run.status, 1);
  const std::string a = read_file((dir_ / "in/a.png.filtered.tif").string());
  const std::string c = read_file((dir_ / "in/c.png.filtered.tif").string());
  ASSERT_FALSE(a.empty());
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    // While each result is synced, descriptor 2 leads to /dev/null.
    std::vector<std::string> seen;
    std::mutex seen_mutex;
    sync_watch watch([&](const std::string& fd_path) {
      const std::lock_guard<std::mutex> hold(seen_mutex);
      seen.push_back(descriptor_of_caller(fd_path, STDERR_FILENO));
      return 0;
    });
    const bool watched = can_watch_syncs();
    const std::function<void()> watching = watched ? watch.in_child() : std::function<void()>();
    const pid_t pid =
        start_program(batch_binary, dir_, {"--force", "-j", jobs, "4", "in"}, [watching] {
          close(STDERR_FILENO);
          if (watching) watching();
        });
    ASSERT_GT(pid, 0);
    if (watched) watch.start();
    const run_result closed = finish_edgehold(pid, dir_);
    watch.finish();
    if (watched) {
      EXPECT_FALSE(seen.empty()) << "no sync was seen";
      for (const std::string& target : seen) EXPECT_EQ(target, "/dev/null");
    }
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.out, open_run.out);
    EXPECT_TRUE(read_file((dir_ / "in/a.png.filtered.tif").string()) == a);
    EXPECT_TRUE(read_file((dir_ / "in/c.png.filtered.tif").string()) == c);
    EXPECT_EQ(tree(), (std::vector<std::string>{"in/a.png", "in/a.png.filtered.tif", "in/b.png",
                                                "in/c.png", "in/c.png.filtered.tif"}));
  }
}

// As root every directory may be written and every file read: these runs
// are an unprivileged user's (become(), as setpriv --reuid would make it),
// so that the kernel refuses what it would refuse a user.
class batch_unprivileged : public batch {
 protected:
  void SetUp() override {
    batch::SetUp();
    if (!running_as_root()) return;
    const std::string why = hand_over_dir(unprivileged_user);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  run_result run_as_user(const std::vector<std::string>& args) {
    const bool switch_user = running_as_root();
    return run_batch(args, [switch_user] {
      if (switch_user) become(unprivileged_user);
    });
  }
  // r-x for all: the user may not write there, nor may the test's own user.
  static constexpr fs::perms read_and_search = fs::perms::owner_read | fs::perms::owner_exec |
                                               fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec;

  // Gives `name` below dir_ to the unprivileged user (as root), then sets
  // its mode.
  void give(const char* name, fs::perms mode) {
    if (running_as_root()) {
      ASSERT_EQ(chown((dir_ / name).c_str(), unprivileged_user.uid, unprivileged_user.gid), 0);
    }
    fs::permissions(dir_ / name, mode);
  }
};

// Results beside inputs in a directory the user may not write: each input
// there fails with its line, nothing is written there, and the inputs
// elsewhere are written.
TEST_F(batch_unprivileged, a_directory_the_user_cannot_write_fails_its_inputs) {
  make_input("in/a.png");
  make_input("locked/b.png");
  make_input("locked/c.png");
  give("in", fs::perms::owner_all);
  fs::permissions(dir_ / "locked", read_and_search);
  const run_result r = run_as_user({"4", "in", "locked"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "locked/b.png: Could not write \"locked/b.png.filtered.tif\": Permission denied.\n"
            "locked/c.png: Could not write \"locked/c.png.filtered.tif\": Permission denied.\n"
            "1 written, 0 skipped, 2 failed\n"
            "failed: locked/b.png\nfailed: locked/c.png\n");
  EXPECT_EQ(names_in(dir_ / "locked"), (std::vector<std::string>{"b.png", "c.png"}));
  expect_results_as_edgehold({{"in/a.png", "in/a.png.filtered.tif"}});
}

// An input the user may not read fails with edgehold's line; the others are
// written.
TEST_F(batch_unprivileged, an_input_the_user_cannot_read_fails_with_its_line) {
  make_input("in/a.png");
  make_input("in/secret.png");
  give("in", fs::perms::owner_all);
  fs::permissions(dir_ / "in/secret.png", fs::perms::owner_write);
  const run_result r = run_as_user({"4", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "in/secret.png: File \"in/secret.png\" cannot be opened: Permission denied.\n"
            "1 written, 0 skipped, 1 failed\nfailed: in/secret.png\n");
  EXPECT_FALSE(fs::exists(dir_ / "in/secret.png.filtered.tif"));
  expect_results_as_edgehold({{"in/a.png", "in/a.png.filtered.tif"}});
}

// -o naming a directory the user may not write, or one below it to be
// made: refused at the start with its line, before any input is read (the
// inputs here would fail, and no line of theirs shows).
TEST_F(batch_unprivileged, an_output_directory_the_user_cannot_write_is_refused_at_the_start) {
  make_input("in/a.png");
  std::ofstream(dir_ / "in/b.txt") << "not an image";
  fs::create_directory(dir_ / "out");
  fs::permissions(dir_ / "out", read_and_search);
  const run_result written = run_as_user({"-o", "out", "4", "in"});
  EXPECT_EQ(written.status, 2);
  EXPECT_EQ(written.err,
            "edgehold-batch: the output directory \"out\" cannot be written: Permission denied\n");
  const run_result made = run_as_user({"--output=out/sub", "4", "in"});
  EXPECT_EQ(made.status, 2);
  EXPECT_EQ(made.err,
            "edgehold-batch: the output directory \"out/sub\" cannot be made in \"out\": "
            "Permission denied\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));
  EXPECT_EQ(names_in(dir_ / "in"), (std::vector<std::string>{"a.png", "b.txt"}));
}

}  // namespace
