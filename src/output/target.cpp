// The target of a save: the file that a plain open() of the output path
// would write, found by following its symlinks by hand (for a name in a
// directory of the caller's, each only under the link rule) and by the
// kernel's own walk, which must agree; the checks of what is there and of
// its directory, before a save and again when a file has taken the target's
// name meanwhile; and the directories of results below a directory held
// open. Nothing here writes a file.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "common/fd.h"
#include "output/save.h"
#include "output/save_internal.h"

using namespace save_detail;

namespace {

// Splits `path` at its last slash into a directory ("." when there is none)
// and a last component.
void split_path(const std::string& path, std::string& dir, std::string& name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
    name = path;
    return;
  }
  dir = slash == 0 ? std::string("/") : path.substr(0, slash);
  name = path.substr(slash + 1);
}

// As many symlinks as the kernel follows in one lookup.
constexpr int max_symlinks = 40;

// The link rule: a symlink owned by `owner` in the directory `dir` is
// followed when this process's effective user or the directory's owner owns
// it, as the kernel's protected_symlinks rule has it in sticky directories.
bool may_follow(uid_t owner, int dir) noexcept {
  if (owner == geteuid()) return true;
  struct stat holder {};
  return fstat(dir, &holder) == 0 && holder.st_uid == owner;
}

// The text of the symlink `name` in `dir`, into `text`; empty where `name`
// is no symlink or nothing is there. With `guarded`, a link that
// may_follow() refuses is untrusted_link. Its owner and its text are read
// from one open link, so that a link put in its place meanwhile is never
// followed unchecked.
outcome read_link(int dir, const char* name, bool guarded, std::string& text) {
  text.clear();
  const fd_owner link(openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!link) return errno == ENOENT ? outcome{} : write_error(errno);
  struct stat st {};
  if (fstat(link.get(), &st) != 0) return write_error(errno);
  if (!S_ISLNK(st.st_mode)) return {};
  if (guarded && !may_follow(st.st_uid, dir)) return {failure::untrusted_link};
  char buffer[PATH_MAX];
  const ssize_t length = readlinkat(link.get(), "", buffer, sizeof buffer);
  if (length < 0) return write_error(errno);
  if (static_cast<std::size_t>(length) == sizeof buffer) return write_error(ENAMETOOLONG);
  text.assign(buffer, static_cast<std::size_t>(length));
  return {};
}

// The kernel's own walk of the output: it applies the rules that a plain
// open() meets on the way (protected symlinks, loops, search permission),
// and a dangling link is no fault of its. What it reaches decides what the
// output is, /proc/self/fd links (/dev/stdout) included, whose text names no
// file to replace when they lead to a pipe or a socket.
outcome walk_as_the_kernel(const place& where, target& found) {
  const fd_owner walked(openat(where.base, where.path, O_PATH | O_CLOEXEC));
  if (!walked && errno != ENOENT) return write_error(errno);
  if (!walked) return {};
  struct stat st {};
  if (fstat(walked.get(), &st) != 0) return write_error(errno);
  if (S_ISDIR(st.st_mode)) return write_error(EISDIR);
  // A plain write would write into a FIFO, socket or device, not replace it.
  if (!S_ISREG(st.st_mode)) return {failure::output_not_regular};
  found.exists = true;
  found.device = st.st_dev;
  found.inode = st.st_ino;
  return {};
}

// The directory and name that a plain open() of the output writes, and what
// the kernel's walk finds there.
outcome find_target(const place& where, target& found) {
  // Under the link rule, a link is refused before anything that it leads
  // to is looked at.
  if (where.guarded) {
    if (outcome failed = walk_links(where, found); !failed.ok()) return failed;
    return walk_as_the_kernel(where, found);
  }
  if (outcome failed = walk_as_the_kernel(where, found); !failed.ok()) return failed;
  return walk_links(where, found);
}

// A file already at the target must be a regular file that this process
// could open for writing (held open in `old`), and the directory must take a
// new file.
outcome check_old_file(const target& found, old_file& old) {
  struct stat st {};
  if (fstatat(found.dir.get(), found.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return write_error(errno);
    // The kernel reached a file that has no name here: one that a
    // /proc/self/fd link leads to after it was deleted, say.
    if (found.exists) return write_error(ENOENT);
  } else {
    if (S_ISDIR(st.st_mode)) return write_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return {failure::output_not_regular};
    // Changed links between the two walks: a plain write would not write
    // this file either.
    if (found.exists && (st.st_dev != found.device || st.st_ino != found.inode))
      return write_error(EEXIST);
    // Opening for writing asks the kernel what a plain write asks it: the
    // effective ids, ACLs, read-only mounts, immutable files, a running
    // program. Nothing is written.
    fd_owner writable(openat(found.dir.get(), found.name.c_str(),
                             O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!writable) return write_error(errno);
    if (fstat(writable.get(), &st) != 0) return write_error(errno);
    old.exists = true;
    old.owner = st.st_uid;
    old.group = st.st_gid;
    old.fd = std::move(writable);
  }
  // The new file is made beside the target: the directory must take it.
  if (faccessat(found.dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) return write_error(errno);
  return {};
}

}  // namespace

namespace save_detail {

// The walk by hand, for the directory and name of the last link's target,
// which the kernel does not tell when the target does not exist.
outcome walk_links(const place& where, target& found) {
  std::string dir, name, link;
  split_path(where.path, dir, name);
  fd_owner at(openat(where.base, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return write_error(errno);
  for (int links = 0;; ++links) {
    if (name.empty() || name == "." || name == "..") return write_error(EISDIR);
    if (outcome failed = read_link(at.get(), name.c_str(), where.guarded, link); !failed.ok())
      return failed;
    if (link.empty()) break;
    if (links == max_symlinks) return write_error(ELOOP);
    // A relative link is read from the directory that holds it.
    split_path(link, dir, name);
    fd_owner next(openat(at.get(), dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) return write_error(errno);
    at = std::move(next);
  }
  found.dir = std::move(at);
  found.name = std::move(name);
  return {};
}

bool is_one_name(const char* name) noexcept { return std::strchr(name, '/') == nullptr; }

// Steps 1 and 2: where the output leads, and whether it can be replaced there.
// A run beside this one may replace the file between the two walks; the
// walks are then made again, a few times, before the change counts as a
// changed link.
outcome find_output(const place& where, target& found, old_file& old) {
  constexpr int most_rounds = 16;
  outcome result;
  for (int round = 0; round < most_rounds; ++round) {
    found = target{};
    old = old_file{};
    if (outcome failed = find_target(where, found); !failed.ok()) return failed;
    result = check_old_file(found, old);
    if (!is_write_error(result, EEXIST)) return result;
  }
  return result;
}

outcome find_again(const place& where, target& found, old_file& old) {
  target again;
  old_file now_there;
  if (outcome failed = find_output(where, again, now_there); !failed.ok()) return failed;
  struct stat was {};
  struct stat now {};
  if (fstat(found.dir.get(), &was) != 0 || fstat(again.dir.get(), &now) != 0)
    return write_error(errno);
  if (was.st_dev != now.st_dev || was.st_ino != now.st_ino) return write_error(EEXIST);
  found.name = std::move(again.name);
  old = std::move(now_there);
  return {};
}

}  // namespace save_detail

outcome check_output(const char* path) {
  target found;
  old_file old;
  return find_output({AT_FDCWD, path, false}, found, old);
}

outcome check_output_at(int dir, const char* name) {
  if (!is_one_name(name)) return write_error(EINVAL);
  target found;
  old_file old;
  return find_output({dir, name, true}, found, old);
}

outcome open_result_directory(int dir, const char* name, bool make, fd_owner& opened) {
  if (!is_one_name(name) || name[0] == '\0' || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0)
    return write_error(EINVAL);
  if (make && mkdirat(dir, name, 0777) != 0 && errno != EEXIST) return write_error(errno);
  // The same walk as a save's, which ends at a name that is no symlink; that
  // name is then opened without following anything put there since.
  target found;
  if (outcome failed = walk_links({dir, name, true}, found); !failed.ok()) return failed;
  opened = fd_owner(
      openat(found.dir.get(), found.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return write_error(errno);
  return {};
}
