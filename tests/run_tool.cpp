#include "run_tool.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "load.h"
#include "messages.h"

namespace {

fs::path capture_path(const fs::path& dir, const char* stream) {
  return dir.parent_path() / (dir.filename().string() + stream);
}

}  // namespace

pid_t start_edgehold(const fs::path& dir, const std::vector<std::string>& args,
                     const std::function<void()>& in_child, unsigned timeout_seconds) {
  const fs::path out_path = capture_path(dir, ".stdout");
  const fs::path err_path = capture_path(dir, ".stderr");
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0)
      _exit(127);
    if (in_child) in_child();
    alarm(timeout_seconds);
    std::vector<char*> argv{const_cast<char*>(EDGEHOLD_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(EDGEHOLD_BINARY, argv.data());
    _exit(127);
  }
  return pid;
}

run_result finish_edgehold(pid_t pid, const fs::path& dir) {
  run_result result;
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = read_file(capture_path(dir, ".stdout"));
  result.err = read_file(capture_path(dir, ".stderr"));
  fs::remove(capture_path(dir, ".stdout"));
  fs::remove(capture_path(dir, ".stderr"));
  return result;
}

run_result run_edgehold(const fs::path& dir, const std::vector<std::string>& args,
                        const std::function<void()>& in_child, unsigned timeout_seconds) {
  return finish_edgehold(start_edgehold(dir, args, in_child, timeout_seconds), dir);
}

bool save(FIBITMAP* image, FREE_IMAGE_FORMAT fif, const fs::path& path, int flags) {
  return FreeImage_Save(fif, image, path.c_str(), flags) != FALSE;
}

bitmap_ptr load(const fs::path& path) {
  // As the tool does: the libraries' diagnostics go to standard output.
  static const bool handlers = (install_message_handlers(), true);
  (void)handlers;
  bitmap_ptr image;
  load_image(path.c_str(), 0, image);
  return image;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void tool_test::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "edgehold-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  dir_ = root_ / "work";
  fs::create_directory(dir_);
}

void tool_test::TearDown() {
  std::error_code ignored;
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(root_, ignored);
}

void tool_test::expect_output_matches(const fs::path& input, double radius) {
  bitmap_ptr src = load(input);
  ASSERT_TRUE(src);
  bitmap_ptr expected = reference_image(src.get(), radius);
  bitmap_ptr actual = load(output());
  ASSERT_TRUE(actual) << "no readable filtered.tif";
  EXPECT_EQ(FreeImage_GetBPP(actual.get()), FreeImage_GetBPP(src.get()));
  EXPECT_EQ(FreeImage_GetWidth(actual.get()), FreeImage_GetWidth(src.get()));
  EXPECT_EQ(FreeImage_GetHeight(actual.get()), FreeImage_GetHeight(src.get()));
  EXPECT_EQ(pixel_bytes(actual.get()), pixel_bytes(expected.get()));
  EXPECT_EQ(palette_bytes(actual.get()), palette_bytes(expected.get()));
}
