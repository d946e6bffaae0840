// Running a batch: the inputs decoded (each in a confined child of its own),
// filtered and written on several threads side by side, and reported in the
// order of the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/batch_inputs.h"
#include "common/limits.h"

// plan_flight(), how many images are in flight, is in common/limits.h.

struct batch_settings {
  double radius = 0;
  bool force = false;     // filter inputs whose result is current too
  bool progress = false;  // the progress line on standard error
  unsigned cap = 0;       // -j: the most images in flight; 0 for no cap
  // The share of the list taken (--share), named in the summary; a count of
  // 0 when the whole list was taken without one.
  unsigned share_index = 0, share_count = 0;
  std::size_t special_files = 0;           // left out by the walk, for the summary
  std::size_t hidden_files = 0;            // dot names left out by the walk, for the summary
  std::size_t hidden_directories = 0;      // the same for directories
  std::size_t unreadable_directories = 0;  // found by the walk, each counted as failed
  // --report: the open file that one record for each input reported is
  // appended to (report_record()); -1 for none. The caller's to close.
  int report_fd = -1;
};

// The inputs that the summary names after its line: the lines for the first
// summary_names_shown of them, made as they were reported, and how many
// there are in all.
constexpr std::size_t summary_names_shown = 10;
struct named_inputs {
  std::string lines;
  std::size_t count = 0;
};

struct batch_counts {
  std::size_t written = 0, skipped = 0, failed = 0;
  std::size_t with_diagnostics = 0;  // written while the image library reported
  std::size_t not_images = 0;        // found by a walk and in no format the decoder knows
  std::size_t special = 0;           // FIFOs, sockets and devices that a walk left out
  std::size_t hidden_files = 0, hidden_directories = 0;  // dot names that a walk left out
  named_inputs failed_inputs;                            // "failed: <input>", escaped
  named_inputs diagnosed_inputs;                         // "with diagnostics: <input>", escaped
  bool report_failed = false;  // a record could not be written to --report
};

// The summary line, "N written, N skipped, N failed", then ", share I/N" when
// `settings` name a share, the counts that are not 0 of ", N with
// diagnostics", ", N not image(s)" (", 1 not an image"), ", N hidden
// file(s) left out", ", N hidden director(y|ies) left out" and ", N special
// file(s) left out", and a line break, into `out` (at least summary_room
// bytes). Scripts read the first three counts: they always come first, in
// these words. Result: its length. Async-signal-safe.
constexpr std::size_t summary_room = 384;
std::size_t summary_text(const batch_counts& counts, const batch_settings& settings,
                         char* out) noexcept;

// Writes the lines that follow the summary line to descriptor `fd`: those
// of counts.failed_inputs, then "and N more failed" where there are more
// than summary_names_shown, then the same for counts.diagnosed_inputs ("and
// N more with diagnostics"). Nothing when both are empty. Async-signal-safe:
// the lines were made as the inputs were reported.
void write_summary_names(int fd, const batch_counts& counts) noexcept;

// One record of --report, line break included: the four fields `input`,
// `result`, `status` and `reason`, each escaped by report_field() and joined
// by tabs. May throw std::bad_alloc.
std::string report_record(const std::string& input, const std::string& result, const char* status,
                          const std::string& reason);

// `text` as a field of a --report record: a backslash as "\\", a tab as
// "\t", and the control characters as escape_control_characters() shows
// them ("\n", "\r", three octal digits); every other byte, also one that
// is not valid UTF-8, as it is. No field so written holds a tab or a line
// break, and the bytes of `text` can be had back from it. May throw
// std::bad_alloc.
std::string report_field(const std::string& text);

// Filters inputs [share.begin, share.end) of `inputs`, each result written
// with save_image() as filtered.tif would be, or left as it is when
// result_is_current() and not `settings.force`. Results are written side by
// side, in any order: no two inputs may share a result path
// (find_shared_result()).
//
// Messages, in the order of the list whatever the threads did: for an input
// whose decoding or save made the image library report, "<input>:" and the
// library's framed diagnostics on standard output; for an input that failed,
// "<input>: " and the batch's line for the failure on standard error
// (batch_failure_text() in app/report.h, with the library's last diagnostic
// for a damaged file; paths escaped as print_escaped() does). An input found
// by a walk whose load fails with unknown_format is no failure: it is counted
// in not_images, without a line. A result that would replace one of `inputs`
// (any share) fails instead (result_is_input), as does one whose directory
// cannot be made.
// Below an output directory, a result goes into its directory as
// open_result_parent() opens it (made as needed, symlinks under the link
// rule) and held to the end of its save (save_image_at()).
// With settings.report_fd, each input's record (report_record()) is written
// to it as the input is reported, in the order of the list: status
// "written", "skipped", "failed" or "not-image"; the result's path for the
// first two, else empty; the reason: the library's last diagnostic ("the
// image library reported: ..."), "its result is current", or the failure's
// line without its line break. A record that cannot be written sets
// report_failed and ends the records, with one line on standard error.
// The run's own CPU time limit (SIGXCPU, at the soft limit, which is first
// lowered below an equal hard one: leave_room_before_hard_cpu_limit()) stops
// it: no input is started after it, the inputs done before the first one
// still in flight are reported, the images in flight are abandoned (their
// temporary files removed), and the summary with its names
// (write_summary_names()) and "edgehold-batch: the batch did not finish
// within the CPU time allowed." are printed on standard error; the process
// then exits with status 1 (end_run_after_saves()). A SIGHUP, SIGINT or
// SIGTERM (each but one ignored at the start, which stays ignored) stops it
// the same way, with the summary and its names alone, and the process then
// ends by that signal at its default effect (end_run_by_signal_after_saves()),
// so that its parent sees it killed by the signal; a signal that comes after
// the last input is reported ends it so too.
// Where `settings.progress`, the progress line (app/progress.h) is drawn on
// standard error, cleared before any other line goes to standard error or
// standard output, and cleared at the end.
// Result: the counts. Call from the main thread, with the message handlers
// installed; it leaves standard output unbuffered.
batch_counts run_batch(const std::vector<batch_input>& inputs, share_range share,
                       const batch_settings& settings);
