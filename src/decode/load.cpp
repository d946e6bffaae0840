#include "decode/load.h"

#include <fcntl.h>
#include <pthread.h>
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
#include <new>

#include "common/fd.h"
#include "common/messages.h"
#include "common/parallel.h"
#include "common/system.h"
#include "decode/confine/child.h"
#include "decode/steps.h"

namespace {

// What a run needs beside its images: 64 MB for the filter's table and rows,
// the encoder's windows and the libraries' own, and for each CPU it may use
// an encoder's tables and, unless the pool has started it already (what is
// mapped counts it then), a thread's stack.
std::uint64_t working_memory() noexcept {
  constexpr std::uint64_t shared = std::uint64_t{64} << 20;
  constexpr std::uint64_t encoder_tables = std::uint64_t{4} << 20;
  std::uint64_t stack = std::uint64_t{8} << 20;
  pthread_attr_t defaults;
  if (pthread_getattr_default_np(&defaults) == 0) {
    std::size_t size = 0;
    if (pthread_attr_getstacksize(&defaults, &size) == 0 && size != 0) stack = size;
    pthread_attr_destroy(&defaults);
  }
  const unsigned cpus = usable_cpus(), started = pool_threads_started();
  const unsigned to_start = cpus - 1 > started ? cpus - 1 - started : 0;
  return shared + std::uint64_t{cpus} * encoder_tables + std::uint64_t{to_start} * stack;
}

// The pixel limit: the most bytes of pixels an image may have is half of
// what the run may use (usable_memory()) less the bytes of input it holds
// and its working memory, for it holds two copies of the pixels at once (the
// decoded image and the filter's result; the decoder's and ours while the
// pixels come back).
std::uint64_t pixel_limit_for(std::uint64_t usable, std::uint64_t held) noexcept {
  const std::uint64_t working = working_memory();
  const std::uint64_t taken = held > UINT64_MAX - working ? UINT64_MAX : held + working;
  return usable > taken ? (usable - taken) / 2 : 0;
}

// The most bytes of a stream to read: an image holds at least about as many
// bytes of pixels as its file does, and a run holds two copies of them beside
// the bytes.
std::uint64_t stream_limit_for(std::uint64_t usable) noexcept {
  const std::uint64_t working = working_memory();
  return usable > working ? (usable - working) / 3 : 0;
}

// A file that does not exist: its name alone decides, as it would for a file
// whose content shows no format.
outcome missing_file(const char* path) {
  const FREE_IMAGE_FORMAT fif = FreeImage_GetFIFFromFilename(path);
  if (fif != FIF_UNKNOWN && !FreeImage_FIFSupportsReading(fif)) return {failure::unreadable_format};
  return {failure::not_found};
}

// A stream's bytes, in an unnamed file in memory that the decoder reads as
// it reads any file; closed when it goes.
class stream_file {
 public:
  int fd() const noexcept { return file_.get(); }
  std::size_t size() const noexcept { return size_; }

  // Reads all of `from`, up to `limit` bytes. Failure: read_failed with the
  // errno, stream_too_large past the limit, out_of_memory.
  outcome read_all(int from, std::uint64_t limit) noexcept {
    file_ = fd_owner(memfd_create("edgehold-stream", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file_) return {failure::out_of_memory};
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[buffer_size]);
    if (!buffer) return {failure::out_of_memory};
    for (;;) {
      const ssize_t got = read(from, buffer.get(), buffer_size);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return {failure::read_failed, errno};
      if (got == 0) break;
      size_ += static_cast<std::size_t>(got);
      if (size_ > limit) return {failure::stream_too_large};
      if (!write_all(buffer.get(), static_cast<std::size_t>(got))) return {failure::out_of_memory};
    }
    // What the decoder is given stays as it was read.
    (void)fcntl(file_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    if (lseek(file_.get(), 0, SEEK_SET) != 0) return {failure::read_failed, errno};
    return {};
  }

 private:
  static constexpr std::size_t buffer_size = std::size_t{1} << 20;

  bool write_all(const std::uint8_t* bytes, std::size_t size) noexcept {
    while (size > 0) {
      const ssize_t written = write(file_.get(), bytes, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      bytes += written;
      size -= static_cast<std::size_t>(written);
    }
    return true;
  }

  fd_owner file_;
  std::size_t size_ = 0;
};

}  // namespace

outcome load_image(const char* path, int flags, bitmap_ptr& image) {
  image.reset();
  flags &= ~FIF_LOAD_NOPIXELS;
  // A FIFO with no writer opens at once (and reads as empty) rather than
  // waiting for one; the reads after block as any read does.
  const fd_owner file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return missing_file(path);
    return {failure::cannot_open, errno};
  }
  if (const int status = fcntl(file.get(), F_GETFL);
      status < 0 || fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
    return {failure::cannot_open, errno};
  struct stat st {};
  if (fstat(file.get(), &st) != 0) return {failure::cannot_open, errno};
  if (S_ISDIR(st.st_mode)) return {failure::is_directory};

  const std::uint64_t usable = usable_memory();
  decode_request what;
  what.named_format = FreeImage_GetFIFFromFilename(path);
  what.flags = flags;
  if (S_ISREG(st.st_mode) || lseek(file.get(), 0, SEEK_CUR) >= 0) {
    what.fd = file.get();
    what.size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    what.pixel_limit = pixel_limit_for(usable, 0);
    return decode_in_child(what, image);
  }
  stream_file stream;
  if (const outcome read = stream.read_all(file.get(), stream_limit_for(usable)); !read.ok()) {
    return read;
  }
  what.fd = stream.fd();
  what.size = stream.size();
  what.pixel_limit = pixel_limit_for(usable, stream.size());
  return decode_in_child(what, image);
}
