// Running the built edgehold binary from tests, each run in a directory of
// its own.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "images.h"

namespace fs = std::filesystem;

struct run_result {
  int status = -1;  // exit status, or 128 + signal number
  std::string out, err;
};

// Runs edgehold with `args` in `dir`, capturing both output streams in files
// beside `dir`. `in_child` runs in the child just before exec, to set a umask
// or a resource limit. A run still going after `timeout_seconds` is killed
// (SIGALRM).
run_result run_edgehold(const fs::path& dir, const std::vector<std::string>& args,
                        const std::function<void()>& in_child = {}, unsigned timeout_seconds = 120);

// run_edgehold() in two halves, for tests that act while the tool runs:
// start_edgehold() returns the child's pid (or -1), finish_edgehold() waits
// for it and collects what it printed.
pid_t start_edgehold(const fs::path& dir, const std::vector<std::string>& args,
                     const std::function<void()>& in_child = {}, unsigned timeout_seconds = 120);
run_result finish_edgehold(pid_t pid, const fs::path& dir);

bool save(FIBITMAP* image, FREE_IMAGE_FORMAT fif, const fs::path& path, int flags = 0);

// Loads with the tool's own loader; null when it fails.
bitmap_ptr load(const fs::path& path);

// The sorted names of the entries of `dir`.
std::vector<std::string> names_in(const fs::path& dir);

// A fresh directory `dir_` for each test, inside a scratch root `root_`; both
// are removed afterwards.
class tool_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  fs::path path(const std::string& name) const { return dir_ / name; }
  fs::path output() const { return dir_ / "filtered.tif"; }

  // The written file must hold exactly what the reference filter makes of the
  // input as the library loads it.
  void expect_output_matches(const fs::path& input, double radius);

  fs::path root_, dir_;
};
