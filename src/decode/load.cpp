// Opening an input and loading it: the reasons a path cannot be opened, a
// stream read whole into an unnamed file in memory, and the confined decode
// under the limits in force.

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
#include <mutex>
#include <new>

#include "common/fd.h"
#include "common/messages.h"
#include "decode/confine/run_side.h"
#include "decode/steps.h"

namespace {

// A file that does not exist: its name alone decides, as it would for a file
// whose content shows no format.
outcome missing_file(const char* path) {
  const FREE_IMAGE_FORMAT fif = format_named_by(path);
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
      if (const outcome kept = write_all(buffer.get(), static_cast<std::size_t>(got)); !kept.ok())
        return kept;
    }
    // What the decoder is given stays as it was read.
    (void)fcntl(file_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    if (lseek(file_.get(), 0, SEEK_SET) != 0) return {failure::read_failed, errno};
    return {};
  }

 private:
  static constexpr std::size_t buffer_size = std::size_t{1} << 20;

  // Failure: out_of_memory, for the file is memory: whatever stops a write
  // to it is a lack of that.
  outcome write_all(const std::uint8_t* bytes, std::size_t size) noexcept {
    while (size > 0) {
      const ssize_t written = write(file_.get(), bytes, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return {failure::out_of_memory};
      bytes += written;
      size -= static_cast<std::size_t>(written);
    }
    return {};
  }

  fd_owner file_;
  std::size_t size_ = 0;
};

}  // namespace

FREE_IMAGE_FORMAT format_named_by(const char* path) noexcept {
  static std::mutex one_at_a_time;
  const std::lock_guard<std::mutex> hold(one_at_a_time);
  return FreeImage_GetFIFFromFilename(path);
}

outcome load_image(const char* path, int flags, bitmap_ptr& image) {
  return load_image(path, flags, limits_now(), image);
}

outcome load_image(const char* path, int flags, const limits_in_force& limits, bitmap_ptr& image,
                   size_listener* listener) {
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

  decode_request what;
  what.named_format = format_named_by(path);
  what.flags = flags;
  what.listener = listener;
  const std::uint64_t most_stream = stream_limit(limits);
  if (S_ISREG(st.st_mode) || lseek(file.get(), 0, SEEK_CUR) >= 0) {
    what.fd = file.get();
    what.size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    what.pixel_limit = pixel_limit(limits, 0);
    // A device that seeks has no blocks of its own: its size is what it holds.
    const std::uint64_t allocated =
        S_ISREG(st.st_mode) && st.st_blocks >= 0 ? std::uint64_t(st.st_blocks) * 512 : what.size;
    return decode_confined(what, limits, input_bytes_for(what.size, allocated, most_stream), image);
  }
  stream_file stream;
  if (const outcome read = stream.read_all(file.get(), most_stream); !read.ok()) return read;
  what.fd = stream.fd();
  what.size = stream.size();
  what.pixel_limit = pixel_limit(limits, stream.size());
  return decode_confined(what, limits, input_bytes_for(what.size, what.size, most_stream), image);
}
