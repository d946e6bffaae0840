// The input list of edgehold-batch: what the command line names, walked into
// files, where each one's result goes, and which share of the list a task
// of a job array takes when asked to.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "app/pipeline.h"
#include "common/fd.h"
#include "common/outcome.h"

// One input of the batch and the file its result goes to.
struct batch_input {
  std::string path;    // as the command line gave it, or that joined with the names walked
  std::string result;  // `path` + result_suffix, or below the output directory
  // Found by a walk, rather than named: a walk's file in no image format is
  // not an image, a named one a failure.
  bool walked = false;
  // With an output directory, where the part of `result` below it starts
  // (after the output directory and its slash); 0 without one.
  std::size_t below = 0;
};

// What add_inputs() left out that the summary counts or the run shows.
struct walk_counts {
  std::size_t special = 0;             // FIFOs, sockets and devices left out by a walk
  std::size_t hidden_files = 0;        // names that begin with '.', other than directories
  std::size_t hidden_directories = 0;  // directories whose names begin with '.'
  // One line for each named input left out as a file of this program's
  // ("edgehold-batch: left out ...", escaped, with a line break).
  std::string named_left_out;
  // Directories that could not be read, each a failure of the batch, and a
  // line for each ("edgehold-batch: cannot read directory ...", escaped,
  // with a line break).
  std::size_t unreadable_directories = 0;
  std::string unreadable;
};

// Whether `name` (a file name or a path) is a result of this program: it ends
// in result_suffix.
bool is_result_name(const std::string& name) noexcept;

// Adds the inputs that `argument` names to `inputs`, in order.
//
// A directory (or a symlink to one) is walked recursively: the entries of
// each directory in the byte order of their names, files and symlinks to
// files taken (`walked` set), directories descended into, results of this
// program (is_result_name) and the temporary files of its saves
// (is_temporary_name() in common/temporary_name.h) left out without a word,
// then every name that begins with '.' left out by its name alone and counted
// in `counts` (a directory's in hidden_directories, with nothing below it
// walked, any other's in hidden_files), then symlinks to directories,
// dangling symlinks and other kinds of file left out. Each FIFO, socket or
// device left out (itself, or what a symlink leads to) adds one to
// `counts.special`, for the summary: a walk never opens one, which could wait
// for a writer for ever.
// Anything else is taken as it is, also a path that does not exist, a FIFO
// named itself or a name that begins with '.': its load reports what is
// wrong with it; only a result or temporary file of this program named
// itself is left out, with a line in `counts.named_left_out`.
// Result: each input's `result` is `path` + result_suffix, or with a non-empty
// `output_dir`, `output_dir`/<the path below `argument`>`result_suffix`, where
// a name given one by one (anything but a directory) keeps its whole path
// below `output_dir`: `a/b.png` and `/a/b.png` both go to
// `output_dir`/a/b.png.filtered.tif, `.` components and repeated slashes
// dropped. Such a name must not climb out of it (leaves_output_dir()).
// A directory that cannot be read (opened or listed) is counted in
// `counts.unreadable_directories`, with its line; the inputs found elsewhere
// are still added.
void add_inputs(const std::string& argument, const std::string& output_dir,
                std::vector<batch_input>& inputs, walk_counts& counts);

// Whether the result of `argument`, with an output directory, would lie
// outside it: a name given one by one (anything but a directory, as
// add_inputs() tells them apart) with a `..` component, which keeps its
// path below the output directory. A walked directory's results are always
// below it.
// Result: an empty text where it stays below. Failure: the refusal (see
// "Errors" in HACKING.md: the line without the program's name or a line
// break, not escaped).
std::string leaves_output_dir(const std::string& argument);

// The directory that `input`'s result goes in, opened into `dir`: without an
// output directory, by its path (links followed as open() follows them);
// with one, the output directory by its path as the command line gave it
// (links followed, made as mkdir -p makes it where `make` is true), then
// each directory below it by itself (open_result_directory() in
// output/save.h, made where missing and `make`), under the link rule. `name`
// gets the result's last name, for save_image_at().
// Result: failure::none with `dir` and `name` set.
// Failure: write_failed with the errno, or untrusted_link, for the first
// directory that cannot be made or opened.
outcome open_result_parent(const batch_input& input, bool make, fd_owner& dir, std::string& name);

// Splits the NUL-separated list read from the file at `path` ("-" for
// standard input) into `names`; a last name without a NUL counts too.
// Result: an empty text, with the names appended to `names`.
// Failure: the refusal (as for leaves_output_dir()) when the file cannot be
// opened or read or a name is empty; `names` may then hold some of them.
std::string read_names0(const char* path, std::vector<std::string>& names);

// Share `index` of `count` (index below count) of a list of `size` entries:
// the contiguous range [begin, end), the shares together covering the list
// once, their sizes at most one apart.
struct share_range {
  std::size_t begin = 0, end = 0;
};
share_range share_of(std::size_t size, unsigned index, unsigned count) noexcept;

// Reads the text of a --share option: "I/N", share I (from 0) of N, or
// "slurm/N", where I is SLURM_ARRAY_TASK_ID, the task's own id (so that a
// resubmitted or stepped array keeps each task's share). I and N are whole
// decimal numbers.
// Result: an empty text, with the share in `index` and `count`.
// Failure: the refusal (as for leaves_output_dir()), `index` and `count`
// untouched: the text has neither form, N is 0, I is N or more, or for
// slurm/N SLURM_ARRAY_TASK_ID is unset or not such a number.
std::string parse_share(const char* text, unsigned& index, unsigned& count);

// How the result of `input` is made now, as a text to record on it
// (result_record_attribute): the radius (its exact value), the versions of
// the filter's and the encoder's output and of the image library, and the
// input as it is now: its device, inode, size, modification time and change
// time to the nanosecond (symlinks followed). A `cp -p`, `rsync -t` or an
// unpacked archive over an input changes at least one of them; so does a
// chmod, which only costs a result made again.
// Result: the text; empty where the input cannot be looked at.
std::string result_record(const batch_input& input, double radius);

// Whether the result of `input` may be left as it is: it holds `record`,
// the record of how it is made now (result_record()), with symlinks
// followed. A result with no record (made before records, or on a file
// system that keeps no extended attributes) is not current. Below an output
// directory, the result is looked for as the save would write it
// (open_result_parent(), check_output_at()): one reached through a symlink
// that the link rule refuses is never current, so that its save says why.
bool result_is_current(const batch_input& input, const std::string& record);

// The first result that two inputs share, as an index into `inputs`, with
// the other input's index in `other`; inputs.size() when every result is
// its own. Results are one file when their names are the same in one
// directory: where the directory exists (open_result_parent(), nothing
// made), its device and inode decide, whatever path leads there; where it
// does not, its path does, `.` components and repeated slashes dropped.
// Inputs that are one file (hard links, say) have results of their own.
std::size_t find_shared_result(const std::vector<batch_input>& inputs, std::size_t& other);
