// Internal to the save (target.cpp, replace.cpp, save_signals.cpp): what the
// three parts of a save hand each other. save.h is the public interface.
#pragma once

#include <limits.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>

#include "common/fd.h"
#include "common/outcome.h"

namespace save_detail {

// write_failed with `error`, the failure of every step that a system call
// fails.
inline outcome write_error(int error) noexcept { return {failure::write_failed, error}; }

// Whether `result` is write_failed with `error`.
inline bool is_write_error(const outcome& result, int error) noexcept {
  return result.kind == failure::write_failed && result.error == error;
}

// ---------------------------------------------------------------------------
// The target (target.cpp).

// Where the output is: `path` read from the directory `base` (AT_FDCWD for
// a path of the caller's), and whether each symlink met by hand on the way
// is followed only under the link rule (its owner is this process's
// effective user or the owner of the directory holding it).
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

// The file that the new one replaces, and what it takes over from it.
struct old_file {
  bool exists = false;
  uid_t owner = 0;
  gid_t group = 0;
  // Open on the old file from its check to the take-over: its ACL and
  // extended attributes are read through it.
  fd_owner fd;
};

// Whether `name` is one component of a path, as a name in a directory of
// the caller's must be: the directories on the way are the caller's to open,
// under the link rule.
bool is_one_name(const char* name) noexcept;

// The symlinks of `where` followed by hand (under the link rule where
// `where.guarded`), to the directory and last name of the last link's
// target, which need not exist. Nothing else of that name is looked at.
// Result: failure::none with found.dir and found.name set.
// Failure: untrusted_link; write_failed with the errno (ELOOP past 40 links,
// EISDIR for a name that is empty, "." or "..", ENAMETOOLONG for a link's
// text of PATH_MAX bytes).
outcome walk_links(const place& where, target& found);

// Where `where` leads and whether it can be replaced there: the links
// followed by hand and by the kernel's own walk, which must agree, a file
// already there a regular file that this process could open for writing
// (`old` then holds it, open), and its directory one it may write in.
// A file replaced between the two walks sends them round again, a few times.
// Result: failure::none with `found` and `old` set.
// Failure: those of check_output() (save.h), and untrusted_link.
outcome find_output(const place& where, target& found, old_file& old);

// find_output() once more, after a file has taken found.name: found.name
// gets the name that a plain open() of the output now writes, `old` what is
// there. found.dir stays, for the new file was made in it and can be named
// only there.
// Failure: those of find_output(); write_failed with EEXIST where the output
// now leads out of found.dir. `found` and `old` are then as they were.
outcome find_again(const place& where, target& found, old_file& old);

// ---------------------------------------------------------------------------
// The signals of a save (save_signals.cpp).

// The longest temporary name that a save records, with its terminating NUL.
constexpr std::size_t temporary_name_size = NAME_MAX + 1;

// The signal dispositions of a save, set for the object's lifetime (for as
// long as any save of the process runs), and the save's turn for a named
// temporary file: saves side by side (threads of one process) take turns,
// for only the save in its turn may have a named temporary file, which is
// recorded for the signal handlers. A save with an unnamed file never needs
// a turn. One object a save, on the save's thread.
class save_signals {
 public:
  // The first save of those side by side ignores SIGPIPE and SIGXFSZ and
  // makes SIGHUP, SIGINT, SIGQUIT and SIGTERM (but those that the process
  // ignores or the run handles itself, handle_interruptions()) remove the
  // recorded temporary file before they take their default effect.
  save_signals() noexcept;
  // Forgets this save's temporary name and ends its turn; the last save
  // puts back the dispositions that the first found.
  ~save_signals();
  save_signals(const save_signals&) = delete;
  save_signals& operator=(const save_signals&) = delete;

  // Whether this save's new file has a temporary name now.
  bool has_temporary_name() const noexcept;

  // This save's temporary name, recorded by record_temporary_name(); valid
  // while has_temporary_name().
  const char* temporary_name() const noexcept;

  // This save's turn for a temporary name, waited for where another save has
  // it. Where a handler is ending the run, the signal takes effect here,
  // with no file made, and this does not return. Call with the ending
  // signals held back.
  void take_turn() noexcept;

  // Records the name (`length` bytes, less than temporary_name_size) in
  // `dir` for the handlers. Call in this save's turn, with the ending
  // signals held back.
  void record_temporary_name(int dir, const char* name, std::size_t length) noexcept;

  // Forgets this save's temporary name, if it has one, and ends its turn.
  // Call with the ending signals held back.
  void clear_temporary_name() noexcept;

  // Removes and forgets this save's temporary file, if it has one. Call with
  // the ending signals held back.
  void remove_temporary_file() noexcept;

  // Holds the ending signals (SIGHUP, SIGINT, SIGQUIT, SIGTERM and SIGXCPU)
  // back on this thread while it lives; one that arrives meanwhile takes
  // effect when it goes.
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

}  // namespace save_detail
