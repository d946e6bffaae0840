// Reading the kernel's small text files, and finding the process's cgroup
// for a controller through mountinfo and /proc/self/cgroup.

#include "common/cgroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Whether the comma-separated list of `length` characters at `list` holds
// `name` as one whole entry: "cpuacct" and "cpuset" are not "cpu".
bool list_holds(const char* list, std::size_t length, const char* name) noexcept {
  const std::size_t name_length = std::strlen(name);
  std::size_t start = 0;
  while (start <= length) {
    std::size_t end = start;
    while (end < length && list[end] != ',') ++end;
    if (end - start == name_length && std::strncmp(list + start, name, name_length) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// The field `index` (from 0) of the space-separated `line`, and its length.
const char* field(const char* line, unsigned index, std::size_t* length) noexcept {
  const char* at = line;
  for (unsigned i = 0; i < index; ++i) {
    at = std::strchr(at, ' ');
    if (at == nullptr) return nullptr;
    ++at;
  }
  *length = std::strcspn(at, " ");
  return at;
}

// Copies mountinfo field `text` of `length` characters to `out` (`size`
// bytes), decoding the octal escapes ("\040" for a space) that the kernel
// writes for spaces, tabs, newlines and backslashes in paths.
bool unescape(const char* text, std::size_t length, char* out, std::size_t size) noexcept {
  if (text == nullptr || out == nullptr || size == 0) return false;
  std::size_t o = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (o + 1 >= size) return false;
    char c = text[i];
    if (c == '\\' && length - i > 3 && text[i + 1] >= '0' && text[i + 1] <= '3' &&
        text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      c = static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                            (text[i + 3] - '0'));
      i += 3;
    }
    out[o++] = c;
  }
  out[o] = '\0';
  return true;
}

// The process's path in the hierarchy, from its line of /proc/self/cgroup:
// "0::<path>" for cgroup v2, "<id>:<controllers>:<path>" for v1.
bool own_cgroup(text_file& in, const char* controller, char* path, std::size_t size) noexcept {
  char line[PATH_MAX + 256];
  while (in.next_line(line, sizeof line)) {
    const char* first = std::strchr(line, ':');
    const char* second = first != nullptr ? std::strchr(first + 1, ':') : nullptr;
    if (second == nullptr) continue;
    const std::size_t list_length = static_cast<std::size_t>(second - first - 1);
    const bool match = controller == nullptr
                           ? first == line + 1 && line[0] == '0' && list_length == 0
                           : list_length > 0 && list_holds(first + 1, list_length, controller);
    if (!match) continue;
    const int n = std::snprintf(path, size, "%s", second + 1);
    return n > 0 && static_cast<std::size_t>(n) < size;
  }
  return false;
}

// The part of cgroup `path` below `root`, or null where `root` is neither
// `path` nor one of its ancestors.
const char* below_root(const char* path, const char* root) noexcept {
  if (std::strcmp(root, "/") == 0) return path;
  const std::size_t length = std::strlen(root);
  if (std::strncmp(path, root, length) != 0) return nullptr;
  if (path[length] != '/' && path[length] != '\0') return nullptr;
  return path + length;
}

}  // namespace

bool text_file::next_line(char* line, std::size_t size) noexcept {
  if (in_ == nullptr || line == nullptr || size < 2 || size > INT_MAX) return false;
  for (;;) {
    if (std::fgets(line, static_cast<int>(size), in_) == nullptr) return false;
    const std::size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') {
      line[length - 1] = '\0';
      return true;
    }
    // No newline: the file's last line, or one longer than the buffer.
    if (length + 1 < size) return true;
    int c = std::fgetc(in_);
    if (c == EOF || c == '\n') return true;
    while (c != EOF && c != '\n') c = std::fgetc(in_);
  }
}

const char* parse_decimal(const char* text, std::uint64_t* value) noexcept {
  if (text == nullptr || value == nullptr || *text < '0' || *text > '9') return nullptr;
  std::uint64_t number = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const auto digit = static_cast<std::uint64_t>(*text - '0');
    if (number > (UINT64_MAX - digit) / 10) return nullptr;
    number = number * 10 + digit;
  }
  *value = number;
  return text;
}

bool read_decimal_file(const char* name, std::uint64_t* value) noexcept {
  text_file in(name);
  char line[64];
  return in.next_line(line, sizeof line) && parse_decimal(line, value) != nullptr;
}

bool climbs_out(const char* path) noexcept {
  for (const char* at = path; at != nullptr; at = std::strchr(at, '/')) {
    while (*at == '/') ++at;
    if (at[0] == '.' && at[1] == '.' && (at[2] == '/' || at[2] == '\0')) return true;
  }
  return false;
}

bool cgroup_file(char* file, std::size_t size, const char* dir, const char* name) noexcept {
  const int n = std::snprintf(file, size, "%s/%s", dir, name);
  return n > 0 && static_cast<std::size_t>(n) < size;
}

namespace {

// find_cgroup() over the two files' lines.
bool find_in(text_file& mountinfo, text_file& cgroup, const char* controller, char* mount,
             std::size_t mount_size, char* path, std::size_t path_size) noexcept {
  if (mount == nullptr || path == nullptr || mount_size == 0 || path_size == 0) return false;
  char own[PATH_MAX];
  if (!own_cgroup(cgroup, controller, own, sizeof own) || climbs_out(own)) return false;
  const char* wanted_type = controller == nullptr ? "cgroup2" : "cgroup";
  const std::size_t wanted_length = std::strlen(wanted_type);
  text_file& in = mountinfo;
  char line[2 * PATH_MAX + 512];
  char found_mount[PATH_MAX];
  const char* found_below = nullptr;
  while (in.next_line(line, sizeof line)) {
    // "<id> <parent> <major:minor> <root> <mount point> <options> [<tags>] -
    // <type> <source> <super options>"; paths have their spaces escaped.
    const char* separator = std::strstr(line, " - ");
    if (separator == nullptr) continue;
    std::size_t type_length = 0, options_length = 0, root_length = 0, point_length = 0;
    const char* type = field(separator + 3, 0, &type_length);
    const char* options = field(separator + 3, 2, &options_length);
    const char* root_field = field(line, 3, &root_length);
    const char* point_field = field(line, 4, &point_length);
    if (type == nullptr || type_length != wanted_length ||
        std::strncmp(type, wanted_type, wanted_length) != 0 || root_field == nullptr ||
        point_field == nullptr || point_field >= separator) {
      continue;
    }
    if (controller != nullptr &&
        (options == nullptr || !list_holds(options, options_length, controller))) {
      continue;
    }
    char root[PATH_MAX];
    char point[PATH_MAX];
    if (!unescape(root_field, root_length, root, sizeof root) ||
        !unescape(point_field, point_length, point, sizeof point)) {
      continue;
    }
    const char* below = below_root(own, root);
    if (below == nullptr) continue;
    std::memcpy(found_mount, point, std::strlen(point) + 1);
    found_below = std::strcmp(below, "/") == 0 ? "" : below;
  }
  if (found_below == nullptr) return false;
  const int m = std::snprintf(mount, mount_size, "%s", found_mount);
  const int p = std::snprintf(path, path_size, "%s", found_below);
  return m > 0 && static_cast<std::size_t>(m) < mount_size && p >= 0 &&
         static_cast<std::size_t>(p) < path_size;
}

// Whether the mount of a found place shows the hierarchy's root.
void tell_root(cgroup_place& place, const char* controller) noexcept {
  // The one file that tells the root from a cgroup below it in each version.
  char file[PATH_MAX + 32];
  if (controller == nullptr) {
    place.top_is_root = cgroup_file(file, sizeof file, place.mount, "cgroup.type") &&
                        access(file, F_OK) != 0 && errno == ENOENT;
  } else {
    place.top_is_root =
        cgroup_file(file, sizeof file, place.mount, "release_agent") && access(file, F_OK) == 0;
  }
}

}  // namespace

bool find_cgroup(const char* mountinfo, const char* cgroup, const char* controller, char* mount,
                 std::size_t mount_size, char* path, std::size_t path_size) noexcept {
  text_file mountinfo_in(mountinfo), cgroup_in(cgroup);
  return find_in(mountinfo_in, cgroup_in, controller, mount, mount_size, path, path_size);
}

cgroup_place locate_cgroup(const char* mountinfo, const char* cgroup,
                           const char* controller) noexcept {
  cgroup_place place;
  place.found = find_cgroup(mountinfo, cgroup, controller, place.mount, sizeof place.mount,
                            place.path, sizeof place.path);
  if (place.found) tell_root(place, controller);
  return place;
}

cgroup_place locate_cgroup(const text_copy& mountinfo, const text_copy& cgroup,
                           const char* controller) noexcept {
  cgroup_place place;
  text_file mountinfo_in(mountinfo), cgroup_in(cgroup);
  place.found = find_in(mountinfo_in, cgroup_in, controller, place.mount, sizeof place.mount,
                        place.path, sizeof place.path);
  if (place.found) tell_root(place, controller);
  return place;
}

text_copy::text_copy(const char* name) noexcept {
  constexpr std::size_t most = std::size_t{64} << 20;
  if (name == nullptr) return;
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::size_t capacity = 0, size = 0;
  char* bytes = nullptr;
  bool whole = false;
  for (;;) {
    if (size == capacity) {
      // /proc files show no size: the buffer grows as they are read.
      const std::size_t grown = capacity == 0 ? 16384 : capacity * 2;
      if (grown > most) break;
      char* larger = static_cast<char*>(std::realloc(bytes, grown));
      if (larger == nullptr) break;
      bytes = larger;
      capacity = grown;
    }
    const ssize_t got = read(fd, bytes + size, capacity - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    if (got == 0) {
      whole = true;
      break;
    }
    size += static_cast<std::size_t>(got);
  }
  close(fd);
  if (!whole) {
    std::free(bytes);
    return;
  }
  bytes_ = bytes;
  size_ = size;
}
