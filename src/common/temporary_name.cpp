// The temporary names of this program's new files, and telling them apart
// from other names.

#include "common/temporary_name.h"

#include <climits>
#include <cstdio>

namespace {

constexpr std::string_view suffix = ".tmp";

// The start of the run of digits that ends at `end` in `text`; `end` itself
// when there is none.
std::size_t digits_before(std::string_view text, std::size_t end) noexcept {
  std::size_t start = end;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  return start;
}

}  // namespace

int make_temporary_name(char* out, std::size_t capacity, std::string_view name, long pid,
                        unsigned attempt) noexcept {
  if (name.size() >= capacity || name.size() > INT_MAX) return -1;
  const int length = std::snprintf(out, capacity, "%.*s.%ld-%u.tmp", static_cast<int>(name.size()),
                                   name.data(), pid, attempt);
  if (length < 0 || static_cast<std::size_t>(length) >= capacity) return -1;
  return length;
}

bool is_temporary_name(std::string_view name, std::string_view of) noexcept {
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
    return false;
  const std::size_t attempt = digits_before(name, name.size() - suffix.size());
  if (attempt == name.size() - suffix.size() || attempt == 0 || name[attempt - 1] != '-')
    return false;
  const std::size_t pid = digits_before(name, attempt - 1);
  if (pid == attempt - 1 || pid < 2 || name[pid - 1] != '.') return false;
  const std::string_view stem = name.substr(0, pid - 1);
  return of.empty() ? !stem.empty() : stem == of;
}
