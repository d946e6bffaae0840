// The kernel's small text files, and where the process's cgroups are: what
// the CPU count and the memory figure both read.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A whole text file read into memory once, for several readings of its
// lines; freed when the object goes.
class text_copy {
 public:
  // Reads all of `name`. A null name, a file that cannot be read whole and
  // one of more than 64 MiB read as empty.
  explicit text_copy(const char* name) noexcept;
  ~text_copy() { std::free(bytes_); }
  text_copy(const text_copy&) = delete;
  text_copy& operator=(const text_copy&) = delete;

  const char* bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return size_; }

 private:
  char* bytes_ = nullptr;
  std::size_t size_ = 0;
};

// One text file read line by line, closed when the object goes.
class text_file {
 public:
  // Opens `name` (close-on-exec) for reading. A null name or a file that cannot
  // be opened reads as empty.
  explicit text_file(const char* name) noexcept
      : in_(name != nullptr ? std::fopen(name, "re") : nullptr) {}
  // Reads the lines of `copy`, which must outlive this object. An empty copy
  // reads as empty.
  explicit text_file(const text_copy& copy) noexcept
      : in_(copy.size() != 0 ? fmemopen(const_cast<char*>(copy.bytes()), copy.size(), "r")
                             : nullptr) {}
  ~text_file() {
    if (in_ != nullptr) std::fclose(in_);
  }
  text_file(const text_file&) = delete;
  text_file& operator=(const text_file&) = delete;

  // Reads the next line into `line` (`size` bytes, at least 2) without its
  // newline, NUL-terminated. A line that does not fit is skipped whole.
  // Result: false at the end of the file, on a read error, for a file that did
  // not open and for a `size` below 2.
  bool next_line(char* line, std::size_t size) noexcept;

 private:
  std::FILE* in_;
};

// Reads the unsigned decimal number at the start of `text`: digits only, no
// sign, no leading space. Result: the position just after it, with `*value`
// set; nullptr, with `*value` untouched, where `text` does not start with a
// digit or the number exceeds UINT64_MAX.
const char* parse_decimal(const char* text, std::uint64_t* value) noexcept;

// Reads the first line of file `name` and the unsigned decimal number at its
// start, as parse_decimal() does. Result: true with `*value` set; false where
// the file is missing or unreadable or does not start with a number.
bool read_decimal_file(const char* name, std::uint64_t* value) noexcept;

// Finds the process's cgroup in one hierarchy: that of cgroup v2 where
// `controller` is null, else the v1 hierarchy that carries `controller`
// ("cpu", "memory": one name of its list, matched whole). `mountinfo` and
// `cgroup` are read as /proc/self/mountinfo and /proc/self/cgroup. Of the
// mounts of that hierarchy whose root is the process's cgroup or one of its
// ancestors (a container sees a mount whose root is its own cgroup), the one
// listed last counts, as a later mount on the same mount point hides an
// earlier one. Writes that mount's mount point to `mount` and the process's
// cgroup relative to the mount's root to `path` ("" for the root itself, else
// "/a/b"), both NUL-terminated.
// Result: true with both written; false, with both undefined, where a file is
// unreadable, the process is in no cgroup of the hierarchy, no mount shows its
// cgroup, its path holds a ".." (a cgroup outside its namespace) or a buffer
// is too small.
bool find_cgroup(const char* mountinfo, const char* cgroup, const char* controller, char* mount,
                 std::size_t mount_size, char* path, std::size_t path_size) noexcept;

// Where the process's cgroup of one hierarchy is, as find_cgroup() finds it.
struct cgroup_place {
  bool found = false;         // false: the hierarchy sets no limit on the process
  bool top_is_root = false;   // the mount shows the hierarchy's root, which has no limits
  char mount[PATH_MAX] = {};  // the mount point
  char path[PATH_MAX] = {};   // the cgroup below the mount's root: "" or "/a/b"
};

// find_cgroup() of `controller` (null for cgroup v2) into a place; `found` is
// false where find_cgroup() fails. `top_is_root` is true where the mount's own
// directory is the root of the hierarchy, on which no limit can be set: for
// v2 it has no cgroup.type (a file of every cgroup but the root), for v1 it
// has release_agent (a file of the root alone). A mount whose top is a
// container's cgroup is no root.
cgroup_place locate_cgroup(const char* mountinfo, const char* cgroup,
                           const char* controller) noexcept;

// The same from copies of the two files, so that one reading of each serves
// every hierarchy.
cgroup_place locate_cgroup(const text_copy& mountinfo, const text_copy& cgroup,
                           const char* controller) noexcept;

// Whether cgroup path `path` has a ".." component.
bool climbs_out(const char* path) noexcept;

// Calls visit(dir) for the directory `mount` + `path` ("", "/" or "/a/b")
// and for each of its ancestors up to `mount` itself, nearest first: the
// cgroup and those whose limits also hold for it. `dir` is NUL-terminated and
// lives until visit returns. Nothing is visited where `path` has a ".."
// component or the name does not fit PATH_MAX; a directory that does not
// exist is visited all the same. `visit` must not throw. With `top` false,
// `mount` itself is left out (a hierarchy's root, which holds no limits).
template <class Visit>
void for_each_cgroup_up(const char* mount, const char* path, Visit&& visit,
                        bool top = true) noexcept {
  if (mount == nullptr || path == nullptr || climbs_out(path)) return;
  char dir[PATH_MAX];
  const int n = std::snprintf(dir, sizeof dir, "%s%s", mount, path);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof dir) return;
  const std::size_t mount_length = std::strlen(mount);
  std::size_t length = static_cast<std::size_t>(n);
  while (length > mount_length && dir[length - 1] == '/') dir[--length] = '\0';
  for (;;) {
    if (!top && length == mount_length) break;
    visit(static_cast<const char*>(dir));
    // Up one level; the mount itself is the last one visited.
    char* slash = std::strrchr(dir + mount_length, '/');
    if (slash == nullptr) break;
    *slash = '\0';
    length = static_cast<std::size_t>(slash - dir);
  }
}

// Writes `dir` + "/" + `name` to `file` (`size` bytes). Result: false where
// it does not fit.
bool cgroup_file(char* file, std::size_t size, const char* dir, const char* name) noexcept;
