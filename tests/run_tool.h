// Running the built edgehold binary from tests, each run in a directory of
// its own.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "images.h"

namespace fs = std::filesystem;

struct run_result {
  int status = -1;  // exit status, or 128 + signal number
  std::string out, err;
};

// Runs edgehold with `args` in `dir`, capturing both output streams in files
// beside `dir` that the run's pid names. `in_child` runs in the child just
// before exec, to set a umask or a resource limit. `environment` holds
// variables ("NAME=value") that the run gets beside, or in place of, this
// process's own. A run still going after `timeout_seconds` is killed
// (SIGALRM).
//
// Between the fork and the exec the child allocates nothing of its own: the
// arguments and the environment are made before the fork. Runs started from
// several threads at once need an `in_child` that allocates nothing either
// (no setenv(), no strings), or it may wait for good on a lock of the
// allocator that another thread held at the fork (AddressSanitizer's, in
// GCC 12, takes none of its locks around a fork).
run_result run_edgehold(const fs::path& dir, const std::vector<std::string>& args,
                        const std::function<void()>& in_child = {}, unsigned timeout_seconds = 120,
                        const std::vector<std::string>& environment = {});

// run_edgehold() in two halves, for tests that act while the tool runs:
// start_edgehold() returns the child's pid (or -1), finish_edgehold() waits
// for it and collects what it printed. Several may run in one directory at
// once.
pid_t start_edgehold(const fs::path& dir, const std::vector<std::string>& args,
                     const std::function<void()>& in_child = {}, unsigned timeout_seconds = 120,
                     const std::vector<std::string>& environment = {});
run_result finish_edgehold(pid_t pid, const fs::path& dir);

// finish_edgehold() for a run that must end within `seconds` from now, such as
// one that has just been sent a signal that ends or resumes it: a run still
// going then is killed (SIGKILL), with a test failure that says so, so that a
// lost wake-up in the tool fails in seconds rather than at its time-out.
run_result finish_within(pid_t pid, const fs::path& dir, unsigned seconds);

// The same for another program of the build, `binary` (a path), whose runs
// finish_edgehold() collects too.
pid_t start_program(const char* binary, const fs::path& dir, const std::vector<std::string>& args,
                    const std::function<void()>& in_child = {}, unsigned timeout_seconds = 120,
                    const std::vector<std::string>& environment = {});
run_result run_program(const char* binary, const fs::path& dir,
                       const std::vector<std::string>& args,
                       const std::function<void()>& in_child = {}, unsigned timeout_seconds = 120,
                       const std::vector<std::string>& environment = {});

bool save(FIBITMAP* image, FREE_IMAGE_FORMAT fif, const fs::path& path, int flags = 0);

// Loads with the tool's own loader; null when it fails.
bitmap_ptr load(const fs::path& path);

// The sorted names of the entries of `dir`.
std::vector<std::string> names_in(const fs::path& dir);

// Whether process `pid` has a file open in `dir` other than
// `dir`/filtered.tif, named or unnamed: the new output of a save in progress.
bool writing_in(pid_t pid, const fs::path& dir);

// ---------------------------------------------------------------------------
// Runs as another user, for the tests of file permissions that root would
// pass by privilege alone.

struct test_user {
  uid_t uid;
  gid_t gid;
};
// The unprivileged user that tests run as root run the tool as, and a second
// user whose files that one has no right to.
constexpr test_user unprivileged_user{65534, 65534};
constexpr test_user other_user{65533, 65533};

bool running_as_root();

// For in_child, as root: becomes `user`, with `also_in` as its only
// supplementary group (none when it is the user's own group); ends the child
// with status 126 when it cannot.
void become(const test_user& user, gid_t also_in);
inline void become(const test_user& user) { become(user, user.gid); }

// For in_child: from here on, open() and openat() with O_TMPFILE fail with
// EOPNOTSUPP, as on a file system without unnamed files (x86-64 only; ends
// the child with status 125 when the filter cannot be installed).
void refuse_unnamed_files();

// Whether refuse_unnamed_files() works on this machine.
bool can_refuse_unnamed_files();

// For in_child: from here on, fsync() and fdatasync() fail with EIO, as when
// the disk cannot write back what it was given (x86-64 only; ends the child
// with status 125 when the filter cannot be installed).
void fail_syncs();

// Whether fail_syncs() works on this machine.
bool can_fail_syncs();

// The tool's fsync() and fdatasync() calls, each stopped and shown to the
// test while the tool waits in it (x86-64, seccomp user notification, Linux
// 5.5 or later): `decide` gets the call's descriptor as a /proc/<pid>/fd/<n>
// path, on a thread of the watcher, and returns 0 to let the call go on or an
// errno to fail it with. Use: in_child() for start_edgehold(), then start()
// once the tool is started; finish() (or the destructor) after
// finish_edgehold().
class sync_watch {
 public:
  explicit sync_watch(std::function<int(const std::string& fd_path)> decide);
  ~sync_watch();
  sync_watch(const sync_watch&) = delete;
  sync_watch& operator=(const sync_watch&) = delete;

  // For in_child: installs the filter and hands its listener to the watcher
  // (ends the child with status 125 when it cannot).
  std::function<void()> in_child() const;
  // Takes the listener and answers calls until the tool has ended.
  void start();
  void finish();

 private:
  void answer(int listener);
  std::function<int(const std::string&)> decide_;
  int channel_[2] = {-1, -1};
  std::thread thread_;
};

// Whether sync_watch works on this machine.
bool can_watch_syncs();

// For a sync_watch's `decide`: where descriptor `fd` of the thread that made
// the call (named by `fd_path`) leads, as /proc shows the link; empty when it
// is closed.
std::string descriptor_of_caller(const std::string& fd_path, int fd);

// A fresh directory `dir_` for each test, inside a scratch root `root_`; both
// are removed afterwards.
class tool_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  fs::path path(const std::string& name) const { return dir_ / name; }
  fs::path output() const { return dir_ / "filtered.tif"; }

  // Gives dir_ to `user` and makes root_ searchable, so that a run as that
  // user works in dir_. Returns why such a run cannot work here (the binary
  // out of the user's reach, say), or an empty string.
  std::string hand_over_dir(const test_user& user);

  // The written file must hold exactly what the reference filter makes of the
  // input as the library loads it.
  void expect_output_matches(const fs::path& input, double radius);

  fs::path root_, dir_;
};
