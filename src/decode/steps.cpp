// The decoding steps: the input read as FreeImage reads files (a file through
// a buffer of its own, or bytes in memory), the format from the content or
// the name, the header pass with its size check, and the load.

#include "decode/steps.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/messages.h"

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

// Whether `bytes` of memory can be had now: a load that fails for want of
// memory leaves no other sign of it that could be told from a damaged file.
bool memory_for(std::uint64_t bytes) noexcept {
  if (bytes > SIZE_MAX) return false;
  void* block = std::malloc(static_cast<std::size_t>(bytes));
  std::free(block);
  return block != nullptr;
}

// One input, read as FreeImage reads files.
struct input {
  FreeImageIO io;
  fi_handle handle;

  // The format that the content shows, or else `named`.
  FREE_IMAGE_FORMAT format(FREE_IMAGE_FORMAT named) noexcept {
    const FREE_IMAGE_FORMAT fif = FreeImage_GetFileTypeFromHandle(&io, handle, 0);
    return fif != FIF_UNKNOWN ? fif : named;
  }

  // What the library loads from the input's start, or null.
  FIBITMAP* load(FREE_IMAGE_FORMAT fif, int flags) noexcept {
    return io.seek_proc(handle, 0, SEEK_SET) == 0
               ? FreeImage_LoadFromHandle(fif, &io, handle, flags)
               : nullptr;
  }
};

// The header pass, where the format can read a header alone. Result: `image`
// holding all there is to load (the format loaded the pixels anyway, or the
// flags ask for the header alone), or else the header's pixel size in
// `size`; or a failure.
outcome check_header(input& in, FREE_IMAGE_FORMAT fif, const decode_request& what,
                     std::uint64_t& size, bitmap_ptr& image) {
  size = 0;
  // The full load repeats the header's diagnostics: they are shown only when
  // no full load follows.
  message_scope header_messages(message_policy::hold);
  image.reset(in.load(fif, what.flags | FIF_LOAD_NOPIXELS));
  if (!image) {
    header_messages.show();
    return {failure::nothing_decoded};
  }
  size = bitmap_bytes(image.get());
  // A format that loads the pixels anyway has taken their memory already; its
  // image is refused all the same, as the full load's would be.
  const bool header_alone = (what.flags & FIF_LOAD_NOPIXELS) != 0;
  const bool complete = header_alone || FreeImage_HasPixels(image.get());
  outcome result;
  if (!header_alone && size > what.pixel_limit) {
    result = {failure::too_large};
    result.width = FreeImage_GetWidth(image.get());
    result.height = FreeImage_GetHeight(image.get());
  }
  if (complete || !result.ok()) header_messages.show();
  if (!complete || !result.ok()) image.reset();
  return result;
}

outcome decode_input(input& in, const decode_request& what, size_hook sized, bitmap_ptr& image) {
  image.reset();
  const FREE_IMAGE_FORMAT fif = in.format(what.named_format);
  if (fif == FIF_UNKNOWN) return {failure::unknown_format};
  if (!FreeImage_FIFSupportsReading(fif)) return {failure::unreadable_format};
  std::uint64_t size = 0;
  if (const outcome header = check_header(in, fif, what, size, image); !header.ok()) return header;
  if (image) return {};
  if (sized != nullptr) sized(size);
  image.reset(in.load(fif, what.flags));
  if (image) return {};
  return memory_for(size) ? outcome{failure::nothing_decoded} : outcome{failure::out_of_memory};
}

}  // namespace

outcome decode_steps(const decode_request& what, size_hook sized, bitmap_ptr& image) {
  if (what.fd >= 0) {
    std::unique_ptr<file_input> file(new (std::nothrow) file_input);
    if (!file) return {failure::out_of_memory};
    file->fd = what.fd;
    input in{{read_file, refuse_write, seek_file, tell_file}, file.get()};
    return decode_input(in, what, sized, image);
  }
  memory_input bytes{what.bytes, what.bytes != nullptr ? what.size : 0, 0};
  input in{{read_memory, refuse_write, seek_memory, tell_memory}, &bytes};
  return decode_input(in, what, sized, image);
}
