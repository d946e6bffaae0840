// The line that each failure of a run prints, and its exit status.
#pragma once

#include <cstdio>
#include <string>

#include "common/outcome.h"

// Prints the line for `outcome` to standard output (nothing for none) and
// returns the exit status: 0 for none, 2 for usage and 1 for the rest.
// `input` is the input path as given; `output` the output file's name. Both
// are printed with their control characters escaped, as
// escape_control_characters() does, and every other byte as it is.
int report_failure(const outcome& result, const char* input, const char* output) noexcept;

// The same line, printed to `stream` instead: for a program that shows it
// after a prefix of its own. Result and escaping as for report_failure().
int print_failure(std::FILE* stream, const outcome& result, const char* input,
                  const char* output) noexcept;

// The same line as report_failure() prints for `result`, line break
// included, as text: for a line that a signal handler writes, made before
// the handler may run. Empty for none. May throw std::bad_alloc.
std::string failure_text(const outcome& result, const char* input, const char* output);

// The line for `result` as text, line break included, as failure_text()
// makes it, or with `batch_wording` as edgehold-batch words it: where the
// list gives the batch a wording of its own (failure_list.h), the lead, the
// path, that wording, ": " and `diagnostic` (the image library's last
// diagnostic for the input, as the batch shows it) unless it is empty, and
// ".". With `escape_paths` the paths are escaped as print_escaped() does;
// without, they are copied as they are, for a text that is escaped whole
// later. Empty for none. May throw std::bad_alloc.
std::string batch_failure_text(const outcome& result, const char* input, const char* output,
                               bool batch_wording, const std::string& diagnostic,
                               bool escape_paths);

// The exit status that report_failure() returns for `kind`.
int failure_status(failure kind) noexcept;
