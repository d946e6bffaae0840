// Replacing the output file.
#pragma once

#include <FreeImage.h>

#include "common/outcome.h"

// Saves `image` in format `fif` as `path`, where a plain open(path, O_WRONLY |
// O_CREAT | O_TRUNC) would have written it, and replaces an existing file only
// by a complete new one.
//
// Which file: symlinks at `path` are followed to their final target, which is
// replaced in its own directory (the links stay); a dangling link creates its
// target. An existing target must be a regular file that this process could
// open for writing (effective ids, as open() checks them).
// How: the image is encoded (encode_image()) into a new file in the target's
// directory, unnamed (O_TMPFILE) where the file system allows it and otherwise
// under a temporary name; it is synced, given the old file's permission bits
// (and its owner and group where this process may set them, see the man page)
// or, for a new target, mode 0666 less the umask, and only then named: linked
// (or renamed) as the target while that name is still free, or renamed over
// the old file.
// Runs side by side: a file that takes the target's name meanwhile (another
// run's) is found, checked and taken over as an old file would have been, and
// replaced, so that concurrent saves to one path all succeed and the last to
// name its file wins; a name that is taken anew round after round fails after
// eight rounds.
// Result: failure::none once the target holds the new file.
// Failure: write_failed with the errno (EACCES for a file this process may not
// write, EISDIR for a directory, EEXIST where files keep taking the name or
// the path comes to lead to another directory), output_not_regular for a
// FIFO, socket or device, out_of_memory or encode_failed; the target is then left exactly
// as it was, and no new file remains. Only the first library diagnostic of
// the save is printed.
// Signals: SIGPIPE and SIGXFSZ are ignored during the save, so a closed
// standard output or a file-size limit makes it fail rather than end the run.
// A SIGHUP, SIGINT, SIGQUIT or SIGTERM during the save first removes a named
// temporary file, then takes its default effect (a signal that the caller
// ignores stays ignored); these signals are held back while a file is created
// and while it is named.
// Ownership: `image` stays the caller's.
outcome save_image(FIBITMAP* image, FREE_IMAGE_FORMAT fif, const char* path);
