// Replacing the output file.
#pragma once

#include <FreeImage.h>

#include <string>

#include "common/fd.h"
#include "common/outcome.h"

// Saves `image` in format `fif` as `path`, where a plain open(path, O_WRONLY |
// O_CREAT | O_TRUNC) would have written it, and replaces an existing file only
// by a complete new one.
//
// Which file: symlinks at `path` are followed to their final target, which is
// replaced in its own directory (the links stay); a dangling link creates its
// target. What the kernel's own walk of `path` reaches decides: it must be a
// regular file (a /proc/self/fd link such as /dev/stdout to a pipe is not),
// that this process could open for writing (effective ids, as open() checks
// them), in a directory that it may write. check_output() makes the same
// checks.
// How: the image is encoded (encode_image()) into a new file in the target's
// directory, unnamed (O_TMPFILE) where the file system allows it and /proc is
// mounted, and otherwise under a temporary name (make_temporary_name() in
// common/temporary_name.h) on which it holds an exclusive OFD lock while it
// lives. First, every temporary file of the target's name whose lock this
// process can take at once (a dead writer's) is removed; one whose lock is
// held, or that it may not open for writing, stays. Each directory is listed
// for them once a process, at its first save there: one that appears later is
// left for a later run. The new file is synced, and given what
// the old file had: its owner and group where this process may set them (see
// the man page), its extended attributes (but file capabilities and the IMA
// hash, which a write invalidates) and its access ACL, mask included, which
// holds its permission bits (a group other than the old one gets no more than
// everyone had). A new target gets mode 0666 less the umask. Only then is the
// file named: linked (or renamed) as the target while that name is still
// free, or renamed over the old file. The directory is synced after; a
// failure of that sync is not reported, for the name is in place.
// Runs side by side: a file that takes the target's name meanwhile (another
// run's) is found, checked and taken over as an old file would have been, and
// replaced, so that concurrent saves to one path all succeed and the last to
// name its file wins; a name that is taken anew round after round fails after
// eight rounds.
// Result: failure::none once the target holds the new file.
// Failure: write_failed with the errno (EACCES for a file this process may not
// write or a directory it may not write in, EISDIR for a directory, ENOENT for
// a file that the path reaches but that has no name, EEXIST where files keep
// taking the name or the path comes to lead to another directory or file),
// output_not_regular for a FIFO, socket or device, attributes_not_kept with
// the errno where an extended attribute or the ACL could not be read or set,
// out_of_memory or encode_failed; the target is then left exactly as it was,
// and no new file remains. Only the first library diagnostic of the save is
// printed (of those on the calling thread, where all of a save's arise).
// Threads: saves may run side by side, on threads of their own. Their
// unnamed files are written and named independently; a save that needs a
// temporary name waits until no other save of the process holds one.
// Signals: SIGPIPE and SIGXFSZ are ignored while any save runs, so a closed
// standard output or a file-size limit makes it fail rather than end the run.
// A SIGHUP, SIGINT, SIGQUIT or SIGTERM during a save first removes a named
// temporary file, then takes its default effect (a signal that the caller
// ignores stays ignored, and one that the run handles itself,
// handle_interruptions(), is left to its handler); these signals and SIGXCPU
// are held back while a file is created and while it is named, and a handler
// that runs on another thread hands its signal on to the save that has the
// temporary name.
// Ownership: `image` stays the caller's.
outcome save_image(FIBITMAP* image, FREE_IMAGE_FORMAT fif, const char* path);

// The extended attribute that records how a result was made (edgehold-batch's
// record). A save never carries it over from the file it replaces, so that
// no new file holds a record of an old one.
constexpr const char* result_record_attribute = "user.edgehold.result";

// save_image(), and the new file is given `record` as the value of
// result_record_attribute, after the old file's attributes and before it is
// named. Where the file system keeps no extended attributes (or none of the
// user's), the file is saved without it: a result then has no record.
// Result and failure: those of save_image().
outcome save_image(FIBITMAP* image, FREE_IMAGE_FORMAT fif, const char* path,
                   const std::string& record);

// save_image() with a record (above), of the file `name` in the directory
// `dir` (a descriptor of the caller's, O_PATH will do), for a result in a
// tree that others may write in: `dir` is held throughout, so that whatever
// takes its path's place meanwhile changes nothing. `name` is one component.
// A symlink at `name`, or at the last name of any link's text on the way, is
// followed only under the link rule: when this process's effective user or
// the owner of the directory holding it owns it (the kernel's
// protected_symlinks rule for sticky directories, here in every directory).
// A link that passes is followed as the kernel follows it, to another disk,
// say. Nothing else differs from save_image().
// Result: failure::none once the target holds the new file.
// Failure: untrusted_link for a link that the rule refuses, write_failed
// with EINVAL for a name with a slash, and the failures of save_image().
// Ownership: `dir` and `image` stay the caller's.
outcome save_image_at(FIBITMAP* image, FREE_IMAGE_FORMAT fif, int dir, const char* name,
                      const std::string& record);

// Whether save_image() could replace or create `path` now: the same function
// that a save starts with, which follows the links and checks what is there
// and the directory, and writes nothing. For a run to refuse an output that
// it could not write before it does the work.
// Result and failure: those of save_image() for these checks (write_failed
// with the errno, output_not_regular).
outcome check_output(const char* path);

// check_output() for save_image_at(): the same checks, the link rule
// included, of `name` in `dir`, and nothing written.
// Failure: those of save_image_at() for these checks.
outcome check_output_at(int dir, const char* name);

// The directory `name` (one component) in the directory `dir`, made first
// (mode 0777 less the umask) where nothing is there and `make` is true, then
// opened into `opened` (O_PATH). A symlink there is followed only under
// save_image_at()'s link rule; the directory that it leads to, or the one
// found, is opened without following a link put in its place meanwhile,
// and stays the one opened whatever its path comes to lead to.
// Result: failure::none with `opened` set.
// Failure: untrusted_link for a link that the rule refuses; write_failed
// with the errno: ENOTDIR where a file is there, ENOENT where nothing is
// (also at the end of a dangling link) and `make` is false, EINVAL for a
// name that is empty, ".", ".." or has a slash, and mkdirat()'s own errors.
// Ownership: `dir` stays the caller's; `opened` is the caller's.
outcome open_result_directory(int dir, const char* name, bool make, fd_owner& opened);

// Removes the named temporary file of a save in progress, if there is one.
// Async-signal-safe: for a handler of SIGXCPU that ends a run of one save at
// a time, on the thread that saves (SIGXCPU is held back there while the
// record of the name changes).
void remove_unfinished_output() noexcept;

// Ends the process with exit status `status` once no save of it is creating
// or naming a file, from any thread while saves run on others: the named
// temporary file of a save in progress, if any, is removed by the thread of
// that save where the save holds its ending signals back no longer, and no
// save creates a file after this call. Unnamed files vanish with the
// process. For a run that abandons its saves in flight (edgehold-batch at its
// CPU time limit). Async-signal-safe; it uses SIGXCPU to reach the saving
// thread, whose disposition it replaces.
[[noreturn]] void end_run_after_saves(int status) noexcept;

// end_run_after_saves(), but the process ends by signal `sig` (SIGHUP,
// SIGINT or SIGTERM) at its default effect, so that its parent sees it killed
// by that signal: for a run interrupted by it.
[[noreturn]] void end_run_by_signal_after_saves(int sig) noexcept;

// Makes `handler` the run's own handler of SIGHUP, SIGINT and SIGTERM, each
// but one that the process ignores, which stays ignored (nohup, for one); the
// ending signals (these, SIGQUIT and SIGXCPU) are held back while it runs,
// and system calls it interrupts are restarted. Saves leave these signals to
// it from then on (SIGQUIT stays theirs). The handler may run on any thread,
// also one whose save has a named temporary file; it ends the run with
// end_run_by_signal_after_saves() (from that thread or another), which
// removes that file. Call once, before any save starts.
void handle_interruptions(void (*handler)(int)) noexcept;
