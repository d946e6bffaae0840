#include "decode/load.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/fd.h"
#include "common/messages.h"
#include "common/system.h"
#include "decode/confine/child.h"
#include "decode/steps.h"

namespace {

// What a run needs beside its images: the filter's table and rows, the
// encoder's windows, the libraries' own.
constexpr std::uint64_t working_memory = std::uint64_t{64} << 20;

// The most bytes of pixels an image may have: a run holds two copies at once
// (the decoded image and the filter's result; the decoder's and ours while
// the pixels come back), beside `held` bytes of input in memory.
std::uint64_t pixel_limit_for(std::uint64_t usable, std::uint64_t held) noexcept {
  const std::uint64_t taken =
      held > UINT64_MAX - working_memory ? UINT64_MAX : held + working_memory;
  return usable > taken ? (usable - taken) / 2 : 0;
}

// The most bytes of a stream to read: an image holds at least about as many
// bytes of pixels as its file does, and a run holds two copies of them beside
// the bytes.
std::uint64_t stream_limit_for(std::uint64_t usable) noexcept {
  return usable > working_memory ? (usable - working_memory) / 3 : 0;
}

// A file that does not exist: its name alone decides, as it would for a file
// whose content shows no format.
outcome missing_file(const char* path) {
  const FREE_IMAGE_FORMAT fif = FreeImage_GetFIFFromFilename(path);
  if (fif != FIF_UNKNOWN && !FreeImage_FIFSupportsReading(fif)) return {failure::unreadable_format};
  return {failure::not_found};
}

// A stream's bytes, in memory that grows by remapping rather than copying,
// so that holding n bytes never takes much more than n; unmapped when it goes.
class stream_bytes {
 public:
  stream_bytes() = default;
  stream_bytes(const stream_bytes&) = delete;
  stream_bytes& operator=(const stream_bytes&) = delete;
  ~stream_bytes() {
    if (data_ != nullptr) munmap(data_, capacity_);
  }

  std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

  // Reads all of `fd`, up to `limit` bytes. Failure: read_failed with the
  // errno, stream_too_large past the limit, out_of_memory.
  outcome read_all(int fd, std::uint64_t limit) noexcept {
    for (;;) {
      if (size_ == capacity_ && !grow()) return {failure::out_of_memory};
      const ssize_t got = read(fd, data_ + size_, capacity_ - size_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return {failure::read_failed, errno};
      if (got == 0) return {};
      size_ += static_cast<std::size_t>(got);
      if (size_ > limit) return {failure::stream_too_large};
    }
  }

 private:
  // A quarter more each time, at least 8 MB: few remaps, little left unused.
  bool grow() noexcept {
    constexpr std::size_t step = std::size_t{8} << 20;
    const std::size_t more = std::max(step, capacity_ / 4);
    if (capacity_ > SIZE_MAX - more) return false;
    const std::size_t capacity = capacity_ + more;
    void* grown = data_ == nullptr ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) return false;
    data_ = static_cast<std::uint8_t*>(grown);
    capacity_ = capacity;
    return true;
  }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

}  // namespace

outcome load_image(const char* path, int flags, bitmap_ptr& image) {
  image.reset();
  flags &= ~FIF_LOAD_NOPIXELS;
  const fd_owner file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return missing_file(path);
    return {failure::cannot_open, errno};
  }
  struct stat st {};
  if (fstat(file.get(), &st) != 0) return {failure::cannot_open, errno};
  if (S_ISDIR(st.st_mode)) return {failure::is_directory};

  const std::uint64_t usable = usable_memory();
  decode_request what;
  what.name = path;
  what.flags = flags;
  if (S_ISREG(st.st_mode) || lseek(file.get(), 0, SEEK_CUR) >= 0) {
    what.fd = file.get();
    what.size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    what.pixel_limit = pixel_limit_for(usable, 0);
    return decode_in_child(what, image);
  }
  stream_bytes bytes;
  if (const outcome read = bytes.read_all(file.get(), stream_limit_for(usable)); !read.ok()) {
    return read;
  }
  what.bytes = bytes.data();
  what.size = bytes.size();
  what.pixel_limit = pixel_limit_for(usable, bytes.size());
  return decode_in_child(what, image);
}
