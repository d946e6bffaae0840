// Encoding an image into an open file: the project's own TIFF writer where it
// takes the image, otherwise FreeImage's save through FreeImageIO on a stream
// of the descriptor.

#include "output/encode.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "output/tiff_writer.h"

namespace {

// An encoder's output, with the first write error it met: the library's own
// result does not reliably report a short write, and it ignores what a seek
// returns, although a seek is where the stream writes out its buffer.
struct output_file {
  std::FILE* file;
  int error;
};

void note_error(output_file& out) noexcept {
  if (out.error == 0) out.error = errno != 0 ? errno : EIO;
}

// FreeImage calls these through C function pointers: nothing may throw.

unsigned read_output(void* buffer, unsigned size, unsigned count, fi_handle handle) noexcept {
  return static_cast<unsigned>(
      std::fread(buffer, size, count, static_cast<output_file*>(handle)->file));
}

unsigned write_output(void* buffer, unsigned size, unsigned count, fi_handle handle) noexcept {
  auto* out = static_cast<output_file*>(handle);
  if (size == 0 || count == 0) return count;
  // A short write need not set errno: what is left from an earlier call must
  // not be taken for its reason.
  errno = 0;
  const std::size_t written = std::fwrite(buffer, size, count, out->file);
  if (written < count) note_error(*out);
  return static_cast<unsigned>(written);
}

int seek_output(fi_handle handle, long offset, int origin) noexcept {
  auto* out = static_cast<output_file*>(handle);
  errno = 0;
  const int result = std::fseek(out->file, offset, origin);
  if (result != 0) note_error(*out);
  return result;
}

long tell_output(fi_handle handle) noexcept {
  return std::ftell(static_cast<output_file*>(handle)->file);
}

}  // namespace

outcome encode_image(FIBITMAP* image, FREE_IMAGE_FORMAT fif, int fd) {
  // The parallel writer's bytes are FreeImage's own for the images it takes.
  if (fif == FIF_TIFF && tiff_writer_takes(image)) {
    const int error = write_tiff(image, fd);
    // Memory that the encoder could not have is the run's lack, not the file's.
    if (error == ENOMEM) return {failure::out_of_memory};
    if (error != 0) return {failure::write_failed, error};
    return {};
  }
  const int own_fd = dup(fd);
  std::FILE* file = own_fd >= 0 ? fdopen(own_fd, "w+b") : nullptr;
  if (file == nullptr) {
    const int error = errno;
    if (own_fd >= 0) close(own_fd);
    return {failure::write_failed, error};
  }
  output_file out{file, 0};
  FreeImageIO io{read_output, write_output, seek_output, tell_output};
  const bool encoded = FreeImage_SaveToHandle(fif, image, &io, &out, 0) != FALSE;
  errno = 0;
  if (std::fflush(file) != 0) note_error(out);
  // The stream's error flag also keeps a failure that no call reported.
  if (std::ferror(file) != 0) note_error(out);
  errno = 0;
  if (std::fclose(file) != 0) note_error(out);
  if (out.error != 0) return {failure::write_failed, out.error};
  if (!encoded) return {failure::encode_failed};
  return {};
}
