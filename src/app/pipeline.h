// One input through a run: loaded, its kind checked, filtered and saved. Both
// programs run each input through run_pipeline(); what differs between them
// is where the result goes and how a failure is reported.
#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <string>

#include "common/outcome.h"

// The end of the name of each result of edgehold-batch: `<input>.filtered.tif`.
constexpr const char* result_suffix = ".filtered.tif";

// The name of edgehold's result, in the current directory: result_suffix
// without its dot, so that both programs' results name the same format.
constexpr const char* output_name = result_suffix + 1;

// Saves `result` as `path` (save_image()) in the format that the library
// names for output_name, as both programs write their results.
// Failure: no_output_format where the library names none, and the failures
// of save_image().
outcome save_result(FIBITMAP* result, const char* path);

// The same, with `record` on the new file (save_image()'s record of how a
// result was made).
outcome save_result(FIBITMAP* result, const char* path, const std::string& record);

// The same as `name` in the directory `dir` (save_image_at()).
outcome save_result_at(FIBITMAP* result, int dir, const char* name, const std::string& record);

// Where a run's result goes.
class result_target {
 public:
  virtual ~result_target() = default;
  // Whether the result could be written, asked before the input is opened,
  // so that a run refuses an output it cannot write before the work.
  // Result: none to go on, or the failure that ends the run.
  virtual outcome check() = 0;
  // Told the bytes of the input's pixels as soon as they are known: when its
  // decoder's header shows them, and again once it is loaded and of a kind
  // that the filter takes, before it is filtered. Nothing by default; a
  // batch plans how many images it has in flight from their size.
  virtual void sized(std::uint64_t pixel_bytes) noexcept { (void)pixel_bytes; }
  // Saves `result` (a bitmap that the filter made; it stays the caller's).
  // Result: none once the result is in place, or the save's failure.
  virtual outcome save(FIBITMAP* result) = 0;
};

// How a run's failure is reported.
class failure_report {
 public:
  virtual ~failure_report() = default;
  // Called once for a run that failed, with its failure, never for one that
  // succeeded.
  virtual void failed(const outcome& result) = 0;
};

// Runs the input at `input_path` through the steps, each only where the one
// before succeeded: `target.check()`, load_image(), the kind check
// (filter_takes(): unsupported_color_mode otherwise), `target.sized()`,
// smooth_image() with `radius` (a null result of a checked kind is
// out_of_memory) and `target.save()`. The input is released before the save,
// so that a run holds the pixels twice at most. The library's diagnostics
// appear as each step makes them.
// Result: the first failure, also handed to `report.failed()`; none when the
// result was saved.
outcome run_pipeline(const char* input_path, double radius, result_target& target,
                     failure_report& report);
