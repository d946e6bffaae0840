// How the output file is replaced, in the order it happens (save_image() at
// the end reads the same way):
//
//  1. find_target(): follow symlinks to the file that a plain open() of the
//     path would write, as a directory and a name in it.
//  2. check_old_file(): a file already there must be a regular file that this
//     process could open for writing; its mode, owner and group are kept.
//  3. create_new_file(): a new file in the target's directory, unnamed
//     (O_TMPFILE) so that nothing is left if the run dies, or under a
//     temporary name where the file system has no unnamed files.
//  4. encode_image() into it, and fsync.
//  5. take_over(): the old file's permission bits, owner and group.
//  6. publish(): name it, as the target when there was none (only while that
//     name is still free), else under a temporary name renamed over the old
//     file.
//  7. sync the directory.
//
// A file may take the target's name between steps 2 and 6: another run in
// the same directory creates it, say. name_new_file() then goes round steps
// 1, 2, 5 and 6 again, and that file is checked, taken over and replaced as
// an old file would have been.
//
// Throughout, save_signals ignores SIGPIPE and SIGXFSZ and makes the
// interrupting signals remove a named temporary file before they end the run;
// steps 3 and 6 hold those signals back, so that the handler never misses a
// file that exists nor removes one that has been renamed.

#include "output/save.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "common/fd.h"
#include "common/messages.h"
#include "output/encode.h"

namespace {

outcome write_error(int error) { return {failure::write_failed, error}; }

// ---------------------------------------------------------------------------
// Signals during a save.

// The named temporary file of a save in progress, which an interrupt removes:
// `pending_name` in the directory `pending_dir`, or none when the name is
// empty. Changed only while the interrupting signals are held back.
int pending_dir = -1;
char pending_name[NAME_MAX + 1];

constexpr int interrupting_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr int ignored_signals[] = {SIGPIPE, SIGXFSZ};
constexpr std::size_t interrupting_count = std::size(interrupting_signals);
constexpr std::size_t ignored_count = std::size(ignored_signals);

void remove_pending_and_die(int sig) noexcept {
  if (pending_name[0] != '\0') unlinkat(pending_dir, pending_name, 0);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Call only while the interrupting signals are held back. `name` may be null.
void set_pending(int dir, const char* name) noexcept {
  pending_name[0] = '\0';
  if (name == nullptr) return;
  const std::size_t length = std::strlen(name);
  if (length >= sizeof pending_name) return;
  std::memcpy(pending_name, name, length + 1);
  pending_dir = dir;
}

// The signal dispositions of a save, set for the object's lifetime.
class save_signals {
 public:
  save_signals() noexcept {
    sigemptyset(&interrupting_);
    for (int sig : interrupting_signals) sigaddset(&interrupting_, sig);
    struct sigaction handle {};
    handle.sa_handler = remove_pending_and_die;
    handle.sa_mask = interrupting_;
    for (std::size_t i = 0; i < interrupting_count; ++i) {
      sigaction(interrupting_signals[i], nullptr, &saved_interrupting_[i]);
      // A signal that the caller ignores (nohup, for one) stays ignored.
      if (saved_interrupting_[i].sa_handler != SIG_IGN)
        sigaction(interrupting_signals[i], &handle, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < ignored_count; ++i)
      sigaction(ignored_signals[i], &ignore, &saved_ignored_[i]);
  }
  ~save_signals() {
    {
      const hold held(*this);
      set_pending(-1, nullptr);
    }
    for (std::size_t i = 0; i < interrupting_count; ++i)
      sigaction(interrupting_signals[i], &saved_interrupting_[i], nullptr);
    for (std::size_t i = 0; i < ignored_count; ++i)
      sigaction(ignored_signals[i], &saved_ignored_[i], nullptr);
  }
  save_signals(const save_signals&) = delete;
  save_signals& operator=(const save_signals&) = delete;

  // Holds the interrupting signals back while it lives; one that arrives
  // meanwhile takes effect when it goes.
  class hold {
   public:
    explicit hold(const save_signals& signals) noexcept {
      pthread_sigmask(SIG_BLOCK, &signals.interrupting_, &before_);
    }
    ~hold() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    hold(const hold&) = delete;
    hold& operator=(const hold&) = delete;

   private:
    sigset_t before_{};
  };

 private:
  sigset_t interrupting_{};
  struct sigaction saved_interrupting_[interrupting_count] {};
  struct sigaction saved_ignored_[ignored_count] {};
};

// ---------------------------------------------------------------------------
// 1. The target.

// The file that a plain open() of the output path writes: `name` in the
// directory `dir` (an O_PATH descriptor), with every symlink followed.
struct target {
  fd_owner dir;
  std::string name;
};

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

outcome find_target(const char* path, target& found) {
  // The kernel's own walk first: it applies the rules that a plain open()
  // meets on the way (protected symlinks, loops, search permission), and a
  // dangling link is no fault of its.
  {
    const fd_owner walked(open(path, O_PATH | O_CLOEXEC));
    if (!walked && errno != ENOENT) return write_error(errno);
  }
  std::string dir, name;
  split_path(path, dir, name);
  fd_owner at(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return write_error(errno);
  // The walk again, by hand, for the directory and name of the last link's
  // target, which the kernel does not tell when the target does not exist.
  for (int links = 0;; ++links) {
    if (name.empty() || name == "." || name == "..") return write_error(EISDIR);
    char link[PATH_MAX];
    const ssize_t length = readlinkat(at.get(), name.c_str(), link, sizeof link);
    if (length < 0) {
      // EINVAL: not a symlink; ENOENT: nothing there yet.
      if (errno == EINVAL || errno == ENOENT) break;
      return write_error(errno);
    }
    if (links == max_symlinks) return write_error(ELOOP);
    if (static_cast<std::size_t>(length) == sizeof link) return write_error(ENAMETOOLONG);
    // A relative link is read from the directory that holds it.
    split_path(std::string(link, static_cast<std::size_t>(length)), dir, name);
    fd_owner next(openat(at.get(), dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) return write_error(errno);
    at = std::move(next);
  }
  found.dir = std::move(at);
  found.name = std::move(name);
  return {};
}

// ---------------------------------------------------------------------------
// 2. The old file.

// What the new file takes over from the file that it replaces.
struct old_file {
  bool exists = false;
  mode_t mode = 0;  // the permission bits
  uid_t owner = 0;
  gid_t group = 0;
};

outcome check_old_file(const target& found, old_file& old) {
  struct stat st {};
  if (fstatat(found.dir.get(), found.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? outcome{} : write_error(errno);
  }
  if (S_ISDIR(st.st_mode)) return write_error(EISDIR);
  // A plain write would write into a FIFO, socket or device, not replace it.
  if (!S_ISREG(st.st_mode)) return {failure::output_not_regular};
  // Opening for writing asks the kernel what a plain write asks it: the
  // effective ids, ACLs, read-only mounts, immutable files, a running
  // program. Nothing is written.
  const fd_owner writable(openat(found.dir.get(), found.name.c_str(),
                                 O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!writable) return write_error(errno);
  if (fstat(writable.get(), &st) != 0) return write_error(errno);
  old.exists = true;
  old.mode = st.st_mode & 0777;
  old.owner = st.st_uid;
  old.group = st.st_gid;
  return {};
}

// ---------------------------------------------------------------------------
// 3. The new file.

// The file being written: unnamed until it is published, or where the file
// system has no unnamed files, under `temporary` beside the target.
struct new_file {
  fd_owner fd;
  std::string temporary;  // empty while the file has no name
};

// What an O_TMPFILE open fails with where the file system, or the kernel,
// has no unnamed files.
bool lacks_unnamed_files(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

std::string temporary_name(const std::string& name, unsigned attempt) {
  return name + "." + std::to_string(getpid()) + "-" + std::to_string(attempt) + ".tmp";
}

// Creates the new file with `mode` less the umask. Call with the interrupting
// signals held back: a temporary name is published to their handler here.
outcome create_new_file(const target& found, mode_t mode, new_file& file) {
  // An unnamed file can be named later only through /proc/self/fd.
  if (access("/proc/self/fd", F_OK) == 0) {
    file.fd = fd_owner(openat(found.dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (file.fd) return {};
    if (!lacks_unnamed_files(errno)) return write_error(errno);
  }
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporary_name(found.name, attempt);
    file.fd = fd_owner(openat(found.dir.get(), name.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.fd) {
      file.temporary = std::move(name);
      set_pending(found.dir.get(), file.temporary.c_str());
      return {};
    }
    if (errno != EEXIST) return write_error(errno);
  }
  return write_error(EEXIST);
}

// ---------------------------------------------------------------------------
// 5. What the new file takes over.

// The old file's permission bits, and its owner and group where this process
// may set them: root always; another user the group alone, if a member of it.
outcome take_over(int fd, const old_file& old) {
  mode_t mode = old.mode;
  if (fchown(fd, old.owner, old.group) != 0) (void)fchown(fd, static_cast<uid_t>(-1), old.group);
  struct stat st {};
  if (fstat(fd, &st) != 0) return write_error(errno);
  if (st.st_gid != old.group) {
    // The file is in this process's group instead: give that group no more
    // than everyone had, never the rights of a group it is not.
    const mode_t group_bits = (mode >> 3) & mode & 07;
    mode = (mode & ~mode_t{070}) | (group_bits << 3);
  }
  if (fchmod(fd, mode) != 0) return write_error(errno);
  return {};
}

// ---------------------------------------------------------------------------
// 6. Naming the new file.

// Links the unnamed file `fd` as `name` in `dir`; returns 0 or the errno.
int link_unnamed(int fd, int dir, const char* name) {
  char proc_path[32];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc_path, dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  const int error = errno;
  // Where /proc will not link it, a kernel that allows it links the
  // descriptor itself.
  if (error != EEXIST && linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
  return error;
}

// Names the complete file as the target and closes it. Call with the
// interrupting signals held back. Where there was nothing to replace
// (`replacing` false), the target's name is taken only while it is free: if
// a file has appeared there since it was checked, `taken` is set, the result
// is EEXIST, and the new file stays open and as it was (a temporary name
// included), for the caller to check that file and replace it. On failure,
// `file.temporary` is the name that the caller must remove, if any.
outcome publish(const target& found, bool replacing, new_file& file, bool& taken) {
  taken = false;
  if (!replacing) {
    // Nothing to replace: the final name at once, so that no other name ever
    // exists.
    int error = 0;
    if (file.temporary.empty()) {
      error = link_unnamed(file.fd.get(), found.dir.get(), found.name.c_str());
    } else if (renameat2(found.dir.get(), file.temporary.c_str(), found.dir.get(),
                         found.name.c_str(), RENAME_NOREPLACE) == 0) {
      file.temporary.clear();
      set_pending(-1, nullptr);
    } else {
      error = errno;
    }
    if (error == EEXIST) {
      taken = true;
      return write_error(error);
    }
    if (error == 0) {
      if (file.fd.close() != 0) {
        error = errno;
        unlinkat(found.dir.get(), found.name.c_str(), 0);
        return write_error(error);
      }
      return {};
    }
    // A file system that cannot rename without replacing (NFS, for one)
    // gets the plain rename below, which replaces a file that has appeared
    // there unchecked.
    const bool no_rename_flags = error == EINVAL || error == ENOSYS;
    if (file.temporary.empty() || !no_rename_flags) return write_error(error);
  }
  for (unsigned attempt = 0; file.temporary.empty(); ++attempt) {
    std::string name = temporary_name(found.name, attempt);
    const int error = link_unnamed(file.fd.get(), found.dir.get(), name.c_str());
    if (error == 0) {
      file.temporary = std::move(name);
    } else if (error != EEXIST || attempt == 99) {
      return write_error(error);
    }
  }
  if (file.fd.close() != 0) return write_error(errno);
  if (renameat(found.dir.get(), file.temporary.c_str(), found.dir.get(), found.name.c_str()) != 0)
    return write_error(errno);
  file.temporary.clear();
  set_pending(-1, nullptr);
  return {};
}

// The target of `path` once more, after a file has taken its name: `found`
// gets the name that a plain open() of `path` now writes, and `old` what is
// there. Fails with EEXIST where `path` now leads out of found.dir, in which
// the new file was made and alone can be named.
outcome find_again(const char* path, target& found, old_file& old) {
  target again;
  if (outcome failed = find_target(path, again); !failed.ok()) return failed;
  struct stat was {};
  struct stat now {};
  if (fstat(found.dir.get(), &was) != 0 || fstat(again.dir.get(), &now) != 0)
    return write_error(errno);
  if (was.st_dev != now.st_dev || was.st_ino != now.st_ino) return write_error(EEXIST);
  found.name = std::move(again.name);
  old = old_file{};
  return check_old_file(found, old);
}

// How often name_new_file() goes round: one round more than the first is
// all that a file appearing once takes; the rest are for a name that keeps
// being freed and taken.
constexpr int max_naming_rounds = 8;

// Steps 5 and 6, and 1 and 2 again whenever a file has taken the target's
// name meanwhile, until the complete file `file` has the name. Result and
// failure as publish()'s; EEXIST when the name is taken in every round.
outcome name_new_file(const char* path, const save_signals& signals, target& found, old_file& old,
                      new_file& file) {
  for (int round = 1;; ++round) {
    if (old.exists) {
      if (outcome failed = take_over(file.fd.get(), old); !failed.ok()) return failed;
    }
    bool taken = false;
    outcome result;
    {
      const save_signals::hold held(signals);
      result = publish(found, old.exists, file, taken);
    }
    if (!taken || round == max_naming_rounds) return result;
    if (outcome failed = find_again(path, found, old); !failed.ok()) return failed;
  }
}

// The new name is already in place; this only makes it durable sooner.
void sync_directory(int dir) {
  const fd_owner readable(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable) (void)fsync(readable.get());
}

}  // namespace

outcome save_image(FIBITMAP* image, FREE_IMAGE_FORMAT fif, const char* path) {
  const save_signals signals;
  const message_scope quiet(message_policy::first_only);

  target found;
  if (outcome failed = find_target(path, found); !failed.ok()) return failed;
  old_file old;
  if (outcome failed = check_old_file(found, old); !failed.ok()) return failed;

  new_file file;
  {
    const save_signals::hold held(signals);
    // A replacement stays private until it takes the old file's mode.
    if (outcome failed = create_new_file(found, old.exists ? 0600 : 0666, file); !failed.ok())
      return failed;
  }

  outcome result = encode_image(image, fif, file.fd.get());
  if (result.ok() && fsync(file.fd.get()) != 0) result = write_error(errno);
  if (result.ok()) result = name_new_file(path, signals, found, old, file);
  if (!result.ok()) {
    const save_signals::hold held(signals);
    if (!file.temporary.empty()) {
      unlinkat(found.dir.get(), file.temporary.c_str(), 0);
      set_pending(-1, nullptr);
    }
    return result;
  }
  sync_directory(found.dir.get());
  return {};
}
