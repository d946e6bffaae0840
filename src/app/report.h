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

// The exit status that report_failure() returns for `kind`.
int failure_status(failure kind) noexcept;
