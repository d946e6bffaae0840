// Running a batch: the inputs decoded (each in a confined child of its own),
// filtered and written on several threads side by side, and reported in the
// order of the list.
#pragma once

#include <cstddef>
#include <cstdint>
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
  std::size_t unreadable_directories = 0;  // found by the walk, each counted as failed
};

struct batch_counts {
  std::size_t written = 0, skipped = 0, failed = 0;
  std::size_t special = 0;  // FIFOs, sockets and devices that a walk left out
};

// The summary line, "N written, N skipped, N failed", then ", share I/N" when
// `settings` name a share and ", N special file(s) left out" where a walk
// left some out, and a line break, into `out` (at least summary_room bytes).
// Scripts read the first three counts: they always come first, in these
// words. Result: its length. Async-signal-safe.
constexpr std::size_t summary_room = 128;
std::size_t summary_text(const batch_counts& counts, const batch_settings& settings,
                         char* out) noexcept;

// Filters inputs [share.begin, share.end) of `inputs`, each result written
// with save_image() as filtered.tif would be, or left as it is when
// result_is_current() and not `settings.force`. Results are written side by
// side, in any order: no two inputs may share a result path
// (find_shared_result()).
//
// Messages, in the order of the list whatever the threads did: for an input
// whose decoding or save made the image library report, "<input>:" and the
// library's framed diagnostics on standard output; for an input that failed,
// "<input>: " and the line that edgehold prints for the failure on standard
// error (paths escaped as print_escaped() does). A result that would replace
// one of `inputs` (any share) fails instead, as does one whose directory
// cannot be made. Below an output directory, a result goes into its
// directory as open_result_parent() opens it (made as needed, symlinks
// under the link rule) and held to the end of its save (save_image_at()).
// The run's own CPU time limit (SIGXCPU, at the soft limit, which is first
// lowered below an equal hard one: leave_room_before_hard_cpu_limit()) stops
// it: no input is started after it, the inputs done before the first one
// still in flight are reported, the images in flight are abandoned (their
// temporary files removed), and the summary and "edgehold-batch: the batch
// did not finish within the CPU time allowed." are printed on standard error;
// the process then exits with status 1 (end_run_after_saves()).
// Result: the counts. Call from the main thread, with the message handlers
// installed; it leaves standard output unbuffered.
batch_counts run_batch(const std::vector<batch_input>& inputs, share_range share,
                       const batch_settings& settings);
