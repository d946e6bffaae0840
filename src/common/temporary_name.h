// The temporary names of this program's new files: a save that cannot make
// an unnamed file names its new file `<name>.<pid>-<n>.tmp` beside `name`,
// the file it is to become, until it is complete. The save makes the names;
// a walk for inputs leaves them out.
#pragma once

#include <cstddef>
#include <string_view>

// Writes the temporary name of attempt `attempt` of process `pid` for the
// file `name` into out[0, capacity), null-terminated.
// Result: its length. Failure: -1 when it does not fit (nothing is then
// promised of `out`).
int make_temporary_name(char* out, std::size_t capacity, std::string_view name, long pid,
                        unsigned attempt) noexcept;

// Whether `name` (a file name, no directory) is a temporary name of the file
// `of`: `of`, a dot, digits, a dash, digits and ".tmp". With an empty `of`,
// whether it is a temporary name of any file (a non-empty `<name>` before
// that tail).
bool is_temporary_name(std::string_view name, std::string_view of = {}) noexcept;
