// The new file of a save and its naming, in the order a save goes
// (save_with() at the end reads the same way):
//
//  1. find_output() (target.cpp): follow symlinks to the file that a plain
//     open() of the path would write, as a directory and a name in it; for
//     a name in a directory of the caller's, each symlink only under the
//     link rule.
//  2. find_output() too: a file already there must be a regular file that
//     this process could open for writing; a new file must be possible
//     beside it. check_output() runs steps 1 and 2 before a run does its
//     work.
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
// 1, 2, 5 and 6 again (find_again()), and that file is checked, taken over
// and replaced as an old file would have been.
//
// Throughout, save_signals (save_signals.cpp) ignores SIGPIPE and SIGXFSZ
// and makes the interrupting signals remove a named temporary file before
// they end the run (those that the run handles itself end it through
// end_run_after_saves()); steps 3 and 6 hold those signals and SIGXCPU back,
// so that no handler ever misses a file that exists nor removes one that has
// been renamed.

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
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
#include "output/encode.h"
#include "output/save.h"
#include "output/save_internal.h"

using namespace save_detail;

namespace {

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
// or links it there, its lock taken, and fails with write_failed and EEXIST
// where the name is taken) does not find taken. Call with the ending signals
// held back: the name is recorded for their handlers here.
// Result: failure::none with the name recorded.
// Failure: make()'s, or write_failed with ENAMETOOLONG, or with EEXIST when
// every name tried is taken; the turn is then ended.
template <class Make>
outcome take_temporary_name(const target& found, save_signals& signals, Make make) noexcept {
  signals.take_turn();
  outcome result = write_error(EEXIST);
  for (unsigned attempt = 0; attempt < temporary_names && is_write_error(result, EEXIST);
       ++attempt) {
    char name[temporary_name_size];
    const int length = make_temporary_name(name, sizeof name, found.name, getpid(), attempt);
    if (length < 0) {
      result = write_error(ENAMETOOLONG);
      break;
    }
    result = make(name);
    if (result.ok()) {
      signals.record_temporary_name(found.dir.get(), name, static_cast<std::size_t>(length));
      return result;
    }
  }
  signals.clear_temporary_name();
  return result;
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
  return take_temporary_name(found, signals, [&](const char* name) {
    fd = fd_owner(
        openat(found.dir.get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return write_error(errno);
    // Between the create and the lock, another run may have taken the file
    // for a dead writer's and removed it: the name is then given up.
    if (lock_new_file(fd.get()) && is_named(fd.get(), found.dir.get(), name)) return outcome{};
    fd.close();
    return write_error(EEXIST);
  });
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
// Failure: attributes_not_kept with the errno of the libacl call that failed.
outcome narrow_for_another_group(acl_t acl) {
  acl_entry_t group, other, mask;
  acl_permset_t group_rights, other_rights, old_group_rights;
  if (!entry_of(acl, ACL_GROUP_OBJ, group) || !entry_of(acl, ACL_OTHER, other) ||
      acl_get_permset(group, &group_rights) != 0 || acl_get_permset(other, &other_rights) != 0) {
    return not_kept(errno);
  }
  // What the old group had, through the mask where there is one.
  acl_t copy = acl_dup(acl);
  if (copy == nullptr) return not_kept(errno);
  const acl_owner copy_owner{copy};
  acl_entry_t old_group;
  if (!entry_of(copy, ACL_GROUP_OBJ, old_group) ||
      acl_get_permset(old_group, &old_group_rights) != 0)
    return not_kept(errno);
  if (entry_of(acl, ACL_MASK, mask)) narrow_to(old_group_rights, mask);
  narrow_to(group_rights, other);
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_GROUP) narrow_to(group_rights, entry);
  }
  narrow_to(other_rights, old_group);
  if (acl_set_permset(group, group_rights) != 0 || acl_set_permset(other, other_rights) != 0)
    return not_kept(errno);
  return {};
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
  if (another_group) {
    if (outcome failed = narrow_for_another_group(acl.acl); !failed.ok()) return failed;
  }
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

// Links the unnamed file `fd` as `name` in `dir`.
// Failure: write_failed with the errno of the link through /proc.
outcome link_unnamed(int fd, int dir, const char* name) {
  char proc_path[32];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc_path, dir, name, AT_SYMLINK_FOLLOW) == 0) return {};
  const int error = errno;
  // Where /proc will not link it, a kernel that allows it links the
  // descriptor itself.
  if (error != EEXIST && linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return {};
  return write_error(error);
}

// Names the new file `fd` as the target while that name is free, whether
// it is unnamed or has a temporary name. Call with the ending signals held
// back.
// Failure: write_failed with EEXIST where a file has the name, and the file
// stays as it was; write_failed with the errno of the link or rename.
outcome take_free_name(const target& found, save_signals& signals, const fd_owner& fd) {
  if (!signals.has_temporary_name())
    return link_unnamed(fd.get(), found.dir.get(), found.name.c_str());
  if (renameat2(found.dir.get(), signals.temporary_name(), found.dir.get(), found.name.c_str(),
                RENAME_NOREPLACE) != 0)
    return write_error(errno);
  signals.clear_temporary_name();
  return {};
}

// Closes `fd`, which has the target's name already: what the file system
// kept back until the close fails the save, with the name removed.
outcome close_named(const target& found, fd_owner& fd) {
  if (fd.close() == 0) return {};
  const int error = errno;
  unlinkat(found.dir.get(), found.name.c_str(), 0);
  return write_error(error);
}

// Renames the complete file `fd` over the target, by way of a temporary name
// (given here where it has none), and closes it. Call with the ending
// signals held back. On failure, a temporary name still recorded is the
// caller's to remove.
outcome rename_over(const target& found, save_signals& signals, fd_owner& fd) {
  if (!signals.has_temporary_name()) {
    // Locked before it has a name, so that no run ever finds it unlocked.
    (void)lock_new_file(fd.get());
    if (outcome failed = take_temporary_name(
            found, signals,
            [&](const char* name) { return link_unnamed(fd.get(), found.dir.get(), name); });
        !failed.ok())
      return failed;
  }
  // The lock lives with the open file: a second descriptor keeps it until
  // the rename, while the close reports what the file system kept back.
  const fd_owner keeps_lock(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (fd.close() != 0) return write_error(errno);
  if (renameat(found.dir.get(), signals.temporary_name(), found.dir.get(), found.name.c_str()) != 0)
    return write_error(errno);
  signals.clear_temporary_name();
  return {};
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
    const outcome named = take_free_name(found, signals, fd);
    if (named.ok()) return close_named(found, fd);
    if (is_write_error(named, EEXIST)) {
      taken = true;
      return named;
    }
    // A file system that cannot rename without replacing (NFS, for one)
    // gets the plain rename below, which replaces a file that has appeared
    // there unchecked.
    const bool no_rename_flags = is_write_error(named, EINVAL) || is_write_error(named, ENOSYS);
    if (!signals.has_temporary_name() || !no_rename_flags) return named;
  }
  return rename_over(found, signals, fd);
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
