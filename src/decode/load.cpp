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
#include "decode/confine/policy.h"

namespace {

// FreeImage calls these through C function pointers: nothing may throw.

// A file read through its descriptor with a buffer of its own, so that the
// decoder's many small reads cost no system call each and nothing but read
// and lseek ever reaches the kernel.
struct file_input {
  int fd;
  long start = 0;  // the file offset of buffer[0]
  std::size_t position = 0, filled = 0;
  // Decoders that ignore the end of their input go on reading it byte by
  // byte; after the first empty read, more reads cost nothing until a seek.
  bool at_end = false;
  std::uint8_t buffer[1 << 16];
};

unsigned read_file(void* buffer, unsigned size, unsigned count, fi_handle handle) noexcept {
  auto* in = static_cast<file_input*>(handle);
  if (size == 0 || count == 0) return 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::size_t wanted = static_cast<std::size_t>(size) * count;
  std::size_t done = 0;
  while (done < wanted) {
    if (in->position == in->filled) {
      if (in->at_end) break;
      in->start += static_cast<long>(in->filled);
      in->position = in->filled = 0;
      const ssize_t got = read(in->fd, in->buffer, sizeof in->buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        in->at_end = true;
        break;
      }
      in->filled = static_cast<std::size_t>(got);
    }
    const std::size_t n = std::min(wanted - done, in->filled - in->position);
    std::memcpy(out + done, in->buffer + in->position, n);
    in->position += n;
    done += n;
  }
  // Whole items only, as fread counts them; the bytes of a part item are
  // consumed all the same.
  return static_cast<unsigned>(done / size);
}

unsigned refuse_write(void*, unsigned, unsigned, fi_handle) noexcept { return 0; }

long tell_file(fi_handle handle) noexcept {
  const auto* in = static_cast<const file_input*>(handle);
  return in->start + static_cast<long>(in->position);
}

int seek_file(fi_handle handle, long offset, int origin) noexcept {
  auto* in = static_cast<file_input*>(handle);
  long target = offset;
  if (origin == SEEK_CUR) {
    const long here = tell_file(handle);
    if ((offset > 0 && here > LONG_MAX - offset)) return -1;
    target = here + offset;
  } else if (origin == SEEK_END) {
    const off_t end = lseek(in->fd, offset, SEEK_END);
    if (end < 0) return -1;
    in->start = end;
    in->position = in->filled = 0;
    in->at_end = false;
    return 0;
  } else if (origin != SEEK_SET) {
    return -1;
  }
  if (target < 0) return -1;
  if (target >= in->start && target <= in->start + static_cast<long>(in->filled)) {
    in->position = static_cast<std::size_t>(target - in->start);
    if (in->position < in->filled) in->at_end = false;
    return 0;
  }
  if (lseek(in->fd, target, SEEK_SET) < 0) return -1;
  in->start = target;
  in->position = in->filled = 0;
  in->at_end = false;
  return 0;
}

// Bytes in memory, read like a file.
struct memory_input {
  const std::uint8_t* data;
  std::size_t size, position;
};

unsigned read_memory(void* buffer, unsigned size, unsigned count, fi_handle handle) noexcept {
  auto* in = static_cast<memory_input*>(handle);
  if (size == 0) return 0;
  const std::size_t whole = (in->size - in->position) / size;
  const std::size_t n = whole < count ? whole : count;
  std::memcpy(buffer, in->data + in->position, n * size);
  in->position += n * size;
  return static_cast<unsigned>(n);
}

int seek_memory(fi_handle handle, long offset, int origin) noexcept {
  auto* in = static_cast<memory_input*>(handle);
  const long base = origin == SEEK_SET   ? 0
                    : origin == SEEK_CUR ? static_cast<long>(in->position)
                    : origin == SEEK_END ? static_cast<long>(in->size)
                                         : -1;
  if (base < 0 || (offset < 0 && -offset > base) ||
      (offset > 0 &&
       static_cast<unsigned long>(offset) > in->size - static_cast<std::size_t>(base)))
    return -1;
  in->position = static_cast<std::size_t>(base + offset);
  return 0;
}

long tell_memory(fi_handle handle) noexcept {
  return static_cast<long>(static_cast<memory_input*>(handle)->position);
}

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

// The size of the pixels that `header` describes, in bytes.
std::uint64_t pixel_bytes(FIBITMAP* header) {
  const std::uint64_t row =
      (static_cast<std::uint64_t>(FreeImage_GetWidth(header)) * FreeImage_GetBPP(header) + 31) /
      32 * 4;
  const std::uint64_t height = FreeImage_GetHeight(header);
  return height != 0 && row > UINT64_MAX / height ? UINT64_MAX : row * height;
}

// Whether `bytes` of memory can be had now: a load that fails for want of
// memory leaves no other sign of it that could be told from a damaged file.
bool memory_for(std::uint64_t bytes) noexcept {
  if (bytes > SIZE_MAX) return false;
  void* block = std::malloc(static_cast<std::size_t>(bytes));
  std::free(block);
  return block != nullptr;
}

// How far a decode may go: the largest pixel buffer, and who learns the
// image's size once a header has shown it (null for no one).
struct decode_limits {
  std::uint64_t pixel_limit;
  void (*sized)(std::uint64_t pixel_bytes) noexcept;
};

// The decoding steps shared by files and memory; `name` may be null.
outcome decode(FreeImageIO& io, fi_handle handle, const char* name, int flags,
               const decode_limits& limits, bitmap_ptr& image) {
  image.reset();
  FREE_IMAGE_FORMAT fif = FreeImage_GetFileTypeFromHandle(&io, handle, 0);
  if (fif == FIF_UNKNOWN && name != nullptr) fif = FreeImage_GetFIFFromFilename(name);
  if (fif == FIF_UNKNOWN) return {failure::unknown_format};
  if (!FreeImage_FIFSupportsReading(fif)) return {failure::unreadable_format};

  // The header alone first, where the format can load it without pixels, so
  // that absurd dimensions are refused before any pixel memory is taken. The
  // full load repeats the header's diagnostics, so they are shown only when
  // no full load follows.
  std::uint64_t size = 0;
  {
    message_scope header_messages(message_policy::hold);
    if (io.seek_proc(handle, 0, SEEK_SET) == 0) {
      image.reset(FreeImage_LoadFromHandle(fif, &io, handle, flags | FIF_LOAD_NOPIXELS));
    }
    if (!image || FreeImage_HasPixels(image.get()) || (flags & FIF_LOAD_NOPIXELS) != 0) {
      header_messages.show();
      if (!image) return {failure::not_found};
      return {};
    }
    size = pixel_bytes(image.get());
    if (size > limits.pixel_limit) {
      header_messages.show();
      outcome large{failure::too_large};
      large.width = FreeImage_GetWidth(image.get());
      large.height = FreeImage_GetHeight(image.get());
      image.reset();
      return large;
    }
  }
  image.reset();
  if (limits.sized != nullptr) limits.sized(size);
  if (io.seek_proc(handle, 0, SEEK_SET) == 0) {
    image.reset(FreeImage_LoadFromHandle(fif, &io, handle, flags));
  }
  if (!image)
    return size > 0 && !memory_for(size) ? outcome{failure::out_of_memory}
                                         : outcome{failure::not_found};
  return {};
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
  if (S_ISREG(st.st_mode) || lseek(file.get(), 0, SEEK_CUR) >= 0) {
    const decode_limits limits{pixel_limit_for(usable, 0), allow_cpu_for_pixels};
    const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return decode_in_child(
        file.get(), size, limits.pixel_limit,
        [&](bitmap_ptr& decoded) {
          auto in = std::make_unique<file_input>();
          in->fd = file.get();
          FreeImageIO io{read_file, refuse_write, seek_file, tell_file};
          return decode(io, in.get(), path, flags, limits, decoded);
        },
        image);
  }

  stream_bytes bytes;
  if (const outcome read = bytes.read_all(file.get(), stream_limit_for(usable)); !read.ok())
    return read;
  const decode_limits limits{pixel_limit_for(usable, bytes.size()), allow_cpu_for_pixels};
  return decode_in_child(
      -1, bytes.size(), limits.pixel_limit,
      [&](bitmap_ptr& decoded) {
        memory_input in{bytes.data(), bytes.size(), 0};
        FreeImageIO io{read_memory, refuse_write, seek_memory, tell_memory};
        return decode(io, &in, path, flags, limits, decoded);
      },
      image);
}

outcome decode_image(const std::uint8_t* data, std::size_t size, const char* name, int flags,
                     std::uint64_t pixel_limit, bitmap_ptr& image) {
  memory_input in{data, data != nullptr ? size : 0, 0};
  FreeImageIO io{read_memory, refuse_write, seek_memory, tell_memory};
  return decode(io, &in, name, flags, {pixel_limit, nullptr}, image);
}
