// edgehold-batch's list of inputs: the walk of directories, the names read
// from a list, each input's result, the share of the list taken, and the
// record that says whether a result is current.

#include "app/batch_inputs.h"

#include <FreeImage.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>

#include "common/escape.h"
#include "common/fd.h"
#include "common/temporary_name.h"
#include "filter/smooth.h"
#include "output/encode.h"
#include "output/save.h"

namespace {

struct dir_closer {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

// `text` as print_escaped() would show it.
std::string escaped(const std::string& text) {
  std::string shown;
  char piece[256];
  for (std::size_t done = 0; done < text.size();) {
    const escaped_part part =
        escape_control_characters(text.data() + done, text.size() - done, piece, sizeof piece);
    shown.append(piece, part.written);
    done += part.read;
  }
  return shown;
}

std::string joined(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

void add_one(const std::string& path, const std::string& below, const std::string& output_dir,
             bool walked, std::vector<batch_input>& inputs) {
  batch_input input;
  input.path = path;
  input.walked = walked;
  if (output_dir.empty()) {
    input.result = path + result_suffix;
  } else {
    input.result = joined(output_dir, below) + result_suffix;
    input.below = input.result.size() - below.size() - std::strlen(result_suffix);
  }
  inputs.push_back(std::move(input));
}

// Calls `each` with every component of `path` but the empty ones (of
// repeated slashes) and `.`, in order.
template <class Each>
void for_each_component(const std::string& path, std::size_t from, std::size_t to, Each each) {
  for (std::size_t at = from; at < to;) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos || end > to) end = to;
    if (end > at && !(end - at == 1 && path[at] == '.')) each(path.substr(at, end - at));
    at = end + 1;
  }
}

// `path` with its `.` components and repeated slashes dropped, a leading
// slash kept: "a//./b" is "a/b", and "./" is ".".
std::string tidied(const std::string& path) {
  std::string tidy = !path.empty() && path[0] == '/' ? "/" : "";
  for_each_component(path, 0, path.size(), [&](const std::string& part) {
    if (!tidy.empty() && tidy.back() != '/') tidy += '/';
    tidy += part;
  });
  return tidy.empty() ? "." : tidy;
}

// Whether add_inputs() walks `argument` rather than taking it as one input.
bool is_walked(const std::string& argument) {
  struct stat st {};
  return stat(argument.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every directory above `path` (one that ends in a slash: all of it) that
// does not exist yet, made as mkdir -p makes them.
outcome make_path(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    if (mkdir(path.substr(0, at).c_str(), 0777) != 0 && errno != EEXIST)
      return {failure::write_failed, errno};
  }
  return {};
}

// How a result is told apart from the others: where its directory exists,
// that directory's device and inode and the result's last name; otherwise
// its tidied path alone.
struct result_key {
  bool found = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;
  bool operator<(const result_key& other) const noexcept {
    return std::tie(found, device, inode, name) <
           std::tie(other.found, other.device, other.inode, other.name);
  }
  bool operator==(const result_key& other) const noexcept {
    return std::tie(found, device, inode, name) ==
           std::tie(other.found, other.device, other.inode, other.name);
  }
};

// Counts directory `path` as one that could not be read, for `error`.
void unreadable(const std::string& path, int error, walk_counts& counts) {
  ++counts.unreadable_directories;
  counts.unreadable += "edgehold-batch: cannot read directory \"" + escaped(path) +
                       "\": " + std::strerror(error) + ".\n";
}

// Walks directory `path`, whose entries lie `below` the argument ("" at the
// argument itself).
void walk(const std::string& path, const std::string& below, const std::string& output_dir,
          std::vector<batch_input>& inputs, walk_counts& counts) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  dir_ptr dir(fd >= 0 ? fdopendir(fd) : nullptr);
  if (!dir) {
    const int error = errno;
    if (fd >= 0) close(fd);
    unreadable(path, error, counts);
    return;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
    errno = 0;
  }
  if (errno != 0) {
    unreadable(path, errno, counts);
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat st {};
    if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string entry_path = joined(path, name);
    const std::string entry_below = below.empty() ? name : below + "/" + name;
    // A temporary file of a save, finished or cut short, is no input.
    if (!S_ISDIR(st.st_mode) && (is_result_name(name) || is_temporary_name(name))) continue;
    // Dot names are the hidden files of other programs (.DS_Store, the ._
    // forks of macOS, .thumbnails, .git), never the user's pictures.
    if (name[0] == '.') {
      ++(S_ISDIR(st.st_mode) ? counts.hidden_directories : counts.hidden_files);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      walk(entry_path, entry_below, output_dir, inputs, counts);
      continue;
    }
    // A symlink counts for what it leads to; one to a directory is not
    // followed, so that no tree is walked twice and no loop is walked at all.
    if (S_ISLNK(st.st_mode) && fstatat(dirfd(dir.get()), name.c_str(), &st, 0) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      add_one(entry_path, entry_below, output_dir, true, inputs);
    } else if (!S_ISDIR(st.st_mode)) {
      ++counts.special;
    }
  }
}

bool parse_unsigned(const char* text, const char* end, unsigned& value) noexcept {
  if (text == end) return false;
  unsigned long long number = 0;
  for (const char* c = text; c != end; ++c) {
    if (*c < '0' || *c > '9') return false;
    number = number * 10 + static_cast<unsigned>(*c - '0');
    if (number > UINT_MAX) return false;
  }
  value = static_cast<unsigned>(number);
  return true;
}

// SLURM_ARRAY_TASK_ID, the id of a job array's task, as a whole unsigned
// number into `value`. Result: an empty text. Failure: the refusal's reason.
std::string array_task_id(unsigned& value) {
  const char* text = std::getenv("SLURM_ARRAY_TASK_ID");
  if (text == nullptr) return "SLURM_ARRAY_TASK_ID is not set (not a task of a job array)";
  if (!parse_unsigned(text, text + std::strlen(text), value))
    return std::string("SLURM_ARRAY_TASK_ID is not a number: ") + text;
  return {};
}

}  // namespace

bool is_result_name(const std::string& name) noexcept {
  const std::size_t length = std::strlen(result_suffix);
  return name.size() >= length && name.compare(name.size() - length, length, result_suffix) == 0;
}

void add_inputs(const std::string& argument, const std::string& output_dir,
                std::vector<batch_input>& inputs, walk_counts& counts) {
  if (is_walked(argument)) {
    walk(argument, "", output_dir, inputs, counts);
    return;
  }
  const std::size_t slash = argument.find_last_of('/');
  const std::string name = slash == std::string::npos ? argument : argument.substr(slash + 1);
  // Named all the same, a result would be filtered again into
  // x.filtered.tif.filtered.tif, and a temporary file is another save's.
  if (is_result_name(name) || is_temporary_name(name)) {
    counts.named_left_out += "edgehold-batch: left out \"" + escaped(argument) +
                             "\": " + (is_result_name(name) ? "a result" : "a temporary file") +
                             " of edgehold-batch\n";
    return;
  }
  std::string below = tidied(argument);
  if (below[0] == '/') below.erase(0, 1);
  add_one(argument, below, output_dir, false, inputs);
}

std::string leaves_output_dir(const std::string& argument) {
  bool climbs = false;
  for_each_component(argument, 0, argument.size(),
                     [&](const std::string& part) { climbs = climbs || part == ".."; });
  if (!climbs || is_walked(argument)) return {};
  return "the result of \"" + argument +
         "\" would not be below the output directory: its path has a \"..\" in it";
}

outcome open_result_parent(const batch_input& input, bool make, fd_owner& dir, std::string& name) {
  const std::string& result = input.result;
  const std::size_t slash = result.find_last_of('/');
  name = slash == std::string::npos ? result : result.substr(slash + 1);
  if (input.below == 0) {
    const std::string path = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : result.substr(0, slash);
    dir = fd_owner(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return dir ? outcome{} : outcome{failure::write_failed, errno};
  }
  // The output directory as the user named it, links and all.
  const std::string top = result.substr(0, input.below);
  dir = fd_owner(open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir && errno == ENOENT && make) {
    if (outcome made = make_path(top); !made.ok()) return made;
    dir = fd_owner(open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!dir) return {failure::write_failed, errno};
  outcome opened;
  for_each_component(result, input.below, slash, [&](const std::string& part) {
    fd_owner next;
    if (opened.ok()) opened = open_result_directory(dir.get(), part.c_str(), make, next);
    if (opened.ok()) dir = std::move(next);
  });
  return opened;
}

std::string read_names0(const char* path, std::vector<std::string>& names) {
  const bool standard_input = std::strcmp(path, "-") == 0;
  const fd_owner opened(standard_input ? -1 : open(path, O_RDONLY | O_CLOEXEC));
  const int fd = standard_input ? STDIN_FILENO : opened.get();
  if (fd < 0) return "cannot open \"" + std::string(path) + "\": " + std::strerror(errno) + ".";
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return "cannot read \"" + std::string(path) + "\": " + std::strerror(errno) + ".";
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    if (end == at) {
      return "\"" + std::string(path) + "\" holds an empty file name (entry " +
             std::to_string(names.size() + 1) + ").";
    }
    names.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return {};
}

share_range share_of(std::size_t size, unsigned index, unsigned count) noexcept {
  if (count == 0 || index >= count) return {};
  // size * index may not fit: split into whole shares and the remainder.
  const std::size_t whole = size / count, rest = size % count;
  const auto begin = [&](std::size_t i) { return whole * i + rest * i / count; };
  return {begin(index), begin(index + std::size_t{1})};
}

std::string parse_share(const char* text, unsigned& index, unsigned& count) {
  const std::string shown = std::string("--share ") + text;
  const char* slash = std::strchr(text, '/');
  unsigned i = 0, n = 0;
  const bool from_slurm =
      slash != nullptr && slash - text == 5 && std::strncmp(text, "slurm", 5) == 0;
  if (slash == nullptr || (!from_slurm && !parse_unsigned(text, slash, i)) ||
      !parse_unsigned(slash + 1, slash + std::strlen(slash), n)) {
    return shown + ": not I/N or slurm/N (share I, from 0, of N)";
  }
  if (n == 0) return shown + ": no share of 0";
  if (from_slurm) {
    if (const std::string why = array_task_id(i); !why.empty()) return shown + ": " + why;
  }
  if (i >= n) {
    return shown + ": share " + std::to_string(i) + " of " + std::to_string(n) +
           " does not exist (they are 0 to " + std::to_string(n - 1) + ")";
  }
  index = i;
  count = n;
  return {};
}

std::string result_record(const batch_input& input, double radius) {
  struct stat st {};
  if (stat(input.path.c_str(), &st) != 0) return {};
  char text[512];
  std::snprintf(text, sizeof text,
                "edgehold-batch result 1\nradius %a\nfilter %u\nencoder %u\nfreeimage %s\n"
                "input %ju %ju %jd %jd.%09ld %jd.%09ld\n",
                radius, smooth_output_version, encode_output_version, FreeImage_GetVersion(),
                static_cast<std::uintmax_t>(st.st_dev), static_cast<std::uintmax_t>(st.st_ino),
                static_cast<std::intmax_t>(st.st_size),
                static_cast<std::intmax_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                static_cast<std::intmax_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  return text;
}

bool result_is_current(const batch_input& input, const std::string& record) {
  if (record.empty()) return false;
  char held[512];
  ssize_t size = -1;
  if (input.below == 0) {
    size = getxattr(input.result.c_str(), result_record_attribute, held, sizeof held);
  } else {
    fd_owner dir;
    std::string name;
    struct stat st {};
    if (!open_result_parent(input, false, dir, name).ok() ||
        check_output_at(dir.get(), name.c_str()).kind == failure::untrusted_link ||
        fstatat(dir.get(), name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))
      return false;
    const fd_owner file(
        openat(dir.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file) size = fgetxattr(file.get(), result_record_attribute, held, sizeof held);
  }
  return size == static_cast<ssize_t>(record.size()) &&
         std::memcmp(held, record.data(), record.size()) == 0;
}

std::size_t find_shared_result(const std::vector<batch_input>& inputs, std::size_t& other) {
  std::vector<result_key> keys(inputs.size());
  // A walk lists a directory's results one after another: each directory
  // is looked up once for them.
  std::string last_dir;
  result_key last;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string& result = inputs[i].result;
    const std::size_t slash = result.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string() : result.substr(0, slash);
    if (i == 0 || dir != last_dir) {
      fd_owner opened;
      std::string name;
      struct stat st {};
      last = result_key{};
      last.found =
          open_result_parent(inputs[i], false, opened, name).ok() && fstat(opened.get(), &st) == 0;
      if (last.found) {
        last.device = st.st_dev;
        last.inode = st.st_ino;
      }
      last_dir = dir;
    }
    keys[i] = last;
    keys[i].name =
        last.found ? result.substr(slash == std::string::npos ? 0 : slash + 1) : tidied(result);
  }
  std::vector<std::size_t> order(inputs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return keys[a] == keys[b] ? a < b : keys[a] < keys[b];
  });
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (keys[order[i]] == keys[order[i - 1]]) {
      other = order[i - 1];
      return order[i];
    }
  }
  return inputs.size();
}
