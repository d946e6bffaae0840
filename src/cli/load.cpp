#include "load.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct file_closer {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// FreeImage calls these through C function pointers: nothing may throw.

unsigned read_file(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  return static_cast<unsigned>(std::fread(buffer, size, count, static_cast<std::FILE*>(handle)));
}

unsigned refuse_write(void*, unsigned, unsigned, fi_handle) { return 0; }

int seek_file(fi_handle handle, long offset, int origin) {
  return std::fseek(static_cast<std::FILE*>(handle), offset, origin);
}

long tell_file(fi_handle handle) { return std::ftell(static_cast<std::FILE*>(handle)); }

// Bytes in memory, read like a file.
struct memory_input {
  const std::uint8_t* data;
  std::size_t size, position;
};

unsigned read_memory(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  auto* in = static_cast<memory_input*>(handle);
  if (size == 0) return 0;
  const std::size_t whole = (in->size - in->position) / size;
  const std::size_t n = whole < count ? whole : count;
  std::memcpy(buffer, in->data + in->position, n * size);
  in->position += n * size;
  return static_cast<unsigned>(n);
}

int seek_memory(fi_handle handle, long offset, int origin) {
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

long tell_memory(fi_handle handle) {
  return static_cast<long>(static_cast<memory_input*>(handle)->position);
}

// A run holds the input and the result at once: an image whose pixels alone
// would fill half of the machine's memory cannot be filtered, and trying
// would only push the machine into swap or the OOM killer.
std::uint64_t half_of_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 2;
}

bool fits(FIBITMAP* header, std::uint64_t pixel_limit) {
  const std::uint64_t row =
      (static_cast<std::uint64_t>(FreeImage_GetWidth(header)) * FreeImage_GetBPP(header) + 31) /
      32 * 4;
  const std::uint64_t height = FreeImage_GetHeight(header);
  return height == 0 || row <= pixel_limit / height;
}

// The decoding steps shared by files and memory. `opened` says whether the
// bytes could be had at all; `name` may be null.
run_failure decode(FreeImageIO& io, fi_handle handle, bool opened, const char* name, int flags,
                   std::uint64_t pixel_limit, bitmap_ptr& image) {
  image.reset();
  FREE_IMAGE_FORMAT fif = FIF_UNKNOWN;
  if (opened) fif = FreeImage_GetFileTypeFromHandle(&io, handle, 0);
  if (fif == FIF_UNKNOWN && name != nullptr) fif = FreeImage_GetFIFFromFilename(name);
  if (fif == FIF_UNKNOWN) return {opened ? failure::unknown_format : failure::not_found};
  if (!FreeImage_FIFSupportsReading(fif)) return {failure::unreadable_format};

  // The header alone first, where the format can load it without pixels, so
  // that absurd dimensions are refused before any pixel memory is taken.
  if (opened && io.seek_proc(handle, 0, SEEK_SET) == 0) {
    image.reset(FreeImage_LoadFromHandle(fif, &io, handle, flags | FIF_LOAD_NOPIXELS));
  }
  if (image && !FreeImage_HasPixels(image.get()) && (flags & FIF_LOAD_NOPIXELS) == 0) {
    if (!fits(image.get(), pixel_limit)) {
      run_failure large{failure::too_large};
      large.width = FreeImage_GetWidth(image.get());
      large.height = FreeImage_GetHeight(image.get());
      image.reset();
      return large;
    }
    image.reset();
    if (io.seek_proc(handle, 0, SEEK_SET) == 0) {
      image.reset(FreeImage_LoadFromHandle(fif, &io, handle, flags));
    }
  }
  if (!image) return {failure::not_found};
  return {};
}

}  // namespace

run_failure load_image(const char* path, int flags, bitmap_ptr& image) {
  std::unique_ptr<std::FILE, file_closer> file(std::fopen(path, "rb"));
  FreeImageIO io{read_file, refuse_write, seek_file, tell_file};
  return decode(io, file.get(), file != nullptr, path, flags, half_of_memory(), image);
}

run_failure decode_image(const std::uint8_t* data, std::size_t size, const char* name, int flags,
                         std::uint64_t pixel_limit, bitmap_ptr& image) {
  memory_input in{data, data != nullptr ? size : 0, 0};
  FreeImageIO io{read_memory, refuse_write, seek_memory, tell_memory};
  return decode(io, &in, true, name, flags, pixel_limit, image);
}
