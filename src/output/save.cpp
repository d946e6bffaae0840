// How the output file is replaced, in the order it happens (save_image() at
// the end reads the same way):
//
//  1. find_target(): follow symlinks to the file that a plain open() of the
//     path would write, as a directory and a name in it; for a name in a
//     directory of the caller's, each symlink only under the link rule
//     (may_follow()).
//  2. check_old_file(): a file already there must be a regular file that this
//     process could open for writing; a new file must be possible beside it.
//     Steps 1 and 2 are find_output(), which check_output() also runs before
//     a run does its work.
//  3. remove_stale_temporaries(): the temporary files of dead writers beside
//     the target; then create_new_file(): a new file in the target's
//     directory, unnamed (O_TMPFILE) so that nothing is left if the run dies,
//     or under a temporary name, locked, where the file system has no unnamed
//     files.
//  4. encode_image() into it, and fsync.
//  5. take_over(): the old file's owner and group, extended attributes, and
//     ACL with its permission bits.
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
// interrupting signals remove a named temporary file before they end the run
// (those that the run handles itself end it through end_run_after_saves());
// steps 3 and 6 hold those signals and SIGXCPU back, so that no handler ever
// misses a file that exists nor removes one that has been renamed.

#include "output/save.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/messages.h"
#include "common/temporary_name.h"
#include "common/threads.h"
#include "output/encode.h"

namespace {

outcome write_error(int error) { return {failure::write_failed, error}; }

// ---------------------------------------------------------------------------
// Signals during a save.

// The named temporary file of a save, its one record: `name` in the
// directory `dir`, or none while `name` is empty. Saves side by side (threads
// of one process) take turns for it: only the save that holds `naming` may
// have a named temporary file, while a save with an unnamed one never needs
// it. Changed only by the holder with the ending signals held back; read by
// their handlers.
struct temporary_file {
  int dir = -1;
  char name[NAME_MAX + 1] = {};
};
temporary_file pending;
std::mutex naming;

// The thread of the save that holds `naming`: a handler that runs on another
// thread (one of the pool's, or another save's) hands the signal on to it,
// so that it takes effect only where and when the record is whole.
std::atomic<pid_t> saving_thread{0};

// Set by a handler that ends the run: a save that takes its turn after it
// saw no holder must not create a file that the handler has missed.
std::atomic<bool> ending{false};

bool handed_to_saving_thread(int sig) noexcept {
  ending.store(true);
  const pid_t saver = saving_thread.load();
  if (saver == 0 || saver == this_thread_id()) return false;
  send_to_thread(saver, sig);
  return true;
}

constexpr int interrupting_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr int ignored_signals[] = {SIGPIPE, SIGXFSZ};
constexpr std::size_t interrupting_count = std::size(interrupting_signals);
constexpr std::size_t ignored_count = std::size(ignored_signals);

void remove_pending_and_die(int sig) noexcept {
  if (handed_to_saving_thread(sig)) return;
  remove_unfinished_output();
  signal(sig, SIG_DFL);
  raise(sig);
}

// The interrupting signals that the run handles itself (handle_interruptions()),
// which a save then leaves to the run's handler. Set before any save starts.
constexpr int run_interruptions[] = {SIGHUP, SIGINT, SIGTERM};
std::atomic<bool> run_handles{false};

bool handled_by_run(int sig) noexcept {
  return run_handles.load() && std::find(std::begin(run_interruptions), std::end(run_interruptions),
                                         sig) != std::end(run_interruptions);
}

// Sets `action` for `sig` unless the process ignores it (nohup, for one),
// which stays so; `before` gets the disposition there was.
void set_unless_ignored(int sig, const struct sigaction& action,
                        struct sigaction& before) noexcept {
  sigaction(sig, nullptr, &before);
  if (before.sa_handler != SIG_IGN) sigaction(sig, &action, nullptr);
}

// The dispositions that the first of the saves side by side set and the last
// puts back, and how many saves are running.
struct save_dispositions {
  std::mutex changing;
  unsigned saves = 0;
  struct sigaction interrupting[interrupting_count] {};
  struct sigaction ignored[ignored_count] {};
};
save_dispositions dispositions;

// The ending signals, which a save holds back where it creates or names a
// file: the interrupting ones, and SIGXCPU, whose handler in the caller ends
// the run too, through remove_unfinished_output().
sigset_t ending_signals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : interrupting_signals) sigaddset(&set, sig);
  sigaddset(&set, SIGXCPU);
  return set;
}

// The signal dispositions of a save, set for the object's lifetime (for as
// long as any save of the process runs), and the save's turn for a named
// temporary file.
class save_signals {
 public:
  save_signals() noexcept {
    held_ = ending_signals();
    const std::lock_guard<std::mutex> changing(dispositions.changing);
    if (dispositions.saves++ != 0) return;
    struct sigaction handle {};
    handle.sa_handler = remove_pending_and_die;
    handle.sa_mask = held_;
    for (std::size_t i = 0; i < interrupting_count; ++i) {
      if (handled_by_run(interrupting_signals[i])) {
        sigaction(interrupting_signals[i], nullptr, &dispositions.interrupting[i]);
        continue;
      }
      set_unless_ignored(interrupting_signals[i], handle, dispositions.interrupting[i]);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < ignored_count; ++i)
      sigaction(ignored_signals[i], &ignore, &dispositions.ignored[i]);
  }
  ~save_signals() {
    {
      const hold held(*this);
      clear_temporary_name();
    }
    const std::lock_guard<std::mutex> changing(dispositions.changing);
    if (--dispositions.saves != 0) return;
    for (std::size_t i = 0; i < interrupting_count; ++i)
      sigaction(interrupting_signals[i], &dispositions.interrupting[i], nullptr);
    for (std::size_t i = 0; i < ignored_count; ++i)
      sigaction(ignored_signals[i], &dispositions.ignored[i], nullptr);
  }
  save_signals(const save_signals&) = delete;
  save_signals& operator=(const save_signals&) = delete;

  // Whether this save's new file has a temporary name now.
  bool has_temporary_name() const noexcept { return turn_.owns_lock() && pending.name[0] != '\0'; }

  // This save's turn for a temporary name, waited for where another save has
  // it. Call with the ending signals held back.
  void take_turn() noexcept {
    if (turn_.owns_lock()) return;
    turn_ = std::unique_lock<std::mutex>(naming);
    saving_thread.store(this_thread_id());
    if (ending.load()) {
      // A handler is ending the run, or has handed its signal on to this
      // thread: it takes effect here, with no file made.
      sigset_t none;
      sigemptyset(&none);
      pthread_sigmask(SIG_SETMASK, &none, nullptr);
      for (;;) pause();
    }
  }

  // The name recorded for the handlers.
  void record_temporary_name(int dir, const char* name, std::size_t length) noexcept {
    pending.dir = dir;
    std::memcpy(pending.name, name, length + 1);
  }

  // Forgets this save's temporary name, if it has one, and ends its turn.
  // Call with the ending signals held back.
  void clear_temporary_name() noexcept {
    if (!turn_.owns_lock()) return;
    pending.name[0] = '\0';
    saving_thread.store(0);
    turn_.unlock();
  }

  // Removes and forgets this save's temporary file, if it has one. Call with
  // the ending signals held back.
  void remove_temporary_file() noexcept {
    if (has_temporary_name()) unlinkat(pending.dir, pending.name, 0);
    clear_temporary_name();
  }

  // Holds the ending signals back while it lives; one that arrives meanwhile
  // takes effect when it goes.
  class hold {
   public:
    explicit hold(const save_signals& signals) noexcept {
      pthread_sigmask(SIG_BLOCK, &signals.held_, &before_);
    }
    ~hold() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    hold(const hold&) = delete;
    hold& operator=(const hold&) = delete;

   private:
    sigset_t before_{};
  };

 private:
  sigset_t held_{};
  std::unique_lock<std::mutex> turn_;
};

// ---------------------------------------------------------------------------
// 1. The target.

// Where the output is: `path` read from the directory `base` (AT_FDCWD for
// a path of the caller's), and whether each symlink met by hand on the way
// is followed only under the link rule (may_follow()).
struct place {
  int base;
  const char* path;
  bool guarded;
};

// The file that a plain open() of the output path writes: `name` in the
// directory `dir` (an O_PATH descriptor), with every symlink followed.
struct target {
  fd_owner dir;
  std::string name;
  // What the kernel's own walk of the path found there, if anything: the
  // name found by hand must lead to that very file.
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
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

// ---------------------------------------------------------------------------
// 2. The old file.

// The file that the new one replaces, and what it takes over from it.
struct old_file {
  bool exists = false;
  uid_t owner = 0;
  gid_t group = 0;
  // Open on the old file from its check to the take-over: its ACL and
  // extended attributes are read through it.
  fd_owner fd;
};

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
    if (result.kind != failure::write_failed || result.error != EEXIST) return result;
  }
  return result;
}

// ---------------------------------------------------------------------------
// 3. The new file, and the temporary name.

// What an O_TMPFILE open fails with where the file system, or the kernel,
// has no unnamed files.
bool lacks_unnamed_files(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

// How many temporary names are tried before the save gives up.
constexpr unsigned temporary_names = 100;

// The new file's lock, an exclusive OFD lock on the whole file, held for as
// long as any descriptor of this open file lives: it tells a later run that
// the file under a temporary name is a live writer's, on whatever node of a
// cluster that shares the directory. False when another holds it (a run that
// is about to remove the file); true when it is taken, and where the file
// system has no locks, for a run there cannot take one either.
bool lock_new_file(int fd) noexcept {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &whole) == 0) return true;
  return errno != EAGAIN && errno != EACCES;
}

// Whether `fd` and `name` in `dir` are one file.
bool is_named(int fd, int dir, const char* name) noexcept {
  struct stat opened {};
  struct stat named {};
  return fstat(fd, &opened) == 0 && fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Removes the temporary file `name` in `dir` if no writer holds it: one of a
// run that was killed (kill -9, a lost node) before it could remove its own.
// It is removed only once this process has its lock, and only while the name
// still leads to the file locked; one it may not open for writing, or whose
// lock another holds, stays.
void remove_if_stale(int dir, const char* name) noexcept {
  const fd_owner file(openat(dir, name, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(file.get(), F_OFD_SETLK, &whole) != 0) return;
  // A writer locks its file just after it creates it, and makes sure then
  // that the name is still its own: while this lock is held, none can start
  // writing into the file removed here.
  if (is_named(file.get(), dir, name)) unlinkat(dir, name, 0);
}

// The temporary names in each directory that this process has listed, not
// yet tried: a batch writes thousands of results into one directory, which
// is listed once rather than for each of them.
struct listed_directory {
  dev_t device;
  ino_t inode;
  std::vector<std::string> temporaries;
};
std::mutex listing;
std::vector<listed_directory> listed;

// The temporary names in `dir` (an O_PATH descriptor of a directory), listed
// now; none when it cannot be read.
std::vector<std::string> temporaries_in(int dir) {
  std::vector<std::string> names;
  const int readable = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return names;
  DIR* entries = fdopendir(readable);
  if (entries == nullptr) {
    close(readable);
    return names;
  }
  while (const dirent* entry = readdir(entries)) {
    if (is_temporary_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  closedir(entries);
  return names;
}

// Removes the temporary files of `found`'s name that no writer holds
// (remove_if_stale()), from the directory's listing, made at the first save
// into it.
void remove_stale_temporaries(const target& found) noexcept {
  struct stat st {};
  if (fstat(found.dir.get(), &st) != 0) return;
  std::vector<std::string> mine;
  try {
    const std::lock_guard<std::mutex> one_at_a_time(listing);
    auto at = std::find_if(listed.begin(), listed.end(), [&](const listed_directory& d) {
      return d.device == st.st_dev && d.inode == st.st_ino;
    });
    if (at == listed.end()) {
      listed.push_back({st.st_dev, st.st_ino, temporaries_in(found.dir.get())});
      at = listed.end() - 1;
    }
    auto& names = at->temporaries;
    const auto first = std::stable_partition(names.begin(), names.end(), [&](const std::string& n) {
      return !is_temporary_name(n, found.name);
    });
    mine.assign(std::make_move_iterator(first), std::make_move_iterator(names.end()));
    names.erase(first, names.end());
  } catch (...) {
    // Without memory for the listing, what is left stays for a later run.
    return;
  }
  for (const std::string& name : mine) remove_if_stale(found.dir.get(), name.c_str());
}

// Gives the new file a temporary name beside the target, in this save's turn
// (waited for here): the first of <name>.<pid>-0.tmp, <name>.<pid>-1.tmp, ...
// (make_temporary_name()) that `make(name)` (which creates the file under it,
// or links it there, its lock taken) does not find taken. Call with the
// ending signals held back: the name is recorded for their handlers here.
// Returns 0, or the errno of the failure, with the turn ended.
template <class Make>
int take_temporary_name(const target& found, save_signals& signals, Make make) noexcept {
  signals.take_turn();
  int error = EEXIST;
  for (unsigned attempt = 0; attempt < temporary_names && error == EEXIST; ++attempt) {
    char name[sizeof pending.name];
    const int length = make_temporary_name(name, sizeof name, found.name, getpid(), attempt);
    if (length < 0) {
      error = ENAMETOOLONG;
      break;
    }
    error = make(name);
    if (error == 0) {
      signals.record_temporary_name(found.dir.get(), name, static_cast<std::size_t>(length));
      return 0;
    }
  }
  signals.clear_temporary_name();
  return error;
}

// Creates the new file `fd` with `mode` less the umask. Call with the ending
// signals held back.
outcome create_new_file(const target& found, mode_t mode, save_signals& signals, fd_owner& fd) {
  // An unnamed file can be named later only through /proc/self/fd.
  if (access("/proc/self/fd", F_OK) == 0) {
    fd = fd_owner(openat(found.dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (fd) return {};
    if (!lacks_unnamed_files(errno)) return write_error(errno);
  }
  const int error = take_temporary_name(found, signals, [&](const char* name) {
    fd = fd_owner(
        openat(found.dir.get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return errno;
    // Between the create and the lock, another run may have taken the file
    // for a dead writer's and removed it: the name is then given up.
    if (lock_new_file(fd.get()) && is_named(fd.get(), found.dir.get(), name)) return 0;
    fd.close();
    return EEXIST;
  });
  return error == 0 ? outcome{} : write_error(error);
}

// ---------------------------------------------------------------------------
// 5. What the new file takes over.

outcome not_kept(int error) { return {failure::attributes_not_kept, error != 0 ? error : EIO}; }

// libattr reports each attribute it could not copy here; the first errno
// is the one the line shows.
struct copy_errors {
  error_context context;
  int first;
};

void note_copy_error(error_context* context, const char*, ...) {
  auto* errors = reinterpret_cast<copy_errors*>(context);
  if (errors->first == 0) errors->first = errno != 0 ? errno : EIO;
}

// Which extended attributes go over: all that libattr copies when it keeps
// permissions (it leaves the ACLs to libacl, and skips what /etc/xattr.conf
// says), less those that describe the old contents and that a plain write
// removes or rewrites: file capabilities and the integrity hash.
int keeps_attribute(const char* name, error_context* context) {
  if (std::strcmp(name, "security.capability") == 0 || std::strcmp(name, "security.ima") == 0 ||
      std::strcmp(name, result_record_attribute) == 0)
    return 0;
  return attr_copy_check_permissions(name, context);
}

struct acl_owner {
  acl_t acl;
  ~acl_owner() {
    if (acl != nullptr) acl_free(acl);
  }
};

// The rights of one entry of `acl` of tag `tag`; false when there is none.
bool entry_of(acl_t acl, acl_tag_t tag, acl_entry_t& found) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t entry_tag;
    if (acl_get_tag_type(entry, &entry_tag) == 0 && entry_tag == tag) {
      found = entry;
      return true;
    }
  }
  return false;
}

// Keeps in `rights` only what `entry` grants as well.
void narrow_to(acl_permset_t rights, acl_entry_t entry) {
  acl_permset_t other;
  if (acl_get_permset(entry, &other) != 0) return;
  constexpr acl_perm_t perms[] = {ACL_READ, ACL_WRITE, ACL_EXECUTE};
  for (const acl_perm_t perm : perms) {
    if (acl_get_perm(other, perm) != 1) acl_delete_perm(rights, perm);
  }
}

// The new file is in another group than the old one: that group gets no
// right that everyone, or any named group, lacked, and everyone no right
// that the old group lacked, for its members are everyone now. The mask
// stays as it was.
bool narrow_for_another_group(acl_t acl) {
  acl_entry_t group, other, mask;
  acl_permset_t group_rights, other_rights, old_group_rights;
  if (!entry_of(acl, ACL_GROUP_OBJ, group) || !entry_of(acl, ACL_OTHER, other) ||
      acl_get_permset(group, &group_rights) != 0 || acl_get_permset(other, &other_rights) != 0) {
    return false;
  }
  // What the old group had, through the mask where there is one.
  acl_t copy = acl_dup(acl);
  if (copy == nullptr) return false;
  const acl_owner copy_owner{copy};
  acl_entry_t old_group;
  if (!entry_of(copy, ACL_GROUP_OBJ, old_group) ||
      acl_get_permset(old_group, &old_group_rights) != 0)
    return false;
  if (entry_of(acl, ACL_MASK, mask)) narrow_to(old_group_rights, mask);
  narrow_to(group_rights, other);
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_GROUP) narrow_to(group_rights, entry);
  }
  narrow_to(other_rights, old_group);
  return acl_set_permset(group, group_rights) == 0 && acl_set_permset(other, other_rights) == 0;
}

// The old file's access ACL, which holds its permission bits (libacl makes
// one of the mode where the file or its file system has none), onto `fd`:
// exactly, mask and all, so that the group bits stay the mask and nobody
// gains a right; narrowed first where the group is not the old one. A
// minimal ACL also removes one that the new file inherited from its
// directory's default ACL.
outcome copy_access_acl(int from, int fd, bool another_group) {
  const acl_owner acl{acl_get_fd(from)};
  if (acl.acl == nullptr) return not_kept(errno);
  if (another_group && !narrow_for_another_group(acl.acl)) return not_kept(errno);
  if (acl_set_fd(fd, acl.acl) == 0) return {};
  const int error = errno;
  mode_t mode = 0;
  // No ACLs on this file system: the permission bits are all there is.
  if (error == ENOTSUP && acl_equiv_mode(acl.acl, &mode) == 0) {
    if (fchmod(fd, mode & 0777) != 0) return write_error(errno);
    return {};
  }
  return not_kept(error);
}

// The old file's owner and group where this process may set them: root
// always; another user the group alone, if a member of it. Then its extended
// attributes, and its ACL and permission bits.
outcome take_over(int fd, const old_file& old) {
  if (fchown(fd, old.owner, old.group) != 0) {
    // Where even the group cannot be set, the new file keeps ours.
    [[maybe_unused]] const int group_set = fchown(fd, static_cast<uid_t>(-1), old.group);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return write_error(errno);
  copy_errors errors{{note_copy_error, nullptr, nullptr}, 0};
  if (attr_copy_fd("", old.fd.get(), "", fd, keeps_attribute, &errors.context) != 0)
    return not_kept(errors.first);
  return copy_access_acl(old.fd.get(), fd, st.st_gid != old.group);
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

// Names the complete file `fd` as the target and closes it. Call with the
// ending signals held back. Where there was nothing to replace (`replacing`
// false), the target's name is taken only while it is free: if a file has
// appeared there since it was checked, `taken` is set, the result is EEXIST,
// and the new file stays open and as it was (a temporary name included), for
// the caller to check that file and replace it. On failure, a temporary name
// still recorded is the caller's to remove.
outcome publish(const target& found, bool replacing, save_signals& signals, fd_owner& fd,
                bool& taken) {
  taken = false;
  if (!replacing) {
    // Nothing to replace: the final name at once, so that no other name ever
    // exists.
    int error = 0;
    if (!signals.has_temporary_name()) {
      error = link_unnamed(fd.get(), found.dir.get(), found.name.c_str());
    } else if (renameat2(found.dir.get(), pending.name, found.dir.get(), found.name.c_str(),
                         RENAME_NOREPLACE) == 0) {
      signals.clear_temporary_name();
    } else {
      error = errno;
    }
    if (error == EEXIST) {
      taken = true;
      return write_error(error);
    }
    if (error == 0) {
      if (fd.close() != 0) {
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
    if (!signals.has_temporary_name() || !no_rename_flags) return write_error(error);
  }
  if (!signals.has_temporary_name()) {
    // Locked before it has a name, so that no run ever finds it unlocked.
    (void)lock_new_file(fd.get());
    const int error = take_temporary_name(found, signals, [&](const char* name) {
      return link_unnamed(fd.get(), found.dir.get(), name);
    });
    if (error != 0) return write_error(error);
  }
  // The lock lives with the open file: a second descriptor keeps it until
  // the rename, while the close reports what the file system kept back.
  const fd_owner keeps_lock(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (fd.close() != 0) return write_error(errno);
  if (renameat(found.dir.get(), pending.name, found.dir.get(), found.name.c_str()) != 0)
    return write_error(errno);
  signals.clear_temporary_name();
  return {};
}

// The target once more, after a file has taken its name: `found` gets the
// name that a plain open() of the output now writes, and `old` what is
// there. Fails with EEXIST where the output now leads out of found.dir, in which
// the new file was made and alone can be named.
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

// How often name_new_file() goes round: one round more than the first is
// all that a file appearing once takes; the rest are for a name that keeps
// being freed and taken.
constexpr int max_naming_rounds = 8;

// Steps 5 and 6, and 1 and 2 again whenever a file has taken the target's
// name meanwhile, until the complete file `fd` has the name. Result and
// failure as publish()'s; EEXIST when the name is taken in every round.
outcome name_new_file(const place& where, save_signals& signals, target& found, old_file& old,
                      fd_owner& fd, const std::string* record) {
  for (int round = 1;; ++round) {
    if (old.exists) {
      if (outcome failed = take_over(fd.get(), old); !failed.ok()) return failed;
    }
    // After the old file's attributes, which never carry its record over;
    // a file system that keeps none leaves the result without one.
    if (record != nullptr &&
        fsetxattr(fd.get(), result_record_attribute, record->data(), record->size(), 0) != 0 &&
        errno != ENOTSUP && errno != EPERM) {
      return not_kept(errno);
    }
    bool taken = false;
    outcome result;
    {
      const save_signals::hold held(signals);
      result = publish(found, old.exists, signals, fd, taken);
    }
    if (!taken || round == max_naming_rounds) return result;
    if (outcome failed = find_again(where, found, old); !failed.ok()) return failed;
  }
}

// The new name is already in place; this only makes it durable sooner.
void sync_directory(int dir) {
  const fd_owner readable(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable) (void)fsync(readable.get());
}

}  // namespace

namespace {

// Whether `name` is one component of a path, as a name in a directory of
// the caller's must be: the directories on the way are the caller's to open,
// under the link rule.
bool is_one_name(const char* name) noexcept { return std::strchr(name, '/') == nullptr; }

}  // namespace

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

void remove_unfinished_output() noexcept {
  if (pending.name[0] != '\0') unlinkat(pending.dir, pending.name, 0);
}

namespace {

std::atomic<int> ending_status{1};
std::atomic<int> ending_signal{0};  // 0: the end is ending_status

// The named temporary file removed, and the end that was asked for: the
// signal's default effect, or the exit status.
[[noreturn]] void end_as_asked() noexcept {
  remove_unfinished_output();
  if (const int sig = ending_signal.load(); sig != 0) {
    struct sigaction fatal {};
    fatal.sa_handler = SIG_DFL;
    sigemptyset(&fatal.sa_mask);
    sigaction(sig, &fatal, nullptr);
    // This may run inside a handler that holds `sig` back: it must reach
    // this thread now, not when the handler returns.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    raise(sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  }
  _exit(ending_status.load());
}

// The last step of end_run_after_saves(), on the thread that may hold a
// temporary name: there, with the ending signals no longer held back.
void end_where_the_name_is(int sig) noexcept {
  const pid_t saver = saving_thread.load();
  if (saver != 0 && saver != this_thread_id()) {
    send_to_thread(saver, sig);
    return;
  }
  end_as_asked();
}

[[noreturn]] void end_after_saves() noexcept {
  struct sigaction end {};
  end.sa_handler = end_where_the_name_is;
  sigemptyset(&end.sa_mask);
  sigaction(SIGXCPU, &end, nullptr);
  // After this, a save that takes its turn for a name waits for the end
  // instead (take_turn()); one that took it before is found below.
  ending.store(true);
  const pid_t saver = saving_thread.load();
  if (saver == 0 || saver == this_thread_id()) end_as_asked();
  send_to_thread(saver, SIGXCPU);
  sigset_t only{};
  sigfillset(&only);
  sigdelset(&only, SIGXCPU);
  for (;;) sigsuspend(&only);
}

}  // namespace

void handle_interruptions(void (*handler)(int)) noexcept {
  struct sigaction handle {};
  handle.sa_handler = handler;
  handle.sa_mask = ending_signals();
  handle.sa_flags = SA_RESTART;
  run_handles.store(true);
  for (int sig : run_interruptions) {
    struct sigaction before {};
    set_unless_ignored(sig, handle, before);
  }
}

void end_run_after_saves(int status) noexcept {
  ending_status.store(status);
  end_after_saves();
}

void end_run_by_signal_after_saves(int sig) noexcept {
  ending_signal.store(sig);
  end_after_saves();
}

namespace {

outcome save_with(FIBITMAP* image, FREE_IMAGE_FORMAT fif, const place& where,
                  const std::string* record) {
  save_signals signals;
  const message_scope quiet(message_policy::first_only);

  target found;
  old_file old;
  if (outcome failed = find_output(where, found, old); !failed.ok()) return failed;
  remove_stale_temporaries(found);

  fd_owner fd;
  {
    const save_signals::hold held(signals);
    // A replacement stays private until it takes the old file's mode.
    if (outcome failed = create_new_file(found, old.exists ? 0600 : 0666, signals, fd);
        !failed.ok())
      return failed;
  }

  outcome result = encode_image(image, fif, fd.get());
  if (result.ok() && fsync(fd.get()) != 0) result = write_error(errno);
  if (result.ok()) result = name_new_file(where, signals, found, old, fd, record);
  if (!result.ok()) {
    const save_signals::hold held(signals);
    signals.remove_temporary_file();
    return result;
  }
  sync_directory(found.dir.get());
  return {};
}

}  // namespace

outcome save_image(FIBITMAP* image, FREE_IMAGE_FORMAT fif, const char* path) {
  return save_with(image, fif, {AT_FDCWD, path, false}, nullptr);
}

outcome save_image(FIBITMAP* image, FREE_IMAGE_FORMAT fif, const char* path,
                   const std::string& record) {
  return save_with(image, fif, {AT_FDCWD, path, false}, &record);
}

outcome save_image_at(FIBITMAP* image, FREE_IMAGE_FORMAT fif, int dir, const char* name,
                      const std::string& record) {
  if (!is_one_name(name)) return write_error(EINVAL);
  return save_with(image, fif, {dir, name, true}, &record);
}
